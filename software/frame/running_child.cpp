#include "frame/running_child.h"

#include <QtGlobal>

#include <atomic>
#include <mutex>

#ifdef Q_OS_UNIX
#include <csignal>
#include <pthread.h>
#endif

namespace running_child {

namespace {

static_assert(std::atomic<long long>::is_always_lock_free, "read from a signal handler");
static_assert(std::atomic<const char *>::is_always_lock_free, "read from a signal handler");

// One writer at a time (under `lock`); readers never wait for it: a sequence
// number that is odd while the record is being written tells them to read again.
std::mutex lock;
std::atomic<unsigned> sequence{0};
std::atomic<long long> pid{0};
std::atomic<long long> group{0};
std::atomic<int> command{-1};
std::atomic<const char *> name{""};
std::atomic<bool> is_protected{false};
std::atomic<bool> quitting_now{false};

void write(const Child &child)
{
    sequence.fetch_add(1); // odd: being written
    pid.store(child.pid);
    group.store(child.group);
    command.store(child.command);
    name.store(child.name ? child.name : "");
    is_protected.store(child.is_protected);
    sequence.fetch_add(1);
}

#ifdef Q_OS_UNIX
static_assert(sizeof(sigset_t) <= 256 && alignof(sigset_t) <= 16, "Starting keeps a sigset_t");

void block_signals(void *saved)
{
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&set, s);
    ::pthread_sigmask(SIG_BLOCK, &set, static_cast<sigset_t *>(saved));
}

void restore_signals(const void *saved)
{
    ::pthread_sigmask(SIG_SETMASK, static_cast<const sigset_t *>(saved), nullptr);
}
#else
void block_signals(void *) {}
void restore_signals(const void *) {}
#endif

} // namespace

Starting::Starting()
{
    block_signals(saved_mask);
    lock.lock();
}

Starting::~Starting()
{
    lock.unlock();
    // A signal held back meanwhile is handled now, and finds the record.
    restore_signals(saved_mask);
}

bool Starting::quitting() const
{
    return quitting_now.load();
}

void Starting::record(const Child &child)
{
    write(child);
}

void ended(long long which)
{
    alignas(16) unsigned char saved[256];
    block_signals(saved);
    {
        const std::lock_guard<std::mutex> hold(lock);
        if (pid.load() == which)
            write(Child{});
    }
    restore_signals(saved);
}

Child current()
{
    // A writer in another thread finishes in a few instructions; one that
    // this handler interrupted in the same thread cannot exist, as writers
    // hold the signals back. The bound only keeps a handler from spinning.
    for (int attempt = 0; attempt < 10000; ++attempt) {
        const unsigned before = sequence.load();
        if (before & 1u)
            continue;
        Child child;
        child.pid = pid.load();
        child.group = group.load();
        child.command = command.load();
        child.name = name.load();
        child.is_protected = is_protected.load();
        if (sequence.load() == before)
            return child;
    }
    return Child{};
}

Child begin_quitting()
{
    const std::lock_guard<std::mutex> hold(lock);
    quitting_now.store(true);
    return current();
}

bool quitting()
{
    return quitting_now.load();
}

namespace testing {

void reset()
{
    const std::lock_guard<std::mutex> hold(lock);
    quitting_now.store(false);
}

} // namespace testing

} // namespace running_child
