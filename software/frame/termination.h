#pragma once
// SIGINT (Ctrl+C), SIGTERM and SIGHUP (the terminal went away) never leave the
// working directory behind. During start-up a signal removes the directory at
// once and ends the process by that signal, without waiting for a dfu-util
// run of the self-test; once the event loop takes over, a signal ends the
// program the way closing the window does (exit code 0), and a signal during
// the shutdown sequence lets that sequence finish.

class QCoreApplication;

// The first statement of main.
void install_termination_handlers();

// From here on a signal quits app's event loop. Installs the handlers too if
// install_termination_handlers() was not called.
void quit_on_termination_signals(QCoreApplication* app);

namespace termination {

// The directory a signal during start-up removes, with every file in it
// (nullptr: none). Call with the three signals blocked (SignalBlocker).
void set_directory(const char* path);

// Holds SIGINT, SIGTERM and SIGHUP back in the calling thread for its
// lifetime, so that a directory is never made without being known here.
class SignalBlocker {
public:
    SignalBlocker();
    ~SignalBlocker();
    SignalBlocker(const SignalBlocker&) = delete;
    SignalBlocker& operator=(const SignalBlocker&) = delete;

private:
    alignas(16) unsigned char saved[256]; // the previous signal mask (a sigset_t)
};

} // namespace termination
