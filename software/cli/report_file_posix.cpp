#include "cli/report_file.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace cli::report_file {

namespace {

QString system_words(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

int open_for_append(const QString &path)
{
    return ::open(QFile::encodeName(path).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

} // namespace

bool append_locked(const QString &path, const QByteArray &bytes, QString *error)
{
    const int fd = open_for_append(path);
    if (fd < 0) {
        if (error)
            *error = system_words(errno);
        return false;
    }
    // O_APPEND puts each write at the end; the lock keeps a write that the
    // kernel splits (a full disk, a network file system) from being joined
    // by another process's line.
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    const off_t end = ::lseek(fd, 0, SEEK_END);
    const char *at = bytes.constData();
    qint64 left = bytes.size();
    bool ok = true;
    while (left > 0) {
        const ssize_t n = ::write(fd, at, static_cast<size_t>(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (error)
                *error = system_words(n < 0 ? errno : ENOSPC);
            ok = false;
            break;
        }
        at += n;
        left -= n;
    }
    // A cut line would run into the next one: the file goes back to where
    // this line began.
    if (!ok && end >= 0 && left < bytes.size() && ::ftruncate(fd, end) != 0 && error)
        *error += QStringLiteral(", and the part of the line written cannot be taken back");
    ::flock(fd, LOCK_UN);
    if (::close(fd) != 0 && ok) {
        if (error)
            *error = system_words(errno);
        ok = false;
    }
    return ok;
}

bool can_append(const QString &path, QString *error)
{
    const int fd = open_for_append(path);
    if (fd < 0) {
        *error = system_words(errno);
        return false;
    }
    ::close(fd);
    return true;
}

} // namespace cli::report_file
