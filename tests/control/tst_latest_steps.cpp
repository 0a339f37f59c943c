// The hand-over of progress steps from the worker to the window
// (control/latest_steps.h): what waits when the window takes it, and when
// the window is asked to take.

#include "control/latest_steps.h"

#include <QtTest>

namespace {

// "e10" is an erase step at 10 bytes, "d100." a download's ended step;
// u for an upload.
DFU::ProgressStep step(const QString &text)
{
    DFU::ProgressStep s;
    s.phase = text[0] == 'e' ? DFU::Phase::erase : text[0] == 'd' ? DFU::Phase::download : DFU::Phase::upload;
    s.ended = text.endsWith('.');
    s.bytes_done = text.mid(1, text.size() - 1 - int(s.ended)).toLongLong();
    s.bytes_total = 100;
    s.percent = int(s.bytes_done);
    return s;
}

QString text(const std::vector<DFU::ProgressStep> &steps)
{
    QStringList texts;
    for (const DFU::ProgressStep &s : steps)
        texts << QString("%1%2%3")
                     .arg(s.phase == DFU::Phase::erase ? 'e' : s.phase == DFU::Phase::download ? 'd' : 'u')
                     .arg(s.bytes_done)
                     .arg(s.ended ? "." : "");
    return texts.join(' ');
}

} // namespace

class TestLatestSteps : public QObject {
    Q_OBJECT

private slots:
    void hand_over_data()
    {
        QTest::addColumn<QString>("put");
        QTest::addColumn<QList<bool>>("asks"); // what each put returns
        QTest::addColumn<QString>("taken");
        QTest::newRow("one step") << "e10" << QList<bool>{true} << "e10";
        QTest::newRow("a newer step of the phase replaces the waiting one")
            << "d10 d20 d30" << QList<bool>{true, false, false} << "d30";
        QTest::newRow("each phase its latest, oldest phase first")
            << "e10 e20 d10 d20 u5" << QList<bool>{true, false, false, false, false} << "e20 d20 u5";
        // A file of two elements erases twice: the first erase's end still shows.
        QTest::newRow("an ended step is never replaced")
            << "e50 e100. e10 e20" << QList<bool>{true, false, false, false} << "e100. e20";
    }

    // The window is asked once for all that waits, and again for what comes
    // after it took it.
    void hand_over()
    {
        QFETCH(QString, put);
        QFETCH(QList<bool>, asks);
        QFETCH(QString, taken);
        LatestSteps steps;
        QList<bool> asked;
        for (const QString &s : put.split(' '))
            asked << steps.put(step(s));
        QCOMPARE(asked, asks);
        QCOMPARE(text(steps.take()), taken);
        QCOMPARE(text(steps.take()), QString());
        QVERIFY(steps.put(step("u1")));
        QCOMPARE(text(steps.take()), QString("u1"));
    }
};

QTEST_APPLESS_MAIN(TestLatestSteps)
#include "tst_latest_steps.moc"
