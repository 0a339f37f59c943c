#pragma once
// The devices in DFU mode as dfu-util lists them (one entry per device), for
// `list`; which of them is a unit is judged by the worker's own scan rules.

#include <QString>
#include <QStringList>
#include <QVector>

namespace cli {

struct ListedDevice {
    QString usb_id; // "0483:df11"
    QString path;   // "1-1", what -p takes
    QString serial; // as listed
    int devnum = 0;
};

// A boot loader that dfu-util could not open (it lists no line for it).
struct UnopenedDevice {
    QString usb_id;
    int devnum = 0;
};

struct Listing {
    bool ran = false;   // dfu-util listed (exit 0)
    QString failure;    // when not: how it ended
    QString output;     // dfu-util's standard output, for the scan rules
    QVector<ListedDevice> devices;
    QVector<UnopenedDevice> no_access;
};

// Reads dfu-util's "Found DFU: ..." lines and its "Cannot open DFU device" errors.
Listing parse_listing(const QString &standard_output, const QString &standard_error);

// Lists every DFU-mode device, not only the unit's boot loader; extra is
// appended (a filter).
Listing run_listing(const QStringList &extra = {});

} // namespace cli
