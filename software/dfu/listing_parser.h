#pragma once
// Reads the device listing of dfu-util and decides whether exactly one
// suitable boot loader unit is attached.

#include <QString>
#include <QStringList>
#include <QVector>

class DfuUtilParser {
public:
    enum Status : int {
        no_dfu_device = 0,
        one_dfu_device = 1,
        invalid_dfu_device = 2,
        multiple_dfu_devices = 3,
    };

    // Selects the listing lines of a suitable boot loader interface.
    static const QString prefix_RE;
    // First capture group: the serial number, hexadecimal digits.
    static const QString extract_serial_RE;

    explicit DfuUtilParser(const QString &output);

    QString status_as_string() const;

    Status status = no_dfu_device;
    QStringList serials;
};

namespace DFU {

struct DeviceItem {
    QString serial;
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
};

struct ScanResult {
    int code = 1;   // 0 when exactly one suitable unit is attached
    QVector<DeviceItem> devices;
    ScanProblem problem = ScanProblem::none; // only when code is 1
    QString detail; // for the log: how the listing failed, what dfu-util said
};

ScanResult scan_for_devices(QString output);

// Runs the listing and parses it; blocks while dfu-util runs.
ScanResult make_scan();

} // namespace DFU
