#include "dfu/unit_lock.h"

#include <QDir>

#include <windows.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>

namespace DFU::lock_file {

namespace {

// Windows locks are mandatory for the bytes they cover: the lock covers one
// byte far past the end of the file, so that a reader of the process id is
// never refused, and the lock still tells holders apart.
constexpr DWORD lock_offset_high = 0x7FFFFFFF;

OVERLAPPED lock_place()
{
    OVERLAPPED place = {};
    place.Offset = 0;
    place.OffsetHigh = lock_offset_high;
    return place;
}

} // namespace

int take(const QString &path, long long *holder, QString *error)
{
    const std::wstring name = QDir::toNativeSeparators(path).toStdWString();
    HANDLE file = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        *error = qt_error_string(static_cast<int>(::GetLastError()));
        return -2;
    }
    OVERLAPPED place = lock_place();
    if (!::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &place)) {
        const DWORD why = ::GetLastError();
        if (why == ERROR_LOCK_VIOLATION || why == ERROR_IO_PENDING) {
            char text[32] = {};
            DWORD n = 0;
            OVERLAPPED start = {};
            *holder = ::ReadFile(file, text, sizeof text - 1, &n, &start) && n > 0 ? std::atoll(text) : 0;
            ::CloseHandle(file);
            return -1;
        }
        *error = qt_error_string(static_cast<int>(why));
        ::CloseHandle(file);
        return -2;
    }
    // Always the same width, so that a reader never sees a mix of two ids.
    char text[32];
    const int length = std::snprintf(text, sizeof text, "%20lld\n", own_pid());
    DWORD written = 0;
    OVERLAPPED start = {};
    // The lock holds even where the id cannot be written.
    ::WriteFile(file, text, static_cast<DWORD>(length), &written, &start);
    // A descriptor of the C runtime stands for the handle: closing it closes
    // the handle, which lets go of the lock.
    const int handle = ::_open_osfhandle(reinterpret_cast<intptr_t>(file), 0);
    if (handle < 0) {
        ::CloseHandle(file);
        *error = QStringLiteral("no descriptor for the lock file");
        return -2;
    }
    return handle;
}

void release(int handle)
{
    ::_close(handle);
}

long long own_pid()
{
    return static_cast<long long>(::GetCurrentProcessId());
}

// Beside the log files, in a folder of their own that is made when missing
// (the files stay, one per unit, as small as a process id).
QStringList directories()
{
    const QString local = QDir::fromNativeSeparators(qEnvironmentVariable("LOCALAPPDATA"));
    if (local.isEmpty())
        return {};
    const QString dir = local + QStringLiteral("/lumetra-upgrade/locks");
    QDir().mkpath(dir);
    return {dir};
}

QString no_directory_text()
{
    return QStringLiteral("%LOCALAPPDATA%\\lumetra-upgrade\\locks cannot be made or written");
}

} // namespace DFU::lock_file
