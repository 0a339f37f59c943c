#include "frame/connections.h"

#include <QApplication>
#include <QDebug>
#include <QKeySequence>
#include <QLabel>
#include <QShortcut>
#include <QState>
#include <QTimer>

#include "control/sm_a.h"
#include "control/sm_b.h"
#include "dfu/desired_fw.h"
#include "frame/command_line.h"
#include "frame/gui_init.h"
#include "frame/running_child.h"
#include "frame/termination.h"
#include "gui/log_window.h"
#include "gui/main_window.h"
#include "gui/progress_bar.h"

namespace {

QString layout_text(const char* id)
{
    return settings.gui.text(QString::fromLatin1(id));
}

QString product_name()
{
    return sm_B->device_info.OTP_info.product_name();
}

// Once the window says that the tool quits after the write, the states the
// machine passes through on the way out say nothing else.
bool quit_text_shown = false;

void set_status(const QString& text)
{
    if (mainWindow && !quit_text_shown)
        mainWindow->setStatusText(text);
}

// A signal's answer while the event loop runs (termination.h).
void on_quit_decision(const termination::Decision& decision)
{
    switch (decision.next) {
    case termination::Next::quit_now:
        QCoreApplication::quit();
        break;
    case termination::Next::quit_after_child:
        set_status(layout_text(decision.child.command == DFU::upload_FW ? "status_quitAfterReadBack"
                                                                        : "status_quitAfterWrite"));
        quit_text_shown = true;
        // It stops once the run has ended, before the unit's return and the check.
        sm_A->do_stop();
        if (sm_A->isFinished())
            QCoreApplication::quit();
        break;
    case termination::Next::already_quitting:
        break;
    }
}

void connected_text()
{
    set_status(layout_text("status_devConn").arg(product_name()));
}

// The revision comes from the unit's flash: it is shown as text, never as markup.
void revision_text()
{
    const QString revision = sm_B->device_info.FW_revision;
    if (revision.isEmpty())
        set_status(layout_text("status_devRevUnknown").arg(product_name()));
    else
        set_status(layout_text("status_devRev").arg(product_name()).arg(revision.toHtmlEscaped()));
}

// What B1 says while nothing is wrong but no unit is there; a dfu-util that
// failed its self-test is said instead of asking for a unit, in the words of
// the build: the copy the tool carries, or the installed one.
QString no_device_text()
{
    if (!DFU::dfu_util::execution_test_failed())
        return layout_text("status_noDev");
    return layout_text(have_carried_dfu_util() ? "status_selfTestFailed"
                                               : "status_installedSelfTestFailed");
}

void unreachable_text(int reason)
{
    switch (reason) {
    case SM_B::listing_failed:
        set_status(layout_text("status_dfuUtilFailed"));
        break;
    case SM_B::no_access:
        set_status(layout_text("status_noAccess"));
        break;
    case SM_B::unreadable:
        set_status(layout_text("status_unitUnreadable"));
        break;
    default:
        set_status(no_device_text());
        break;
    }
}

// A run that ended in failure: the bar stops and goes, the status says why.
void failed_run(ProgressBar* bar, const char* format, const QString& status)
{
    bar->timer->stop();
    bar->setValue(bar->minimum());
    bar->setFormat(format);
    bar->hide();
    set_status(status);
}

void toggle_log()
{
    if (logWindow && mainWindow)
        logWindow->toggle_visibility(mainWindow.data());
}

} // namespace

