#pragma once
// What the program says of itself before it starts: --help, --version and
// usage errors, all answered before a QApplication (and a display) exists.

#include <QString>

#include <cstdio>
#include <optional>

// Parses the command line (parse_arguments). For --help, --version or a
// usage error it prints the answer and returns the exit code (0, 0 and
// usage_error_exit_code); nothing means: start the program.
std::optional<int> answer_command_line(int argc, char **argv);

// The text of --version: the program (named `program`)'s version, the product and revision of
// the firmware it carries (read from its resource) and the dfu-util and
// libusb it runs, with where they come from.
QString version_text(const QString &program = QStringLiteral("lumetra-upgrade"));

// Writes text to stream as it stands, at once.
void print_text(std::FILE *stream, const QString &text);
