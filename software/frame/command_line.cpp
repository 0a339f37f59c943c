/*
 * Turns the arguments into an outcome and two global switches, and writes the usage text. One
 * option table feeds both the parser and the help, so the two cannot disagree on names. Errors are
 * settled first, then help, then version; each returns before the switches are touched, so the
 * globals change only when the program is to start.
 */
#include "frame/command_line.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QDebug>

#include <vector>

bool use_log_window = false;

namespace simulator {
bool use = false;
} // namespace simulator

// Fixed when the program is built: the macro must be defined as a number, since an undefined or
// empty one does not compile.
bool have_service_build()
{
    return LUMETRA_SERVICE_BUILD != 0;
}

bool have_carried_dfu_util()
{
    return LUMETRA_CARRY_DFU_UTIL != 0;
}

namespace {

// In the order of registration, which is also the order of the usage text.
std::vector<QCommandLineOption> options()
{
    // An entry added here is accepted and listed in the help at once, but has no effect until
    // parse_arguments asks for it with isSet.
    return {
        {{QStringLiteral("s"), QStringLiteral("use-simulator")},
         QStringLiteral("Use simulated device interaction.")},
        {{QStringLiteral("S"), QStringLiteral("no-use-simulator")},
         QStringLiteral("Disable use of simulated device interaction.")},
        {{QStringLiteral("l"), QStringLiteral("use-log-window")},
         QStringLiteral("Enable use of log window (open it with Ctrl-l)")},
        {{QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Show this help and end.")},
        {{QStringLiteral("version")},
         QStringLiteral("Show the versions of the program, of its firmware and of the dfu-util and "
                        "libusb it runs, and end.")},
    };
}

} // namespace

// Works in two passes: the first joins each option's names and finds the widest, the second sets
// the descriptions beside them. Both rely on options() giving the same order each time. The widest
// is "-S, --no-use-simulator" with 22 characters, so descriptions start after 2 + 22 + 2 = 26.
QString usage_text()
{
    // QCommandLineParser::helpText() needs a QCoreApplication: written here.
    QStringList names;
    int width = 0;
    for (const QCommandLineOption &option : options()) {
        QStringList forms;
        for (const QString &name : option.names())
            forms << (name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + name;
        names << forms.join(QStringLiteral(", "));
        width = qMax(width, names.last().size());
    }
    QString text = QStringLiteral("Usage: lumetra-upgrade [options]\n"
                                  "Upgrades the firmware of a Vanta-7 studio flash unit connected "
                                  "by USB.\n\nOptions:\n");
    // Descriptions wrapped at word boundaries to fit 79 columns.
    const int column = 2 + width + 2;
    int i = 0;
    for (const QCommandLineOption &option : options()) {
        QString line = QStringLiteral("  ") + names[i++].leftJustified(width + 2);
        int used = column;
        for (const QString &word : option.description().split(QLatin1Char(' '))) {
            // used equal to column means the line holds no word yet: the word is then placed
            // without a space, even if too long, so no empty line arises. With used at 75, "and"
            // gives 75 + 1 + 3 = 79 and stays; "of" would then give 82 and wraps.
            if (used > column && used + 1 + word.size() > 79) {
                text += line + QLatin1Char('\n');
                line = QString(column, QLatin1Char(' '));
                used = column;
            } else if (used > column) {
                line += QLatin1Char(' ');
                ++used;
            }
            line += word;
            used += word.size();
        }
        // The loop writes a line out only when it wraps, so the last one is still pending here.
        text += line + QLatin1Char('\n');
    }
    return text;
}

CommandLine parse_arguments(const QStringList &arguments)
{
    QCommandLineParser parser;
    for (const QCommandLineOption &option : options())
        parser.addOption(option);

    CommandLine result;
    // parse() only reports a failure, whereas process() would print and end the program itself. As
    // this comes first, "--help" beside an unknown option is still a usage error.
    if (!parser.parse(arguments)) {
        result.outcome = CommandLine::usage_error;
        result.error = parser.errorText();
        return result;
    }
    // Nothing takes a positional argument: a mistyped option without its dash
    // must not start the tool as if all were well.
    if (!parser.positionalArguments().isEmpty()) {
        result.outcome = CommandLine::usage_error;
        result.error = QStringLiteral("Unexpected argument '%1'.").arg(parser.positionalArguments().first());
        return result;
    }
    // Help wins when both help and version are given.
    if (parser.isSet(QStringLiteral("help"))) {
        result.outcome = CommandLine::help;
        return result;
    }
    if (parser.isSet(QStringLiteral("version"))) {
        result.outcome = CommandLine::version;
        return result;
    }

    const bool s = parser.isSet(QStringLiteral("use-simulator"));
    const bool S = parser.isSet(QStringLiteral("no-use-simulator"));
    const auto word = [](bool b) { return b ? "true" : "false"; };
    qDebug().nospace() << "Initial value of 'simulator::use'=" << word(simulator::use)
                       << ", isSet('-s')=" << word(s) << ", isSet('-S')=" << word(S);

    if (s)
        simulator::use = true;
    // Tested after -s, so -S wins when both are given, in whichever order; with neither, the value
    // stays as it was.
    if (S)
        simulator::use = false;
    if (parser.isSet(QStringLiteral("use-log-window")))
        use_log_window = true;
    // The outcome is still its default, start.
    return result;
}
