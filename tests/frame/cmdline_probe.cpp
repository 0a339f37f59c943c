// Parses its own command line as the program does and prints the flags.

#include "frame/command_line.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    parse_arguments(&app);
    std::printf("simulator::use=%s use_log_window=%s\n", simulator::use ? "true" : "false",
                use_log_window ? "true" : "false");
    return 0;
}
