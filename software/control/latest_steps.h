#pragma once
// Progress steps handed from the worker's thread to the window's, latest
// first: a thread that falls behind shows where the work is now, not where it
// was. A step replaces the waiting one of its own phase, but never that
// phase's last ("ended") step, which is always delivered.

#include <QMutex>
#include <vector>

#include "dfu/progress_reader.h"

struct LatestSteps {
    // Any thread. True when nothing was waiting: the caller then asks the
    // receiving thread to take().
    bool put(const DFU::ProgressStep &step);
    // The receiving thread: what waits, oldest phase first, and empties it.
    std::vector<DFU::ProgressStep> take();

private:
    QMutex mutex;
    std::vector<DFU::ProgressStep> waiting;
};
