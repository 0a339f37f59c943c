/*
 * Decides what a request to quit does to the running dfu-util and to the program. Signals come in
 * through platform::signal_came() and other requests directly through request_quit(), where both
 * meet: count() updates the shared tally, and the new number chooses between letting the child go
 * on, SIGTERM and SIGKILL. The Decision goes back to the caller or, for a signal, on to the quit
 * handler. The tally has no lock, so requests have to be made in the GUI thread.
 */
#include "frame/termination.h"
#include "frame/termination_platform.h"

#include <QCoreApplication>
#include <QDebug>
#include <QString>

#include <algorithm>
#include <cstring>

namespace termination {

namespace {

// One event sends its signals within this bound of each other.
constexpr long long same_event_ms = 2000;

std::function<void(const Decision&)> quit_handler;
Tally tally; // GUI thread only
bool cut = false; // a write or read-back was sent SIGTERM or SIGKILL

QString child_text(const running_child::Child& child)
{
    return QStringLiteral("dfu-util (pid %1, %2)").arg(child.pid).arg(QLatin1String(child.name));
}

// "the write" or "the read-back"
QString what_it_does(const running_child::Child& child)
{
    return QLatin1String(std::strcmp(child.name, "upload_FW") == 0 ? "the read-back" : "the write");
}

void send(const running_child::Child& child, bool force)
{
    if (!force) {
        QString line = QStringLiteral("Ending %1: %2").arg(child_text(child), QLatin1String(quit_signals::end_text(false)));
        if (child.is_protected)
            line += QStringLiteral("; %1 is cut off").arg(what_it_does(child));
        qInfo().noquote() << line;
    } else {
        qInfo().noquote() << QStringLiteral("Killing %1: %2").arg(child_text(child), QLatin1String(quit_signals::end_text(true)));
    }
    // Noted before the signal goes out, so the flag is already set when the child's failure shows.
    if (child.is_protected)
        cut = true;
    quit_signals::end_group(child.group, force);
    qInfo().noquote() << QStringLiteral("waiting for %1 to end").arg(child_text(child));
}

// False when the other signal never came (-1) or is the later of the two; a gap of exactly 2000 ms
// still belongs to the same event.
bool within(long long since, long long at_ms)
{
    return since >= 0 && at_ms >= since && at_ms - since <= same_event_ms;
}

} // namespace

// A SIGHUP at 1000 ms makes requests 1; a SIGTERM at 1005 adds nothing, but one at 4000 makes it
// 2.
Tally count(Tally t, Request request, long long at_ms, bool protected_child)
{
    switch (request) {
    case Request::window:
        t.requests = std::max(t.requests, 1);
        break;
    case Request::hang_up:
        // A first request, or part of the event whose SIGTERM came just before.
        if (!within(t.last_terminate_ms, at_ms))
            t.requests = std::max(t.requests, 1);
        // Kept even when the signal added nothing, so that a SIGTERM is measured from the latest
        // SIGHUP.
        t.last_hang_up_ms = at_ms;
        break;
    case Request::terminate:
        if (!within(t.last_hang_up_ms, at_ms))
            ++t.requests;
        t.last_terminate_ms = at_ms;
        break;
    case Request::interrupt:
        ++t.requests;
        break;
    case Request::confirmed:
        // From 0 this gives 2 while a write runs, skipping the step in which the write goes on;
        // without one it gives 1.
        t.requests = std::max(t.requests + 1, protected_child ? 2 : 1);
        break;
    }
    return t;
}

Decision request_quit(Request request, long long at_ms)
{
    Decision decision;
    // Taken first: from here no new child starts, so the one returned is the one to act on.
    decision.child = running_child::begin_quitting();
    const running_child::Child& child = decision.child;
    const int before = tally.requests;
    tally = count(tally, request, at_ms < 0 ? now_ms() : at_ms, child.is_protected);
    const int requests = tally.requests;
    // The request added nothing, as with a repeated SIGHUP: the child is not signalled again.
    if (requests == before) {
        decision.next = Next::already_quitting;
        return decision;
    }
    // Tests the count before, not whether the new one is 1: a confirmed request can jump from 0 to
    // 2 and still has to end the event loop.
    decision.next = before == 0 ? Next::quit_now : Next::already_quitting;
    if (child.pid <= 0)
        return decision;
    if (child.is_protected) {
        if (requests == 1) {
            qInfo().noquote() << QStringLiteral("The tool will quit when %1 has ended: %2 goes on")
                                     .arg(what_it_does(child), child_text(child));
            decision.next = Next::quit_after_child;
        } else {
            send(child, requests > 2);
        }
    } else {
        send(child, requests > 1);
    }
    return decision;
}

bool protected_child_cut()
{
    return cut;
}

int signals_to_end_protected_child()
{
    // The kill goes out at count 3: from 0 it takes three more, from 2 one more, and from 3 on the
    // result stays 1.
    return std::max(1, 3 - tally.requests);
}

int answers_to_end_protected_child()
{
    // An answer lifts the count to at least 2. From 0 or 1 the first sends SIGTERM and the second,
    // at 3, SIGKILL; from 2 one answer is enough.
    return tally.requests >= 2 ? 1 : 2;
}

void set_quit_handler(std::function<void(const Decision&)> handler)
{
    quit_handler = std::move(handler);
}

void handle_pending_signals()
{
    platform::take_pending(false);
}

// Looks the child up afresh, as it may have ended while the thread has not. A kill from here
// leaves the tally as it was.
void shutdown_bound_reached(const QString& thread)
{
    const running_child::Child child = running_child::current();
    if (child.pid <= 0) {
        qInfo().noquote() << QStringLiteral("%1 has not ended within 2 s: waiting for it").arg(thread);
        return;
    }
    if (!child.is_protected) {
        qInfo().noquote() << QStringLiteral("%1 has not ended within 2 s").arg(child_text(child));
        send(child, true);
        return;
    }
    qInfo().noquote() << QStringLiteral("waiting for %1 to end").arg(child_text(child));
}

namespace platform {

// With apply false the request is still counted and the child still signalled, but neither the
// handler nor quit() is called. A handler is also given already_quitting decisions, which the
// fallback skips.
void signal_came(const char* name, Request request, long long at_ms, bool apply)
{
    qInfo() << "Received" << name;
    const Decision decision = request_quit(request, at_ms);
    if (!apply)
        return;
    if (quit_handler)
        quit_handler(decision);
    else if (decision.next != Next::already_quitting)
        QCoreApplication::quit();
}

} // namespace platform

namespace testing {

void reset()
{
    tally = Tally();
    cut = false;
    running_child::testing::reset();
}

} // namespace testing

} // namespace termination
