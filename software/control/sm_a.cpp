#include "control/sm_a.h"

#include <QDebug>
#include <QDeadlineTimer>
#include <QMutexLocker>

#include "dfu/dfuse_file.h"
#include "dfu/listing_parser.h"
#include "dfu/transfer.h"
#include "dfu/write_stage.h"

bool SM_A::first_pass_done = false;

namespace {

// Shared by the debug handlers, which all run in the worker thread.
bool previous_was_polling = false;

bool one_unit_attached(const DFU::ScanResult &scan)
{
    return scan.code == 0 && scan.devices.size() == 1;
}

// "two units are attached", for the log.
QString units_attached(const DFU::ScanResult &scan)
{
    const int n = scan.devices.size();
    return (n == 2 ? QStringLiteral("two") : QString::number(n)) + QStringLiteral(" units are attached");
}

bool same_record(const DFU::DeviceInfo &a, const DFU::DeviceInfo &b)
{
    return a.valid == b.valid && a.device_type == b.device_type && a.OTP_info.blank == b.OTP_info.blank
           && a.FW_revision == b.FW_revision && a.FW_info.valid == b.FW_info.valid;
}

QString record_text(const DFU::DeviceInfo &info)
{
    return QStringLiteral("product %1, firmware revision \"%2\"%3")
        .arg(static_cast<int>(info.device_type))
        .arg(info.FW_revision)
        .arg(info.FW_info.valid ? QString() : QStringLiteral(" (no valid firmware block)"));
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
        wakeup.wakeAll();
    }
    qDebug() << "SM_A: Waiting in dtor";
    wait();
}

void SM_A::set_filter(const DFU::ScanFilter &filter)
{
    QMutexLocker lock(&mutex);
    this->filter = filter;
}

void SM_A::set_first_scan(const DFU::ScanResult &scan)
{
    QMutexLocker lock(&mutex);
    first_scan = scan;
}

