/*
 * Turns the text of a dfu-util listing into device records, and runs that listing without its USB
 * id filter. run_listing() edits the shared command table for one run, restores it, then hands
 * both output streams to parse_listing(). Standard output gives the devices, each once, and
 * standard error those dfu-util could not open. A run that ends with a non-zero code yields only
 * the failure text, with ran left false.
 */
#include "cli/listing.h"

#include <QRegularExpression>

#include <algorithm>

#include "dfu/command.h"
#include "dfu/unit_identity.h"

namespace cli {

Listing parse_listing(const QString &standard_output, const QString &standard_error)
{
    static const QRegularExpression cannot_open(
        QStringLiteral("Cannot open DFU device ([0-9a-fA-F]{4}:[0-9a-fA-F]{4}) found on devnum (\\d+)"));
    Listing listing;
    listing.ran = true;
    listing.output = standard_output;
    for (const QString &text : standard_output.split(QLatin1Char('\n'))) {
        const DFU::ListingLine line = DFU::make_ListingLine(text);
        if (!line.valid)
            continue;
        // dfu-util prints a line per alternate setting, so one device can appear several times
        // with the same path and devnum; its first line is kept.
        const bool known = std::any_of(listing.devices.begin(), listing.devices.end(), [&](const ListedDevice &d) {
            return d.path == line.path && d.devnum == line.devnum;
        });
        if (known)
            continue;
        ListedDevice device;
        device.usb_id = QStringLiteral("%1:%2")
                            .arg(line.vendor, 4, 16, QLatin1Char('0'))
                            .arg(line.product, 4, 16, QLatin1Char('0'));
        device.path = line.path;
        device.serial = line.serial;
        device.devnum = line.devnum;
        listing.devices.append(device);
    }
    auto matches = cannot_open.globalMatch(standard_error);
    while (matches.hasNext()) {
        const QRegularExpressionMatch m = matches.next();
        // Lower case matches the ids built above, where vendor 0x483 is padded to "0483".
        listing.no_access.append(UnopenedDevice{m.captured(1).toLower(), m.captured(2).toInt()});
    }
    return listing;
}

Listing run_listing(const QStringList &extra)
{
    DFU::Command &command = DFU::commands[DFU::list];
    const QStringList saved = command.args;
    const int filter = command.args.indexOf(QStringLiteral("-d"));
    if (filter >= 0 && filter + 1 < command.args.size())
        command.args.erase(command.args.begin() + filter, command.args.begin() + filter + 2);
    const DFU::Result result = DFU::run_command(DFU::list, extra);
    // Put back before the failure return below, or later users of the table would run without the
    // filter.
    command.args = saved;
    if (result.code != 0) {
        Listing failed;
        failed.failure = DFU::describe_failure(result);
        return failed;
    }
    return parse_listing(result.text, result.error);
}

} // namespace cli
