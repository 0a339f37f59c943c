#pragma once
// Waits for a condition and fails at its bound: Qt's QTRY_ macros wait twice
// as long again before they report a failure.

#include <QElapsedTimer>
#include <QTest>

// Between two looks, pause() does what the wait needs (reads a terminal, say).
template <typename Condition, typename Pause>
bool within(int ms, Condition condition, Pause pause)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > ms)
            return false;
        pause();
    }
    return true;
}

// The event loop runs between two looks.
template <typename Condition>
bool within(int ms, Condition condition)
{
    return within(ms, condition, [] { QTest::qWait(20); });
}
