/*
 * Keeps two processes from writing the same unit by holding a lock on a file named after that
 * unit. take() turns the unit into a file name, picks a directory and asks lock_file::take for a
 * handle; release() gives it back, at the latest in the destructor. The handle and key are set and
 * cleared together, so is_for() can tell from them which unit is held.
 */
#include "dfu/unit_lock.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

namespace DFU {

namespace {

bool unique_serial(const QString &serial)
{
    // At least one digit is required, so an empty serial fails, as does "UNKNOWN" at its first
    // letter.
    static const QRegularExpression hex(QStringLiteral("^[0-9A-Fa-f]+$"));
    return hex.match(serial).hasMatch();
}

bool usable(const QString &dir)
{
    const QFileInfo info(dir);
    return !dir.isEmpty() && info.isDir() && info.isWritable();
}

} // namespace

UnitLock::~UnitLock()
{
    release();
}

QString UnitLock::file_name(const DeviceItem &unit)
{
    // Upper case gives "315a28a0b956" and "315A28A0B956" the same file, hence the same lock.
    if (unique_serial(unit.serial))
        return QStringLiteral("lumetra-upgrade-unit-%1.lock").arg(unit.serial.toUpper());
    QString port = unit.path;
    // A USB path is digits, dots and dashes; anything else stays out of a file name.
    port.replace(QRegularExpression(QStringLiteral("[^0-9A-Za-z.-]")), QStringLiteral("_"));
    return QStringLiteral("lumetra-upgrade-port-%1.lock").arg(port);
}

QString UnitLock::directory()
{
    for (const QString &dir : lock_file::directories()) {
        if (usable(dir))
            return dir;
    }
    return QString();
}

bool UnitLock::is_for(const DeviceItem &unit) const
{
    return held() && key == file_name(unit);
}

UnitLock::Taken UnitLock::take(const DeviceItem &unit)
{
    // Cleared first, so that holder() never reports a process id left from an earlier attempt.
    holder_pid = 0;
    if (is_for(unit))
        return Taken::yes;
    // The old lock goes before the new one is tried: if that fails, no lock is held.
    release();
    const QString name = file_name(unit);
    if (!unique_serial(unit.serial))
        qInfo().noquote() << QStringLiteral("The unit's serial \"%1\" does not name it alone: it is locked by "
                                            "its USB path %2")
                                 .arg(unit.serial, unit.path);
    const QString dir = directory();
    if (dir.isEmpty()) {
        qWarning().noquote() << QStringLiteral("No place for the unit's lock (%1): another process could write "
                                               "this unit at the same time")
                                    .arg(lock_file::no_directory_text());
        return Taken::unavailable;
    }
    const QString path = dir + QLatin1Char('/') + name;
    QString error;
    const int taken = lock_file::take(path, &holder_pid, &error);
    if (taken >= 0) {
        handle = taken;
        key = name;
        qInfo().noquote() << QStringLiteral("Locked the unit: \"%1\"").arg(path);
        return Taken::yes;
    }
    if (taken == -1) {
        qWarning().noquote() << QStringLiteral("The unit is locked by another process (pid %1): \"%2\"")
                                    .arg(holder_pid)
                                    .arg(path);
        return Taken::elsewhere;
    }
    qWarning().noquote() << QStringLiteral("The unit's lock \"%1\" cannot be taken (%2): another process could "
                                           "write this unit at the same time")
                                .arg(path, error);
    return Taken::unavailable;
}

void UnitLock::release()
{
    // Makes a second call harmless, such as the destructor's after an explicit release.
    if (handle < 0)
        return;
    lock_file::release(handle);
    qInfo().noquote() << QStringLiteral("Unlocked the unit (%1)").arg(key);
    handle = -1;
    key.clear();
}

} // namespace DFU
