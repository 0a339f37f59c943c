#pragma once
// A file system mounted for one test and unmounted when the test ends
// (root only; a test skips its row when the mount fails). Windows has no
// such mounts: tmpfs() fails there, with that reason.

#include <QDir>
#include <QString>

#include <cerrno>
#include <cstring>
#if !defined(Q_OS_WIN)
#include <sys/mount.h>
#endif

class Mount {
public:
    QString path;
    QString error;
    Mount() = default;
    Mount(const Mount &) = delete;
    Mount &operator=(const Mount &) = delete;
    ~Mount()
    {
#if !defined(Q_OS_WIN)
        if (mounted)
            ::umount2(path.toLocal8Bit().constData(), MNT_DETACH);
#endif
    }
    bool tmpfs(const QString &at, const char *options, unsigned long flags = 0)
    {
        path = at;
#if defined(Q_OS_WIN)
        (void)options;
        (void)flags;
        error = "Windows mounts no tmpfs";
        return false;
#else
        if (!QDir().mkpath(at)) {
            error = "cannot make " + at;
            return false;
        }
        mounted = ::mount("tmpfs", at.toLocal8Bit().constData(), "tmpfs", flags, options) == 0;
        if (!mounted)
            error = QString("mount -t tmpfs -o %1 failed: %2").arg(options, std::strerror(errno));
        return mounted;
#endif
    }

private:
    bool mounted = false;
};
