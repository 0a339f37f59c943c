#pragma once
// The start-up and shutdown that every front end shares (the window and the
// command line): the working directory, the carried files, the dfu-util (real
// or simulated), the worker and the upgrade state machine. Nothing here
// needs a display.

#include <QString>

#include <functional>

#include "device/fw_info.h"

class QThread;
class SM_A;
class SM_B;

namespace session {

struct Choices {
    bool simulator = false;
    int scan_delay_ms = 500;
    int poll_period_ms = 1000;
};

// Everything before the machines: logs the mode, makes the working
// directory, points the command table at dfu-util or the simulator, extracts
// the carried files and runs dfu-util's self-test. Empty on success, else the
// text that says why the tool cannot start. *desired gets the carried
// firmware's information block.
QString prepare(const Choices &choices, Device::FW_Info *desired);

struct Machines {
    SM_A *a = nullptr;
    SM_B *b = nullptr;
};

// The worker and the state machine, with their debug output, not started.
Machines create(const Choices &choices, const Device::FW_Info &desired);

// Starts the state machine, and the worker once the machine runs. A worker
// thread that the system refuses to start ends start-up: on_failure gets the
// text that says why (the event loop runs by then).
void start(const Machines &machines, std::function<void(const QString &)> on_failure);

// Starts a thread; false, with *why for the user, when the system refuses it
// (a memory or thread limit).
bool start_thread(QThread *thread, QString *why);

// Until the thread has ended: at most 2 s, then a listing or read it still
// waits for is killed, and a write or read-back is waited for without limit;
// signals that come meanwhile still count (termination.h). `name` is the
// thread's for the log ("sm_A").
void wait_for_thread(QThread *thread, const QString &name);

// Stops the machine, asks a running listing or read to end (a write is
// finished first, termination.h), waits for the worker and deletes both.
void shut_down(Machines *machines);

} // namespace session
