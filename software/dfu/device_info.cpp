#include "dfu/device_info.h"

#include <QDebugStateSaver>

#include "frame/command_line.h"
#include "frame/files.h"
#include "frame/support_misc.h"

namespace DFU {

DeviceInfo::operator QString() const
{
    QString text = "DeviceInfo:\n";
    if (!valid)
        return text + "Invalid";
    text += "\tDevice type:\t" + QString::number(static_cast<int>(device_type)) + "\n";
    text += "\tFW_revision:\t" + FW_revision + "\n";
    return text;
}

QDebug operator<<(QDebug dbg, const DeviceInfo &info)
{
    QDebugStateSaver saver(dbg);
    dbg.noquote() << QString(info);
    return dbg;
}

namespace {

// The block's read, and the block it gave (the default, invalid one when the
// read failed).
Device::FW_Info read_block(const DeviceItem *item, Result *run)
{
    const QString path = Files::working_file(Files::uploaded_FW_info_fileName_bin);
    // dfu-util refuses to overwrite, and a stale file must never be decoded.
    support_misc::ensure_file_is_deleted(path);
    *run = run_unit_command(CmdID::upload_FW_info, *item, {path});
    if (run->code != 0)
        return Device::FW_Info();
    return Device::make_FW_Info(path);
}

} // namespace

Device::FW_Info read_FW_Info(const DeviceItem *item)
{
    Result run;
    return read_block(item, &run);
}

Result read_device_info(const DeviceItem *item, DeviceInfo *info)
{
    const QString path = Files::working_file(Files::uploaded_OTP_fileName_bin);
    support_misc::ensure_file_is_deleted(path);
    Result result = run_unit_command(CmdID::upload_OTP, *item, {path});
    if (result.code != 0) {
        // What dfu-util said on standard error, not the banner it printed first.
        qWarning().noquote() << "The OTP area could not be read:" << failure_reason_of(result, CmdID::upload_OTP);
        return result;
    }

    info->OTP_info = Device::make_OTP_Info(path);
    if (info->OTP_info.blank)
        qInfo().noquote() << result.text << "OTP is blank.\n";
    info->device_type = info->OTP_info.product.type;
    info->path = item->path;
    info->valid = true;
    qInfo() << QString(info->OTP_info);

    Result block_read;
    info->FW_info = read_block(item, &block_read);

    // A service build may upgrade a unit whose OTP area was never programmed,
    // so its firmware is taken whatever product it names.
    const bool accept_any = info->OTP_info.blank && have_service_build();
    const bool foreign = !accept_any && !(info->FW_info.product == info->OTP_info.product);
    if (block_read.code != 0) {
        // Nothing is known of the firmware: not a block of another product.
        qWarning().noquote() << "The firmware information block could not be read:"
                             << failure_reason_of(block_read, CmdID::upload_FW_info);
    } else if (foreign) {
        result.text += "FW assumed invalid because of product type mismatch.";
        result.text += "\nOTP contains";
        result.text += QString(info->OTP_info.product);
        result.text += "\nwhereas FW contains\n";
        result.text += QString(info->FW_info);
        qInfo().noquote() << result.text;
        info->FW_info.valid = false;
    } else {
        info->FW_revision = info->FW_info.revision;
        qInfo().noquote() << QString(*info);
        qInfo().noquote() << info->FW_info;
    }
    return result;
}

} // namespace DFU
