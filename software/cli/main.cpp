#include "cli/cli.h"
#include "frame/standard_streams.h"
#include "frame/termination.h"

int main(int argc, char **argv)
{
    // First: no standard descriptor is left closed for a later open to take.
    standard_streams::guard();
    // Then: SIGCHLD at its default, SIGPIPE ignored, the quit signals handled.
    install_termination_handlers();
    return cli::run(argc, argv);
}