void SM_A::set_command(SM_A::Command cmd, QString serial)
{
    QMutexLocker lock(&mutex);
    command = cmd;
    command_serial = serial;
    wakeup.wakeAll();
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
    wakeup.wakeAll();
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

void SM_A::drop_command(const Pending &pending, DropReason reason, const QString &why)
{
    qInfo().noquote() << "SM_A: Dropped command" << command_name(pending.command) << "for unit"
                      << QStringLiteral("\"%1\"").arg(pending.serial) << "because" << why;
    emit sig_CommandDropped(pending.command, reason);
    // B4 is left only by a verdict; a verification that cannot run has failed.
    if (pending.command == upload_and_compare)
        emit sig_FwUploadedDiffers();
}

// A timed wait that a stop request ends early: quitting must not have to wait
// out a poll period, or the thread would be ended by force in the middle of a
// dfu-util run (or a command taken after the stop would start a write). A
// command ends it too: a click must not wait for the next poll.
bool SM_A::sleep_ms(int ms)
{
    QMutexLocker lock(&mutex);
    QDeadlineTimer deadline(ms);
    while (ms > 0 && !stop_requested && command == no_command && !deadline.hasExpired())
        wakeup.wait(&mutex, deadline);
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

DFU::ScanFilter SM_A::scan_filter() const
{
    DFU::ScanFilter narrowed = filter;
    // On a bench of several units, a known unit is looked for on its own
    // port alone: a listing of the others would open them, in the middle of
    // another process's write. Without a filter every unit is listed, so that
    // a second one attached is seen before anything is written.
    const bool bench = !filter.serial.isEmpty() || !filter.path.isEmpty();
    if (bench && !current_device.path.isEmpty())
        narrowed.path = current_device.path;
    return narrowed;
}

DFU::ScanResult SM_A::scan() const
{
    return DFU::make_scan(image_size, scan_filter());
}

void SM_A::forward_progress(const DFU::ProgressStep &step)
{
    emit sig_Progress(static_cast<int>(step.phase), step.bytes_done, step.bytes_total, step.percent,
                      step.ended);
}

bool SM_A::ready_to_write(bool *forget)
{
    *forget = false;
    // A damaged raw image would be written and then pass the read-back,
    // which compares the unit with the same damaged image.
    const DFU::CarriedImageCheck carried = DFU::check_carried_files(desired_FW_path_bin, desired_FW_path_dfu);
    if (!carried.intact) {
        qWarning().noquote() << "SM_A: The carried firmware is damaged, nothing is written:" << carried.reason;
        emit sig_FwDownloadFailed(image_damaged,
                                  QStringLiteral("The firmware carried by this tool is damaged. Reinstall the tool."));
        return false;
    }
    // No other process of the tool may write this unit meanwhile, nor
    // between this write and its check.
    if (unit_lock.take(current_device) == DFU::UnitLock::Taken::elsewhere) {
        const long long holder = unit_lock.holder();
        qWarning().noquote() << "SM_A: Another upgrade of this unit is running"
                                    + (holder > 0 ? QStringLiteral(" (pid %1)").arg(holder) : QString())
                                    + ": nothing is written";
        emit sig_FwDownloadFailed(unit_busy, holder > 0 ? QString::number(holder) : QString());
        return false;
    }
    // The unit was judged when it was attached; a unit with a text serial
    // may have been swapped for another of the same serial since.
    DFU::DeviceInfo fresh;
    const DFU::Result read = DFU::read_device_info(&current_device, &fresh);
    if (read.code != 0 || !same_record(fresh, device_info)) {
        const QString now = read.code != 0 ? QStringLiteral("it could not be read: ") + DFU::describe_failure(read)
                                           : record_text(fresh);
        qWarning().noquote() << "SM_A: The unit read again before the write is not the one judged ("
                                 + record_text(device_info) + "; now " + now + "): nothing is written";
        unit_lock.release();
        emit sig_FwDownloadFailed(unit_changed, QStringLiteral("The unit attached is not the one that was checked; "
                                                               "it is checked again."));
        *forget = true;
        return false;
    }
    device_info = fresh;
    return true;
}

bool SM_A::refresh_record()
{
    const DFU::ScanResult again = scan();
    if (!one_unit_attached(again) || !again.devices.first().same_device(current_device))
        return false;
    DFU::DeviceInfo fresh;
    if (DFU::read_device_info(&current_device, &fresh).code == 0) {
        device_info = fresh;
        qInfo().noquote() << "SM_A: After the failed write the unit reads:" << record_text(device_info);
    }
    return true;
}

void SM_A::run()
{
    image_size = DFU::size_of_binary_file(desired_FW_path_bin);
    for (;;) {
        // A0: start of a cycle; the known unit is forgotten.
        emit sig_A0_entered();
        current_device = DFU::DeviceItem();

        // A1
        emit sig_A1_entered();
        if (is_stopping())
            return;
        device_info = DFU::DeviceInfo();
        {
            const Pending pending = take_command();
            if (pending.command != no_command)
                drop_command(pending, unit_gone, QStringLiteral("no unit is known"));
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
            DFU::ScanResult found;
            {
                QMutexLocker lock(&mutex);
                std::swap(found, first_scan);
            }
            // The caller's listing of a moment ago, or a listing now.
            if (!one_unit_attached(found))
                found = scan();
            // A listing ended by quitting is not a problem of the unit's.
            if (is_stopping())
                return;
            report_scan_problem(found);
            if (!one_unit_attached(found))
                break;
            const DFU::DeviceItem item = found.devices.first();

            // Serial, path and device number: two units may share a text
            // serial, and a unit that came back has a new device number.
            if (!item.same_device(current_device)) {
                // The unit that comes back after its write keeps its lock for the check.
                if (unit_lock.held() && !unit_lock.is_for(item))
                    unit_lock.release();
                {
                    const Pending pending = take_command();
                    if (pending.command != no_command)
                        drop_command(pending, new_unit, QStringLiteral("a new unit was found"));
                }
                emit sig_readingInfo();
                emit sig_NoDevConn();
                current_device = item;
                // A fresh record: nothing of the unit it replaces may remain.
                device_info = DFU::DeviceInfo();
                const DFU::Result result = DFU::read_device_info(&current_device, &device_info);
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
                            drop_command(pending, unit_unreadable,
                                         QStringLiteral("the attached unit could not be read"));
                            emit sig_NoDevConn();
                        }
                        if (!sleep_ms(poll_period_ms))
                            return;
                        const DFU::ScanResult again = scan();
                        if (!one_unit_attached(again) || !again.devices.first().same_device(current_device))
                            break;
                    }
                    break;
                }
                emit sig_DevConn(device_info, current_device.serial);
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
            if (pending.serial != current_device.serial) {
                drop_command(pending, another_unit, QStringLiteral("another unit is known"));
                emit sig_NoDevConn();
                emit sig_DevConn(device_info, current_device.serial);
                continue;
            }
            // The last scan is up to one poll period old: make sure the unit
            // the command is meant for is still the one attached, and the
            // only one, so that the firmware never goes into a unit the state
            // machine has not judged.
            const DFU::ScanResult confirm = scan();
            // A stop that came during this listing must not start a write (or
            // a read-back) that quitting would then cut off by force.
            if (is_stopping())
                return;
            if (confirm.problem == DFU::ScanProblem::several_units) {
                drop_command(pending, several_units,
                             units_attached(confirm)
                                 + (pending.command == download ? QStringLiteral("; the write did not start")
                                                                : QStringLiteral("; the check did not start")));
                break;
            }
            if (!one_unit_attached(confirm) || !confirm.devices.first().same_device(current_device)) {
                drop_command(pending, unit_gone, QStringLiteral("the unit is gone"));
                break;
            }

            const auto progress = [this](const DFU::ProgressStep &step) { forward_progress(step); };
            if (pending.command == upload_and_compare) {
                // A6
                emit sig_A6_entered();
                emit sig_FwUploading();
                const DFU::CheckResult check =
                    DFU::upload_and_compare_FW_bin(desired_FW_path_bin, uploaded_FW_path_bin, current_device, progress);
                // The check of a write has ended: another process may write the unit now.
                unit_lock.release();
                if (check.matches) {
                    qDebug() << "Uploaded FW matches";
                    emit sig_FwUploadedMatches();
                } else {
                    qDebug() << "Uploaded FW does not match";
                    qWarning().noquote() << "SM_A: Verification failed:" << check.why;
                    if (check.read_failed || check.local_failure)
                        emit sig_FwUploadFailed(check.why, check.local_failure);
                    emit sig_FwUploadedDiffers();
                }
                // Quitting waited for the read-back: it ends here.
                if (is_stopping())
                    return;
                continue;
            }
            if (pending.command == download) {
                bool forget = false;
                if (!ready_to_write(&forget)) {
                    if (is_stopping())
                        return;
                    if (forget)
                        break;
                    continue;
                }
                // A5: the write ends with the unit leaving its boot loader; it
                // is read afresh when it comes back.
                emit sig_A5_entered();
                emit sig_FwDownloading();
                emit sig_WriteStarted();
                const DFU::WriteResult write = DFU::download_FW_to_device(
                    desired_FW_path_bin, current_device, progress, [this](bool silent) { emit sig_WriteSilent(silent); });
                emit sig_FwDownloaded();
                // Quitting waited for the write, not for the unit's return
                // and the check: it ends here, whatever the write did.
                const bool stopping = is_stopping();
                switch (write.stage) {
                case DFU::WriteStage::completed:
                    emit sig_FwWritten();
                    break;
                case DFU::WriteStage::leave_unconfirmed:
                    // Common on real boards: the unit restarts before it
                    // answers. The image may be whole; the read-back tells.
                    qInfo().noquote() << "SM_A: The whole image was sent, but the unit did not confirm "
                                         "its leave request ("
                                             + write.reason + "); the read-back decides";
                    emit sig_FwWritten();
                    break;
                case DFU::WriteStage::nothing_erased:
                    qWarning().noquote() << "SM_A: Firmware write failed, " + write.reason
                                                + "; nothing was erased: the unit keeps its old firmware";
                    emit sig_FwDownloadFailed(nothing_written, write.reason);
                    break;
                case DFU::WriteStage::stopped_partway:
                    // dfu-util erased the covered sectors before it failed and
                    // sent no leave request: the unit stays in its boot loader,
                    // without firmware, and stays known for another try.
                    qWarning().noquote() << "SM_A: Firmware write failed, " + write.reason
                                                + "; it stopped during the erase or the download: the unit "
                                                  "has no working firmware";
                    emit sig_FwDownloadFailed(partly_written, write.reason);
                    break;
                }
                if (stopping)
                    return;
                const bool sent = write.stage == DFU::WriteStage::completed
                                  || write.stage == DFU::WriteStage::leave_unconfirmed;
                if (sent)
                    break; // the lock is held on until the check
                unit_lock.release();
                emit sig_UnitAfterFailedWrite(refresh_record());
                if (is_stopping())
                    return;
                continue;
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
