#pragma once
// Start-up and shutdown of the running program, and the process-wide objects
// that tie the window, the device worker and the state machine together.

#include <QPointer>
#include <QString>
#include <QtGlobal>

#include "gui/settings_gui.h"

class LogWindow;
class MainWindow;
class SM_A;
class SM_B;
class QMessageLogContext;

extern QPointer<LogWindow> logWindow;
extern QPointer<MainWindow> mainWindow;
extern SM_A* sm_A;
extern SM_B* sm_B;
extern Settings::Settings settings;
// Where start-up reads the layout: the carried resource; a test driver may
// point it at a file.
extern QString carried_layout;

// False when start-up cannot go on (no working directory, a resource that
// could not be extracted): the reason has been shown, and main ends with
// start_up_failed_exit_code.
bool GUI_init();
int GUI_cleanup(int result);

constexpr int start_up_failed_exit_code = 1;

// Writes text to standard error and, on a platform that shows windows to a
// user (not offscreen or minimal) or when show_box is true, in a message box.
void report_start_up_failure(const QString& text, bool show_box = false);
// The process-wide message handler from the start of GUI_init on: every
// message goes into this run's log file, and to the log window or else to
// Qt's own output on standard error.
void logWindowMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& msg);
// Whether messages go to the log window (with the log window option, until
// the user quits) or to standard error.
void route_log_to_window(bool on);
