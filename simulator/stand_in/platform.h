#pragma once
// What the stand-in needs from the operating system beyond the standard
// library, for POSIX systems and Windows: the only place with calls of either.

#include <cstdio>
#include <string>

namespace platform {

// File modes of this user only (umask 077); binary standard streams.
void init_process();

// Writes all bytes to standard output (1) or standard error (2) at once,
// unbuffered, as dfu-util's unbuffered streams do.
void write_stream(int fd, const std::string &bytes);

long process_id();
long parent_process_id(); // 0 where the system does not say

// The directory that holds this executable.
std::string executable_dir();

// Where the state lives when DFU_UTIL_SIM_STATE does not say: the user's
// runtime directory if there is a usable one, else a per-user directory in
// the temporary directory (on Windows the local application data).
std::string default_state_dir();

// A directory that is no link and belongs to this user.
bool owned_by_user(const std::string &dir);

// Replaces target with bytes in one step: written beside it, then renamed
// over it, so that a reader (or a kill at any moment) sees the old or the
// new content, never a part.
bool replace_file(const std::string &target, const std::string &bytes);

// Creates a new file for writing, never over an existing one (as dfu-util's
// O_CREAT | O_EXCL); nullptr with the system's reason otherwise.
std::FILE *create_new_file(const std::string &path, std::string *reason);

// An exclusive lock on a file (created if missing), held until release or the
// end of the process, also when the process is killed.
class Lock {
public:
    Lock() = default;
    ~Lock() { release(); }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;
    // wait: block until the lock is free; otherwise fail at once when taken.
    bool acquire(const std::string &path, bool wait);
    void release();

private:
#ifdef _WIN32
    void *handle = nullptr;
#else
    int fd = -1;
#endif
};

// Signals from outside during a write: catch SIGTERM (unless told not to),
// SIGINT and SIGHUP, so the write can keep what it programmed; caught_signal()
// is then the signal number (0: none). end_by_caught_signal() ends the process
// by that signal, as it would have ended without the catch.
void catch_cut_signals(bool term);
void default_cut_signals();
int caught_signal();
[[noreturn]] void end_by_caught_signal();

// SIGTERM ignored for the rest of the process.
void ignore_sigterm();

// Ends the process as a SIGKILL from outside would (on Windows as a crash,
// by an access violation's code).
[[noreturn]] void kill_self();

} // namespace platform
