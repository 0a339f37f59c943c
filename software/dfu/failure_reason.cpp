/*
 * Goes through standard error line by line and keeps the latest line that qualifies, so a later
 * error replaces an earlier one. A line qualifies by a known prefix or, with Messages::also_bare,
 * by being none of the known harmless kinds; both ways share the same warning list. Nothing is
 * kept between calls.
 */
#include "dfu/failure_reason.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>

namespace DFU {

namespace {

bool is_warning(const QString &message)
{
    static const QString warnings[] = {
        QStringLiteral("Warning:"),
        QStringLiteral("A valid DFU suffix will be required in a future dfu-util release"),
        QStringLiteral("Non-valid multiplier "),
        QStringLiteral("Failed to retrieve string descriptor "),
        QStringLiteral("Device has DFU interface, but has no DFU functional descriptor"),
    };
    for (const QString &warning : warnings) {
        if (message.startsWith(warning))
            return true;
    }
    return false;
}

} // namespace

QString failure_reason(const QString &standard_error, const QString &program, Messages messages)
{
    // For "/opt/x/dfu-util" the list holds "dfu-util: " twice, from here and from the file name;
    // that is harmless, as the search stops at the first match.
    QStringList prefixes{QStringLiteral("dfu-util: ")};
    if (!program.isEmpty()) {
        prefixes.append(program + QStringLiteral(": "));
        const QString native = QDir::toNativeSeparators(program);
        if (native != program)
            prefixes.append(native + QStringLiteral(": "));
        const QString name = QFileInfo(program).fileName();
        if (!name.isEmpty())
            prefixes.append(name + QStringLiteral(": "));
    }
    QString reason;
    bool in_usage = false;
    for (QString line : standard_error.split(QLatin1Char('\n'))) {
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        bool prefixed = false;
        for (const QString &prefix : prefixes) {
            if (line.startsWith(prefix)) {
                prefixed = true;
                // The prefix is cut off only for the warning test; a line with nothing after the
                // prefix gives no reason.
                if (line.size() > prefix.size() && !is_warning(line.mid(prefix.size())))
                    reason = line;
                break;
            }
        }
        // A prefixed warning must stop here, or it would be judged again as a bare line.
        if (prefixed || messages != Messages::also_bare || line.trimmed().isEmpty())
            continue;
        if (line.startsWith(QLatin1String("Usage:")))
            in_usage = true;
        // in_usage is never reset: after "Usage:" only prefixed lines can still become the reason.
        if (in_usage || line.at(0).isSpace() || line.startsWith(QLatin1String("libusb: ")) || is_warning(line))
            continue;
        reason = line;
    }
    return reason;
}

} // namespace DFU
