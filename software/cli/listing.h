#pragma once
// The devices in DFU mode as dfu-util lists them (one entry per device, by
// its USB path), for `list` and for picking the one unit an upgrade addresses.

#include <QString>
#include <QVector>

#include "dfu/device_info.h"

namespace cli {

struct ListedDevice {
    QString usb_id;   // "0483:df11"
    QString path;     // "1-1", what -p takes
    QString serial;   // as listed
    int devnum = 0;
    int settings = 0; // alternate settings listed
    bool is_unit_loader() const { return usb_id.compare(QLatin1String("0483:df11"), Qt::CaseInsensitive) == 0; }
};

struct Listing {
    bool ran = false;         // dfu-util listed (exit 0)
    QString failure;          // when not: how it ended
    QVector<ListedDevice> devices;
    QVector<int> no_access;   // device numbers of boot loaders that could not be opened
};

// Reads dfu-util's "Found DFU: ..." lines and its "Cannot open DFU device" errors.
Listing parse_listing(const QString &standard_output, const QString &standard_error);

// Runs the listing of the command table (the unit's boot loader only), or of
// every DFU-mode device when all_devices is set; extra is appended (a filter).
Listing run_listing(bool all_devices, const QStringList &extra = {});

// Makes every later dfu-util command (the listing, reads and the write) name
// the unit: "-p PATH" (dfu-util filters by path before it opens anything) and,
// when given, "-S SERIAL" on the listing. Before the worker starts only.
void address_unit(const QString &path, const QString &serial);

} // namespace cli
