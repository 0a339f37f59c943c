/*
 * Turns the arguments into an Options value and builds the help text from the same option
 * definitions. Parsing takes two passes: the first knows the options of all commands and only
 * looks for the command word, the second accepts just what that command takes. After that the
 * checks run in a fixed order, and the first that fails sets outcome and error. A caller must look
 * at outcome first, since help, version and most errors return before the other fields are filled.
 */
#include "cli/options.h"

#include "control/verdict.h"

#include <QCommandLineOption>
#include <QCommandLineParser>

#include <utility>

namespace cli {

namespace {

const QString serial_name = QStringLiteral("serial");
const QString port_name = QStringLiteral("port");
const QString wait_name = QStringLiteral("wait");
const QString json_name = QStringLiteral("json");
const QString simulator_name = QStringLiteral("simulator");
const QString report_name = QStringLiteral("report");
const QString verbose_name = QStringLiteral("verbose");

// Defines the options that command accepts. Options::none stands for the union of them all, used
// for the first pass and the general help. An option added for one command must be defined for
// none too, or the first pass would not know whether it takes a value.
void add_options(QCommandLineParser *parser, Options::Command command)
{
    // With this mode -port means --port; by default Qt would read it as the short options p, o, r
    // and t.
    parser->setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser->addHelpOption();
    parser->addVersionOption();
    if (command == Options::none || command == Options::upgrade || command == Options::list
        || command == Options::bench) {
        parser->addOption({serial_name, QStringLiteral("Only the unit with serial number S."),
                           QStringLiteral("S")});
        parser->addOption({port_name,
                           QStringLiteral("Only the unit on USB path PATH (as the listing shows it; "
                                          "dfu-util's -p). Opens no other device: best for benches."),
                           QStringLiteral("PATH")});
    }
    if (command == Options::none || command == Options::upgrade)
        parser->addOption({wait_name, QStringLiteral("Wait up to SECONDS for the unit to be attached."),
                           QStringLiteral("SECONDS")});
    parser->addOption({json_name, QStringLiteral("One JSON object per line on standard output.")});
    parser->addOption({simulator_name, QStringLiteral("Use the simulated dfu-util and units.")});
    if (command == Options::none || command == Options::upgrade || command == Options::bench)
        parser->addOption({report_name,
                           QStringLiteral("Append one JSON line per attempt to FILE."),
                           QStringLiteral("FILE")});
    parser->addOption({verbose_name, QStringLiteral("Write the tool's log to standard error.")});
}

// Matches the exact word, case included. none covers every other word, so parse_options tells a
// missing command from an unknown one by the word count.
Options::Command command_of(const QString &word)
{
    if (word == QLatin1String("list"))
        return Options::list;
    if (word == QLatin1String("upgrade"))
        return Options::upgrade;
    if (word == QLatin1String("bench"))
        return Options::bench;
    return Options::none;
}

} // namespace

Options parse_options(const QStringList &arguments)
{
    Options options;
    // First pass: find the command, ignoring what only it knows.
    QCommandLineParser first;
    // The full set is needed to skip option values: in --serial 42 upgrade, a parser that did not
    // know that --serial takes a value would see 42 as the command.
    add_options(&first, Options::none);
    first.parse(arguments);
    const QStringList positional = first.positionalArguments();
    if (!positional.isEmpty())
        options.command = command_of(positional.first());

    QCommandLineParser parser;
    add_options(&parser, options.command);
    parser.addPositionalArgument(QStringLiteral("command"), QStringLiteral("list, upgrade or bench"));
    // Also fails for a missing value or an option of another command, as in list --wait 5. It
    // comes before help, so --help beside an unknown option is still a usage error.
    if (!parser.parse(arguments)) {
        options.outcome = Options::usage_error;
        options.error = parser.errorText();
        return options;
    }
    // Help and version are settled before the command word is checked, so --help alone works
    // without one.
    if (parser.isSet(QStringLiteral("help")) || parser.isSet(QStringLiteral("help-all"))) {
        options.outcome = Options::help;
        return options;
    }
    if (parser.isSet(QStringLiteral("version"))) {
        options.outcome = Options::version;
        return options;
    }
    const QStringList words = parser.positionalArguments();
    if (words.isEmpty()) {
        options.outcome = Options::usage_error;
        options.error = QStringLiteral("No command: list, upgrade or bench.");
        return options;
    }
    if (options.command == Options::none) {
        options.outcome = Options::usage_error;
        options.error = QStringLiteral("Unknown command '%1'.").arg(words.first());
        return options;
    }
    if (words.size() > 1) {
        options.outcome = Options::usage_error;
        options.error = QStringLiteral("Unexpected argument '%1'.").arg(words.at(1));
        return options;
    }
    options.json = parser.isSet(json_name);
    options.simulator = parser.isSet(simulator_name);
    options.verbose = parser.isSet(verbose_name);
    // Options that the command may not define are looked for among the names seen; asking the
    // parser for an undefined option makes Qt print a warning.
    const QStringList names = parser.optionNames();
    if (names.contains(serial_name))
        options.serial = parser.value(serial_name);
    if (names.contains(port_name))
        options.port = parser.value(port_name);
    if (names.contains(report_name))
        options.report = parser.value(report_name);
    if (names.contains(wait_name)) {
        bool ok = false;
        // toInt refuses an empty text, 1.5 and numbers beyond int; 0 is allowed and equals the
        // default of not giving --wait.
        options.wait_seconds = parser.value(wait_name).toInt(&ok);
        if (!ok || options.wait_seconds < 0) {
            options.outcome = Options::usage_error;
            options.error = QStringLiteral("--wait takes a number of seconds, not '%1'.")
                                .arg(parser.value(wait_name));
            return options;
        }
    }
    // The first option given without a value is the error.
    const auto empty_value = [&](const QString &name, const QString &value) {
        // --serial= gives an empty text, which in Options looks the same as no --serial at all;
        // only the list of names tells them apart.
        if (names.contains(name) && value.isEmpty()) {
            options.outcome = Options::usage_error;
            options.error = QStringLiteral("--%1 needs a value.").arg(name);
            return true;
        }
        return false;
    };
    for (const auto &[name, value] : {std::pair<QString, QString>{serial_name, options.serial},
                                      {port_name, options.port}, {report_name, options.report}}) {
        // Stops at the first hit in the order serial, port, report, whatever the order typed, so
        // that a later one does not replace the error.
        if (empty_value(name, value))
            break;
    }
    return options;
}

// Lets Qt lay out the options and arguments from the definitions that parsing uses, then puts the
// program's own usage line before them and the exit status table after.
QString help_text(Options::Command command)
{
    QCommandLineParser parser;
    add_options(&parser, command);
    QString head;
    switch (command) {
    case Options::none:
        parser.addPositionalArgument(QStringLiteral("command"),
                                     QStringLiteral("list     the DFU-mode devices and what an upgrade would do\n"
                                                    "upgrade  upgrade one unit, check it, end\n"
                                                    "bench    upgrade each unit as it is attached, until "
                                                    "Ctrl+C"));
        head = QStringLiteral("Upgrades the firmware of Vanta-7 studio flash units in their USB boot "
                              "loader, without a window.\n");
        break;
    case Options::list:
        parser.addPositionalArgument(QStringLiteral("list"), QStringLiteral(
            "Lists the units in their boot loader (serial, path, product, firmware revision, verdict) "
            "and the other DFU-mode devices seen."));
        break;
    case Options::upgrade:
        parser.addPositionalArgument(QStringLiteral("upgrade"), QStringLiteral(
            "Upgrades one unit: product check, write, return and read-back check. Without --serial "
            "or --port exactly one unit must be attached."));
        break;
    case Options::bench:
        parser.addPositionalArgument(QStringLiteral("bench"), QStringLiteral(
            "Upgrades each unit as it is attached, one after another, one line per unit; Ctrl+C "
            "while no unit is written ends it."));
        break;
    }
    // The first line names the program as it is installed, not the path it ran by.
    QString text = parser.helpText();
    // Cuts through the first newline. Without a newline indexOf gives -1, so mid(0) keeps the
    // whole text.
    text = text.mid(text.indexOf(QLatin1Char('\n')) + 1);
    const QString word = command == Options::list      ? QStringLiteral("list")
                         : command == Options::upgrade ? QStringLiteral("upgrade")
                         : command == Options::bench   ? QStringLiteral("bench")
                                                       : QStringLiteral("command");
    const QString usage = QStringLiteral("Usage: lumetra-upgrade-cli %1 [options]\n").arg(word);
    return usage + head + text + verdict::exit_table();
}

} // namespace cli
