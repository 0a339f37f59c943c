#include "control/sm_a.h"

#include <QDebug>
#include <QMutexLocker>

#include "dfu/listing_parser.h"
#include "dfu/transfer.h"

bool SM_A::first_pass_done = false;

namespace {

// Shared by the debug handlers, which all run in the worker thread.
bool previous_was_polling = false;

bool one_unit_attached(const DFU::ScanResult &scan)
{
    return scan.code == 0 && scan.devices.size() == 1;
}

const char *command_name(SM_A::Command cmd)
{
    switch (cmd) {
    case SM_A::no_command:
        return "no_command";
    case SM_A::download:
        return "download";
    case SM_A::upload_and_compare:
        return "upload_and_compare";
    }
    return "unknown";
}

} // namespace

SM_A::SM_A(QString desired_FW_path_dfu, QString desired_FW_path_bin, QString uploaded_FW_path_bin,
           QObject *parent)
    : QThread(parent),
      desired_FW_path_dfu(desired_FW_path_dfu),
      desired_FW_path_bin(desired_FW_path_bin),
      uploaded_FW_path_bin(uploaded_FW_path_bin)
{
    qRegisterMetaType<DFU::DeviceInfo>();
    qDebug() << "SM_A created";
}

SM_A::~SM_A()
{
    {
        QMutexLocker lock(&mutex);
        stop_requested = true;
        stop_wakeup.wakeAll();
    }
    qDebug() << "SM_A: Waiting in dtor";
    wait();
}

void SM_A::set_command(SM_A::Command cmd, QString serial)
{
    QMutexLocker lock(&mutex);
    command = cmd;
    command_serial = serial;
}

SM_A::Command SM_A::get_command()
{
    QMutexLocker lock(&mutex);
    return static_cast<Command>(command);
}

QString SM_A::get_command_serial()
{
    QMutexLocker lock(&mutex);
    return command_serial;
}

void SM_A::do_stop()
{
    QMutexLocker lock(&mutex);
    stop_requested = true;
    stop_wakeup.wakeAll();
}

bool SM_A::is_stopping()
{
    QMutexLocker lock(&mutex);
    return stop_requested;
}

SM_A::Pending SM_A::take_command()
{
    QMutexLocker lock(&mutex);
    Pending pending{static_cast<Command>(command), command_serial};
    command = no_command;
    command_serial.clear();
    return pending;
}

void SM_A::drop_command(const Pending &pending, const char *reason)
{
    qInfo() << "SM_A: Dropped command" << command_name(pending.command) << "for unit"
            << pending.serial << "because" << reason;
    // B4 is left only by a verdict; a verification that cannot run has failed.
    emit sig_CommandDropped(pending.command, unit_gone);
    if (pending.command == upload_and_compare)
        emit sig_FwUploadedDiffers();
}

// A timed wait that a stop request ends early: quitting must not have to wait
// out a poll period, or the thread would be ended by force in the middle of a
// dfu-util run (or a command taken after the stop would start a write).
bool SM_A::sleep_ms(int ms)
{
    QMutexLocker lock(&mutex);
    if (ms > 0 && !stop_requested)
        stop_wakeup.wait(&mutex, static_cast<unsigned long>(ms));
    return !stop_requested;
}

void SM_A::report_scan_problem(const DFU::ScanResult &scan)
{
    const bool found = one_unit_attached(scan);
    const int problem = found ? 0 : static_cast<int>(scan.problem);
    if (problem != last_scan_problem) {
        last_scan_problem = problem;
        if (problem == 0)
            qInfo() << "SM_A: The listing works again";
        else
            qWarning().noquote() << "SM_A: The listing found no usable unit:" << scan.detail;
    }
    // Every time, not only on a change: the window may have been reset since.
    if (!found)
        emit sig_ScanProblem(problem);
}

