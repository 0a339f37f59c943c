#pragma once
// SIGINT (Ctrl+C), SIGTERM, SIGQUIT (Ctrl+\) and SIGHUP (the terminal went
// away), and the window's quit requests: what they do to the running
// dfu-util child (running_child.h) and to the program. A write is never cut
// off by one request, and the working directory is never left behind.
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
// What counts as a request: one event is one request, however many signals
// it sends. A SIGTERM (or SIGQUIT) that comes within 2 s after a SIGHUP, or a
// SIGHUP within 2 s after a SIGTERM, is part of the same event; SIGCONT never
// counts. Any other SIGINT, SIGTERM or SIGQUIT is one more request; a SIGHUP
// is a first request and never a later one (a closed terminal may send it
// more than once). The quit question's "yes" (Q, Escape or the close button
// during a write or verification) is one more request and, for a write or
// read-back, at least the second. Q, Escape or closing the window when
// nothing is asked, and the shutdown itself, are first requests that never
// count again.
//
// | sender                                | what it sends                            | requests |
// |---------------------------------------|------------------------------------------|----------|
// | Ctrl+C, Ctrl+\ in the terminal        | SIGINT, SIGQUIT to the foreground group  | one each |
// | the terminal closed, the program in   | SIGHUP (the kernel, and the shell for    | one      |
// | the foreground                        | its jobs), perhaps twice                 |          |
// | the terminal closed, the program a    | SIGHUP, SIGTERM and SIGCONT from the     | one      |
// | stopped job (Ctrl+Z)                  | shell, within milliseconds, in either    |          |
// |                                       | order; delivered when it continues       |          |
// | the terminal closed, the program a    | SIGHUP from the shell (unless nohup or   | one      |
// | background job                        | disown), SIGCONT if it was stopped       |          |
// | logout                                | the window: the session manager asks     | one      |
// |                                       | first, and is refused during a write;    |          |
// |                                       | then, like a closed terminal, SIGHUP     |          |
// |                                       | and/or SIGTERM                           |          |
// | a service manager's stop              | SIGTERM, SIGKILL after its stop timeout. | one      |
// |                                       | One that signals the whole control group |          |
// |                                       | (systemd's default) sends SIGTERM to     |          |
// |                                       | dfu-util itself, whatever the tool's     |          |
// |                                       | process groups: the write is cut off.    |          |
// |                                       | Only a unit that stops the main process  |          |
// |                                       | alone (KillMode=mixed) with a stop       |          |
// |                                       | timeout longer than a worst-case write   |          |
// |                                       | lets the write finish (the manual page's |          |
// |                                       | bench example).                          |          |
//
// On Windows the command line's console sends control events instead, and
// they count as the signals above count: Ctrl+C and Ctrl+Break are one
// request each (as SIGINT); closing the console, a logoff and a shutdown
// (CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT) are a first
// request as SIGHUP is, but Windows ends the program a few seconds later
// whatever it does: system_ends_program() is then true, the command line
// says at once what the attempt came to and lets the system end it, and a
// write in progress goes on unobserved (dfu-util has a hidden console and a
// process group of its own, so none of these events reaches it). Ending a
// child is TerminateProcess, for the first and the later requests alike.
// The window has no console: the session manager's question (a logoff or
// shutdown) is refused during a write, with a reason Windows shows.
//
// - The shutdown waits for the worker thread (never ended by force): at most
//   2 s; then a child that is not a write or read-back and still runs after
//   its SIGTERM gets SIGKILL (logged), and a write or read-back is waited for
//   without limit, requests still counting.
// - Once the program is quitting, no new child starts.
// - The program ignores SIGPIPE (a closed standard error is no reason to die)
//   and sets SIGCHLD back to its default (or no child's end could be seen).

#include "frame/quit_signals.h"
#include "frame/running_child.h"

#include <functional>

class QCoreApplication;
class QString;

// The first statement of main.
void install_termination_handlers();

// From here on a signal is a quit request, applied in the GUI thread.
// Installs the handlers too if install_termination_handlers() was not called.
void quit_on_termination_signals(QCoreApplication* app);

namespace termination {

enum class Request {
    interrupt, // SIGINT
    terminate, // SIGTERM, SIGQUIT
    hang_up,   // SIGHUP: the terminal went away
    confirmed, // the quit question's "yes"
    window,    // Q, Escape or closing the window, nothing asked; the shutdown
};

// How many requests have been made, and when the signals that one event may
// send together came last (milliseconds of a monotonic clock; -1: never).
struct Tally {
    int requests = 0;
    long long last_hang_up_ms = -1;
    long long last_terminate_ms = -1;
};

// The counting rule above, alone: the tally after `request` at `at_ms`, while
// a write or read-back runs (`protected_child`) or not.
Tally count(Tally tally, Request request, long long at_ms, bool protected_child);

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
// process group where they say so, logs it, and says what the program does
// next. at_ms: when the signal came (-1: now).
Decision request_quit(Request request, long long at_ms = -1);

// Whether a request has cut a write or read-back off (sent it SIGTERM or
// SIGKILL): its failure is then the user's doing.
bool protected_child_cut();

// How many more Ctrl+C, or "yes" answers to the quit question, end a write
// or read-back that goes on after its SIGTERM: the last of them kills it.
int signals_to_end_protected_child();
int answers_to_end_protected_child();

// What the program does with a signal's Decision while the event loop runs;
// without one, the event loop ends.
void set_quit_handler(std::function<void(const Decision&)> handler);

// Applies the signals that came since the event loop ended (the shutdown).
void handle_pending_signals();

// The shutdown's 2 s are up and a thread (`thread`, for the log: "sm_A")
// still runs: a child that is not a write or read-back gets SIGKILL. Logs
// what the shutdown goes on waiting for.
void shutdown_bound_reached(const QString& thread);

// The directory a signal during start-up removes, with every file in it
// (nullptr: none). Call with the quit signals blocked (SignalBlocker).
void set_directory(const char* path);

// Holds the quit signals back in the calling thread for its lifetime, so
// that a directory is never made without being known here.
using SignalBlocker = quit_signals::Blocker;

// A monotonic clock in milliseconds, as the signal handler reads it.
long long now_ms();

// Windows: a closed console, a logoff or a shutdown has come, and the system
// ends the program a few seconds after it. Always false elsewhere.
bool system_ends_program();
// After that request: the program has said what it had to say; it ends now
// with exit_code, as the system would end it a moment later (a write goes
// on in dfu-util, unobserved). Without this call it ends when its few
// seconds are up. Nothing happens elsewhere.
void program_may_end(int exit_code);

namespace testing {
// Test-only: forgets every request, as in a program that never quit.
void reset();
} // namespace testing

} // namespace termination
