#include "frame/termination.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <atomic>
#include <cstring>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#ifdef Q_OS_UNIX
namespace {

static_assert(sizeof(sigset_t) <= 256 && alignof(sigset_t) <= 16, "SignalBlocker keeps a sigset_t");

const int handled[] = {SIGINT, SIGTERM, SIGHUP};

enum Phase : int { not_installed, starting, running };

std::atomic<int> phase{not_installed};
std::atomic<int> wake_fd{-1};
pthread_t main_thread;

// Written only with the signals blocked, read only by the handler.
char directory[4096] = {};

sigset_t handled_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (int s : handled)
        sigaddset(&set, s);
    return set;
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
        const char byte = 1;
        const int fd = wake_fd.load();
        if (fd >= 0) {
            [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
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

} // namespace
#endif

void install_termination_handlers()
{
#ifdef Q_OS_UNIX
    int expected = not_installed;
    if (!phase.compare_exchange_strong(expected, starting))
        return;
    main_thread = pthread_self();
    struct sigaction action = {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    for (int s : handled)
        sigaddset(&action.sa_mask, s);
    action.sa_flags = SA_RESTART;
    for (int s : handled)
        ::sigaction(s, &action, nullptr);
#endif
}

void quit_on_termination_signals(QCoreApplication* app)
{
#ifndef Q_OS_UNIX
    Q_UNUSED(app)
#else
    install_termination_handlers();
    if (phase.load() == running)
        return;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return;
    // A burst of signals must never block the handler.
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    auto* notifier = new QSocketNotifier(fds[1], QSocketNotifier::Read, app);
    QObject::connect(notifier, &QSocketNotifier::activated, app, [notifier, fds] {
        notifier->setEnabled(false);
        char byte = 0;
        [[maybe_unused]] const ssize_t n = ::read(fds[1], &byte, 1);
        QCoreApplication::quit();
    });
    wake_fd.store(fds[0]);
    phase.store(running);
#endif
}

namespace termination {

void set_directory(const char* path)
{
#ifdef Q_OS_UNIX
    if (path == nullptr || std::strlen(path) >= sizeof directory) {
        directory[0] = '\0';
        return;
    }
    std::memcpy(directory, path, std::strlen(path) + 1);
#else
    Q_UNUSED(path)
#endif
}

SignalBlocker::SignalBlocker()
{
#ifdef Q_OS_UNIX
    const sigset_t set = handled_set();
    ::pthread_sigmask(SIG_BLOCK, &set, reinterpret_cast<sigset_t*>(saved));
#endif
}

SignalBlocker::~SignalBlocker()
{
#ifdef Q_OS_UNIX
    ::pthread_sigmask(SIG_SETMASK, reinterpret_cast<const sigset_t*>(saved), nullptr);
#endif
}

} // namespace termination
