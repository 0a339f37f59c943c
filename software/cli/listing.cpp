#include "cli/listing.h"

#include <QRegularExpression>

#include <algorithm>

#include "dfu/command.h"

namespace cli {

Listing parse_listing(const QString &standard_output, const QString &standard_error)
{
    static const QRegularExpression found(QStringLiteral(
        "^Found DFU: \\[([0-9a-fA-F]{4}:[0-9a-fA-F]{4})\\] ver=[0-9a-fA-F]+, devnum=(\\d+), cfg=\\d+, "
        "intf=\\d+, path=\"([^\"]*)\", alt=\\d+, name=\".*\", serial=\"([^\"]*)\"\\s*$"));
    static const QRegularExpression cannot_open(
        QStringLiteral("Cannot open DFU device [0-9a-fA-F]{4}:[0-9a-fA-F]{4} found on devnum (\\d+)"));
    Listing listing;
    listing.ran = true;
    for (const QString &line : standard_output.split(QLatin1Char('\n'))) {
        const QRegularExpressionMatch m = found.match(line);
        if (!m.hasMatch())
            continue;
        const QString path = m.captured(3);
        const QString usb_id = m.captured(1).toLower();
        auto it = std::find_if(listing.devices.begin(), listing.devices.end(), [&](const ListedDevice &d) {
            return d.path == path && d.usb_id == usb_id;
        });
        if (it == listing.devices.end()) {
            ListedDevice device;
            device.usb_id = usb_id;
            device.path = path;
            device.serial = m.captured(4);
            device.devnum = m.captured(2).toInt();
            listing.devices.append(device);
            it = listing.devices.end() - 1;
        }
        ++it->settings;
    }
    auto matches = cannot_open.globalMatch(standard_error);
    while (matches.hasNext())
        listing.no_access.append(matches.next().captured(1).toInt());
    return listing;
}

Listing run_listing(bool all_devices, const QStringList &extra)
{
    DFU::Command &command = DFU::commands[DFU::list];
    const QStringList saved = command.args;
    if (all_devices) {
        const int filter = command.args.indexOf(QStringLiteral("-d"));
        if (filter >= 0 && filter + 1 < command.args.size())
            command.args.erase(command.args.begin() + filter, command.args.begin() + filter + 2);
    }
    const DFU::Result result = DFU::run_command(DFU::list, extra);
    command.args = saved;
    if (result.code != 0) {
        Listing failed;
        failed.failure = DFU::describe_failure(result);
        return failed;
    }
    return parse_listing(result.text, result.error);
}

void address_unit(const QString &path, const QString &serial)
{
    for (auto &[id, command] : DFU::commands) {
        const int filter = command.args.indexOf(QStringLiteral("-d"));
        if (filter < 0 || filter + 1 >= command.args.size())
            continue;
        QStringList added;
        if (!path.isEmpty())
            added << QStringLiteral("-p") << path;
        // The unit commands get "-S" from the runner; the listing needs it here.
        if (id == DFU::list && !serial.isEmpty())
            added << QStringLiteral("-S") << serial;
        for (int i = added.size() - 1; i >= 0; --i)
            command.args.insert(filter + 2, added.at(i));
    }
}

} // namespace cli
