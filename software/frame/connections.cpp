#include "frame/connections.h"

#include <QApplication>
#include <QDebug>
#include <QKeySequence>
#include <QLabel>
#include <QSessionManager>
#include <QShortcut>
#include <QState>
#include <QTimer>

#include <algorithm>

#include "control/sm_a.h"
#include "control/sm_b.h"
#include "control/verdict.h"
#include "device/product_info.h"
#include "dfu/progress_reader.h"
#include "dfu/desired_fw.h"
#include "frame/command_line.h"
#include "frame/gui_init.h"
#include "frame/running_child.h"
#include "frame/status_texts.h"
#include "frame/termination.h"
#include "gui/log_window.h"
#include "gui/main_window.h"
#include "gui/progress_bar.h"

namespace {

// The words of the tool itself, for every rule of status_texts.h.
status_texts::Words words()
{
    status_texts::Words w;
    w.gui = &settings.gui;
    w.desired = settings.desired_ID;
    w.desired_revision = settings.desired_revision;
    w.self_test_failed = DFU::dfu_util::execution_test_failed();
    w.carried_dfu_util = have_carried_dfu_util();
    return w;
}

QString layout_text(const char* id)
{
    return words().text(id);
}

// The unit the machine accepted last, as it reported it.
QString unit_product;
QString unit_revision;

// Once the window says that the tool quits after the write, the states the
// machine passes through on the way out say nothing else.
bool quit_text_shown = false;
// The status the A key's word replaced, for when A turns the button on again.
QString status_before_a;
QString last_status;

void set_status(const QString& text)
{
    last_status = text;
    status_before_a.clear();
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

void hide_bar(ProgressBar* bar)
{
    // Hidden first: assistive technology never reads the text of a bar that is gone.
    bar->hide();
    bar->timer->stop();
    bar->setRange(0, 100);
    bar->setValue(bar->minimum());
    bar->setFormat("This text should not be visible!");
}

// Set by the first progress step of a run: the timed bar is then over.
bool progress_seen = false;

void show_step(ProgressBar* bar, int phase, qint64 done, qint64 total, bool ended)
{
    // The machine passes steps on in B3 and B4 only.
    if (!progress_seen && sm_B->B3->active())
        set_status(layout_text("status_writing"));
    progress_seen = true;
    const status_texts::Bar shown = status_texts::step(words(), phase, done, total, ended);
    if (shown.kind == status_texts::Bar::busy)
        bar->showBusy(shown.format);
    else if (shown.kind == status_texts::Bar::progress)
        bar->showProgress(shown.format, shown.value, shown.total);
}

// The end of an attempt: Done, or what the failure did and what to do next.
void show_end(ProgressBar* bar, const SM_B::AttemptEnd& end)
{
    switch (end.verdict) {
    case verdict::Verdict::verified:
    case verdict::Verdict::already_current:
        bar->timer->stop();
        bar->setRange(0, 100);
        bar->setValue(bar->maximum());
        bar->setFormat("Done. Disconnect USB cable.");
        bar->show();
        set_status(status_texts::checked(words(), end));
        break;
    case verdict::Verdict::other_product:
        set_status(status_texts::invalid_product(words(), end.product_type, end.product));
        break;
    case verdict::Verdict::no_product_record:
        break; // B9 says so on entering
    default:
        hide_bar(bar);
        set_status(status_texts::failed(words(), end));
        break;
    }
}

// Kept until the tool is restarted: every screen may depend on dfu-util.
// Reinstalling the tool mends only the copy it carries.
void show_self_test_warning(MainWindow* window)
{
    const Settings::LabelData* data = settings.gui.label(
        have_carried_dfu_util() ? QStringLiteral("selftest_warning") : QStringLiteral("selftest_warning_installed"));
    if (!data)
        return;
    auto* label = new QLabel(window->fitText(data->text), window);
    window->fitFont(label);
    label->setObjectName(QStringLiteral("selftest_warning"));
    label->move(qRound(data->position.x() * window->scale), qRound(data->position.y() * window->scale));
    fit_label(label);
    label->show();
}

} // namespace

bool refuse_session_end()
{
    return sm_B && (sm_B->B3->active() || sm_B->B4->active());
}

namespace {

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
            // Standard error again; the log file keeps the rest of the run.
            route_log_to_window(false);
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

    // A logout would end the tool in the middle of the write (or of its
    // check): the session manager is asked to cancel it, where it lets us.
    QObject::connect(
        app, &QGuiApplication::commitDataRequest, window,
        [](QSessionManager& manager) {
            if (!refuse_session_end())
                return;
            qInfo() << "Refusing the end of the session: a firmware write is under way";
            if (manager.allowsInteraction()) {
                manager.cancel();
                manager.release();
            }
        },
        Qt::DirectConnection);

    QObject::connect(sm_B, &SM_B::sig_UpgradeImpossible, window, &MainWindow::disableDownload);
    QObject::connect(sm_B, &SM_B::sig_UpgradePossible, window, &MainWindow::enableDownload);
    QObject::connect(
        sm_B, &SM_B::sig_UnitAccepted, sm_B,
        [](const QString&, const QString&, const QString& product, const QString& revision, bool returned) {
            unit_product = product;
            unit_revision = revision;
            if (!returned)
                set_status(status_texts::unit_connected(words(), product));
        },
        Qt::DirectConnection);
    QObject::connect(
        sm_B, &SM_B::sig_DifferingRevision, sm_B,
        [] { set_status(status_texts::unit_revision(words(), unit_product, unit_revision)); },
        Qt::DirectConnection);
    QObject::connect(sm_B, &SM_B::sig_NoUnit, window, [bar](int kept) {
        hide_bar(bar);
        set_status(status_texts::kept(words(), kept));
    });
    QObject::connect(sm_B, &SM_B::sig_LastOutcome, window,
                     [](int outcome) { set_status(status_texts::kept(words(), outcome)); });
    QObject::connect(window->installButton, &QAbstractButton::clicked, sm_B, &SM_B::do_download);

