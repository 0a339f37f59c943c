/*
 * Tells which platform the build targets and deletes, reads or marks files executable for its
 * callers. The preprocessor picks the platform, so the comparing overload only checks its argument
 * against a value fixed at build time. No state is kept between calls. A failed permission change
 * comes back as false, a text file that cannot be opened as a thrown QString.
 */
#include "frame/support_misc.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

namespace support_misc {

Platform compiled_for_platform()
{
#if defined(Q_OS_LINUX)
    return Linux;
#elif defined(Q_OS_MACOS)
    return macOS;
#elif defined(Q_OS_WIN)
    return windows;
#else
    return unknown;
#endif
}

bool compiled_for_platform(Platform platform)
{
    return platform == compiled_for_platform();
}

QDebug operator<<(QDebug debug, Platform platform)
{
    static const char *const names[] = {"Linux", "macOS", "windows", "unknown"};
    // The table is indexed by enumerator value, so both must keep the same order: 2 gives
    // "windows", while 7 fails the range check and gives "".
    const int value = static_cast<int>(platform);
    const char *text = (value >= 0 && value <= 3) ? names[value] : "";
    // Restores the stream's quoting on return, so noquote() does not affect what the caller logs
    // next.
    QDebugStateSaver saver(debug);
    debug.noquote() << text;
    return debug;
}

void ensure_file_is_deleted(const QString &path)
{
    const QFileInfo info(path);
    if (info.exists() && info.isFile())
        QFile::remove(path);
}

bool mark_file_executable(const QString &path)
{
    if (!QFile::exists(path)) {
        qWarning() << "Failed to mark file (doesn't exist) as executable:" << path;
        return false;
    }
    qDebug() << "Changing file permissions to make it executable:" << path;
    // The *User flags Qt reads back say what the current user may do, not
    // what the mode holds; written back they would add the owner's write
    // bit to a read-only file when run as root. Keep the mode bits only.
    const QFileDevice::Permissions mode = QFile::permissions(path)
        & ~(QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser);
    // Mode 0644 becomes 0755, and 0400 becomes 0511: read and write bits stay as they were.
    const QFileDevice::Permissions permissions =
        mode | QFileDevice::ExeUser | QFileDevice::ExeGroup | QFileDevice::ExeOther;
    return QFile::setPermissions(path, permissions);
}

QString maybe_use_file_instead_of_resource(const QString &path)
{
    return path;
}

QString load_text_file(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw QString(QStringLiteral("Couldn't open file: %1")).arg(path);
    QByteArray bytes = file.readAll();
    // Bytes "ab", NUL, "cd" yield "ab"; without a NUL the index is -1 and everything is kept.
    const int nul = bytes.indexOf('\0');
    if (nul >= 0)
        bytes.truncate(nul);
    return QString::fromUtf8(bytes);
}

QString remove_carriage_returns(QString text, QChar character)
{
    return text.remove(character, Qt::CaseSensitive);
}

void show_resources()
{
    QDirIterator it(QStringLiteral(":resources"), QDirIterator::Subdirectories);
    while (it.hasNext())
        qDebug() << it.next();
}

} // namespace support_misc
