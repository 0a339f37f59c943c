#include "cli/report.h"

#include <QFile>
#include <QJsonDocument>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace cli {

bool append_report_line(const QString &path, const QJsonObject &object, QString *error)
{
    const QByteArray line = QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (error)
            *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    // O_APPEND puts each write at the end; the lock keeps a write that the
    // kernel splits (a full disk, a network file system) from being joined
    // by another process's line.
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    const off_t end = ::lseek(fd, 0, SEEK_END);
    const char *at = line.constData();
    qint64 left = line.size();
    bool ok = true;
    while (left > 0) {
        const ssize_t n = ::write(fd, at, static_cast<size_t>(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (error)
                *error = QString::fromLocal8Bit(std::strerror(n < 0 ? errno : ENOSPC));
            ok = false;
            break;
        }
        at += n;
        left -= n;
    }
    // A cut line would run into the next one: the file goes back to where
    // this line began.
    if (!ok && end >= 0 && left < line.size() && ::ftruncate(fd, end) != 0 && error)
        *error += QStringLiteral(", and the part of the line written cannot be taken back");
    ::flock(fd, LOCK_UN);
    if (::close(fd) != 0 && ok) {
        if (error)
            *error = QString::fromLocal8Bit(std::strerror(errno));
        ok = false;
    }
    return ok;
}

bool report_place_usable(const QString &path, QString *error)
{
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    ::close(fd);
    return true;
}

} // namespace cli
