#include "control/sm_b.h"

#include <QDebug>
#include <QList>
#include <QRegularExpression>
#include <QVariant>

#include <cstdio>

#include "frame/command_line.h"

Device::Type SM_B::desired_ID = Device::invalid;
QString SM_B::desired_revision;

namespace {

// The guards judge the snapshot that came with the signal, never the worker's
// current state, which may already describe another unit.

bool device_has_valid_type(const DFU::DeviceInfo &info)
{
    std::printf("device_has_valid_type(%i): valid %i, device_type: %i\n",
                static_cast<int>(SM_B::desired_ID), info.valid ? 1 : 0,
                static_cast<int>(info.device_type));
    std::fflush(stdout);
    return info.valid && info.device_type == SM_B::desired_ID;
}

bool has_desired_revision(const DFU::DeviceInfo &info)
{
    return info.valid && info.FW_revision == SM_B::desired_revision;
}

bool otp_is_blank(const DFU::DeviceInfo &info)
{
    return info.OTP_info.blank;
}

bool is_other_product(const DFU::DeviceInfo &info)
{
    if (!info.valid)
        return false;
    return !device_has_valid_type(info);
}

bool has_other_revision(const DFU::DeviceInfo &info)
{
    return device_has_valid_type(info) && !has_desired_revision(info);
}

bool has_the_desired_revision(const DFU::DeviceInfo &info)
{
    return device_has_valid_type(info) && has_desired_revision(info);
}

} // namespace

GuardedTransition::GuardedTransition(SM_A *worker, Guard guard, Snapshot *accepted,
                                     QState *source)
    : QSignalTransition(worker, &SM_A::sig_DevConn, source), guard(guard), accepted(accepted)
{
}

GuardedTransition::~GuardedTransition() = default;

bool GuardedTransition::eventTest(QEvent *event)
{
    if (!QSignalTransition::eventTest(event))
        return false;
    // The base class only accepts signal events of our sender and signal.
    const QList<QVariant> args = static_cast<QStateMachine::SignalEvent *>(event)->arguments();
    Snapshot snapshot;
    if (!args.isEmpty())
        snapshot.info = args.at(0).value<DFU::DeviceInfo>();
    if (args.size() > 1)
        snapshot.serial = args.at(1).toString();
    if (!guard || !guard(snapshot))
        return false;
    if (accepted)
        *accepted = snapshot;
    return true;
}

