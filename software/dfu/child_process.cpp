#include "dfu/child_process.h"

// Started with posix_spawn, which does not copy the caller's address space as
// fork does: with a Qt program's hundreds of mappings, that copy (and its
// teardown at the child's exec) cost more than the listing the child runs.

#include <QDebug>
#include <QFile>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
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

constexpr int product_cap = 128 * 1024 * 1024;
// After the child's end, how long a process it left behind may keep its
// pipes open before the wait stops reading them.
constexpr int drain_ms = 200;
// Without a descriptor for the child's end, how often a wait looks for it.
constexpr int look_ms = 10;
// poll() failing this many times in a row: the wait goes on without it.
constexpr int poll_retries = 3;
// Reads per channel and pass, so that a writer that never pauses cannot keep
// a pass from looking for the child's end.
constexpr int reads_per_pass = 64;

std::atomic<int> cap_override{0};
std::atomic<int> polls_to_fail{0};

long long now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void pause_ms(int ms)
{
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void close_fd(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// A descriptor that becomes readable when the child ends, where the kernel
// has one (Linux 5.3); otherwise the wait looks for the child's end often.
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

int call_poll(pollfd *fds, nfds_t count, int timeout)
{
    int left = polls_to_fail.load();
    while (left != 0) {
        if (polls_to_fail.compare_exchange_weak(left, left > 0 ? left - 1 : left)) {
            errno = ENOMEM;
            return -1;
        }
    }
    return ::poll(fds, count, timeout);
}

void ignore_sigpipe_here()
{
    struct sigaction current = {};
    ::sigaction(SIGPIPE, nullptr, &current);
    if ((current.sa_flags & SA_SIGINFO) || current.sa_handler != SIG_IGN)
        ::signal(SIGPIPE, SIG_IGN);
}

} // namespace

struct ChildProcess::Impl {
    pid_t pid = -1; // until reaped
    int out_fd = -1;
    int err_fd = -1;
    int in_fd = -1;
    int pid_fd = -1;
    bool reaped = false;
    bool finished = true; // end is final
    long long reaped_at = 0;
    bool without_poll = false;
    int failed_polls = 0;
    OutputCallback on_output;
    ChildEnd end;

    ~Impl() { close_fds(); }

    void close_fds()
    {
        close_fd(out_fd);
        close_fd(err_fd);
        close_fd(in_fd);
        close_fd(pid_fd);
    }

    void keep(QByteArray &into, bool &capped, const char *data, int n)
    {
        const int room = std::max(0, channel_cap() - static_cast<int>(into.size()));
        if (n > room) {
            capped = true;
            n = room;
        }
        if (n > 0)
            into.append(data, n);
    }

    void read_available(int &fd, bool is_out)
    {
        char buffer[16384];
        for (int pass = 0; fd >= 0 && pass < reads_per_pass; ++pass) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) {
                if (is_out) {
                    keep(end.out, end.out_capped, buffer, static_cast<int>(n));
                    if (on_output)
                        on_output(QByteArray(buffer, static_cast<int>(n)));
                } else {
                    keep(end.err, end.err_capped, buffer, static_cast<int>(n));
                }
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == EAGAIN)
                return;
            close_fd(fd); // the end of the channel, or an error reading it
        }
    }

    // True once the child is reaped, or known to be gone without a status.
    bool look_for_end()
    {
        for (;;) {
            int status = 0;
            const pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == 0)
                return false;
            if (done < 0 && errno == EINTR)
                continue;
            if (done == pid) {
                if (WIFEXITED(status)) {
                    end.how = ChildEnd::exited;
                    end.exit_code = WEXITSTATUS(status);
                } else {
                    end.how = ChildEnd::killed;
                    end.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
                }
            } else {
                // Not a child of ours any more: reaped by someone else (the
                // kernel does so when SIGCHLD is ignored). It has ended, but
                // how is lost.
                end.how = ChildEnd::lost;
                end.error = errno;
            }
            pid = -1;
            reaped = true;
            close_fd(pid_fd);
            return true;
        }
    }

    // Waits up to timeout ms (negative: until something happens) for output
    // or the child's end, and reads what came.
    void wait_for_io(int timeout)
    {
        pollfd fds[3];
        nfds_t count = 0;
        for (int fd : {out_fd, err_fd, reaped ? -1 : pid_fd}) {
            if (fd >= 0)
                fds[count++] = pollfd{fd, POLLIN, 0};
        }
        if (count == 0) {
            pause_ms(timeout < 0 ? look_ms : std::min(timeout, look_ms));
            return;
        }
        if (!without_poll) {
            const int rc = call_poll(fds, count, timeout);
            if (rc >= 0) {
                failed_polls = 0;
                for (nfds_t i = 0; i < count; ++i) {
                    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                        continue;
                    if (fds[i].fd == out_fd)
                        read_available(out_fd, true);
                    else if (fds[i].fd == err_fd)
                        read_available(err_fd, false);
                }
                return;
            }
            if (errno == EINTR)
                return;
            const int why = errno;
            if (++failed_polls < poll_retries) {
                pause_ms(look_ms);
                return;
            }
            without_poll = true;
            qWarning().noquote() << QStringLiteral("poll() failed %1 times (%2): the wait for pid %3 "
                                                   "goes on without it")
                                        .arg(failed_polls)
                                        .arg(QString::fromLocal8Bit(std::strerror(why)))
                                        .arg(pid);
        }
        // Without poll: take what is there, look again shortly.
        read_available(out_fd, true);
        read_available(err_fd, false);
        pause_ms(timeout < 0 ? look_ms : std::min(timeout, look_ms));
    }
};

