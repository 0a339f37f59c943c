#pragma once
// The dfu-util run in progress, known process-wide, so that the quit rules
// (termination.h) can act on it from the GUI thread and from a signal handler;
// and the moment from which no further run may start.

#include "frame/quit_signals.h"

namespace running_child {

struct Child {
    long long pid = 0;   // 0: none runs
    long long group = 0; // its process group
    int command = -1;    // the DFU::CmdID
    const char *name = ""; // the command's name ("list", "download_FW"), static
    // A write or the read-back after it: a signal does not cut it off.
    bool is_protected = false;
};

// Held while a child is started: the record is locked and the quit signals
// are held back in this thread, so that neither a quit decision nor a signal
// handler can fall between the start and its record.
class Starting {
public:
    Starting();
    ~Starting();
    Starting(const Starting &) = delete;
    Starting &operator=(const Starting &) = delete;

    // Once the program is quitting nothing new starts.
    bool quitting() const;
    void record(const Child &child);

private:
    quit_signals::Blocker blocked; // made before the lock is taken, ended after it is let go
};

// Clears the record of pid, right after it has been reaped.
void ended(long long pid);

// The child that runs now (pid 0: none). Any thread; async-signal-safe.
Child current();

// From now on nothing new starts; returns the child that runs now. Taken
// under the record's lock, so a child is either returned or never started.
Child begin_quitting();
bool quitting();

namespace testing {
// Test-only: forgets a quit, so that the next test starts children again.
void reset();
} // namespace testing

} // namespace running_child
