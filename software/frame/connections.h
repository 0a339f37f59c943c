#pragma once
// Joins the state machine's signals to the window: install button, status
// line, progress bar, the quit path and the log window's shortcut.

class QApplication;

void add_connections(QApplication* app);

// Whether the desktop session may not end now: a write, or its check, runs.
bool refuse_session_end();