ChildProcess::ChildProcess() : d(new Impl) {}

ChildProcess::~ChildProcess()
{
    if (!d->finished)
        wait(-1);
}

int ChildProcess::channel_cap()
{
    const int override = cap_override.load();
    return override > 0 ? override : product_cap;
}

bool ChildProcess::start(const QString &program, const QStringList &arguments,
                         const SpawnOptions &options, OutputCallback on_output)
{
    if (!d->finished)
        wait(-1);
    d.reset(new Impl);
    const auto failed = [this](int error) {
        d->end.how = ChildEnd::not_started;
        d->end.error = error;
        d->close_fds();
        return false;
    };

    int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1}, in_pipe[2] = {-1, -1};
    if (::pipe2(out_pipe, O_CLOEXEC) != 0)
        return failed(errno);
    d->out_fd = out_pipe[0];
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        const int error = errno;
        ::close(out_pipe[1]);
        return failed(error);
    }
    d->err_fd = err_pipe[0];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) {
        const int error = errno;
        ::close(out_pipe[1]);
        ::close(err_pipe[1]);
        return failed(error);
    }
    d->in_fd = in_pipe[1];

    std::vector<QByteArray> arg_bytes{QFile::encodeName(program)};
    for (const QString &argument : arguments)
        arg_bytes.push_back(argument.toLocal8Bit());
    std::vector<char *> argv;
    for (QByteArray &bytes : arg_bytes)
        argv.push_back(bytes.data());
    argv.push_back(nullptr);


    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 34)
    // Descriptors opened without O_CLOEXEC (by a library, another thread)
    // stay out of the child; without this call only those with it do.
    if (options.only_standard_descriptors)
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    short flags = 0;
    if (options.empty_signal_mask) {
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attributes, &none);
        flags |= POSIX_SPAWN_SETSIGMASK;
    }
    sigset_t defaults;
    sigemptyset(&defaults);
    if (options.reset_signal_dispositions) {
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGPIPE})
            sigaddset(&defaults, sig);
    }
    if (options.ignore_sigpipe) {
        // An ignored signal stays ignored across exec.
        sigdelset(&defaults, SIGPIPE);
        ignore_sigpipe_here();
    }
    if (!sigisemptyset(&defaults)) {
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        flags |= POSIX_SPAWN_SETSIGDEF;
    }
    if (options.own_process_group) {
        posix_spawnattr_setpgroup(&attributes, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attributes, flags);

    pid_t child = -1;
    const int rc = ::posix_spawnp(&child, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);

    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (rc != 0)
        return failed(rc);

    d->pid = child;
    d->finished = false;
    d->on_output = std::move(on_output);
    ::fcntl(d->out_fd, F_SETFL, ::fcntl(d->out_fd, F_GETFL) | O_NONBLOCK);
    ::fcntl(d->err_fd, F_SETFL, ::fcntl(d->err_fd, F_GETFL) | O_NONBLOCK);
    d->pid_fd = open_pid_fd(child);
    return true;
}

qint64 ChildProcess::pid() const
{
    return d->pid > 0 ? d->pid : 0;
}

bool ChildProcess::wait(int msecs)
{
    Impl &p = *d;
    if (p.finished)
        return true;
    const long long deadline = msecs < 0 ? -1 : now_ms() + msecs;
    for (;;) {
        // On every pass, whatever the pipes do.
        if (!p.reaped && p.look_for_end())
            p.reaped_at = now_ms();
        int timeout = -1;
        if (p.reaped) {
            const long long since = now_ms() - p.reaped_at;
            if (p.out_fd < 0 && p.err_fd < 0) {
                p.finished = true;
            } else if (since >= drain_ms) {
                p.end.output_left_open = true;
                p.finished = true;
            }
            if (p.finished) {
                p.close_fds();
                return true;
            }
            timeout = static_cast<int>(drain_ms - since);
        } else {
            if (deadline >= 0) {
                const long long left = deadline - now_ms();
                if (left <= 0)
                    return false;
                timeout = static_cast<int>(left);
            }
            if (p.pid_fd < 0 && (timeout < 0 || timeout > look_ms))
                timeout = look_ms;
        }
        p.wait_for_io(timeout);
    }
}

const ChildEnd &ChildProcess::end() const
{
    return d->end;
}

namespace testing {

void fail_polls(int n)
{
    polls_to_fail.store(n);
}

void set_channel_cap(int bytes)
{
    cap_override.store(bytes);
}

} // namespace testing

} // namespace DFU