SM_B::SM_B(SM_A *worker, Device::Type desired, QString desired_revision)
    : QStateMachine(nullptr), worker(worker)
{
    qRegisterMetaType<SM_B::AttemptEnd>();
    device_info = DFU::DeviceInfo();
    SM_B::desired_ID = desired;
    SM_B::desired_revision = desired_revision;

    auto make_state = [this](const char *name) {
        auto *state = new QState();
        state->setObjectName(QString::fromLatin1(name));
        addState(state);
        return state;
    };
    B1 = make_state("B1: No (DFU-SE) dev. conn.");
    B2 = make_state("B2: Conn. to (DFU-SE) dev. with diff. FW rev.");
    B3 = make_state("B3: Upgrading FW");
    B4 = make_state("B4: Uploading and verifying FW");
    B5 = make_state("B5: Waiting for (DFU-SE) dev. after FW upgrade");
    B6 = make_state("B6: FW in dev. matches");
    B7 = make_state("B7: FW in dev. differs");
    B8 = make_state("B8: Invalid (DFU-SE) dev. conn.");
    B9 = make_state("B9: Conn. to (DFU-SE) dev. with Empty OTP.");
    setInitialState(B1);
    // First of every state's handlers: a state is not active yet while its
    // entered signal runs, and the window asks what a click would do then.
    for (QState *state : {B1, B2, B3, B4, B5, B6, B7, B8, B9})
        connect(state, &QState::entered, this, [this, state] { current = state; },
                Qt::DirectConnection);

    // Tried in this order; the first whose guard holds is taken.
    auto add_guarded = [this, worker](QState *source, GuardedTransition::Guard guard,
                                      QState *target) {
        auto *t = new GuardedTransition(worker, std::move(guard), &offered);
        t->setTargetState(target);
        source->addTransition(t);
        return t;
    };
    auto info_guard = [](bool (*test)(const DFU::DeviceInfo &)) {
        return [test](const GuardedTransition::Snapshot &s) { return test(s.info); };
    };
    add_guarded(B1, info_guard(otp_is_blank), B9);
    add_guarded(B1, info_guard(is_other_product), B8);
    add_guarded(B1, info_guard(has_other_revision), B2);
    add_guarded(B1, info_guard(has_the_desired_revision), B4);

    // After the write the unit comes back in its boot loader: with the carried
    // revision it is checked; with any other, or none readable, the upgrade
    // failed. Only the unit that was written leaves B5: another unit attached
    // meanwhile is never offered, so the written one is always checked.
    auto same_unit = [this](const GuardedTransition::Snapshot &s) { return is_written_unit(s); };
    add_guarded(B5, [same_unit](const GuardedTransition::Snapshot &s) {
        return same_unit(s) && has_the_desired_revision(s.info);
    }, B4);
    QAbstractTransition *other_return = add_guarded(B5, same_unit, B7);
    // B5's exit has already taken the unit that came back (exited comes
    // before triggered).
    connect(other_return, &QAbstractTransition::triggered, this, [this] {
        set_outcome(returned_other, device_info.FW_revision);
    }, Qt::DirectConnection);
    connect(worker, &SM_A::sig_DevConn, this, [this](DFU::DeviceInfo info, QString serial) {
        if (B5->active() && !is_written_unit({info, serial}))
            emit sig_OtherUnitWhileWaiting(true);
    });

    B2->addTransition(this, &SM_B::sig_DoDownload, B3);
    B2->addTransition(worker, &SM_A::sig_NoDevConn, B1);
    B3->addTransition(worker, &SM_A::sig_FwWritten, B5);
    B3->addTransition(worker, &SM_A::sig_NoDevConn, B1);
    // A failed write leaves the unit attached: like a failed check, the unit
    // does not hold the carried firmware (or still holds its old one).
    B3->addTransition(worker, &SM_A::sig_FwDownloadFailed, B7);
    connect(worker, &SM_A::sig_FwDownloadFailed, this, [this](int failure, QString message) {
        if (!B3->active())
            return;
        // The unit may have gone during the write: no click before it is seen.
        presence_unknown = failure == SM_A::nothing_written || failure == SM_A::partly_written;
        switch (failure) {
        case SM_A::nothing_written:
            set_outcome(nothing_written, message);
            break;
        case SM_A::image_damaged:
            set_outcome(image_damaged, message);
            break;
        case SM_A::unit_changed:
            set_outcome(not_started, message);
            break;
        case SM_A::unit_busy:
            set_outcome(unit_busy, message);
            break;
        default:
            set_outcome(partly_written, message);
            break;
        }
    });
    // The attempt's write: when its dfu-util runs, and when it has ended.
    connect(worker, &SM_A::sig_FwDownloading, this, [this] {
        if (!B3->active())
            return;
        attempt.write_began = true;
        write_timer.start();
        emit sig_WriteBegan();
    });
    connect(worker, &SM_A::sig_FwDownloaded, this, [this] {
        if (!B3->active())
            return;
        attempt.write_ended = true;
        attempt.write_ms = write_timer.elapsed();
    });
    connect(worker, &QThread::finished, this, &SM_B::sig_WorkerFinished);
    connect(worker, &SM_A::sig_CommandDropped, this, [this](int command, int reason) {
        if (command == SM_A::download && B3->active()) {
            dropped = true;
            dropped_as = reason == SM_A::several_units ? verdict::Verdict::several_units : verdict::Verdict::not_started;
        }
        // A click that could not be carried out says nothing new of a unit
        // that the last write left without working firmware.
        if (command == SM_A::download && B3->active() && before_click.outcome != none)
            set_outcome(before_click.outcome, before_click.message);
        else if (command == SM_A::download && B3->active())
            set_outcome(reason == SM_A::several_units ? not_started_several : not_started);
        else if (command == SM_A::upload_and_compare && B4->active())
            set_outcome(check_failed);
    });
    B4->addTransition(worker, &SM_A::sig_FwUploadedMatches, B6);
    B4->addTransition(worker, &SM_A::sig_FwUploadedDiffers, B7);
    B6->addTransition(worker, &SM_A::sig_NoDevConn, B1);
    B7->addTransition(this, &SM_B::sig_DoDownload, B3);
    B7->addTransition(worker, &SM_A::sig_NoDevConn, B1);
    B8->addTransition(worker, &SM_A::sig_NoDevConn, B1);
    // A unit with a blank OTP area is never written in a standard build.
    if (have_service_build())
        B9->addTransition(this, &SM_B::sig_DoDownload, B3);
    B9->addTransition(worker, &SM_A::sig_NoDevConn, B1);

    // No bound turns the wait for the unit's return into a failure: a real
    // unit's time is not known, and the user may have to restart it by hand.
    return_timer.setSingleShot(true);
    connect(&return_timer, &QTimer::timeout, this, [this] {
        if (B5->active())
            emit sig_ReturnOverdue();
    });

    // Only the state machine reaches the window: it passes on, while in B1,
    // why the worker finds no unit it can offer.
    connect(worker, &SM_A::sig_ScanProblem, this, [this](int problem) {
        // A unit that cannot be named alone is, to the user, one that cannot be read.
        if (problem == static_cast<int>(DFU::ScanProblem::unreadable_serial))
            problem = unreadable;
        if (B1->active())
            report_unreachable(problem);
        // While the written unit is awaited: a second unit keeps it from
        // being read; with none attached it is simply not back yet.
        if (B5->active())
            emit sig_OtherUnitWhileWaiting(problem == several_units);
    });
    // After a failed write the unit may be gone: a click is offered only once
    // the worker has seen it still attached.
    connect(worker, &SM_A::sig_UnitAfterFailedWrite, this, [this](bool attached) {
        presence_unknown = !attached;
        if (B7->active() && attached && download_possible())
            emit sig_UpgradePossible();
    });
    // Comes just before the verdict that takes B4 to B7.
    connect(worker, &SM_A::sig_FwUploadFailed, this, [this](QString message, bool local) {
        if (B4->active())
            set_outcome(local ? check_failed_here : check_failed, message);
    });
    connect(worker, &SM_A::sig_WriteSilent, this, [this](bool silent) {
        if (B3->active())
            emit sig_WriteSilent(silent);
    });
    connect(worker, &SM_A::sig_DeviceError, this, [this](QString) {
        if (B1->active())
            emit sig_UnitUnreachable(unreadable);
    });
    // Taken in the worker's thread: when this thread is slow to get its
    // turn, the steps that piled up in the meantime are passed over for the
    // latest. A run's steps all come before the signal that ends the run.
    connect(
        worker, &SM_A::sig_Progress, this,
        [this](int phase, qint64 done, qint64 total, int percent, bool ended) {
            DFU::ProgressStep step;
            step.phase = static_cast<DFU::Phase>(phase);
            step.bytes_done = done;
            step.bytes_total = total;
            step.percent = percent;
            step.ended = ended;
            if (progress.put(step))
                QMetaObject::invokeMethod(this, [this] { pass_progress_on(); }, Qt::QueuedConnection);
        },
        Qt::DirectConnection);

    add_connections();
}

