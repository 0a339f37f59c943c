#pragma once
// The operating system's side of the quit rules (termination.h): holding the
// quit signals back around a critical step, and ending a child's process
// group. On Windows the console's control events stand for the signals:
// the Blocker holds back the handler's removal of the working directory
// during start-up, and a child is ended with TerminateProcess.

namespace quit_signals {

// Holds SIGINT, SIGTERM, SIGHUP and SIGQUIT back in the calling thread for
// its lifetime; a signal that comes meanwhile is handled once it ends.
class Blocker {
public:
    Blocker();
    ~Blocker();
    Blocker(const Blocker &) = delete;
    Blocker &operator=(const Blocker &) = delete;

private:
    alignas(16) unsigned char saved[256]; // the previous signal mask (a sigset_t)
};

// Asks the process group `group` to end (SIGTERM), or ends it (SIGKILL) when
// `force`. Never group 0 or 1, which would signal this program's own group,
// or every process. Async-signal-safe. On Windows the child that leads the
// group (group is its process id) is ended either way: a console program
// started without a console of ours has no gentler request to answer.
void end_group(long long group, bool force);

// What end_group does, for the log: "SIGTERM to its process group",
// "SIGKILL to its process group", or on Windows "TerminateProcess".
const char *end_text(bool force);

// The command line's exit status 130 in --help: what ends it.
const char *interrupted_help();

} // namespace quit_signals
