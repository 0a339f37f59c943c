#include "dfu/listing_parser.h"

#include "dfu/command.h"

#include <QDebug>
#include <QRegularExpression>

#include <map>

const QString DfuUtilParser::prefix_RE = QStringLiteral("^Found DFU: \\[0483:df11\\] ver=2200");
const QString DfuUtilParser::extract_serial_RE = QStringLiteral("serial=\\\"([0-9a-fA-F]+)\\\"");

namespace {

// Compiled on first use; C++11 makes the initialisation of a function-local
// static safe when two threads get here at once.
const QRegularExpression &prefix_pattern()
{
    static const QRegularExpression pattern(DfuUtilParser::prefix_RE);
    return pattern;
}

const QRegularExpression &serial_pattern()
{
    static const QRegularExpression pattern(DfuUtilParser::extract_serial_RE);
    return pattern;
}

} // namespace

DfuUtilParser::DfuUtilParser(const QString &output)
{
    const QRegularExpression &prefix = prefix_pattern();
    const QRegularExpression &serial = serial_pattern();

    int lines = 0;
    for (const QString &line : output.split(QLatin1Char('\n'))) {
        if (!prefix.match(line).hasMatch())
            continue;
        const QRegularExpressionMatch match = serial.match(line);
        if (!match.hasMatch()) {
            qDebug() << line;
            status = no_dfu_device;
            return;
        }
        const QString number = match.captured(1);
        // Only the last entry is compared: the alternate settings of one unit
        // are listed together.
        if (serials.isEmpty() || serials.last() != number)
            serials.append(number);
        ++lines;
    }

    if (serials.isEmpty())
        status = no_dfu_device;
    else if (serials.size() == 1)
        status = lines == 4 ? one_dfu_device : invalid_dfu_device;
    else
        status = multiple_dfu_devices;
}

QString DfuUtilParser::status_as_string() const
{
    static const std::map<int, QString> names{
        {no_dfu_device, QStringLiteral("no_dfu_device")},
        {one_dfu_device, QStringLiteral("one_dfu_device")},
        {invalid_dfu_device, QStringLiteral("invalid_dfu_device")},
        {multiple_dfu_devices, QStringLiteral("multiple_dfu_devices")},
    };
    const auto it = names.find(static_cast<int>(status));
    return it == names.end() ? QString() : it->second;
}

namespace DFU {

ScanResult scan_for_devices(QString output)
{
    const DfuUtilParser parser(output);
    ScanResult result;
    for (const QString &serial : parser.serials)
        result.devices.append(DeviceItem{serial});
    result.code = parser.status == DfuUtilParser::one_dfu_device ? 0 : 1;
    return result;
}

ScanResult make_scan()
{
    const Result listing = run_command(list);
    if (listing.code != 0)
        return ScanResult{1, {}, ScanProblem::listing_failed, describe_failure(listing)};
    ScanResult result = scan_for_devices(listing.text);
    // dfu-util lists a boot loader it may not open on standard error only,
    // and still exits with 0.
    static const QString no_access = QStringLiteral("Cannot open DFU device 0483:df11");
    if (result.code != 0 && listing.error.contains(no_access)) {
        result.problem = ScanProblem::no_access;
        result.detail = listing.error.trimmed();
    }
    // A serial field that holds no number: dfu-util could not read the string.
    static const QRegularExpression any_serial(QStringLiteral("serial=\"[^\"]*\"$"));
    if (result.code != 0 && result.problem == ScanProblem::none) {
        for (const QString &line : listing.text.split(QLatin1Char('\n'))) {
            if (prefix_pattern().match(line).hasMatch() && !serial_pattern().match(line).hasMatch()
                && any_serial.match(line.trimmed()).hasMatch()) {
                result.problem = ScanProblem::unreadable_serial;
                result.detail = QStringLiteral("the serial number of the unit cannot be read, so "
                                               "it cannot be addressed alone: ")
                                + line.trimmed();
                break;
            }
        }
    }
    return result;
}

} // namespace DFU
