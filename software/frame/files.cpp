#include "frame/files.h"

#include <QDebug>
#include <QDir>
#include <QFile>

namespace Files {

// Defined together, in this order, so that the directory is built first and
// destroyed last, after everything that names its files.
QTemporaryDir external_dir(QDir::tempPath() + QStringLiteral("/upgrade_XXXXXX"));

std::map<ID, QString> basename{
    {dfu_util_executable, QStringLiteral("dfu-util")},
#if defined(Q_OS_MACOS)
    {libusb_library, QStringLiteral("libusb-1.0.0.dylib")},
#elif defined(Q_OS_WIN)
    {libusb_library, QStringLiteral("libusb-1.0.dll")},
#else
    {libusb_library, QStringLiteral("libusb-1.0.so.0")},
#endif
    {desired_FW_dfu, QStringLiteral("firmware.dfu")},
    {desired_FW_bin, QStringLiteral("firmware.bin")},
    {uploaded_FW_bin, QStringLiteral("uploaded_FW.bin")},
    {uploaded_FW_info_bin, QStringLiteral("uploaded_FW_info.bin")},
    {uploaded_OTP_bin, QStringLiteral("uploaded_OTP.bin")},
};

const QString desired_FW_fileName_dfu = QStringLiteral("firmware.dfu");
const QString desired_FW_fileName_bin = QStringLiteral("firmware.bin");
const QString uploaded_FW_fileName_bin = QStringLiteral("uploaded_FW.bin");
const QString uploaded_FW_info_fileName_bin = QStringLiteral("uploaded_FW_info.bin");
const QString uploaded_OTP_fileName_bin = QStringLiteral("uploaded_OTP.bin");
const QString dfu_util_executable_fileName = QStringLiteral("dfu-util");

bool extract_resources(std::vector<ID> ids, bool strict)
{
    if (!external_dir.isValid()) {
        qInfo() << "Failed to create temporary directory:" << external_dir.errorString();
        return false;
    }
    bool result = true;
    const QString prefix = QStringLiteral(":resources/");
    for (const ID id : ids) {
        const QString &name = basename[id];
        const QString source = prefix + name;
        const QString target = external_dir.path() + QLatin1Char('/') + name;
        // QFile::copy never overwrites and keeps the resource's read-only mode.
        if (QFile::copy(source, target)) {
            qDebug() << "Extracted " << name;
        } else {
            qInfo() << "Failed to extract " << name;
            result = false;
        }
    }
    return result || !strict;
}

} // namespace Files
