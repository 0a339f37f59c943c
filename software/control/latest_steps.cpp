/*
 * A mutex-guarded queue merges incoming steps until the receiver swaps out the whole batch.
 */
#include "control/latest_steps.h"

#include <QMutexLocker>

bool LatestSteps::put(const DFU::ProgressStep &step)
{
    QMutexLocker lock(&mutex);
    const bool was_empty = waiting.empty();
    // Only the newest entry can be overwritten: 10% then 20% of one phase leaves just 20%.
    if (!was_empty && waiting.back().phase == step.phase && !waiting.back().ended)
        waiting.back() = step;
    else
        waiting.push_back(step);
    return was_empty;
}

std::vector<DFU::ProgressStep> LatestSteps::take()
{
    QMutexLocker lock(&mutex);
    std::vector<DFU::ProgressStep> steps;
    steps.swap(waiting);
    return steps;
}
