#include "helpers/test_platform.h"

#include <QFile>

#include <cerrno>
#include <csignal>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

namespace test_platform {

namespace {

rlimit saved_fsize{};
bool fsize_limited = false;
void (*saved_sigxfsz)(int) = SIG_DFL;
rlimit saved_as{};
bool as_limited = false;

} // namespace

bool kill_now(qint64 pid)
{
    return pid > 1 && ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
}

bool send_interrupt(qint64 pid)
{
    return pid > 1 && ::kill(static_cast<pid_t>(pid), SIGINT) == 0;
}

bool send_signal(qint64 pid, int number)
{
    return pid > 1 && ::kill(static_cast<pid_t>(pid), number) == 0;
}

bool send_terminate(qint64 pid)
{
    return pid > 1 && ::kill(static_cast<pid_t>(pid), SIGTERM) == 0;
}

bool send_hang_up(qint64 pid)
{
    return pid > 1 && ::kill(static_cast<pid_t>(pid), SIGHUP) == 0;
}

QByteArray unix_lines(QByteArray text)
{
    return text;
}

QString unix_lines(QString text)
{
    return text;
}

QString crash_words()
{
    return QStringLiteral("the program was killed by signal 9 (Killed)");
}

QString missing_program_words()
{
    return qt_error_string(ENOENT);
}

bool is_root()
{
    return ::geteuid() == 0;
}

QString limit_file_size(qint64 bytes)
{
    ::getrlimit(RLIMIT_FSIZE, &saved_fsize);
    rlimit small = saved_fsize;
    small.rlim_cur = rlim_t(bytes);
    saved_sigxfsz = std::signal(SIGXFSZ, SIG_IGN);
    if (::setrlimit(RLIMIT_FSIZE, &small) != 0) {
        std::signal(SIGXFSZ, saved_sigxfsz);
        return QStringLiteral("setrlimit(RLIMIT_FSIZE) failed");
    }
    fsize_limited = true;
    return QString();
}

void unlimit_file_size()
{
    if (!fsize_limited)
        return;
    ::setrlimit(RLIMIT_FSIZE, &saved_fsize);
    std::signal(SIGXFSZ, saved_sigxfsz);
    fsize_limited = false;
}

QString limit_address_space(qint64 extra)
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return QStringLiteral("no /proc/self/statm");
    const qint64 pages = statm.readAll().split(' ').value(0).toLongLong();
    if (pages <= 0 || ::getrlimit(RLIMIT_AS, &saved_as) != 0)
        return QStringLiteral("the address space in use cannot be read");
    rlimit tight = saved_as;
    tight.rlim_cur = rlim_t(pages) * rlim_t(::sysconf(_SC_PAGESIZE)) + rlim_t(extra);
    if (::setrlimit(RLIMIT_AS, &tight) != 0)
        return QStringLiteral("setrlimit(RLIMIT_AS) failed");
    as_limited = true;
    return QString();
}

void unlimit_address_space()
{
    if (!as_limited)
        return;
    ::setrlimit(RLIMIT_AS, &saved_as);
    as_limited = false;
}

} // namespace test_platform
