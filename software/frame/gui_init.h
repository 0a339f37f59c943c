#pragma once
// Start-up and shutdown of the running program, and the process-wide objects
// that tie the window, the device worker and the state machine together.

#include <QPointer>
#include <QtGlobal>

#include "gui/settings_gui.h"

class LogWindow;
class MainWindow;
class SM_A;
class SM_B;
class QMessageLogContext;
class QString;

extern QPointer<LogWindow> logWindow;
extern QPointer<MainWindow> mainWindow;
extern SM_A* sm_A;
extern SM_B* sm_B;
extern Settings::Settings settings;

void GUI_init();
int GUI_cleanup(int result);
void logWindowMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& msg);
