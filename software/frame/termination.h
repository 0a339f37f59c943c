#pragma once
// Ctrl+C in a terminal and SIGTERM end the program the way closing the window
// does: the event loop ends and the shutdown sequence removes the working files.

class QCoreApplication;

void quit_on_termination_signals(QCoreApplication* app);
