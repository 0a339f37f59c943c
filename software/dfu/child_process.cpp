#include "dfu/child_process.h"

#include <QFile>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif

extern char **environ;

namespace DFU {

namespace {

long long now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void close_fd(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// A descriptor that becomes readable when the child ends, where the kernel
// has one (Linux 5.3); otherwise the wait polls for the child's end.
int open_pid_fd(pid_t pid)
{
#if defined(__linux__) && defined(SYS_pidfd_open)
    const long fd = syscall(SYS_pidfd_open, pid, 0);
    return fd < 0 ? -1 : static_cast<int>(fd);
#else
    (void)pid;
    return -1;
#endif
}

} // namespace

ChildProcess::~ChildProcess()
{
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    close_fds();
}

void ChildProcess::setProcessEnvironment(const QProcessEnvironment &env)
{
    environment = env;
    environment_set = true;
}

void ChildProcess::start(const QString &program, const QStringList &arguments, QIODevice::OpenMode)
{
    int out_pipe[2], err_pipe[2], in_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        error_ = QProcess::FailedToStart;
        return;
    }
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        error_ = QProcess::FailedToStart;
        return;
    }
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) {
        for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
            ::close(fd);
        error_ = QProcess::FailedToStart;
        return;
    }

    std::vector<QByteArray> arg_bytes{QFile::encodeName(program)};
    for (const QString &argument : arguments)
        arg_bytes.push_back(argument.toLocal8Bit());
    std::vector<char *> argv;
    for (QByteArray &bytes : arg_bytes)
        argv.push_back(bytes.data());
    argv.push_back(nullptr);

    std::vector<QByteArray> env_bytes;
    std::vector<char *> envp;
    if (environment_set) {
        for (const QString &entry : environment.toStringList())
            env_bytes.push_back(entry.toLocal8Bit());
        for (QByteArray &bytes : env_bytes)
            envp.push_back(bytes.data());
        envp.push_back(nullptr);
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

    // The child starts with no blocked signals and default handling of the
    // ones this program may have set up for itself.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD})
        sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t child = -1;
    // Searches PATH for a bare name, as QProcess does.
    const int rc = ::posix_spawnp(&child, argv[0], &actions, &attributes, argv.data(),
                                  environment_set ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);

    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    out_fd = out_pipe[0];
    err_fd = err_pipe[0];
    in_fd = in_pipe[1];
    if (rc != 0) {
        error_ = QProcess::FailedToStart;
        close_fds();
        return;
    }
    pid = child;
    ::fcntl(out_fd, F_SETFL, O_NONBLOCK);
    ::fcntl(err_fd, F_SETFL, O_NONBLOCK);
    pid_fd = open_pid_fd(pid);
}

void ChildProcess::read_available(int fd, QByteArray &into)
{
    int &owned = fd == out_fd ? out_fd : err_fd;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, static_cast<int>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || errno != EAGAIN)
            close_fd(owned);
        return;
    }
}

void ChildProcess::reap(int status)
{
    pid = -1;
    exit_status = WIFSIGNALED(status) ? QProcess::CrashExit : QProcess::NormalExit;
    exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
    // What the child wrote before it ended is still in the pipes. A process it
    // left behind may keep them open: take what is there and stop reading.
    if (out_fd >= 0)
        read_available(out_fd, out);
    if (err_fd >= 0)
        read_available(err_fd, err);
    close_fds();
}

bool ChildProcess::waitForFinished(int msecs)
{
    if (pid <= 0)
        return false;
    const long long deadline = msecs < 0 ? -1 : now_ms() + msecs;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            reap(status);
            return true;
        }
        if (done < 0 && errno != EINTR) {
            // Reaped elsewhere: the status is lost.
            reap(0);
            return true;
        }

        int timeout = -1;
        if (deadline >= 0) {
            const long long left = deadline - now_ms();
            if (left <= 0)
                return false;
            timeout = static_cast<int>(left);
        }
        // Without a descriptor for the child's end, look again every 10 ms.
        if (pid_fd < 0 && (timeout < 0 || timeout > 10))
            timeout = 10;

        pollfd fds[3];
        int count = 0;
        for (int fd : {out_fd, err_fd, pid_fd}) {
            if (fd >= 0)
                fds[count++] = pollfd{fd, POLLIN, 0};
        }
        if (::poll(fds, static_cast<nfds_t>(count), timeout) < 0 && errno != EINTR)
            return false;
        for (int i = 0; i < count; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            if (fds[i].fd == out_fd)
                read_available(out_fd, out);
            else if (fds[i].fd == err_fd)
                read_available(err_fd, err);
        }
    }
}

QByteArray ChildProcess::readAllStandardOutput()
{
    QByteArray taken;
    taken.swap(out);
    return taken;
}

QByteArray ChildProcess::readAllStandardError()
{
    QByteArray taken;
    taken.swap(err);
    return taken;
}

void ChildProcess::close_fds()
{
    close_fd(out_fd);
    close_fd(err_fd);
    close_fd(in_fd);
    close_fd(pid_fd);
}

} // namespace DFU
