#pragma once
// The program's command line (simulator and log-window switches, help and
// version), read before any QApplication exists, and the build switches.

#include <QString>
#include <QStringList>

// What the command line asks for. Only `start` goes on to the window.
struct CommandLine {
    enum Outcome { start, help, version, usage_error };
    Outcome outcome = start;
    QString error; // for usage_error, e.g. "Unknown option 'x'."
};

// Reads arguments (the program's name first, as argv has it) into
// simulator::use and use_log_window. Needs no QCoreApplication, so that help,
// version and usage errors are answered where no display can be opened.
CommandLine parse_arguments(const QStringList &arguments);

// The usage with every option, ended by a line feed.
QString usage_text();

// A usage error ends the program with this code (sysexits.h EX_USAGE, as
// dfu-util has it).
constexpr int usage_error_exit_code = 64;

// True in a service build, where a unit with a blank OTP area may be upgraded.
bool have_service_build();

// True in the build that carries its own dfu-util and libusb and runs them
// from the working directory; false in the build (the Debian package) that
// runs the installed dfu-util.
bool have_carried_dfu_util();

// Set by parse_arguments; read by the start-up code only.
extern bool use_log_window;

namespace simulator {
// Simulator mode on or off; false until parse_arguments sets it.
extern bool use;
} // namespace simulator
