#include "cli/cli.h"
#include "frame/termination.h"

int main(int argc, char **argv)
{
    // First: SIGCHLD at its default, SIGPIPE ignored, the quit signals handled.
    install_termination_handlers();
    return cli::run(argc, argv);
}
