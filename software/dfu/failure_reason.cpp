/*
 * Walks the text once and overwrites a single candidate, so a later error replaces an earlier one,
 * while a later warning leaves it in place.
 */
#include "dfu/failure_reason.h"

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

QString failure_reason(const QString &standard_error, const QString &program)
{
    // For the program "/opt/sim/run.sh" the list is "dfu-util: ", "/opt/sim/run.sh: " and "run.sh:
    // ".
    QStringList prefixes{QStringLiteral("dfu-util: ")};
    if (!program.isEmpty()) {
        prefixes.append(program + QStringLiteral(": "));
        const QString name = QFileInfo(program).fileName();
        if (!name.isEmpty())
            prefixes.append(name + QStringLiteral(": "));
    }
    QString reason;
    for (QString line : standard_error.split(QLatin1Char('\n'))) {
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        for (const QString &prefix : prefixes) {
            // A line with nothing after the prefix is skipped. The first matching prefix settles
            // the line, and the warning test sees only the text behind it.
            if (line.startsWith(prefix) && line.size() > prefix.size()) {
                if (!is_warning(line.mid(prefix.size())))
                    reason = line;
                break;
            }
        }
    }
    return reason;
}

} // namespace DFU
