#include "frame/gui_init.h"

#include <QApplication>
#include <QDebug>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QThread>

#include <cstdio>

#include "control/sm_a.h"
#include "control/sm_b.h"
#include "dfu/command.h"
#include "dfu/desired_fw.h"
#include "dfu/dfu_util_origin.h"
#include "frame/command_line.h"
#include "frame/connections.h"
#include "frame/files.h"
#include "frame/support_misc.h"
#include "frame/termination.h"
#include "gui/desktop_identity.h"
#include "gui/fonts.h"
#include "gui/log_window.h"
#include "gui/main_window.h"
#include "sim/simulator.h"

QPointer<LogWindow> logWindow;
QPointer<MainWindow> mainWindow;
SM_A* sm_A = nullptr;
SM_B* sm_B = nullptr;
Settings::Settings settings;

void logWindowMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& msg)
{
    if (LogWindow* window = logWindow.data())
        emit window->sendMessage(type, context, msg);
}

namespace {

const QString start_up_hint = QStringLiteral(
    "The tool needs a few MB in a writable temporary directory: make room there,"
    " or set TMPDIR to another directory, then start the tool again.");

const QString broken_build_hint =
    QStringLiteral("The program is damaged: install it again, or build it again from its sources.");

} // namespace

QString carried_layout = QStringLiteral(":resources/settings_GUI.json");

void report_start_up_failure(const QString& text, bool show_box)
{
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
    support::setup_fonts();
    support::setup_desktop_identity();

    logWindow = new LogWindow(nullptr);
    // Closing the main window ends the program even while the log is shown.
    logWindow->dialog->setAttribute(Qt::WA_QuitOnClose, false);
    if (use_log_window)
        qInstallMessageHandler(logWindowMessageHandler);

    if (simulator::use)
        qInfo() << "Will use simulator (i.e. option 'use_simulator).";
    else
        qInfo() << "Will use real device (i.e. no option 'use_simulator'.)";

    // Without its own directory the tool would run whatever dfu-util is on
    // PATH and keep its files in "/": it does not start.
    if (!Files::external_dir.isValid()) {
        report_start_up_failure(QStringLiteral("Cannot start: %1").arg(Files::external_dir.errorString()));
        return false;
    }

    if (simulator::use)
        simulator::setup_for_simulated_dfu_util(simulator::normal);
    else
        DFU::dfu_util::use_real_program();

    qInfo() << "Compiled for platform (OS):" << support_misc::compiled_for_platform()
            << "with 'DEBUG'" << (support_misc::compiled_w_DEBUG ? "defined" : "not defined");

    QString extract_error;
    if (!Files::extract_resources({Files::desired_FW_dfu, Files::desired_FW_bin,
                                   Files::dfu_util_executable, Files::libusb_library},
                                  true, &extract_error)) {
        report_start_up_failure(
            QStringLiteral("Cannot start: the tool's files cannot be written to \"%1\": %2.\n%3")
                .arg(Files::external_dir.path(), extract_error, start_up_hint));
        return false;
    }
    if (have_carried_dfu_util())
        support_misc::mark_file_executable(DFU::dfu_util::full_path());
    DFU::dfu_util::execution_test();

    const Device::FW_Info desired = DFU::desired_FW_Info();
    qInfo().noquote() << "Desired (embedded)" << desired;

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

    const QString dir = Files::external_dir.path() + "/";
    sm_A = new SM_A(dir + Files::desired_FW_fileName_dfu, dir + Files::desired_FW_fileName_bin,
                    dir + Files::uploaded_FW_fileName_bin, nullptr);
    sm_A->scan_delay_ms = 500;
    sm_A->poll_period_ms = 1000;
    sm_A->enable_debug_output();

    sm_B = new SM_B(sm_A, settings.desired_ID, settings.desired_revision);
    sm_B->enable_debug_output();

    add_connections(app);
    QObject::connect(
        sm_B, &QStateMachine::started, sm_B,
        [] {
            qInfo() << "Starting sm_A";
            sm_A->start();
        },
        Qt::DirectConnection);

    sm_B->start();
    mainWindow->show();
    return true;
}

namespace {

// Until the worker has ended: at most 2 s, unless a write or read-back still
// runs (termination.h); signals that come meanwhile still count.
void wait_for_worker()
{
    qInfo() << "Waiting at most 2 s for sm_A to end";
    QElapsedTimer waited;
    waited.start();
    bool bound_reached = false;
    while (!sm_A->wait(20)) {
        termination::handle_pending_signals();
        if (!bound_reached && waited.elapsed() >= 2000) {
            bound_reached = true;
            termination::shutdown_bound_reached();
        }
    }
}

} // namespace

int GUI_cleanup(int result)
{
    qInfo() << "app.exec() returns: " << result;
    if (sm_B)
        sm_B->stop();
    // A listing or read still running is ended; a write is finished first.
    termination::request_quit(termination::Request::window);
    if (sm_A) {
        sm_A->do_stop();
        wait_for_worker();
    }
    delete sm_A;
    sm_A = nullptr;
    delete sm_B;
    sm_B = nullptr;
    return result;
}