SM_B::~SM_B() = default;

void SM_B::take_offered()
{
    device_info = offered.info;
    device_serial = offered.serial;
    offered = GuardedTransition::Snapshot();
    qInfo() << "Device connected with:\n" << device_info;
}

void SM_B::open_attempt()
{
    attempt = AttemptEnd();
    attempt_open = true;
    dropped = false;
    attempt.serial = device_serial;
    attempt.path = device_info.path;
    attempt.product = device_info.OTP_info.product_name();
    attempt.product_type = static_cast<int>(device_info.OTP_info.product.type);
    attempt.revision_before = device_info.FW_revision;
}

void SM_B::end_attempt(verdict::Verdict verdict)
{
    if (!attempt_open)
        return;
    attempt_open = false;
    attempt.verdict = verdict;
    attempt.outcome = outcome;
    attempt.reason = failure_message;
    emit sig_AttemptEnded(attempt);
}

void SM_B::pass_progress_on()
{
    for (const DFU::ProgressStep &step : progress.take()) {
        if (B3->active() || B4->active())
            emit sig_Progress(static_cast<int>(step.phase), step.bytes_done, step.bytes_total, step.percent,
                              step.ended);
    }
}

bool SM_B::download_possible() const
{
    if (!isRunning())
        return false;
    if (current == B2 || (current == B9 && have_service_build()))
        return true;
    // The same damaged image would only be refused again; a unit that may
    // have gone during its write cannot be written again.
    return current == B7 && outcome != image_damaged && !presence_unknown;
}