void add_connections(QApplication* app)
{
    MainWindow* window = mainWindow.data();
    ProgressBar* bar = window->progressBar;

    QObject::connect(
        window, &MainWindow::finished, window,
        [] {
            qInstallMessageHandler(nullptr);
            qInfo() << "Msg-handler reset";
        },
        Qt::DirectConnection);
    QObject::connect(window, &MainWindow::finished, sm_B, &QStateMachine::stop);
    // The worker ends at its stop checks, never by force; a listing or read
    // still running is ended (termination.h), and the shutdown waits.
    QObject::connect(
        window, &MainWindow::finished, window,
        [] {
            qInfo() << "Trying to stop sm_A";
            termination::request_quit(termination::Request::window);
            sm_A->do_stop();
        },
        Qt::DirectConnection);
    QObject::connect(sm_B, &QStateMachine::stopped, app, &QCoreApplication::quit);
    // "Yes" to the quit question ends the write or verification deliberately.
    QObject::connect(window, &MainWindow::quitConfirmed, window,
                     [] { termination::request_quit(termination::Request::confirmed); });
    termination::set_quit_handler(on_quit_decision);
    // A quit that waited for the write (or read-back) ends with the worker.
    QObject::connect(sm_A, &QThread::finished, app, [] {
        if (running_child::quitting())
            QCoreApplication::quit();
    });

    QObject::connect(sm_B, &SM_B::sig_UpgradeImpossible, window, &MainWindow::disableDownload);
    QObject::connect(sm_B, &SM_B::sig_UpgradePossible, window, &MainWindow::enableDownload);
    QObject::connect(sm_B, &SM_B::sig_DeviceConnected, sm_B, connected_text, Qt::DirectConnection);
    QObject::connect(sm_B, &SM_B::sig_DifferingRevision, sm_B, revision_text, Qt::DirectConnection);
    QObject::connect(sm_B, &SM_B::sig_UpgradeImpossible, window, [bar] {
        set_status(no_device_text());
        bar->setFormat("This text should not be visible!");
        bar->hide();
    });
    QObject::connect(window->installButton, &QAbstractButton::clicked, sm_B, &SM_B::do_download);
    QObject::connect(
        sm_B, &SM_B::sig_DoDownload, sm_B,
        [bar] { bar->startAutoProgress("Upgrading firmware", 60.0); }, Qt::DirectConnection);
    QObject::connect(
        sm_B, &SM_B::sig_UploadingVerifying, sm_B,
        [bar] { bar->startAutoProgress("Uploading & verifying", 0.5); }, Qt::DirectConnection);
    QObject::connect(
        sm_B, &SM_B::sig_FwMatches, sm_B,
        [bar] {
            bar->timer->stop();
            bar->setValue(bar->maximum());
            bar->setFormat("Done. Disconnect USB cable.");
            revision_text();
        },
        Qt::DirectConnection);
    QObject::connect(
        sm_B, &SM_B::sig_FwDiffers, sm_B,
        [bar] {
            // The read-back did not match: say so, not the revision the unit claims.
            failed_run(bar, "FW differs", layout_text("status_fwDiffers").arg(product_name()));
        },
        Qt::DirectConnection);

    // While the unit is written or verified, Q, Escape and the close button ask first.
    const auto mark = [window](QState* state, MainWindow::Operation op) {
        QObject::connect(state, &QState::entered, window, [window, op] { window->setOperation(op); });
        QObject::connect(state, &QState::exited, window,
                         [window] { window->setOperation(MainWindow::Operation::none); });
    };
    mark(sm_B->B3, MainWindow::Operation::writing);
    mark(sm_B->B4, MainWindow::Operation::verifying);

    QObject::connect(sm_B, &SM_B::sig_UnitUnreachable, window, unreachable_text);
    QObject::connect(
        sm_B, &SM_B::sig_FwWriteFailed, sm_B,
        [bar] { failed_run(bar, "Upgrade failed", layout_text("status_writeFailed")); },
        Qt::DirectConnection);
    QObject::connect(
        sm_B, &SM_B::sig_FwVerifyFailed, sm_B,
        [bar] { failed_run(bar, "Verification failed", layout_text("status_verifyFailed")); },
        Qt::DirectConnection);
    // While a write or a verification runs, nothing may start another one:
    // the button is disabled, and the A key cannot enable it (nor for a
    // blank-OTP unit that a standard build never writes).
    QObject::connect(sm_B->B3, &QState::entered, window, &MainWindow::disableDownload);
    QObject::connect(sm_B->B4, &QState::entered, window, &MainWindow::disableDownload);
    QObject::connect(window, &MainWindow::downloadModeChanged, window, [window] {
        const bool busy = sm_B->B3->active() || sm_B->B4->active();
        const bool blank_refused = sm_B->B9->active() && !have_service_build();
        if (window->downloadMode && (busy || blank_refused))
            window->disableDownload();
    });

    const QKeySequence ctrl_l(Qt::CTRL + Qt::Key_L);
    auto* window_shortcut = new QShortcut(ctrl_l, window, nullptr, nullptr, Qt::WindowShortcut);
    QObject::connect(window_shortcut, &QShortcut::activated, window_shortcut, toggle_log,
                     Qt::DirectConnection);
    auto* dialog_shortcut =
        new QShortcut(ctrl_l, logWindow->dialog, nullptr, nullptr, Qt::WindowShortcut);
    QObject::connect(dialog_shortcut, &QShortcut::activated, dialog_shortcut, toggle_log,
                     Qt::DirectConnection);
}
