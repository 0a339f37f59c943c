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
    // How far a failed write got, for sig_FwDownloadFailed.
    enum WriteFailure : int {
        nothing_written = 0, // no erase began: the old firmware is untouched
        partly_written = 1,  // stopped in the erase or the download
        image_damaged = 2,   // the carried image failed its check: nothing ran
        unit_changed = 3,    // the unit read right before the write is not the one judged
    };
    // Why a command was not carried out, for sig_CommandDropped.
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

    // Puts a command into the one-slot mailbox, replacing one not yet taken.
    // `serial` names the unit the command is meant for: the loop carries it
    // out only while that unit is the one it knows, and drops it otherwise.
    void set_command(SM_A::Command cmd, QString serial);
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
    QString current_device;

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
    void sig_FwDownloaded();
    // The write's child runs; its progress follows.
    void sig_WriteStarted();
    // A step of dfu-util's own progress (a DFU::Phase, bytes done and in
    // total, the percent it printed, whether the phase has ended).
    void sig_Progress(int phase, qint64 done, qint64 total, int percent, bool ended);
    // The whole image was sent (after sig_FwDownloaded): the unit leaves its
    // boot loader and comes back; only the read-back tells whether it holds it.
    void sig_FwWritten();
    // The write failed (after sig_FwDownloaded, or instead of a run): a
    // WriteFailure, and how the run ended and what dfu-util said.
    void sig_FwDownloadFailed(int failure, QString message);
    // A command that was not carried out (a DropReason).
    void sig_CommandDropped(int command, int reason);
    // After every scan that found no usable unit: why (a DFU::ScanProblem;
    // none when no unit is attached, or several, or an invalid one).
    void sig_ScanProblem(int problem);
    void sig_FwUploading();
    // The read-back failed, so nothing could be compared; `local`: on this
    // computer's side (the read-back file could not be written).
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
    void drop_command(const Pending &pending, const char *reason);
    // Sleeps ms milliseconds or until a stop request; false when stopping.
    bool sleep_ms(int ms);
    // Tells the state machine why a scan found no usable unit, and the log
    // once per change of reason.
    void report_scan_problem(const DFU::ScanResult &scan);

    int last_scan_problem = 0; // worker thread only

    int command = no_command; // the mailbox, guarded by mutex
    QString command_serial;   // guarded by mutex
    bool stop_requested = false; // guarded by mutex
    QMutex mutex;
    QWaitCondition stop_wakeup; // with mutex: do_stop() ends a sleep early
};