bool SM_B::is_written_unit(const GuardedTransition::Snapshot &s) const
{
    if (s.serial != device_serial)
        return false;
    // A serial that several units share (a text one) is not enough: the
    // written unit comes back on the port it was written on.
    static const QRegularExpression hexadecimal(QStringLiteral("^[0-9A-Fa-f]+$"));
    return hexadecimal.match(s.serial).hasMatch() || written_path.isEmpty() || s.info.path == written_path;
}

void SM_B::do_download()
{
    if (download_possible())
        emit sig_DoDownload();
}

void SM_B::set_outcome(Outcome value, const QString &message)
{
    outcome = value;
    failure_message = message;
}

void SM_B::report_unreachable(int reason)
{
    // With nothing attached, the last failure stays on screen: the unit it
    // concerns may be left without working firmware.
    if (reason == reachable && outcome != none)
        emit sig_LastOutcome(outcome);
    else
        emit sig_UnitUnreachable(reason);
}

void SM_B::add_connections()
{
    connect(B1, &QState::entered, B1, [this] {
        presence_unknown = false;
        written = false;
        // A write that never began ends its attempt here (the unit went).
        if (dropped && !attempt.write_began)
            end_attempt(dropped_as);
        emit sig_NoUnit(outcome);
        emit sig_UpgradeImpossible();
        device_info = DFU::DeviceInfo();
        device_serial.clear();
        if (outcome != none)
            emit sig_LastOutcome(outcome);
    }, Qt::DirectConnection);
    connect(B1, &QState::exited, B1, [this] {
        take_offered();
        // A unit is attached again: what happened to the last one is over.
        set_outcome(none);
        open_attempt();
        emit sig_DeviceConnected();
        emit sig_UnitAccepted(attempt.serial, attempt.path, attempt.product, attempt.revision_before, false);
    }, Qt::DirectConnection);
    connect(B2, &QState::entered, B2, [this] {
        emit sig_UpgradePossible();
        emit sig_DifferingRevision();
    }, Qt::DirectConnection);
    connect(B3, &QState::entered, B3, [this] {
        // Another try after a failure is an attempt of its own.
        if (!attempt_open)
            open_attempt();
        before_click = {outcome, failure_message};
        written_path = device_info.path;
        set_outcome(none);
        emit sig_UpgradeImpossible();
        emit sig_Writing();
        if (this->worker)
            this->worker->set_command(SM_A::download, device_serial);
    }, Qt::DirectConnection);
    connect(B5, &QState::entered, B5, [this] {
        written = true;
        emit sig_UpgradeImpossible();
        emit sig_WaitingForReturn();
        return_timer.start(return_overdue_ms);
    }, Qt::DirectConnection);
    connect(B5, &QState::exited, B5, [this] {
        return_timer.stop();
        // The unit that came back is the one now known.
        if (!offered.serial.isEmpty()) {
            take_offered();
            attempt.path = device_info.path;
            attempt.revision_after = device_info.FW_revision;
            emit sig_UnitAccepted(device_serial, attempt.path, attempt.product, attempt.revision_after, true);
        }
    }, Qt::DirectConnection);
    connect(B4, &QState::entered, B4, [this] {
        presence_unknown = false;
        check_timer.start();
        set_outcome(none);
        emit sig_UpgradeImpossible();
        emit sig_UploadingVerifying();
        if (this->worker)
            this->worker->set_command(SM_A::upload_and_compare, device_serial);
    }, Qt::DirectConnection);
    connect(B4, &QState::exited, B4, [this] { attempt.check_ms = check_timer.elapsed(); }, Qt::DirectConnection);
    connect(B6, &QState::entered, B6, [this] {
        emit sig_UpgradeImpossible();
        emit sig_FwMatches();
        // Read back equal: it holds the carried firmware, written now or before.
        attempt.revision_after = desired_revision;
        end_attempt(written ? verdict::Verdict::verified : verdict::Verdict::already_current);
    }, Qt::DirectConnection);
    connect(B7, &QState::entered, B7, [this] {
        // A verdict with no reason given is a read-back that differs.
        if (outcome == none)
            set_outcome(differs);
        if (download_possible())
            emit sig_UpgradePossible();
        else
            emit sig_UpgradeImpossible();
        switch (outcome) {
        case nothing_written:
        case partly_written:
        case image_damaged:
            emit sig_FwWriteFailed();
            break;
        case check_failed:
        case check_failed_here:
            emit sig_FwVerifyFailed();
            break;
        case differs:
            emit sig_FwDiffers();
            break;
        default:
            break;
        }
        emit sig_UpgradeFailed(outcome);
        end_attempt(verdict::of_outcome(outcome));
    }, Qt::DirectConnection);
    connect(B8, &QState::entered, B8, [this] {
        emit sig_UpgradeImpossible();
        emit sig_InvalidProduct();
        end_attempt(verdict::Verdict::other_product);
    }, Qt::DirectConnection);
    connect(B9, &QState::entered, B9, [this] {
        if (have_service_build())
            emit sig_UpgradePossible();
        else
            emit sig_UpgradeImpossible();
        emit sig_DifferingRevision();
        // A service build writes such a unit: its attempt goes on.
        if (!have_service_build())
            end_attempt(verdict::Verdict::no_product_record);
    }, Qt::DirectConnection);
}

