#include "frame/termination.h"
#include "frame/termination_platform.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const int handled[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

enum Phase : int { not_installed, starting, running };

std::atomic<int> phase{not_installed};
std::atomic<int> wake_fd{-1};
int read_fd = -1; // the GUI thread's end of the handler's socket
pthread_t main_thread;

// Written only with the signals blocked, read only by the handler.
char directory[4096] = {};

// What the handler hands to the GUI thread: one datagram per signal, so that
// a burst never mixes two of them.
struct Record {
    int number;
    long long at_ms;
};

long long monotonic_ms()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Async-signal-safe: the directory holds plain files only (the extracted
// ones, what dfu-util wrote, a copy in progress under a temporary name).
void remove_directory_now()
{
    if (directory[0] == '\0')
        return;
#ifdef __linux__
    const int fd = ::open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        // Removing entries while reading the directory may hide others: read
        // it again until a pass finds nothing more to remove.
        for (int pass = 0; pass < 8; ++pass) {
            bool removed = false;
            ::lseek(fd, 0, SEEK_SET);
            alignas(8) char buffer[4096];
            for (;;) {
                const ssize_t n = ::getdents64(fd, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                for (ssize_t at = 0; at < n;) {
                    const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
                    at += entry->d_reclen;
                    const char* name = entry->d_name;
                    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
                        continue;
                    if (::unlinkat(fd, name, 0) == 0)
                        removed = true;
                }
            }
            if (!removed)
                break;
        }
        ::close(fd);
    }
#endif
    ::rmdir(directory);
}

void on_signal(int number)
{
    const int saved_errno = errno;
    if (phase.load() == running) {
        const Record record{number, monotonic_ms()};
        const int fd = wake_fd.load();
        if (fd >= 0) {
            [[maybe_unused]] const ssize_t n = ::send(fd, &record, sizeof record, MSG_DONTWAIT | MSG_NOSIGNAL);
        }
        errno = saved_errno;
        return;
    }
    // Start-up: the main thread may be creating files, so it does the
    // removal itself, with nothing running beside it in the directory.
    if (!pthread_equal(pthread_self(), main_thread)) {
        pthread_kill(main_thread, number);
        errno = saved_errno;
        return;
    }
    // A self-test still running would outlive the program; it is not a
    // write. Its group is its own, never this program's (group > 1).
    const running_child::Child child = running_child::current();
    if (child.pid > 0)
        quit_signals::end_group(child.group, false);
    remove_directory_now();
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(number, &action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, number);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(number);
    ::_exit(128 + number);
}

const char* signal_name(int number)
{
    switch (number) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    case SIGHUP:
        return "SIGHUP";
    case SIGQUIT:
        return "SIGQUIT";
    default:
        return "a signal";
    }
}

termination::Request request_of(int number)
{
    switch (number) {
    case SIGHUP:
        return termination::Request::hang_up;
    case SIGINT:
        return termination::Request::interrupt;
    default:
        return termination::Request::terminate;
    }
}

} // namespace

void install_termination_handlers()
{
    int expected = not_installed;
    if (!phase.compare_exchange_strong(expected, starting))
        return;
    main_thread = pthread_self();
    // A program started with SIGCHLD ignored gets no status of any child:
    // every failed dfu-util run would look like a success.
    ::signal(SIGCHLD, SIG_DFL);
    // With the output piped into a program that Ctrl+C ended, the next log
    // line would end this one by SIGPIPE, in the middle of a write.
    ::signal(SIGPIPE, SIG_IGN);
    // Nor may a mask inherited from whoever started it hold the signals back.
    sigset_t unblock;
    sigemptyset(&unblock);
    for (int s : handled)
        sigaddset(&unblock, s);
    sigaddset(&unblock, SIGCHLD);
    ::pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
    struct sigaction action = {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    for (int s : handled)
        sigaddset(&action.sa_mask, s);
    action.sa_flags = SA_RESTART;
    for (int s : handled)
        ::sigaction(s, &action, nullptr);
}

void quit_on_termination_signals(QCoreApplication* app)
{
    install_termination_handlers();
    if (phase.load() == running)
        return;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds) != 0)
        return;
    // A burst of signals must never block the handler, nor the reader.
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    read_fd = fds[1];
    auto* notifier = new QSocketNotifier(fds[1], QSocketNotifier::Read, app);
    QObject::connect(notifier, &QSocketNotifier::activated, app,
                     [] { termination::platform::take_pending(true); });
    wake_fd.store(fds[0]);
    phase.store(running);
}

namespace termination {

long long now_ms()
{
    return monotonic_ms();
}

// Signals leave the program its time: SIGKILL follows only where a manager says so.
bool system_ends_program()
{
    return false;
}

void program_may_end(int) {}

void set_directory(const char* path)
{
    if (path == nullptr || std::strlen(path) >= sizeof directory) {
        directory[0] = '\0';
        return;
    }
    std::memcpy(directory, path, std::strlen(path) + 1);
}

namespace platform {

void take_pending(bool apply)
{
    if (read_fd < 0)
        return;
    for (;;) {
        Record record{};
        const ssize_t n = ::recv(read_fd, &record, sizeof record, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n != static_cast<ssize_t>(sizeof record))
            return;
        signal_came(signal_name(record.number), request_of(record.number), record.at_ms, apply);
    }
}

} // namespace platform

} // namespace termination
