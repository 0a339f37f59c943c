#pragma once
// Which dfu-util real-device mode runs (the copy the program carries, or the
// installed one by its absolute path) and what --version says of it and of
// the libusb it loads.

#include <QString>
#include <QStringList>

namespace DFU {
namespace dfu_util {

// The installed dfu-util by the absolute path fixed when the program was
// built; the build that carries its own runs it only to be built.
QString installed_path();

// What real-device mode runs: the copy extracted into the working directory,
// or the installed dfu-util.
QString real_program();

// Points every command at real_program(): the working directory as
// Command::path, or the installed program's absolute path in each command
// (Command::path empty, so nothing is looked up on PATH).
void use_real_program();

// Two lines for --version, "dfu-util VERSION: where it comes from" and the
// same for libusb. The build that runs the installed dfu-util asks the
// installed ones: it runs commands[version] once (use_real_program() first)
// and loads libusb the way dfu-util does. The carrying build says what it
// copied when it was built and runs nothing.
QStringList origin_report();

} // namespace dfu_util
} // namespace DFU
