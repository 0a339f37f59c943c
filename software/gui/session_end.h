#pragma once
// The window's side of a logoff or shutdown during a write: the refusal
// itself goes through Qt's session manager (frame/connections.cpp); this
// gives the platform what else it asks for. On Windows that is the reason
// the system shows beside the program while it blocks the end of the
// session ("A firmware write is under way"), registered while a write runs.

#include <functional>

class QWidget;

namespace session_end {

// The text Windows shows for the program while it refuses.
extern const char *const reason;

// From now on, while refuse() is true (a write or its check runs), the
// platform is told that window blocks the end of the session.
void guard(QWidget *window, std::function<bool()> refuse);

} // namespace session_end
