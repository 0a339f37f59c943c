#pragma once
// The program's command line (simulator and log-window switches) and the
// build switch for service builds.

class QCoreApplication;

// Reads the command line of app into simulator::use and use_log_window.
// An unknown option makes the parser print its error and end the process.
void parse_arguments(QCoreApplication *app);

// True in a service build, where a unit with a blank OTP area may be upgraded.
bool have_service_build();

// Set by parse_arguments; read by the start-up code only.
extern bool use_log_window;

namespace simulator {
// Simulator mode on or off; false until parse_arguments sets it.
extern bool use;
} // namespace simulator
