#include "frame/gui_init.h"

#include <QApplication>
#include <QDebug>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QThread>

#include <atomic>
#include <cstdio>

#include "control/sm_a.h"
#include "control/sm_b.h"
#include "dfu/command.h"
#include "dfu/desired_fw.h"
#include "dfu/dfu_util_origin.h"
#include "frame/command_line.h"
#include "frame/connections.h"
#include "frame/files.h"
#include "frame/log_file.h"
#include "frame/session.h"
#include "frame/support_misc.h"
#include "frame/termination.h"
#include "gui/desktop_identity.h"
#include "gui/fonts.h"
#include "gui/log_window.h"
#include "gui/main_window.h"
#include "gui/session_end.h"
#include "sim/simulator.h"

// A QPointer turns null when its object is destroyed. The two machine pointers below do not, so
// GUI_cleanup clears them by hand.
QPointer<LogWindow> logWindow;
QPointer<MainWindow> mainWindow;
SM_A* sm_A = nullptr;
SM_B* sm_B = nullptr;
Settings::Settings settings;

namespace {

// With the log window option, from its creation until the user quits.
std::atomic<bool> to_log_window{false};
std::atomic<QtMessageHandler> standard_output{nullptr};

} // namespace

void logWindowMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& msg)
{
    log_file::add(type, msg);
    // The process ends after this message: its line reaches the file first.
    if (type == QtFatalMsg)
        log_file::flush(1000);
    if (to_log_window) {
        if (LogWindow* window = logWindow.data())
            emit window->sendMessage(type, context, msg);
        return;
    }
    if (const QtMessageHandler output = standard_output)
        output(type, context, msg);
}

void route_log_to_window(bool on)
{
    to_log_window = on;
}

namespace {

const QString broken_build_hint =
    QStringLiteral("The program is damaged: install it again, or build it again from its sources.");

session::Choices session_choices()
{
    session::Choices choices;
    choices.simulator = simulator::use;
    return choices;
}

} // namespace

QString carried_layout = QStringLiteral(":resources/settings_GUI.json");

void report_start_up_failure(const QString& text, bool show_box)
{
    log_file::add(QtCriticalMsg, text);
    std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
    std::fflush(stderr);
    const QString platform = QGuiApplication::platformName();
    if (show_box || (platform != QLatin1String("offscreen") && platform != QLatin1String("minimal"))) {
        QMessageBox box(QMessageBox::Critical, QStringLiteral("Lumetra Firmware Upgrade Tool"),
                        text, QMessageBox::Close);
        box.exec();
    }
}

bool GUI_init()
{
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    // Every run keeps its log in a file, with or without the log window:
    // from here on every message goes there too.
    const QString no_log_file = log_file::start(log_file::folder());
    const QtMessageHandler previous = qInstallMessageHandler(logWindowMessageHandler);
    if (previous != logWindowMessageHandler)
        standard_output = previous;
    support::setup_fonts();
    support::setup_desktop_identity();

    logWindow = new LogWindow(nullptr);
    // Closing the main window ends the program even while the log is shown.
    logWindow->dialog->setAttribute(Qt::WA_QuitOnClose, false);
    logWindow->dialog->setLogFile(log_file::path(), no_log_file);
    if (use_log_window)
        route_log_to_window(true);
    else
        logWindow->dialog->showHowToSeeTheLog();
    if (!no_log_file.isEmpty())
        qWarning().noquote() << "No log file is kept:" << no_log_file;
    else
        qInfo().noquote() << "Log file:" << log_file::path();

    Device::FW_Info desired;
    const QString failure = session::prepare(session_choices(), &desired);
    if (!failure.isEmpty()) {
        report_start_up_failure(failure);
        return false;
    }

    // The layout is compiled in, so only a broken build can lack it: the
    // tool says so and ends cleanly rather than aborting.
    try {
        settings.gui = Settings::make_GUI(carried_layout);
    } catch (const QString& message) {
        settings.gui.error = message;
    }
    if (!settings.gui.error.isEmpty()) {
        report_start_up_failure(QStringLiteral("Cannot start: the layout file the program carries cannot be "
                                               "read: %1.\n%2").arg(settings.gui.error, broken_build_hint));
        return false;
    }
    settings.desired_ID = desired.product.type;
    settings.desired_revision = desired.revision;

    mainWindow = MainWindow_factory(&settings, nullptr, simulator::use);
    if (!mainWindow) {
        report_start_up_failure(QStringLiteral("Cannot start: the layout file the program carries has no "
                                               "text \"status_noDev\".\n%1").arg(broken_build_hint));
        return false;
    }
    mainWindow->setWindowTitle("Lumetra Firmware Upgrade Tool");

    const session::Machines machines = session::create(session_choices(), desired);
    sm_A = machines.a;
    sm_B = machines.b;

    add_connections(app);
    session_end::guard(mainWindow.data(), refuse_session_end);
    session::start({sm_A, sm_B}, [](const QString& text) {
        report_start_up_failure(text);
        QCoreApplication::exit(start_up_failed_exit_code);
    });
    mainWindow->show();
    return true;
}

int GUI_cleanup(int result)
{
    qInfo() << "app.exec() returns: " << result;
    session::Machines machines{sm_A, sm_B};
    session::shut_down(&machines);
    sm_A = nullptr;
    sm_B = nullptr;
    log_file::stop();
    return result;
}
