#include "frame/files.h"

#include "frame/command_line.h"
#include "frame/termination.h"

#include <QDebug>
#include <QDir>
#include <QFile>

namespace Files {

namespace {

// Like QFile::copy (never overwrites; the copy takes the source's
// permissions), but it keeps the reason of a failure, such as a full disk,
// and removes what it wrote.
bool copy_file(const QString &source, const QString &target, QString *reason)
{
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly)) {
        *reason = in.errorString();
        return false;
    }
    QFile out(target);
    // Unbuffered, so that a failed write reports its own reason.
    if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered)) {
        *reason = out.errorString();
        return false;
    }
    bool ok = true;
    char block[65536];
    for (;;) {
        const qint64 n = in.read(block, sizeof block);
        if (n < 0) {
            *reason = in.errorString();
            ok = false;
            break;
        }
        if (n == 0)
            break;
        // A full disk first takes what fits; the next write says why.
        qint64 done = 0;
        while (ok && done < n) {
            const qint64 w = out.write(block + done, n - done);
            if (w <= 0) {
                *reason = out.errorString();
                ok = false;
            }
            done += w;
        }
        if (!ok)
            break;
    }
    if (ok && !out.flush()) {
        *reason = out.errorString();
        ok = false;
    }
    out.close();
    if (ok && !out.setPermissions(in.permissions())) {
        *reason = out.errorString();
        ok = false;
    }
    if (!ok)
        out.remove();
    return ok;
}

} // namespace

// Defined together, in this order, so that the directory is destroyed last,
// after everything that names its files.
WorkingDir external_dir;

WorkingDir::~WorkingDir()
{
    const termination::SignalBlocker blocked;
    dir.reset();
    termination::set_directory(nullptr);
}

void WorkingDir::make() const
{
    std::call_once(once, [this] {
        parent = QDir::tempPath();
        // Made and announced to the signal handler in one step.
        const termination::SignalBlocker blocked;
        dir = std::make_unique<QTemporaryDir>(parent + QStringLiteral("/upgrade_XXXXXX"));
        if (dir->isValid())
            termination::set_directory(QFile::encodeName(dir->path()).constData());
    });
}

bool WorkingDir::isValid() const
{
    make();
    return dir->isValid();
}

QString WorkingDir::path() const
{
    make();
    return dir->path();
}

QString WorkingDir::errorString() const
{
    make();
    return dir->errorString();
}

QString WorkingDir::location() const
{
    make();
    return parent;
}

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

bool extract_resources(std::vector<ID> ids, bool strict, QString *error)
{
    if (!external_dir.isValid()) {
        qInfo() << "Failed to create temporary directory:" << external_dir.errorString();
        if (error)
            *error = external_dir.errorString();
        return false;
    }
    bool result = true;
    const QString prefix = QStringLiteral(":resources/");
    for (const ID id : ids) {
        const QString &name = basename[id];
        // Their resources exist only in the build that carries dfu-util.
        if (!have_carried_dfu_util() && (id == dfu_util_executable || id == libusb_library)) {
            qInfo() << "Not extracted " << name << "(not carried: this build runs the installed dfu-util)";
            continue;
        }
        const QString source = prefix + name;
        const QString target = external_dir.path() + QLatin1Char('/') + name;
        QString reason;
        if (copy_file(source, target, &reason)) {
            qDebug() << "Extracted " << name;
        } else {
            qInfo() << "Failed to extract " << name;
            if (error && result)
                *error = name + QStringLiteral(": ") + reason;
            result = false;
        }
    }
    return result || !strict;
}

} // namespace Files
