#include "dfu/unit_lock.h"

#include <QFile>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace DFU::lock_file {

int take(const QString &path, long long *holder, QString *error)
{
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return -2;
    }
    int rc;
    while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
        const int why = errno;
        if (why == EWOULDBLOCK) {
            char text[32] = {};
            const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
            *holder = n > 0 ? std::atoll(text) : 0;
            ::close(fd);
            return -1;
        }
        *error = QString::fromLocal8Bit(std::strerror(why));
        ::close(fd);
        return -2;
    }
    // Always the same width, so that a reader never sees a mix of two ids.
    char text[32];
    const int length = std::snprintf(text, sizeof text, "%20lld\n", own_pid());
    // The lock holds even where the id cannot be written.
    [[maybe_unused]] const ssize_t written = ::pwrite(fd, text, static_cast<size_t>(length), 0);
    return fd;
}

void release(int handle)
{
    // Closing the file lets go of its lock.
    ::close(handle);
}

long long own_pid()
{
    return static_cast<long long>(::getpid());
}

QStringList directories()
{
    return {qEnvironmentVariable("XDG_RUNTIME_DIR"), QStringLiteral("/run/lock")};
}

QString no_directory_text()
{
    return QStringLiteral("XDG_RUNTIME_DIR is not a writable directory, nor is /run/lock");
}

} // namespace DFU::lock_file
