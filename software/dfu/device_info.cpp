#include "dfu/device_info.h"

#include <QDebugStateSaver>

#include "frame/command_line.h"
#include "frame/files.h"
#include "frame/support_misc.h"

namespace DFU {

namespace {

QString working_file(const QString &name)
{
    return Files::external_dir.path() + "/" + name;
}

} // namespace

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

Device::FW_Info read_FW_Info(const DeviceItem *item)
{
    const QString path = working_file(Files::uploaded_FW_info_fileName_bin);
    // dfu-util refuses to overwrite, and a stale file must never be decoded.
    support_misc::ensure_file_is_deleted(path);
    const Result r = run_unit_command(CmdID::upload_FW_info, item->serial, {path});
    if (r.code != 0)
        return Device::FW_Info();
    return Device::make_FW_Info(path);
}

Result read_device_info(const DeviceItem *item, DeviceInfo *info)
{
    const QString path = working_file(Files::uploaded_OTP_fileName_bin);
    support_misc::ensure_file_is_deleted(path);
    Result result = run_unit_command(CmdID::upload_OTP, item->serial, {path});
    if (result.code != 0)
        return result;

    info->OTP_info = Device::make_OTP_Info(path);
    if (info->OTP_info.blank)
        qInfo().noquote() << result.text << "OTP is blank.\n";
    info->device_type = info->OTP_info.product.type;
    info->valid = true;
    qInfo() << QString(info->OTP_info);

    info->FW_info = read_FW_Info(item);

    // A service build may upgrade a unit whose OTP area was never programmed,
    // so its firmware is taken whatever product it names.
    const bool accept_any = info->OTP_info.blank && have_service_build();
    const bool foreign = !accept_any && !(info->FW_info.product == info->OTP_info.product);
    if (foreign) {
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
