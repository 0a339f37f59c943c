#pragma once
// SIGINT (Ctrl+C), SIGTERM and SIGHUP (the terminal went away), and the
// window's quit requests: what they do to the running dfu-util child
// (running_child.h) and to the program. A write is never cut off by a signal
// alone, and the working directory is never left behind.
//
// The rules, by what runs when a request comes:
//
// | while ... runs              | first request                | second request         | third request   |
// |-----------------------------|------------------------------|------------------------|-----------------|
// | start-up (before the event  | the self-test's child, if    | -                      | -               |
// | loop)                       | any: SIGTERM to its group    |                        |                 |
// |                             | (from the handler); the      |                        |                 |
// |                             | working directory is removed |                        |                 |
// |                             | and the process ends by that |                        |                 |
// |                             | signal                       |                        |                 |
// | nothing, a listing, a read, | the child, if any: SIGTERM   | the child: SIGKILL to  | as the second   |
// | or the wait for the unit's  | to its group, waited for,    | its group, logged      |                 |
// | return after a write        | logged; the program ends     |                        |                 |
// |                             | (exit code 0)                |                        |                 |
// | a write (download_FW) or    | the child goes on; the log   | SIGTERM to the child's | SIGKILL to its  |
// | the read-back (upload_FW)   | and the window say the tool  | group, waited for,     | group, logged   |
// |                             | quits when it has ended;     | logged; then the       |                 |
// |                             | then the program ends        | program ends           |                 |
//
// - Requests are SIGINT, SIGTERM and SIGHUP once the event loop runs, and
//   the quit question's "yes" (Q, Escape or the close button during a write
//   or verification), which counts as one more signal and, for a write or
//   read-back, as at least the second. Q, Escape or closing the window when
//   nothing is asked, and the shutdown itself, are first requests that never
//   count again; so is SIGHUP: one closed terminal may send it more than once
//   (the shell passes it on to its jobs, the kernel signals the foreground
//   group when the shell has gone), and that is nobody's second request.
// - The shutdown waits for the worker thread (never ended by force): at most
//   2 s; then a child that is not a write or read-back and still runs after
//   its SIGTERM gets SIGKILL (logged), and a write or read-back is waited for
//   without limit, signals still counting.
// - Once the program is quitting, no new child starts.
// - The program ignores SIGPIPE (a closed standard error is no reason to die)
//   and sets SIGCHLD back to its default (or no child's end could be seen).

#include "frame/running_child.h"

#include <functional>

class QCoreApplication;

// The first statement of main.
void install_termination_handlers();

// From here on a signal is a quit request, applied in the GUI thread.
// Installs the handlers too if install_termination_handlers() was not called.
void quit_on_termination_signals(QCoreApplication* app);

namespace termination {

enum class Request {
    signal,    // SIGINT or SIGTERM
    hang_up,   // SIGHUP: the terminal went away
    confirmed, // the quit question's "yes"
    window,    // Q, Escape or closing the window, nothing asked; the shutdown
};

enum class Next {
    quit_now,         // end the event loop (the shutdown then waits for the worker)
    quit_after_child, // a write or read-back goes on: quit once the worker has ended
    already_quitting, // nothing more to do for the program
};

struct Decision {
    Next next = Next::quit_now;
    running_child::Child child; // the child that ran when the request came
};

// Applies the rules to one request (GUI thread): signals the running child's
// process group where they say so, logs it, and says what the program does next.
Decision request_quit(Request request);

// What the program does with a signal's Decision while the event loop runs;
// without one, the event loop ends.
void set_quit_handler(std::function<void(const Decision&)> handler);

// Applies the signals that came since the event loop ended (the shutdown).
void handle_pending_signals();

// The shutdown's 2 s are up and the worker still runs: a child that is not a
// write or read-back gets SIGKILL. Logs what the shutdown goes on waiting for.
void shutdown_bound_reached();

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

namespace testing {
// Test-only: forgets every request, as in a program that never quit.
void reset();
} // namespace testing

} // namespace termination
