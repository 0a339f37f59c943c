#include "dfu/listing_parser.h"

#include "dfu/command.h"
#include "dfu/unit_identity.h"
#include "frame/command_line.h"

namespace DFU {

bool DeviceItem::same_device(const DeviceItem &other) const
{
    return serial == other.serial && path == other.path && devnum == other.devnum;
}

namespace {

const QString found_prefix = QStringLiteral("Found DFU: ");
const QString boot_loader_prefix = QStringLiteral("Found DFU: [0483:df11]");

// The lines of one USB device in a listing.
struct ListedDevice {
    ListingLine first;
    QString first_text; // as listed
    QVector<AltSetting> settings;
    bool one_serial = true; // every line gives the same serial
};

QString describe(const ListedDevice &device)
{
    return QStringLiteral("the device [%1:%2] ver=%3 on path %4 (devnum %5, serial \"%6\")")
        .arg(device.first.vendor, 4, 16, QLatin1Char('0'))
        .arg(device.first.product, 4, 16, QLatin1Char('0'))
        .arg(device.first.version, 4, 16, QLatin1Char('0'))
        .arg(device.first.path)
        .arg(device.first.devnum)
        .arg(device.first.serial);
}

bool readable_serial(const ListedDevice &device)
{
    // dfu-util prints "UNKNOWN" for a string it could not read, and
    // "-S UNKNOWN" would match every such device.
    return device.one_serial && !device.first.serial.isEmpty()
           && device.first.serial != QLatin1String("UNKNOWN");
}

} // namespace

ScanResult scan_for_units(const QString &listing_output, qint64 image_size, bool exact_flash_map,
                          const ScanFilter &filter)
{
    QVector<ListedDevice> devices;
    QStringList left_out; // serials the filter did not let through
    QString damaged; // the first boot loader line that could not be read
    for (const QString &text : listing_output.split(QLatin1Char('\n'))) {
        // Most lines of a long listing are something else: look no further.
        if (!text.startsWith(found_prefix))
            continue;
        const ListingLine line = make_ListingLine(text);
        if (!line.valid) {
            if (damaged.isEmpty() && text.startsWith(boot_loader_prefix))
                damaged = text.trimmed();
            continue;
        }
        if (!filter.path.isEmpty() && line.path != filter.path)
            continue;
        if (!filter.serial.isEmpty() && line.serial != filter.serial) {
            if (!left_out.contains(line.serial))
                left_out << line.serial;
            continue;
        }
        ListedDevice *device = nullptr;
        for (ListedDevice &d : devices) {
            if (d.first.path == line.path && d.first.devnum == line.devnum)
                device = &d;
        }
        if (!device) {
            devices.append(ListedDevice{line, text.trimmed(), {}, true});
            device = &devices.last();
        }
        device->settings.append(AltSetting{line.alt, line.name});
        if (line.serial != device->first.serial)
            device->one_serial = false;
    }

    QVector<const ListedDevice *> units;
    QStringList others;
    QStringList other_names;
    for (const ListedDevice &device : devices) {
        const ListingLine &l = device.first;
        const QString name = QStringLiteral("%1:%2 on path %3")
                                 .arg(l.vendor, 4, 16, QLatin1Char('0'))
                                 .arg(l.product, 4, 16, QLatin1Char('0'))
                                 .arg(l.path);
        if (l.vendor != 0x0483 || l.product != 0xdf11 || l.version != 0x2200) {
            others.append(describe(device) + QStringLiteral(" is not an STM32 boot loader of version 2200"));
            other_names.append(name);
            continue;
        }
        const IdentityCheck check = check_unit_identity(device.settings, image_size, exact_flash_map);
        if (!check.is_unit) {
            others.append(describe(device) + QStringLiteral(": ") + check.reason);
            other_names.append(name);
            continue;
        }
        units.append(&device);
    }

    ScanResult result;
    result.other_devices = other_names;
    result.serials_left_out = left_out;
    for (const ListedDevice *unit : units)
        result.devices.append(DeviceItem{unit->first.serial, unit->first.path, unit->first.devnum});
    if (units.size() > 1) {
        result.problem = ScanProblem::several_units;
        QStringList names;
        for (const ListedDevice *unit : units)
            names.append(QStringLiteral("serial \"%1\" on path %2").arg(unit->first.serial, unit->first.path));
        result.detail = QStringLiteral("%1 units are attached: %2").arg(units.size()).arg(names.join(QStringLiteral(", ")));
        return result;
    }
    if (units.size() == 1) {
        if (readable_serial(*units.first())) {
            result.code = 0;
            return result;
        }
        result.devices.clear();
        result.problem = ScanProblem::unreadable_serial;
        result.detail = QStringLiteral("the serial number of the unit cannot be read, so it cannot be "
                                       "addressed alone: ")
                        + units.first()->first_text;
        return result;
    }
    // A line cut short may be the unit's: not taken for another device.
    if (!damaged.isEmpty()) {
        result.problem = ScanProblem::unreadable_line;
        result.detail = QStringLiteral("a listing line cannot be read: ") + damaged;
        return result;
    }
    if (!others.isEmpty()) {
        result.problem = ScanProblem::another_device;
        result.detail = QStringLiteral("no attached DFU-mode device is a unit: ") + others.join(QStringLiteral("; "));
    }
    return result;
}

ScanResult make_scan(qint64 image_size, const ScanFilter &filter)
{
    // dfu-util compares the path before it opens a device: the units on
    // other ports are not touched, not even to read their strings.
    QStringList extra;
    if (!filter.path.isEmpty())
        extra << QStringLiteral("-p") << filter.path;
    const Result listing = run_command(list, extra);
    if (listing.code != 0) {
        ScanResult failed;
        failed.problem = ScanProblem::listing_failed;
        failed.detail = describe_failure(listing);
        return failed;
    }
    ScanResult result = scan_for_units(listing.text, image_size, have_service_build(), filter);
    // dfu-util lists a boot loader it may not open on standard error only,
    // and still exits with 0; the device it could not open may be the unit.
    static const QString no_access = QStringLiteral("Cannot open DFU device 0483:df11");
    if (result.code != 0
        && (result.problem == ScanProblem::none || result.problem == ScanProblem::another_device)
        && listing.error.contains(no_access)) {
        result.problem = ScanProblem::no_access;
        result.detail = listing.error.trimmed();
    }
    return result;
}

} // namespace DFU
