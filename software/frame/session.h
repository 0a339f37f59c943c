#pragma once
// The start-up and shutdown that every front end shares (the window and the
// command line): the working directory, the carried files, the dfu-util (real
// or simulated), the worker and the upgrade state machine. Nothing here
// needs a display.

#include <QString>

#include "device/fw_info.h"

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

// Starts the state machine, and the worker once the machine runs.
void start(const Machines &machines);

// Stops the machine, asks a running listing or read to end (a write is
// finished first, termination.h), waits for the worker and deletes both.
void shut_down(Machines *machines);

} // namespace session