void SM_A::run()
{
    for (;;) {
        // A0: start of a cycle; the known unit is forgotten.
        emit sig_A0_entered();
        current_device.clear();

        // A1
        emit sig_A1_entered();
        if (is_stopping())
            return;
        device_info = DFU::DeviceInfo();
        {
            const Pending pending = take_command();
            if (pending.command != no_command)
                drop_command(pending, "no unit is known");
        }
        emit sig_NoDevConn();
        if (!first_pass_done)
            first_pass_done = true;
        else if (!sleep_ms(scan_delay_ms))
            return;

        // A2 and A4 alternate while the known unit stays attached; leaving the
        // inner loop starts a new cycle.
        for (;;) {
            emit sig_A2_entered();
            emit sig_scanning();
            const DFU::ScanResult scan = DFU::make_scan();
            // A listing ended by quitting is not a problem of the unit's.
            if (is_stopping())
                return;
            report_scan_problem(scan);
            if (!one_unit_attached(scan))
                break;
            const DFU::DeviceItem item = scan.devices.first();

            if (item.serial != current_device) {
                {
                    const Pending pending = take_command();
                    if (pending.command != no_command)
                        drop_command(pending, "a new unit was found");
                }
                emit sig_readingInfo();
                emit sig_NoDevConn();
                current_device = item.serial;
                // A fresh record: nothing of the unit it replaces may remain.
                device_info = DFU::DeviceInfo();
                const DFU::Result result = DFU::read_device_info(&item, &device_info);
                if (is_stopping())
                    return;
                if (result.code != 0) {
                    emit sig_DeviceError(result.text);
                    // A7: stay quiet until this unit is unplugged or replaced.
                    emit sig_A7_entered();
                    emit sig_scanning();
                    for (;;) {
                        if (is_stopping())
                            return;
                        const Pending pending = take_command();
                        if (pending.command != no_command) {
                            drop_command(pending, "the attached unit could not be read");
                            emit sig_NoDevConn();
                        }
                        if (!sleep_ms(poll_period_ms))
                            return;
                        const DFU::ScanResult again = DFU::make_scan();
                        if (!one_unit_attached(again)
                            || again.devices.first().serial != current_device)
                            break;
                    }
                    break;
                }
                emit sig_DevConn(device_info, current_device);
            }

            // A4: the unit is known; wait, then look at the mailbox.
            emit sig_A4_entered();
            if (is_stopping())
                return;
            if (!sleep_ms(poll_period_ms))
                return;
            const Pending pending = take_command();
            if (pending.command == no_command)
                continue;
            if (pending.serial != current_device) {
                drop_command(pending, "another unit is known");
                emit sig_NoDevConn();
                emit sig_DevConn(device_info, current_device);
                continue;
            }
            // The last scan is up to one poll period old: make sure the unit
            // the command is meant for is still the one attached, so that the
            // firmware never goes into a unit the state machine has not judged.
            const DFU::ScanResult confirm = DFU::make_scan();
            // A stop that came during this listing must not start a write (or
            // a read-back) that quitting would then cut off by force.
            if (is_stopping())
                return;
            if (!one_unit_attached(confirm) || confirm.devices.first().serial != current_device) {
                drop_command(pending, "the unit is gone");
                break;
            }

            if (pending.command == upload_and_compare) {
                // A6
                emit sig_A6_entered();
                emit sig_FwUploading();
                QString why;
                bool read_failed = false;
                if (DFU::upload_and_compare_FW_bin(desired_FW_path_bin, uploaded_FW_path_bin,
                                                   current_device, &why, &read_failed)) {
                    qDebug() << "Uploaded FW matches";
                    emit sig_FwUploadedMatches();
                } else {
                    qDebug() << "Uploaded FW does not match";
                    qWarning().noquote() << "SM_A: Verification failed:" << why;
                    if (read_failed)
                        emit sig_FwUploadFailed(why, false);
                    emit sig_FwUploadedDiffers();
                }
                // Quitting waited for the read-back: it ends here.
                if (is_stopping())
                    return;
                continue;
            }
            if (pending.command == download) {
                // A5: the write ends with the unit leaving its boot loader; it
                // is read afresh when it comes back.
                emit sig_A5_entered();
                emit sig_FwDownloading();
                DFU::Result write;
                const int code = DFU::download_FW_to_device(desired_FW_path_bin, current_device,
                                                             &write);
                emit sig_FwDownloaded();
                // Quitting waited for the write, not for the unit's return
                // and the check: it ends here, whatever the write did.
                const bool stopping = is_stopping();
                if (code != 0) {
                    // dfu-util erased the covered sectors before it failed and
                    // sent no leave request: the unit stays in its boot loader,
                    // without firmware, and stays known for another try.
                    const QString why = DFU::describe_failure(write);
                    qWarning().noquote() << "SM_A: Firmware write failed," << why;
                    emit sig_FwDownloadFailed(partly_written, why);
                    if (stopping)
                        return;
                    continue;
                }
                emit sig_FwWritten();
                if (stopping)
                    return;
                break;
            }
        }
    }
}

void SM_A::enable_debug_output()
{
    qInfo() << "SM_A: Adding connections to show debug output (state transitions)";

    auto handler = [](const char *name, bool polling) {
        return [name, polling] {
            const bool quiet = previous_was_polling
                               && (qstrcmp(name, "NoDevConn") == 0 || qstrcmp(name, "scanning") == 0);
            if (!quiet)
                qDebug() << QString(QStringLiteral("SM_A: /sig_") + QLatin1String(name));
            previous_was_polling = polling;
        };
    };
    const auto direct = Qt::DirectConnection;
    connect(this, &SM_A::sig_NoDevConn, this, handler("NoDevConn", true), direct);
    connect(this, &SM_A::sig_scanning, this, handler("scanning", true), direct);
    connect(this, &SM_A::sig_readingInfo, this, handler("readingInfo", false), direct);
    connect(this, &SM_A::sig_DevConn, this, handler("DevConn", false), direct);
    connect(this, &SM_A::sig_FwDownloading, this, handler("FwDownloading", false), direct);
    connect(this, &SM_A::sig_FwDownloaded, this, handler("FwDownloaded", false), direct);
    connect(this, &SM_A::sig_FwUploading, this, handler("FwUploading", false), direct);
    connect(this, &SM_A::sig_FwUploadedDiffers, this, handler("FwUploadedDiffers", false), direct);
    connect(this, &SM_A::sig_FwUploadedMatches, this, handler("FwUploadedMatches", false), direct);
}
