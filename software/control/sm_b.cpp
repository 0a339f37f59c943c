#include "control/sm_b.h"

#include <QDebug>
#include <QList>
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
    if (!guard || !guard(snapshot.info))
        return false;
    if (accepted)
        *accepted = snapshot;
    return true;
}

SM_B::SM_B(SM_A *worker, Device::Type desired, QString desired_revision)
    : QStateMachine(nullptr), worker(worker)
{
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
    B6 = make_state("B6: FW in dev. matches");
    B7 = make_state("B7: FW in dev. differs");
    B8 = make_state("B8: Invalid (DFU-SE) dev. conn.");
    B9 = make_state("B9: Conn. to (DFU-SE) dev. with Empty OTP.");
    setInitialState(B1);

    // Tried in this order; the first whose guard holds is taken.
    auto add_guarded = [this, worker](GuardedTransition::Guard guard, QState *target) {
        auto *t = new GuardedTransition(worker, guard, &offered);
        t->setTargetState(target);
        B1->addTransition(t);
    };
    add_guarded(otp_is_blank, B9);
    add_guarded(is_other_product, B8);
    add_guarded(has_other_revision, B2);
    add_guarded(has_the_desired_revision, B4);

    B2->addTransition(this, &SM_B::sig_DoDownload, B3);
    B2->addTransition(worker, &SM_A::sig_NoDevConn, B1);
    B3->addTransition(worker, &SM_A::sig_NoDevConn, B1);
    // A failed write leaves the unit attached without firmware: like a failed
    // verification, the unit does not hold the carried firmware.
    QSignalTransition *failed = B3->addTransition(worker, &SM_A::sig_FwDownloadFailed, B7);
    connect(failed, &QAbstractTransition::triggered, this, [this] { write_failed = true; },
            Qt::DirectConnection);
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

    // Only the state machine reaches the window: it passes on, while in B1,
    // why the worker finds no unit it can offer.
    connect(worker, &SM_A::sig_ScanProblem, this, [this](int problem) {
        // A unit that cannot be named alone is, to the user, one that cannot be read.
        if (problem == static_cast<int>(DFU::ScanProblem::unreadable_serial))
            problem = unreadable;
        if (B1->active())
            emit sig_UnitUnreachable(problem);
    });
    // Comes just before the verdict that takes B4 to B7.
    connect(worker, &SM_A::sig_FwUploadFailed, this, [this](QString) {
        if (B4->active())
            verify_failed = true;
    });
    connect(worker, &SM_A::sig_DeviceError, this, [this](QString) {
        if (B1->active())
            emit sig_UnitUnreachable(unreadable);
    });

    add_connections();
}

SM_B::~SM_B() = default;

void SM_B::do_download()
{
    const bool possible = B2->active() || B7->active() || (B9->active() && have_service_build());
    if (possible)
        emit sig_DoDownload();
}

void SM_B::add_connections()
{
    connect(B1, &QState::entered, B1, [this] {
        emit sig_UpgradeImpossible();
        device_info = DFU::DeviceInfo();
        device_serial.clear();
    }, Qt::DirectConnection);
    connect(B1, &QState::exited, B1, [this] {
        device_info = offered.info;
        device_serial = offered.serial;
        offered = GuardedTransition::Snapshot();
        qInfo() << "Device connected with:\n" << device_info;
        emit sig_DeviceConnected();
    }, Qt::DirectConnection);
    connect(B2, &QState::entered, B2, [this] {
        emit sig_UpgradePossible();
        emit sig_DifferingRevision();
    }, Qt::DirectConnection);
    connect(B3, &QState::entered, B3, [this] {
        if (this->worker)
            this->worker->set_command(SM_A::download, device_serial);
    }, Qt::DirectConnection);
    connect(B4, &QState::entered, B4, [this] {
        verify_failed = false;
        emit sig_UploadingVerifying();
        if (this->worker)
            this->worker->set_command(SM_A::upload_and_compare, device_serial);
    }, Qt::DirectConnection);
    connect(B6, &QState::entered, B6, [this] { emit sig_FwMatches(); }, Qt::DirectConnection);
    connect(B7, &QState::entered, B7, [this] {
        emit sig_UpgradePossible();
        if (write_failed)
            emit sig_FwWriteFailed();
        else if (verify_failed)
            emit sig_FwVerifyFailed();
        else
            emit sig_FwDiffers();
    }, Qt::DirectConnection);
    connect(B7, &QState::exited, B7, [this] { write_failed = verify_failed = false; },
            Qt::DirectConnection);
    connect(B8, &QState::entered, B8, [this] { emit sig_InvalidProduct(); },
            Qt::DirectConnection);
    connect(B9, &QState::entered, B9, [this] {
        if (have_service_build())
            emit sig_UpgradePossible();
        else
            emit sig_UpgradeImpossible();
        emit sig_DifferingRevision();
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
    };
    for (const auto &s : signals_) {
        const QString text = QStringLiteral("SM_B: /sig_%1").arg(QLatin1String(s.name));
        connect(this, s.signal, this, [text] { qDebug() << text; }, Qt::DirectConnection);
    }

    for (QState *state : {B1, B2, B3, B4, B6, B7, B8}) {
        const QString text = QStringLiteral("SM_B: entered %1").arg(state->objectName());
        connect(state, &QState::entered, state, [text] { qDebug() << text; },
                Qt::DirectConnection);
    }
}
