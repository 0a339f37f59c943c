#include "cli/report_file.h"

#include <QDir>

#include <windows.h>

namespace cli::report_file {

namespace {

QString system_words(DWORD error)
{
    return qt_error_string(static_cast<int>(error));
}

HANDLE open_for_append(const QString &path)
{
    // Shared, so that other processes (and readers of the report) open it
    // too; the lock below orders the writers.
    return ::CreateFileW(QDir::toNativeSeparators(path).toStdWString().c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Windows locks are mandatory for the bytes they cover: one byte far past
// any end of the file is locked, so readers are never refused and only the
// writers, who all lock it, wait for each other.
OVERLAPPED lock_place()
{
    OVERLAPPED place = {};
    place.OffsetHigh = 0x7FFFFFFF;
    return place;
}

} // namespace

bool append_locked(const QString &path, const QByteArray &bytes, QString *error)
{
    HANDLE file = open_for_append(path);
    if (file == INVALID_HANDLE_VALUE) {
        if (error)
            *error = system_words(::GetLastError());
        return false;
    }
    OVERLAPPED place = lock_place();
    if (!::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &place)) {
        if (error)
            *error = system_words(::GetLastError());
        ::CloseHandle(file);
        return false;
    }
    // Under the lock the end stays where it is found: each line goes there.
    LARGE_INTEGER end = {};
    bool ok = ::SetFilePointerEx(file, LARGE_INTEGER{}, &end, FILE_END) != 0;
    if (!ok && error)
        *error = system_words(::GetLastError());
    const char *at = bytes.constData();
    qint64 left = bytes.size();
    while (ok && left > 0) {
        DWORD n = 0;
        const bool wrote = ::WriteFile(file, at, static_cast<DWORD>(left), &n, nullptr);
        if (!wrote || n == 0) {
            // Nothing written without a failure: the disk is full.
            if (error)
                *error = system_words(wrote ? ERROR_DISK_FULL : ::GetLastError());
            ok = false;
            break;
        }
        at += n;
        left -= n;
    }
    // A cut line would run into the next one: the file goes back to where
    // this line began.
    if (!ok && left < bytes.size()
        && !(::SetFilePointerEx(file, end, nullptr, FILE_BEGIN) && ::SetEndOfFile(file)) && error)
        *error += QStringLiteral(", and the part of the line written cannot be taken back");
    OVERLAPPED again = lock_place();
    ::UnlockFileEx(file, 0, 1, 0, &again);
    if (!::CloseHandle(file) && ok) {
        if (error)
            *error = system_words(::GetLastError());
        ok = false;
    }
    return ok;
}

bool can_append(const QString &path, QString *error)
{
    HANDLE file = open_for_append(path);
    if (file == INVALID_HANDLE_VALUE) {
        *error = system_words(::GetLastError());
        return false;
    }
    ::CloseHandle(file);
    return true;
}

} // namespace cli::report_file
