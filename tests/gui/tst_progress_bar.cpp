// The timed progress bar: intervals and durations, the end of a run, restarts.

#include "gui/progress_bar.h"

#include <QElapsedTimer>
#include <QtTest>

#include <cmath>
#include <limits>

class TstProgressBar : public QObject {
    Q_OBJECT
private slots:
    void start_data();
    void start();
    void run_ends_full_and_finishes_once();
    void value_follows_the_elapsed_time();
    void restart_drops_the_earlier_run();
    void accessible_name_is_the_text();
};

void TstProgressBar::start_data()
{
    QTest::addColumn<double>("before"); // a run started first; NaN: none
    QTest::addColumn<double>("seconds");
    QTest::addColumn<int>("duration");
    QTest::addColumn<int>("interval");

    const double none = std::numeric_limits<double>::quiet_NaN();
    QTest::newRow("format only: the initial 10 s") << none << -1.0 << 10000 << 100;
    QTest::newRow("60 s") << none << 60.0 << 60000 << 600;
    QTest::newRow("0.5 s: interval at its minimum") << none << 0.5 << 500 << 50;
    QTest::newRow("0 s becomes 1 ms") << none << 0.0 << 1 << 50;
    QTest::newRow("0.4 ms becomes 1 ms") << none << 0.0004 << 1 << 50;
    QTest::newRow("truncated to ms") << none << 1.2345 << 1234 << 50;
    QTest::newRow("negative keeps 60 s") << 60.0 << -1.0 << 60000 << 600;
    QTest::newRow("NaN keeps 0.5 s") << 0.5 << none << 500 << 50;
}

void TstProgressBar::start()
{
    QFETCH(double, before);
    QFETCH(double, seconds);
    QFETCH(int, duration);
    QFETCH(int, interval);

    ProgressBar bar;
    QCOMPARE(bar.minimum(), 0);
    QCOMPARE(bar.maximum(), 100);
    QVERIFY(!bar.timer->isActive());
    if (!std::isnan(before))
        bar.startAutoProgress("before", before);
    bar.setValue(40);

    bar.startAutoProgress("Upgrading %p%", seconds);
    QCOMPARE(bar.duration, duration);
    QCOMPARE(bar.steps, 100);
    QCOMPARE(bar.timer->interval(), interval);
    QVERIFY(bar.timer->isActive());
    QCOMPARE(bar.value(), 0);
    QCOMPARE(bar.format(), QString("Upgrading %p%"));
    QVERIFY(bar.isVisible());

    // The plain start keeps text and duration.
    bar.startAutoProgress();
    QCOMPARE(bar.duration, duration);
    QCOMPARE(bar.format(), QString("Upgrading %p%"));
    QCOMPARE(bar.timer->interval(), interval);
}

void TstProgressBar::run_ends_full_and_finishes_once()
{
    ProgressBar bar;
    QSignalSpy finished(&bar, &ProgressBar::finished);
    QList<int> values;
    connect(&bar, &QProgressBar::valueChanged, &bar, [&values](int value) { values << value; });

    bar.startAutoProgress("Uploading & verifying", 0.5);
    QVERIFY(finished.wait(10000));
    QCOMPARE(finished.count(), 1);
    QCOMPARE(bar.value(), 100);
    QVERIFY(!bar.timer->isActive()); // so no second finished() for this run
    QVERIFY(bar.isVisible());
    QCOMPARE(bar.format(), QString("Uploading & verifying"));

    QVERIFY(values.size() >= 2);
    QCOMPARE(values.first(), 0);
    QCOMPARE(values.last(), 100);
    for (int i = 1; i < values.size(); ++i)
        QVERIFY(values[i] >= values[i - 1]);

    // A run of 0 s ends at its first tick.
    bar.startAutoProgress("again", 0);
    QCOMPARE(bar.value(), 0);
    QVERIFY(finished.wait(10000));
    QCOMPARE(finished.count(), 2);
    QCOMPARE(bar.value(), 100);
}

void TstProgressBar::value_follows_the_elapsed_time()
{
    // 2 s in 100 steps would tick every 20 ms; the minimum interval makes it
    // 50 ms, so the value must come from the clock, not from counting ticks.
    ProgressBar bar;
    bar.startAutoProgress("Upgrading firmware", 2.0);
    QElapsedTimer since_start;
    since_start.start();
    QCOMPARE(bar.timer->interval(), 50);

    // At a quarter and at half of the run the value is the elapsed share, as
    // of the last tick (at most one interval old), with a generous allowance
    // for a slow machine.
    for (const qint64 at : {500, 1000}) {
        QTRY_VERIFY_WITH_TIMEOUT(since_start.elapsed() >= at, 10000);
        const qint64 elapsed = since_start.elapsed();
        const int expected = int(100 * elapsed / 2000);
        QVERIFY2(bar.value() <= expected + 1 && bar.value() >= expected - 10,
                 qPrintable(QString("value %1 after %2 ms of 2000").arg(bar.value()).arg(elapsed)));
    }
    QVERIFY(bar.timer->isActive());
}

void TstProgressBar::restart_drops_the_earlier_run()
{
    ProgressBar bar;
    QSignalSpy finished(&bar, &ProgressBar::finished);
    QSignalSpy ticks(bar.timer, &QTimer::timeout);

    bar.startAutoProgress("short", 0); // would end at its first tick
    bar.startAutoProgress("long", 60);
    QTRY_VERIFY_WITH_TIMEOUT(ticks.count() >= 2, 10000);
    QCOMPARE(finished.count(), 0);
    QVERIFY(bar.timer->isActive());
    QVERIFY(bar.value() < 100);
    QCOMPARE(bar.format(), QString("long"));

    // Stopping the timer from outside ends the run without finished().
    bar.timer->stop();
    QCOMPARE(finished.count(), 0);
}

// A screen reader reads the bar by its name: it is the text on the bar, also
// when the wiring relabels the bar or a %p format changes with the value;
// each change is an event the reader is told of.
void TstProgressBar::accessible_name_is_the_text()
{
    ProgressBar bar;
    bar.startAutoProgress("Upgrading firmware", 60.0);
    QCOMPARE(bar.accessibleName(), QString("Upgrading firmware"));
    bar.setFormat("Done. Disconnect USB cable.");
    QCOMPARE(bar.accessibleName(), QString("Done. Disconnect USB cable."));
    bar.setFormat("%p% written");
    bar.setValue(40);
    QCOMPARE(bar.accessibleName(), QString("40% written"));
    QCOMPARE(bar.accessibleName(), bar.text());
    // A busy bar draws no text: its name says what runs, whatever its format.
    bar.showBusy("Comparing");
    QCOMPARE(bar.accessibleName(), QString("Comparing"));
    bar.setFormat("Comparing");
    QCOMPARE(bar.accessibleName(), QString("Comparing"));
    bar.showProgress("Reading back %p%", 50, 100);
    QCOMPARE(bar.accessibleName(), QString("Reading back 50%"));
    // A hidden bar shows nothing and says nothing, whatever its format.
    bar.hide();
    QCOMPARE(bar.accessibleName(), QString());
    bar.setFormat("This text should not be visible!");
    bar.setValue(0);
    QCOMPARE(bar.accessibleName(), QString());
    bar.showBusy("Waiting for the unit");
    QCOMPARE(bar.accessibleName(), QString("Waiting for the unit"));
    bar.hide();
    QCOMPARE(bar.accessibleName(), QString());
    bar.show();
    QCOMPARE(bar.accessibleName(), QString("Waiting for the unit"));
}

QTEST_MAIN(TstProgressBar)
#include "tst_progress_bar.moc"