    // The write: a timed run until dfu-util reports its own progress, which
    // then drives the bar; a timed run that is over while the write goes on
    // turns into a busy bar, never a full one.
    QObject::connect(
        sm_B, &SM_B::sig_Writing, sm_B,
        [bar] {
            progress_seen = false;
            set_status(layout_text("status_writing"));
            bar->startAutoProgress("Upgrading firmware", 60.0);
        },
        Qt::DirectConnection);
    QObject::connect(bar, &ProgressBar::finished, window, [bar] {
        if (sm_B->B3->active() && !progress_seen) {
            bar->showBusy(QStringLiteral("Still writing"));
            set_status(layout_text("status_stillWriting"));
        }
    });
    // Silence, not time, says that dfu-util has stopped answering; the
    // window says so even while it waits to quit after the write.
    QObject::connect(sm_B, &SM_B::sig_WriteSilent, window, [window](bool silent) {
        if (!silent) {
            set_status(layout_text("status_writing"));
            return;
        }
        window->setStatusText(status_texts::write_silent(words(), termination::answers_to_end_protected_child()));
    });
    QObject::connect(sm_B, &SM_B::sig_Progress, window,
                     [bar](int phase, qint64 done, qint64 total, int, bool ended) {
                         show_step(bar, phase, done, total, ended);
                     });
    QObject::connect(sm_B, &SM_B::sig_WaitingForReturn, window, [bar] {
        bar->showBusy(layout_text("bar_waiting"));
        set_status(layout_text("status_waitingReturn"));
    });
    // Another unit attached meanwhile is judged afresh: its state shows no
    // wait (the check shows a bar of its own).
    QObject::connect(sm_B->B5, &QState::exited, window, [bar] { hide_bar(bar); });
    QObject::connect(sm_B, &SM_B::sig_ReturnOverdue, window,
                     [] { set_status(layout_text("status_waitingReturnLong")); });
    QObject::connect(sm_B, &SM_B::sig_OtherUnitWhileWaiting, window, [](bool attached) {
        set_status(layout_text(attached ? "status_waitingOtherUnit" : "status_waitingReturn"));
    });
    // The check: busy until the read-back reports, then its own progress,
    // then the comparison.
    QObject::connect(
        sm_B, &SM_B::sig_UploadingVerifying, sm_B,
        [bar] {
            progress_seen = false;
            set_status(layout_text("status_checking"));
            bar->showBusy(QStringLiteral("Uploading & verifying"));
        },
        Qt::DirectConnection);
    QObject::connect(
        sm_B, &SM_B::sig_AttemptEnded, sm_B, [bar](const SM_B::AttemptEnd& end) { show_end(bar, end); },
        Qt::DirectConnection);
    QObject::connect(sm_B->B9, &QState::entered, window, [] {
        set_status(layout_text(have_service_build() ? "status_blankOtpService" : "status_blankOtp"));
    });

    // While the unit is written, awaited back or checked, Q, Escape and the
    // close button ask first; a question about a state that has ended closes.
    const auto mark = [window](QState* state, MainWindow::Operation op) {
        QObject::connect(state, &QState::entered, window, [window, op] { window->setOperation(op); });
        QObject::connect(state, &QState::exited, window,
                         [window] { window->setOperation(MainWindow::Operation::none); });
    };
    mark(sm_B->B3, MainWindow::Operation::writing);
    mark(sm_B->B5, MainWindow::Operation::waiting);
    mark(sm_B->B4, MainWindow::Operation::verifying);

    QObject::connect(sm_B, &SM_B::sig_UnitUnreachable, window,
                     [](int reason) { set_status(status_texts::unreachable(words(), reason)); });
    // Each state decides on entry whether a click is possible; the A key may
    // take that away, never give it where the machine would drop the click.
    QObject::connect(window, &MainWindow::downloadModeChanged, window, [window] {
        if (window->downloadMode && !sm_B->download_possible()) {
            window->disableDownload();
            return;
        }
        // Turned off with A where a click would start the write: say so,
        // and what turns it on again.
        if (!window->downloadMode && sm_B->download_possible() && status_before_a.isEmpty()) {
            const QString before = last_status;
            set_status(layout_text("status_buttonOff"));
            status_before_a = before;
        } else if (window->downloadMode && !status_before_a.isEmpty()) {
            const QString before = status_before_a; // set_status forgets it
            set_status(before);
        }
    });
    if (DFU::dfu_util::execution_test_failed())
        show_self_test_warning(window);

    const QKeySequence ctrl_l(Qt::CTRL | Qt::Key_L);
    auto* window_shortcut = new QShortcut(ctrl_l, window, nullptr, nullptr, Qt::WindowShortcut);
    QObject::connect(window_shortcut, &QShortcut::activated, window_shortcut, toggle_log,
                     Qt::DirectConnection);
    auto* dialog_shortcut =
        new QShortcut(ctrl_l, logWindow->dialog, nullptr, nullptr, Qt::WindowShortcut);
    QObject::connect(dialog_shortcut, &QShortcut::activated, dialog_shortcut, toggle_log,
                     Qt::DirectConnection);
}
