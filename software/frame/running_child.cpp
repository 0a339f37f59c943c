#include "frame/running_child.h"

#include <QtGlobal>

#include <atomic>
#include <mutex>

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

} // namespace

Starting::Starting()
{
    lock.lock();
}

// A signal held back meanwhile is handled once `blocked` ends, and finds the record.
Starting::~Starting()
{
    lock.unlock();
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
    const quit_signals::Blocker blocked;
    const std::lock_guard<std::mutex> hold(lock);
    if (pid.load() == which)
        write(Child{});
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
