#include "frame/termination.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDebug>
#include <QSocketNotifier>
#include <QString>

#include <algorithm>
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
int read_fd = -1; // the GUI thread's end of the handler's socket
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
        const char byte = static_cast<char>(number);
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
    // A self-test still running would outlive the program; it is not a
    // write. Its group is its own, never this program's (group > 1).
    const running_child::Child child = running_child::current();
    if (child.pid > 0 && child.group > 1)
        ::kill(static_cast<pid_t>(-child.group), SIGTERM);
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
    // A program started with SIGCHLD ignored gets no status of any child:
    // every failed dfu-util run would look like a success.
    ::signal(SIGCHLD, SIG_DFL);
    // With the output piped into a program that Ctrl+C ended, the next log
    // line would end this one by SIGPIPE, in the middle of a write.
    ::signal(SIGPIPE, SIG_IGN);
    // Nor may a mask inherited from whoever started it hold the signals back.
    sigset_t unblock = handled_set();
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
#endif
}

#ifdef Q_OS_UNIX
namespace {

std::function<void(const termination::Decision&)> quit_handler;
int requests = 0; // GUI thread only

const char* signal_name(int number)
{
    switch (number) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    case SIGHUP:
        return "SIGHUP";
    default:
        return "a signal";
    }
}

// The signals that came, one byte each (its number), in order.
QByteArray take_signals()
{
    QByteArray taken;
    if (read_fd < 0)
        return taken;
    char buffer[64];
    for (;;) {
        const ssize_t n = ::read(read_fd, buffer, sizeof buffer);
        if (n > 0) {
            taken.append(buffer, static_cast<int>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return taken;
    }
}

termination::Decision signal_request(int number)
{
    qInfo() << "Received" << signal_name(number);
    return termination::request_quit(number == SIGHUP ? termination::Request::hang_up
                                                      : termination::Request::signal);
}

} // namespace
#endif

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
    // A burst of signals must never block the handler, nor the reader.
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    read_fd = fds[1];
    auto* notifier = new QSocketNotifier(fds[1], QSocketNotifier::Read, app);
    QObject::connect(notifier, &QSocketNotifier::activated, app, [] {
        for (const char number : take_signals()) {
            const termination::Decision decision = signal_request(number);
            if (quit_handler)
                quit_handler(decision);
            else if (decision.next != termination::Next::already_quitting)
                QCoreApplication::quit();
        }
    });
    wake_fd.store(fds[0]);
    phase.store(running);
#endif
}

namespace termination {

#ifdef Q_OS_UNIX
namespace {

QString child_text(const running_child::Child& child)
{
    return QStringLiteral("dfu-util (pid %1, %2)").arg(child.pid).arg(QLatin1String(child.name));
}

// "the write" or "the read-back"
QString what_it_does(const running_child::Child& child)
{
    return QLatin1String(std::strcmp(child.name, "upload_FW") == 0 ? "the read-back" : "the write");
}

void send(const running_child::Child& child, int number)
{
    if (number == SIGTERM) {
        QString line = QStringLiteral("Ending %1: SIGTERM to its process group").arg(child_text(child));
        if (child.is_protected)
            line += QStringLiteral("; %1 is cut off").arg(what_it_does(child));
        qInfo().noquote() << line;
    } else {
        qInfo().noquote() << QStringLiteral("Killing %1: SIGKILL to its process group").arg(child_text(child));
    }
    // Never 0 or 1: that would signal this program's group, or every process.
    if (child.group > 1)
        ::kill(static_cast<pid_t>(-child.group), number);
    qInfo().noquote() << QStringLiteral("waiting for %1 to end").arg(child_text(child));
}

} // namespace
#endif

Decision request_quit(Request request)
{
    Decision decision;
    decision.child = running_child::begin_quitting();
#ifdef Q_OS_UNIX
    const running_child::Child& child = decision.child;
    const int before = requests;
    switch (request) {
    case Request::window:
    case Request::hang_up:
        requests = std::max(requests, 1);
        break;
    case Request::confirmed:
        requests = std::max(requests + 1, child.is_protected ? 2 : 1);
        break;
    case Request::signal:
        ++requests;
        break;
    }
    if (requests == before) {
        decision.next = Next::already_quitting;
        return decision;
    }
    decision.next = before == 0 ? Next::quit_now : Next::already_quitting;
    if (child.pid <= 0)
        return decision;
    if (child.is_protected) {
        if (requests == 1) {
            qInfo().noquote() << QStringLiteral("The tool will quit when %1 has ended: %2 goes on")
                                     .arg(what_it_does(child), child_text(child));
            decision.next = Next::quit_after_child;
        } else {
            send(child, requests == 2 ? SIGTERM : SIGKILL);
        }
    } else {
        send(child, requests == 1 ? SIGTERM : SIGKILL);
    }
#else
    Q_UNUSED(request)
#endif
    return decision;
}

void set_quit_handler(std::function<void(const Decision&)> handler)
{
#ifdef Q_OS_UNIX
    quit_handler = std::move(handler);
#else
    Q_UNUSED(handler)
#endif
}

void handle_pending_signals()
{
#ifdef Q_OS_UNIX
    for (const char number : take_signals())
        signal_request(number);
#endif
}

void shutdown_bound_reached()
{
#ifdef Q_OS_UNIX
    const running_child::Child child = running_child::current();
    if (child.pid <= 0) {
        qInfo() << "sm_A has not ended within 2 s: waiting for it";
        return;
    }
    if (!child.is_protected) {
        qInfo().noquote() << QStringLiteral("%1 has not ended within 2 s").arg(child_text(child));
        send(child, SIGKILL);
        return;
    }
    qInfo().noquote() << QStringLiteral("waiting for %1 to end").arg(child_text(child));
#endif
}

namespace testing {

void reset()
{
#ifdef Q_OS_UNIX
    requests = 0;
#endif
    running_child::testing::reset();
}

} // namespace testing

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
