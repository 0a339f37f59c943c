#pragma once
// The command line of lumetra-upgrade-cli: a command (list, upgrade, bench)
// as the first argument, and its options.

#include <QString>
#include <QStringList>

namespace cli {

struct Options {
    enum Command { none, list, upgrade, bench };
    enum Outcome { run, help, version, usage_error };

    Outcome outcome = run;
    QString error; // for usage_error
    Command command = none;
    QString serial;
    QString port;
    int wait_seconds = 0;
    bool json = false;
    bool simulator = false;
    bool verbose = false;
    QString report;
};

// Needs a QCoreApplication (for the help text only).
Options parse_options(const QStringList &arguments);

// The usage of the program, or of one command.
QString help_text(Options::Command command);

} // namespace cli
