#pragma once
// The upgrade state machine: turns the device worker's reports into the steps
// of an upgrade, decides what the window offers and hands the worker its
// commands.

#include <QSignalTransition>
#include <QState>
#include <QElapsedTimer>
#include <QTimer>

#include <functional>
#include <QStateMachine>
#include <QString>

#include "control/latest_steps.h"
#include "control/verdict.h"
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
    using Guard = std::function<bool(const Snapshot &snapshot)>;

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
    // One attempt, from the unit's acceptance (leaving B1) to its verdict:
    // everything a front end tells of it.
    struct AttemptEnd {
        verdict::Verdict verdict = verdict::Verdict::check_failed;
        int outcome = 0;          // the B7 reason (an Outcome), none otherwise
        QString reason;           // what dfu-util said, where the read-back could not be stored, ...
        QString serial;
        QString path;
        QString product;          // the product's name, as the unit's record gives it
        int product_type = 0;     // its Device::Type
        QString revision_before;  // the firmware revision read when it was accepted
        QString revision_after;   // the revision it holds at the end (as checked, or as read back)
        bool write_began = false; // the write's dfu-util ran
        bool write_ended = false; // and ended, well or not
        qint64 write_ms = -1;     // how long the write ran; -1: it did not
        qint64 check_ms = -1;     // how long the check ran; -1: it did not
    };

    // Why no unit can be offered while in B1, for sig_UnitUnreachable.
    enum Unreachable : int {
        reachable = 0,      // no unit attached (or several, or an invalid one)
        listing_failed = 1, // dfu-util could not list: did not start, crashed, failed
        no_access = 2,      // a unit is attached but may not be opened
        unreadable = 3,     // a unit was found but reading it failed
        several_units = 4,  // more than one unit is attached
        another_device = 5, // a device in DFU mode that is not a unit of ours
        unreadable_listing = 6, // a device in DFU mode whose listing cannot be read
    };

    // How the last upgrade ended when it did not succeed; kept in B7, and in
    // B1 until a unit is attached again.
    enum Outcome : int {
        none = 0,
        nothing_written,     // the write failed before it erased anything
        partly_written,      // stopped in the erase or the download: no working firmware
        image_damaged,       // the carried image failed its check: nothing was written
        differs,             // the read-back differs from the carried image
        check_failed,        // the read-back could not be made (the unit's side)
        check_failed_here,   // nor stored: this computer's side
        returned_other,      // after the write the unit came back with another revision
        not_started,         // the write did not start: the unit changed or went
        not_started_several, // the write did not start: a second unit is attached
        unit_busy,           // the write did not start: another process upgrades this unit
    };

    SM_B(SM_A *worker, Device::Type desired, QString desired_revision);
    ~SM_B() override;

    void enable_debug_output();

    QState *B1;
    QState *B2;
    QState *B3;
    QState *B4;
    QState *B5;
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

    Outcome last_outcome() const { return outcome; }
    // The open attempt as far as it has come (an attempt ended by quitting
    // gets no sig_AttemptEnded).
    const AttemptEnd &attempt_so_far() const { return attempt; }
    // Whether a click now starts a write (the A key may not enable one else).
    bool download_possible() const;

    // How long B5 may last before the window's words change (never a failure).
    int return_overdue_ms = 60000;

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
    // B3 entered: the write is asked for.
    void sig_Writing();
    // dfu-util's own progress in the write or the read-back (from SM_A).
    void sig_Progress(int phase, qint64 done, qint64 total, int percent, bool ended);
    // In B3: the write's dfu-util has written nothing for DFU::silence_ms()
    // (true: it has stopped answering), or writes again (false).
    void sig_WriteSilent(bool silent);
    // B5 entered: the image was sent and the unit is awaited back for the check.
    void sig_WaitingForReturn();
    // B5 has lasted return_overdue_ms: only the wording changes.
    void sig_ReturnOverdue();
    // In B5: another unit is attached (true), which keeps the written one
    // from its check until it is disconnected, or no longer (false).
    void sig_OtherUnitWhileWaiting(bool attached);
    // B7 entered, with the Outcome that explains it.
    void sig_UpgradeFailed(int outcome);
    // In B1 with no unit attached, while the last upgrade's failure is kept.
    void sig_LastOutcome(int outcome);
    // A unit was accepted (B1 left): a new attempt; or the written unit is
    // back (`returned`), with the revision it now has.
    void sig_UnitAccepted(QString serial, QString path, QString product, QString revision, bool returned);
    // The write's dfu-util has started (B3).
    void sig_WriteBegan();
    // B1 entered: no unit is known any more; `kept` is the failure the last
    // upgrade left (an Outcome; none when there is none).
    void sig_NoUnit(int kept);
    // The attempt has its verdict (once per attempt; B6, B7, B8, B9, or a
    // write that never began).
    void sig_AttemptEnded(const SM_B::AttemptEnd &end);
    // The worker thread has ended.
    void sig_WorkerFinished();

public slots:
    // Asks for a write; only where a write may start (B2, B7, and B9 in a
    // service build): anywhere else, a click or the A key starts nothing.
    void do_download();

private:
    void add_connections();

    // Filled by the guarded transition that fires out of B1; taken (and
    // emptied) when B1 is left.
    GuardedTransition::Snapshot offered;
    // The unit of that snapshot becomes the one the machine knows.
    void take_offered();
    // In B1: a scan's report, or the remembered outcome where nothing is wrong.
    void report_unreachable(int reason);
    void set_outcome(Outcome value, const QString &message = QString());

    // The worker's progress on its way to this thread.
    LatestSteps progress;
    void pass_progress_on();

    // Whether a unit reported by the worker is the one this attempt wrote.
    bool is_written_unit(const GuardedTransition::Snapshot &s) const;
    // A new attempt of the unit now known; and its verdict, told once.
    void open_attempt();
    void end_attempt(verdict::Verdict verdict);

    AttemptEnd attempt;
    bool attempt_open = false;
    // A write command dropped before it ran: the verdict of the attempt.
    bool dropped = false;
    verdict::Verdict dropped_as = verdict::Verdict::not_started;
    QElapsedTimer write_timer, check_timer;

    QState *current = nullptr; // the state entered last
    Outcome outcome = none;
    QString failure_message;
    // What was remembered when the click came (B3), for a click that is dropped.
    struct Remembered {
        Outcome outcome = none;
        QString message;
    } before_click;
    QString written_path;          // the port of the unit being written
    bool written = false;          // B5 passed since the unit was attached
    bool presence_unknown = false; // after a failed write, until the worker has looked
    QTimer return_timer;
};

Q_DECLARE_METATYPE(SM_B::AttemptEnd)