void SM_B::enable_debug_output()
{
    qInfo() << "SM_B: Add connections to show emitted signals";

    using Signal = void (SM_B::*)();
    const struct {
        Signal signal;
        const char *name;
    } signals_[] = {
        {&SM_B::sig_UpgradeImpossible, "UpgradeImpossible"},
        {&SM_B::sig_UpgradePossible, "UpgradePossible"},
        {&SM_B::sig_DifferingRevision, "DifferingRevision"},
        {&SM_B::sig_DoDownload, "DoDownload"},
        {&SM_B::sig_UploadingVerifying, "UploadingVerifying"},
        {&SM_B::sig_FwMatches, "FwMatches"},
        {&SM_B::sig_FwDiffers, "FwDiffers"},
        {&SM_B::sig_DeviceConnected, "DeviceConnected"},
        {&SM_B::sig_InvalidProduct, "InvalidProduct"},
        {&SM_B::sig_FwWriteFailed, "FwWriteFailed"},
        {&SM_B::sig_FwVerifyFailed, "FwVerifyFailed"},
        {&SM_B::sig_Writing, "Writing"},
        {&SM_B::sig_WaitingForReturn, "WaitingForReturn"},
        {&SM_B::sig_ReturnOverdue, "ReturnOverdue"},
    };
    for (const auto &s : signals_) {
        const QString text = QStringLiteral("SM_B: /sig_%1").arg(QLatin1String(s.name));
        connect(this, s.signal, this, [text] { qDebug() << text; }, Qt::DirectConnection);
    }

    for (QState *state : {B1, B2, B3, B4, B5, B6, B7, B8}) {
        const QString text = QStringLiteral("SM_B: entered %1").arg(state->objectName());
        connect(state, &QState::entered, state, [text] { qDebug() << text; },
                Qt::DirectConnection);
    }
}
