#pragma once
// The three standard descriptors of a program that may have been started
// with some of them closed ("2>&-"): the next descriptor the program opens
// would take the number, and whatever writes to standard output would then
// write into it (a socket, the display connection, a file being written).
// And what the command line does with them: its own descriptor for --json,
// writes that translate nothing, the question whether one is a terminal.

#include <QByteArray>

namespace standard_streams {

// The first call of main: every standard descriptor that is closed is opened
// on the null device, before anything else opens a descriptor. On Windows
// the three handles are also kept from the children (dfu-util inherits
// only the pipes it is given), as O_CLOEXEC keeps the others on POSIX.
void guard();

// For --json: a descriptor of standard output as the program got it (not
// inherited by children; on Windows in binary mode, so a line ends in "\n"
// as elsewhere), returned; -1 without json. Descriptor 1 itself is then
// re-pointed at standard error (verbose) or the null device, so that what
// libraries print there never mixes with the JSON lines.
int take_standard_output(bool json, bool verbose);

// Writes all bytes to fd, retried where a write is cut short; false when the
// reader has gone.
bool write_all(int fd, const QByteArray &bytes);

// Whether fd is a terminal (a console on Windows).
bool is_terminal(int fd);

} // namespace standard_streams
