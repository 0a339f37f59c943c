#pragma once
// The device worker: the one thread that talks to the unit. It scans, reads a
// newly attached unit once, polls it and carries out the command in its
// mailbox, and reports everything by signals.

#include <QMetaType>
#include <QMutex>
#include <QString>
#include <QThread>
#include <QWaitCondition>

#include "dfu/device_info.h"
#include "dfu/listing_parser.h"
#include "dfu/progress_reader.h"
#include "dfu/unit_lock.h"

// Carried by SM_A::sig_DevConn across threads (queued) and into the state
// machine's signal events.
Q_DECLARE_METATYPE(DFU::DeviceInfo)

class SM_A : public QThread {
    Q_OBJECT

public:
    enum Command {
        no_command = 0,
        download = 1,
        upload_and_compare = 2,
    };

    // Why a write did not send the whole image (sig_FwDownloadFailed).
    enum WriteFailure : int {
        nothing_written = 0, // nothing erased: the unit keeps its old firmware
        partly_written = 1,  // stopped during the erase or the download
        image_damaged = 2,   // the carried files differ: nothing ran
        unit_changed = 3,    // the unit read again is not the one judged: nothing ran
        unit_busy = 4,       // another process upgrades this unit: nothing ran
    };

    // Why a command was not carried out (sig_CommandDropped).
    enum DropReason : int {
        unit_gone = 0,
        new_unit = 1,
        another_unit = 2,
        unit_unreadable = 3,
        several_units = 4,
    };

    SM_A(QString desired_FW_path_dfu, QString desired_FW_path_bin, QString uploaded_FW_path_bin,
         QObject *parent = nullptr);
    ~SM_A() override;

    // Puts a command into the one-slot mailbox, replacing one not yet taken,
    // and ends the worker's wait between two scans: the command is taken at
    // once. `serial` names the unit the command is meant for: the loop
    // carries it out only while that unit is the one it knows, and drops it
    // otherwise.
    void set_command(SM_A::Command cmd, QString serial);
    // Which unit the worker may take (the command line's --serial and
    // --port); call before start(). While a filter is set, every scan of a
    // known unit names its path, so that dfu-util opens no other unit.
    void set_filter(const DFU::ScanFilter &filter);
    // A listing of the filter's one unit that the caller has just made (the
    // command line picks its unit so): the loop's first scan is that one
    // instead of a second listing. Call before start(); ignored unless it
    // found exactly one unit.
    void set_first_scan(const DFU::ScanResult &scan);
    SM_A::Command get_command();
    // The unit the pending command is meant for.
    QString get_command_serial();

    void do_stop();
    bool is_stopping();

    void enable_debug_output();

    // Written by the worker thread only (inside DFU::read_device_info); other
    // threads get their copy through sig_DevConn.
    DFU::DeviceInfo device_info;
    const QString desired_FW_path_dfu;
    const QString desired_FW_path_bin;
    const QString uploaded_FW_path_bin;
    // The unit known, as its listing named it; empty while none is known.
    DFU::DeviceItem current_device;

    // Set once before the thread starts.
    int scan_delay_ms = 200;
    int poll_period_ms = 200;

    // Lets only the very first cycle of the process skip its wait.
    static bool first_pass_done;

signals:
    void sig_NoDevConn();
    // The unit's information as read, and its serial: the snapshot the state
    // machine judges and keeps.
    void sig_DevConn(DFU::DeviceInfo info, QString serial);
    void sig_scanning();
    void sig_readingInfo();
    void sig_DeviceError(QString message);
    void sig_FwDownloading();
    // The write's dfu-util starts; before its first progress.
    void sig_WriteStarted();
    // A step of the write (erase, download) or of the read-back (upload):
    // phase is a DFU::Phase.
    void sig_Progress(int phase, qint64 done, qint64 total, int percent, bool ended);
    // The write's dfu-util has written nothing for DFU::silence_ms() (true),
    // or writes again (false).
    void sig_WriteSilent(bool silent);
    void sig_FwDownloaded();
    // The whole image was sent (the write completed, or its leave request was
    // not confirmed): the unit leaves and comes back, and only the read-back
    // decides. The unit is forgotten.
    void sig_FwWritten();
    // The write did not send the whole image (after sig_FwDownloaded), or did
    // not run at all (image_damaged, unit_changed). failure is a WriteFailure;
    // message says why (dfu-util's error, not its warnings). After
    // nothing_written and partly_written the unit stays known for a retry.
    void sig_FwDownloadFailed(int failure, QString message);
    // After sig_FwDownloadFailed for a write that ran: whether the unit is
    // still attached (it was looked for, and read again when it is).
    void sig_UnitAfterFailedWrite(bool attached);
    // A command was not carried out; command is a Command, reason a DropReason.
    void sig_CommandDropped(int command, int reason);
    // After every scan that found no usable unit: why (a DFU::ScanProblem;
    // none when no unit is attached, or several, or an invalid one).
    void sig_ScanProblem(int problem);
    void sig_FwUploading();
    // Nothing could be compared: the read-back failed on the unit's side, or
    // on this computer's (local: the read-back file could not be written);
    // sig_FwUploadedDiffers follows.
    void sig_FwUploadFailed(QString message, bool local);
    void sig_FwUploadedDiffers();
    void sig_FwUploadedMatches();
    void sig_A0_entered();
    void sig_A1_entered();
    void sig_A2_entered();
    void sig_A3_entered();
    void sig_A4_entered();
    void sig_A5_entered();
    void sig_A6_entered();
    void sig_A7_entered();

protected:
    void run() override;

private:
    struct Pending {
        Command command = no_command;
        QString serial;
    };
    // Empties the mailbox and returns what it held.
    Pending take_command();
    // A command that cannot be carried out for the unit it names: report it
    // so that the state machine leaves B3/B4 and judges afresh.
    void drop_command(const Pending &pending, DropReason reason, const QString &why);
    // The scan's filter: the user's, narrowed to the known unit's path.
    DFU::ScanFilter scan_filter() const;
    DFU::ScanResult scan() const;
    // Before a write: the carried files, then the unit read again. False when
    // the write must not run (sig_FwDownloadFailed sent); forget is then set
    // when the unit is to be judged afresh.
    bool ready_to_write(bool *forget);
    // After a failed write: the unit read again, if it is still attached;
    // false when it is not.
    bool refresh_record();
    void forward_progress(const DFU::ProgressStep &step);
    // Sleeps ms milliseconds, or until a stop request or a command comes
    // (not at all while one is pending); false when stopping.
    bool sleep_ms(int ms);
    // Tells the state machine why a scan found no usable unit, and the log
    // once per change of reason.
    void report_scan_problem(const DFU::ScanResult &scan);

    int last_scan_problem = 0; // worker thread only
    // Taken before the re-read that precedes a write, held until the check
    // of that write has ended (or the write failed, or another unit is
    // known); worker thread only.
    DFU::UnitLock unit_lock;
    qint64 image_size = 0;     // of desired_FW_path_bin, read when the thread starts
    DFU::ScanFilter filter;    // set before the thread starts
    DFU::ScanResult first_scan; // set before the thread starts; code 1: none

    int command = no_command; // the mailbox, guarded by mutex
    QString command_serial;   // guarded by mutex
    bool stop_requested = false; // guarded by mutex
    QMutex mutex;
    QWaitCondition wakeup; // with mutex: do_stop() and set_command() end a sleep early
};
