#pragma once
// The upgrade state machine: turns the device worker's reports into the steps
// of an upgrade, decides what the window offers and hands the worker its
// commands.

#include <QSignalTransition>
#include <QState>
#include <QStateMachine>
#include <QString>

#include "control/sm_a.h"
#include "device/product_catalogue.h"
#include "dfu/device_info.h"

// A transition on SM_A::sig_DevConn that fires only when, in addition, its
// guard holds for the unit information carried by that very signal.
class GuardedTransition : public QSignalTransition {
public:
    // What a unit looked like when the worker reported it with sig_DevConn.
    struct Snapshot {
        DFU::DeviceInfo info;
        QString serial;
    };
    using Guard = bool (*)(const DFU::DeviceInfo &info);

    // `accepted` (may be null) receives the signal's snapshot when the guard holds,
    // before the source state is left.
    GuardedTransition(SM_A *worker, Guard guard, Snapshot *accepted, QState *source = nullptr);
    ~GuardedTransition() override;

    Guard guard;
    Snapshot *accepted;

protected:
    bool eventTest(QEvent *event) override;
};

class SM_B : public QStateMachine {
    Q_OBJECT

public:
    // Why no unit can be offered while in B1, for sig_UnitUnreachable.
    enum Unreachable : int {
        reachable = 0,      // no unit attached (or several, or an invalid one)
        listing_failed = 1, // dfu-util could not list: did not start, crashed, failed
        no_access = 2,      // a unit is attached but may not be opened
        unreadable = 3,     // a unit was found but reading it failed
    };

    SM_B(SM_A *worker, Device::Type desired, QString desired_revision);
    ~SM_B() override;

    void enable_debug_output();

    QState *B1;
    QState *B2;
    QState *B3;
    QState *B4;
    QState *B6;
    QState *B7;
    QState *B8;
    QState *B9;

    // The unit the machine accepted, as it was judged: copied from the
    // sig_DevConn snapshot on leaving B1, reset on entering B1.
    DFU::DeviceInfo device_info;
    // Its serial; every command to the worker is bound to it.
    QString device_serial;
    SM_A *worker;

    static Device::Type desired_ID;
    static QString desired_revision;

signals:
    void sig_UpgradeImpossible();
    void sig_UpgradePossible();
    void sig_DifferingRevision();
    void sig_DoDownload();
    void sig_UploadingVerifying();
    void sig_FwMatches();
    void sig_FwDiffers();
    void sig_DeviceConnected();
    void sig_InvalidProduct();
    // Entering B7 because the write failed (instead of sig_FwDiffers).
    void sig_FwWriteFailed();
    // Entering B7 because the flash could not be read back (instead of sig_FwDiffers).
    void sig_FwVerifyFailed();
    // In B1: what keeps a unit from being offered (an Unreachable value).
    void sig_UnitUnreachable(int reason);

public slots:
    // Asks for a write; only where a write may start (B2, B7, and B9 in a
    // service build): anywhere else, a click or the A key starts nothing.
    void do_download();

private:
    void add_connections();

    // Filled by the guarded transition that fires out of B1; taken (and
    // emptied) when B1 is left.
    GuardedTransition::Snapshot offered;
    // Why B7 is active: the write failed, or the read-back did.
    bool write_failed = false;
    bool verify_failed = false;
};
