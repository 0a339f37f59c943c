#pragma once
// Reads the device listing of dfu-util and decides whether exactly one unit
// in its boot loader is attached, and which one.

#include <QString>
#include <QStringList>
#include <QVector>
#include <QtGlobal>

#include <utility>

namespace DFU {

struct DeviceItem {
    DeviceItem() = default;
    DeviceItem(QString serial, QString path = QString(), int devnum = 0)
        : serial(std::move(serial)), path(std::move(path)), devnum(devnum)
    {
    }

    QString serial; // as listed; may be a text serial such as "STM32FxSTM32"
    QString path;   // the listing's USB path, "1-1"
    int devnum = 0;

    // The same USB device: serial, path and device number all equal. A unit
    // that left the bus and came back has another device number.
    bool same_device(const DeviceItem &other) const;
};

// Why a scan that found no usable unit may not mean that none is attached.
enum class ScanProblem : int {
    none = 0,
    listing_failed = 1, // dfu-util did not start, crashed or exited non-zero
    no_access = 2,      // a unit is there, but dfu-util may not open it
    // A unit is there, but its serial cannot be read (dfu-util lists
    // "UNKNOWN", and "-S UNKNOWN" would take any such unit): it cannot be
    // named alone, so it is neither read nor written.
    unreadable_serial = 3,
    several_units = 4,  // more than one unit (that the filter lets through)
    another_device = 5, // DFU-mode devices are attached, but none is a unit
    // A boot loader's listing line cannot be read (cut short, damaged): it
    // may be the unit's, so it is not taken for another device, nor for none.
    unreadable_line = 6,
};

struct ScanResult {
    int code = 1; // 0 when exactly one unit is attached: devices[0]
    // The units found (several for several_units); empty otherwise.
    QVector<DeviceItem> devices;
    ScanProblem problem = ScanProblem::none; // only when code is 1
    QString detail; // for the log: how the listing failed, what dfu-util said, why a device is not a unit
    // For people: the DFU-mode devices that are not units ("0483:df11 on
    // path 1-1"), and the serials of units that the filter left out.
    QStringList other_devices;
    QStringList serials_left_out;
};

// Which unit a scan may take; an empty member matches any.
struct ScanFilter {
    QString serial;
    QString path;
};

// Groups the "Found DFU" lines by device (path and device number). A unit is
// a 0483:df11 device of version 2200 whose alternate settings pass
// check_unit_identity(); its serial must be readable (neither "UNKNOWN" nor
// empty; hexadecimal and text serials both are). Units that the filter does
// not let through are not looked at. Two units that share a text serial are
// two units: "-S" cannot tell them apart, "-p" can.
ScanResult scan_for_units(const QString &listing_output, qint64 image_size, bool exact_flash_map,
                          const ScanFilter &filter = {});

// Runs the listing ("-p PATH" added for a filter's path, so that dfu-util
// opens no device on another port) and scans it; blocks while dfu-util runs.
// The flash map must be the unit chip's exactly in a service build.
ScanResult make_scan(qint64 image_size, const ScanFilter &filter = {});

} // namespace DFU
