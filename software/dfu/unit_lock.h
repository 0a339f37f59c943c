#pragma once
// One unit, one writer: an advisory lock per unit that every process of the
// tool (the window, each command line) takes before the re-read that comes
// right before a write, and holds until the check of that write has ended.
// A second process finds it held, names the process that holds it, and
// writes nothing. The lock file stays (it holds only a process id).

#include <QString>
#include <QStringList>

#include "dfu/listing_parser.h"

namespace DFU {

class UnitLock {
public:
    enum class Taken {
        yes,         // held by this process now (or already)
        elsewhere,   // another process holds it: holder() says which
        unavailable, // no place for the lock: the write goes on without it (logged)
    };

    UnitLock() = default;
    ~UnitLock();
    UnitLock(const UnitLock &) = delete;
    UnitLock &operator=(const UnitLock &) = delete;

    // The lock of `unit`: by its serial when that is hexadecimal (each chip
    // has its own), by its USB path otherwise ("UNKNOWN", a text serial that
    // several units share). A lock held for another unit is let go first.
    Taken take(const DeviceItem &unit);
    // Lets go of the lock, if held.
    void release();
    bool held() const { return handle >= 0; }
    // Whether the lock held is the one of `unit`.
    bool is_for(const DeviceItem &unit) const;

    // After Taken::elsewhere: the process id written by the holder (0 if unknown).
    long long holder() const { return holder_pid; }

    // The lock file's name for a unit: "lumetra-upgrade-unit-315A28A0B956.lock",
    // or "lumetra-upgrade-port-1-1.lock" for a serial that is not unique.
    static QString file_name(const DeviceItem &unit);
    // Where lock files go: the first usable of lock_file::directories() (on
    // Linux the user's runtime directory, or for an account without one, a
    // bench service, the system's lock directory; on Windows
    // %LOCALAPPDATA%\lumetra-upgrade\locks, made there when missing); empty
    // when none can be written.
    static QString directory();

private:
    int handle = -1;
    QString key;
    long long holder_pid = 0;
};

namespace lock_file {
// The platform's advisory lock: opens (creating) and locks path without
// waiting; on success writes this process's id into it and returns a handle
// (>= 0). -1 when another process holds it (*holder: the id it wrote), -2
// when the file cannot be opened (*error says why).
int take(const QString &path, long long *holder, QString *error);
void release(int handle);
// This process's id.
long long own_pid();
// The places lock files may go, in order, and the sentence that says none
// of them could be used.
QStringList directories();
QString no_directory_text();
} // namespace lock_file

} // namespace DFU
