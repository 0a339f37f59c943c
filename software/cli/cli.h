#pragma once
// lumetra-upgrade-cli: the command-line front end of the upgrade tool.

namespace cli {

// The whole program after the termination handlers are installed; returns
// the exit status (the table in outcome.cpp and the manual page).
int run(int argc, char **argv);

} // namespace cli
