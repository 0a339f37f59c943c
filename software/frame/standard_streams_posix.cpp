/*
 * Works on descriptors 0, 1 and 2 with plain POSIX calls: guard() fills the closed ones, and
 * take_standard_output() can then set the real output aside and put a sink in its place.
 */
#include "frame/standard_streams.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace standard_streams {

void guard()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free number: this one, as the ones below it are open.
        const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

int take_standard_output(bool json, bool verbose)
{
    // Copied before descriptor 1 is re-pointed, or the copy would lead to the sink. The minimum of
    // 3 keeps it off the standard numbers.
    const int json_fd = json ? ::fcntl(1, F_DUPFD_CLOEXEC, 3) : -1;
    const int sink = verbose ? ::dup(2) : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    // Text still in stdout's buffer is flushed before the switch, so that it reaches the old
    // output and not the sink.
    if (sink >= 0) {
        std::fflush(stdout);
        ::dup2(sink, 1);
        // Descriptor 1 itself is re-pointed, never closed.
        if (sink != 1)
            ::close(sink);
    }
    return json_fd;
}

bool write_all(int fd, const QByteArray &bytes)
{
    const char *at = bytes.constData();
    qint64 left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, at, static_cast<size_t>(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += n;
        left -= n;
    }
    return true;
}

bool is_terminal(int fd)
{
    return ::isatty(fd) == 1;
}

} // namespace standard_streams
