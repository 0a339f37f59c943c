#include "frame/command_line.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDebug>

bool use_log_window = false;

namespace simulator {
bool use = false;
} // namespace simulator

bool have_service_build()
{
    return LUMETRA_SERVICE_BUILD != 0;
}

void parse_arguments(QCoreApplication *app)
{
    QCommandLineParser parser;
    const QCommandLineOption use_simulator(
        QStringList{QStringLiteral("s"), QStringLiteral("use-simulator")},
        QStringLiteral("Use simulated device interaction."));
    const QCommandLineOption no_use_simulator(
        QStringList{QStringLiteral("S"), QStringLiteral("no-use-simulator")},
        QStringLiteral("Disable use of simulated device interaction."));
    const QCommandLineOption log_window(
        QStringList{QStringLiteral("l"), QStringLiteral("use-log-window")},
        QStringLiteral("Enable use of log window (open it with Ctrl-l)"));
    parser.addOption(use_simulator);
    parser.addOption(no_use_simulator);
    parser.addOption(log_window);

    // An unknown option (-h and --help included) ends the process here.
    parser.process(*app);

    const bool s = parser.isSet(QStringLiteral("use-simulator"));
    const bool S = parser.isSet(QStringLiteral("no-use-simulator"));
    const auto word = [](bool b) { return b ? "true" : "false"; };
    qDebug().nospace() << "Initial value of 'simulator::use'=" << word(simulator::use)
                       << ", isSet('-s')=" << word(s) << ", isSet('-S')=" << word(S);

    if (s)
        simulator::use = true;
    if (S)
        simulator::use = false;
    if (parser.isSet(QStringLiteral("use-log-window")))
        use_log_window = true;
}
