// Parses its own command line as the program does, before any application
// object exists, and prints the outcome and the flags.

#include "frame/command_line.h"

#include <cstdio>

int main(int argc, char **argv)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const CommandLine line = parse_arguments(arguments);
    if (line.outcome != CommandLine::start) {
        std::printf("outcome=%d error=%s\n", int(line.outcome), line.error.toLocal8Bit().constData());
        return 1;
    }
    std::printf("simulator::use=%s use_log_window=%s\n", simulator::use ? "true" : "false",
                use_log_window ? "true" : "false");
    return 0;
}
