// The counting rule of the quit requests, and a thread that the system
// refuses to start; the rules' effect on whole programs is in
// program/test_quit_rules.cpp.

#include <QFile>
#include <QThread>
#include <QtTest>

#include "frame/session.h"
#include "frame/termination.h"
#include "helpers/test_platform.h"

using termination::Request;

namespace {

struct Step {
    Request request;
    long long at_ms;
};

} // namespace

Q_DECLARE_METATYPE(QVector<Step>)

class TestTermination : public QObject {
    Q_OBJECT

private slots:
    void count_data()
    {
        QTest::addColumn<QVector<Step>>("steps");
        QTest::addColumn<bool>("protected_child");
        QTest::addColumn<QVector<int>>("requests"); // after each step

        const Request hup = Request::hang_up, term = Request::terminate, intr = Request::interrupt,
                      yes = Request::confirmed, window = Request::window;
        // One closed terminal: the shell sends a stopped job SIGHUP and
        // SIGTERM (SIGCONT does not count), in either order.
        QTest::newRow("SIGHUP then SIGTERM: one event")
            << QVector<Step>{{hup, 1000}, {term, 1300}} << true << QVector<int>{1, 1};
        QTest::newRow("SIGTERM then SIGHUP: one event")
            << QVector<Step>{{term, 1000}, {hup, 1500}} << true << QVector<int>{1, 1};
        QTest::newRow("SIGTERM, SIGHUP, SIGTERM close together: one event")
            << QVector<Step>{{term, 1000}, {hup, 1500}, {term, 2000}} << true << QVector<int>{1, 1, 1};
        QTest::newRow("SIGTERM 2 s after SIGHUP: a second request")
            << QVector<Step>{{hup, 1000}, {term, 3001}} << true << QVector<int>{1, 2};
        QTest::newRow("SIGHUP again and again: never a second request")
            << QVector<Step>{{hup, 1000}, {hup, 9000}, {hup, 20000}} << true << QVector<int>{1, 1, 1};
        QTest::newRow("SIGINT after SIGHUP: a second request")
            << QVector<Step>{{hup, 1000}, {intr, 1100}} << true << QVector<int>{1, 2};
        QTest::newRow("SIGTERM twice: two requests")
            << QVector<Step>{{term, 1000}, {term, 1100}} << false << QVector<int>{1, 2};
        QTest::newRow("Ctrl+C three times") << QVector<Step>{{intr, 1000}, {intr, 1100}, {intr, 1200}} << true
                                            << QVector<int>{1, 2, 3};
        // The quit question's "yes" cuts a write off: at least the second.
        QTest::newRow("yes during a write, no signal before")
            << QVector<Step>{{yes, 1000}} << true << QVector<int>{2};
        QTest::newRow("yes after a signal during a write")
            << QVector<Step>{{term, 1000}, {yes, 5000}} << true << QVector<int>{1, 2};
        QTest::newRow("yes twice during a write") << QVector<Step>{{yes, 1000}, {yes, 2000}} << true
                                                  << QVector<int>{2, 3};
        QTest::newRow("yes while no write runs") << QVector<Step>{{yes, 1000}} << false << QVector<int>{1};
        QTest::newRow("the window closed, then SIGTERM")
            << QVector<Step>{{window, 1000}, {term, 1100}} << false << QVector<int>{1, 2};
        QTest::newRow("the window closed twice") << QVector<Step>{{window, 1000}, {window, 1100}} << false
                                                 << QVector<int>{1, 1};
    }

    void count()
    {
        QFETCH(QVector<Step>, steps);
        QFETCH(bool, protected_child);
        QFETCH(QVector<int>, requests);
        termination::Tally tally;
        QVector<int> counted;
        for (const Step &step : steps) {
            tally = termination::count(tally, step.request, step.at_ms, protected_child);
            counted << tally.requests;
        }
        QCOMPARE(counted, requests);
    }

    // A thread the system refuses (here: no room left for its stack under
    // "ulimit -v") is told as such, with a reason for the user.
    void thread_that_cannot_start()
    {
#if defined(__SANITIZE_ADDRESS__)
        QSKIP("AddressSanitizer cannot run under a limit on address space");
#endif
        QThread refused;
        QString why;
        // Room for a few small allocations, none for a thread's stack.
        const QString no_limit = test_platform::limit_address_space(2 << 20);
        if (!no_limit.isEmpty())
            QSKIP(qPrintable(no_limit));
        const bool started = session::start_thread(&refused, &why);
        test_platform::unlimit_address_space();
        if (started) {
            refused.quit();
            refused.wait();
        }
        QVERIFY2(!started, "the thread started under the limit");
        QVERIFY(why.contains("refused to start one of the tool's threads"));

        QThread fine;
        QString none;
        QVERIFY(session::start_thread(&fine, &none));
        QVERIFY(none.isEmpty());
        fine.quit();
        QVERIFY(fine.wait(10000));
    }
};

QTEST_GUILESS_MAIN(TestTermination)
#include "tst_termination.moc"
