#include "gui/session_end.h"

namespace session_end {

const char *const reason = "A firmware write is under way";

// The session manager asks Qt, and Qt asks connections.cpp: nothing more.
void guard(QWidget *, std::function<bool()>) {}

} // namespace session_end
