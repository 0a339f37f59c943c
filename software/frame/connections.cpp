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
#include "device/product_info.h"
#include "dfu/progress_reader.h"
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

QString desired_product_name()
{
    Device::ProductInfo product;
    product.type = settings.desired_ID;
    return product.product_name();
}

QString product_name()
{
    return sm_B->device_info.OTP_info.product_name();
}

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

// A unit's state, and beside it a failed self-test, which may keep the
// upgrade from working.
void set_unit_status(const QString& text)
{
    if (DFU::dfu_util::execution_test_failed())
        set_status(text + QStringLiteral("<br>") + layout_text("status_selfTestNote"));
    else
        set_status(text);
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
    set_unit_status(layout_text("status_devConn").arg(product_name()));
}

// The revision comes from the unit's flash: it is shown as text, never as markup.
void revision_text()
{
    const QString revision = sm_B->device_info.FW_revision;
    if (revision.isEmpty())
        set_unit_status(layout_text("status_devRevUnknown").arg(product_name()));
    else
        set_unit_status(layout_text("status_devRev").arg(product_name()).arg(revision.toHtmlEscaped()));
}

// What B1 says while nothing is wrong but no unit is there; a dfu-util that
// failed its self-test is said instead of asking for a unit, in the words of
// the build: the copy the tool carries, or the installed one.
QString no_device_text()
{
    // What the tool waits for, and the registration note.
    if (!DFU::dfu_util::execution_test_failed())
        return layout_text("status_waitingForUnit").arg(desired_product_name());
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
    case SM_B::several_units:
        set_status(layout_text("status_severalUnits"));
        break;
    case SM_B::another_device:
        set_status(layout_text("status_anotherDevice").arg(desired_product_name()));
        break;
    case SM_B::unreadable_listing:
        set_status(layout_text("status_listingUnreadable"));
        break;
    default:
        set_status(no_device_text());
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

// How a failed upgrade is told: in B7 ("now") and, once the unit has gone,
// in B1 until a unit is attached again ("kept").
struct OutcomeTexts {
    SM_B::Outcome outcome;
    const char* now;
    const char* kept;
};
const OutcomeTexts outcome_texts[] = {
    {SM_B::nothing_written, "status_nothingWritten", "last_nothingWritten"},
    {SM_B::partly_written, "status_writeFailed", "last_partlyWritten"},
    {SM_B::image_damaged, "status_imageDamaged", "status_imageDamaged"},
    // The read-back did not match: say so, not the revision the unit claims.
    {SM_B::differs, "status_fwDiffers", "last_differs"},
    {SM_B::check_failed, "status_verifyFailed", "last_notChecked"},
    {SM_B::check_failed_here, "status_verifyFailedHere", "last_notChecked"},
    {SM_B::returned_other, "status_returnedOther", "last_differs"},
    {SM_B::not_started, "status_notStarted", "status_notStarted"},
    {SM_B::not_started_several, "status_severalUnitsDropped", "status_severalUnitsDropped"},
    {SM_B::unit_busy, "status_unitBusy", "status_unitBusy"},
};

const OutcomeTexts& texts_of(SM_B::Outcome outcome)
{
    for (const OutcomeTexts& row : outcome_texts)
        if (row.outcome == outcome)
            return row;
    return outcome_texts[3]; // a verdict with no reason: the read-back differs
}

// B1: why no unit is offered, or, while nothing is attached, how the last
// upgrade ended when it left the unit without the carried firmware.
void no_unit_text()
{
    if (sm_B->last_outcome() == SM_B::none)
        set_status(no_device_text());
    else
        set_status(layout_text(texts_of(sm_B->last_outcome()).kept));
}

// B7: what the failure did to the unit and what to do next. Words from the
// unit and from dfu-util are shown as text, never as markup.
void failed_text(ProgressBar* bar)
{
    hide_bar(bar);
    const SM_B::Outcome outcome = sm_B->last_outcome();
    const QString message = sm_B->last_failure_message().toHtmlEscaped();
    const QString text = layout_text(texts_of(outcome).now);
    switch (outcome) {
    case SM_B::check_failed_here: {
        // The place and the reason only ("DIR: No space left on device"):
        // dfu-util's whole line would run off the window.
        const QString why = sm_B->last_failure_message();
        const int in = why.indexOf(QLatin1String(" in "));
        const int place_end = in < 0 ? -1 : why.indexOf(QLatin1String(": "), in);
        const int reason = why.lastIndexOf(QLatin1String(": "));
        const QString shown = place_end > in ? why.mid(in + 4, place_end - in - 4) + why.mid(reason) : why;
        set_status(text.arg(shown.toHtmlEscaped()));
        break;
    }
    case SM_B::returned_other:
        if (message.isEmpty())
            set_status(layout_text("status_returnedUnknown").arg(product_name()));
        else
            set_status(text.arg(product_name(), message, SM_B::desired_revision.toHtmlEscaped()));
        break;
    case SM_B::none:
    case SM_B::differs:
        set_status(text.arg(product_name()));
        break;
    case SM_B::unit_busy:
        set_status(text.arg(message.isEmpty() ? QStringLiteral("unknown") : message));
        break;
    default:
        set_status(text);
        break;
    }
}

// B8: another product, or one this tool does not know; never "N/A".
void invalid_product_text()
{
    const Device::ProductInfo& product = sm_B->device_info.OTP_info.product;
    const bool known = Device::is_known(product.type) && !product.product_name().isEmpty();
    if (!known)
        set_status(layout_text("status_unknownProduct").arg(desired_product_name()));
    else
        set_status(layout_text("status_otherProduct").arg(product.product_name(), desired_product_name()));
}

// Set by the first progress step of a run: the timed bar is then over.
bool progress_seen = false;

// One step of dfu-util's progress: each phase its own text; full only once
// the phase has ended.
void show_step(ProgressBar* bar, int phase, qint64 done, qint64 total, bool ended)
{
    // The machine passes steps on in B3 and B4 only.
    if (!progress_seen && sm_B->B3->active())
        set_status(layout_text("status_writing"));
    progress_seen = true;
    // A step whose length nobody knows yet moves nothing; the next one will.
    if (total <= 0)
        return;
    const char* format = phase == int(DFU::Phase::erase)      ? "bar_erasing"
                         : phase == int(DFU::Phase::download) ? "bar_writing"
                                                              : "bar_reading";
    if (ended && phase == int(DFU::Phase::upload)) {
        bar->showBusy(layout_text("bar_comparing"));
        return;
    }
    qint64 shown = std::min(done, total);
    if (!ended && shown >= total)
        shown = total - 1;
    if (ended)
        shown = total;
    bar->showProgress(layout_text(format), shown, total);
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
    QObject::connect(sm_B, &SM_B::sig_DeviceConnected, sm_B, connected_text, Qt::DirectConnection);
    QObject::connect(sm_B, &SM_B::sig_DifferingRevision, sm_B, revision_text, Qt::DirectConnection);
    QObject::connect(sm_B->B1, &QState::entered, window, [bar] {
        hide_bar(bar);
        no_unit_text();
    });
    QObject::connect(sm_B, &SM_B::sig_LastOutcome, window, no_unit_text);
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
        const int answers = termination::answers_to_end_protected_child();
        window->setStatusText(layout_text("status_writeSilent")
                                  .arg(answers == 1 ? QStringLiteral("once") : QStringLiteral("up to twice")));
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
        sm_B, &SM_B::sig_FwMatches, sm_B,
        [bar] {
            bar->timer->stop();
            bar->setRange(0, 100);
            bar->setValue(bar->maximum());
            bar->setFormat("Done. Disconnect USB cable.");
            bar->show();
            if (sm_B->unit_was_written())
                revision_text();
            else
                set_unit_status(layout_text("status_alreadyCurrent")
                                    .arg(product_name(), sm_B->device_info.FW_revision.toHtmlEscaped()));
        },
        Qt::DirectConnection);
    QObject::connect(sm_B, &SM_B::sig_UpgradeFailed, sm_B, [bar](int) { failed_text(bar); },
                     Qt::DirectConnection);
    QObject::connect(sm_B, &SM_B::sig_InvalidProduct, sm_B, invalid_product_text,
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

    QObject::connect(sm_B, &SM_B::sig_UnitUnreachable, window, unreachable_text);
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
