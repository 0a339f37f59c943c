#pragma once
// Between the quit rules (termination.cpp) and the platform's signals
// (termination_posix.cpp): what the platform side hands over, and asks.

#include "frame/termination.h"

namespace termination::platform {

// A signal came at at_ms (named for the log: "SIGTERM"): applies the rules
// and, while the event loop runs and `apply` is set, the quit handler.
void signal_came(const char* name, Request request, long long at_ms, bool apply);

// The signals that came and were not yet handled, in order (the platform's).
void take_pending(bool apply);

} // namespace termination::platform
