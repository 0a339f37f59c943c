// The one table of how an attempt ends: every verdict once, the machine's
// reasons and the scan's problems each mapped to theirs, and the window's
// texts in the carried layout.

#include <QSet>
#include <QtTest>

#include "control/sm_b.h"
#include "control/verdict.h"
#include "gui/settings_gui.h"

using verdict::Verdict;

Q_DECLARE_METATYPE(Verdict)

class TestVerdict : public QObject {
    Q_OBJECT

private slots:
    void every_verdict_once()
    {
        QSet<int> seen;
        QSet<QString> keys;
        for (const verdict::Row &r : verdict::table()) {
            QVERIFY2(!seen.contains(int(r.verdict)), r.key);
            seen.insert(int(r.verdict));
            QVERIFY2(!keys.contains(r.key), r.key);
            keys.insert(r.key);
            QCOMPARE(&verdict::row(r.verdict), &r);
        }
        QCOMPARE(seen.size(), int(Verdict::usage) + 1);
    }

    void of_outcome_data()
    {
        QTest::addColumn<int>("outcome");
        QTest::addColumn<Verdict>("verdict");
        QTest::newRow("nothing written") << int(SM_B::nothing_written) << Verdict::nothing_written;
        QTest::newRow("part-way") << int(SM_B::partly_written) << Verdict::partly_written;
        QTest::newRow("image damaged") << int(SM_B::image_damaged) << Verdict::image_damaged;
        QTest::newRow("differs") << int(SM_B::differs) << Verdict::check_failed;
        QTest::newRow("read-back failed") << int(SM_B::check_failed) << Verdict::check_not_run;
        QTest::newRow("not stored here") << int(SM_B::check_failed_here) << Verdict::check_failed_here;
        QTest::newRow("back with another") << int(SM_B::returned_other) << Verdict::returned_other;
        QTest::newRow("not started") << int(SM_B::not_started) << Verdict::not_started;
        QTest::newRow("a second unit") << int(SM_B::not_started_several) << Verdict::several_units;
        QTest::newRow("another process") << int(SM_B::unit_busy) << Verdict::unit_busy;
        // A verdict with no reason given is a read-back that differs.
        QTest::newRow("none") << int(SM_B::none) << Verdict::check_failed;
    }

    // Each of the machine's reasons for B7 has its verdict, and the window
    // has a text for it now and once the unit has gone.
    void of_outcome()
    {
        QFETCH(int, outcome);
        QFETCH(Verdict, verdict);
        QCOMPARE(verdict::of_outcome(outcome), verdict);
        const Settings::GUI gui = Settings::make_GUI(":resources/settings_GUI.json");
        const verdict::Row &r = verdict::row(verdict);
        QVERIFY2(!gui.text(r.window_now).isEmpty(), r.window_now);
        QVERIFY2(!gui.text(r.window_kept).isEmpty(), r.window_kept);
    }

    void of_unreachable_data()
    {
        QTest::addColumn<int>("reason");
        QTest::addColumn<Verdict>("verdict");
        QTest::newRow("no unit") << int(SM_B::reachable) << Verdict::no_unit;
        QTest::newRow("listing failed") << int(SM_B::listing_failed) << Verdict::dfu_util_failed;
        QTest::newRow("no access") << int(SM_B::no_access) << Verdict::no_access;
        QTest::newRow("unreadable") << int(SM_B::unreadable) << Verdict::unreadable;
        QTest::newRow("several") << int(SM_B::several_units) << Verdict::several_units;
        QTest::newRow("another device") << int(SM_B::another_device) << Verdict::other_product;
        QTest::newRow("a listing line cut") << int(SM_B::unreadable_listing) << Verdict::unreadable;
    }

    void of_unreachable()
    {
        QFETCH(int, reason);
        QFETCH(Verdict, verdict);
        QCOMPARE(verdict::of_unreachable(reason), verdict);
    }

    // The machine's reasons are the scan's problems, number for number.
    void scan_problems_are_reasons()
    {
        QCOMPARE(int(SM_B::listing_failed), int(DFU::ScanProblem::listing_failed));
        QCOMPARE(int(SM_B::no_access), int(DFU::ScanProblem::no_access));
        QCOMPARE(int(SM_B::several_units), int(DFU::ScanProblem::several_units));
        QCOMPARE(int(SM_B::another_device), int(DFU::ScanProblem::another_device));
        QCOMPARE(int(SM_B::unreadable_listing), int(DFU::ScanProblem::unreadable_line));
        QCOMPARE(int(SM_B::unreadable), int(DFU::ScanProblem::unreadable_serial));
    }

    // The help's exit table: every code once, in the table's order.
    void exit_table()
    {
        const QStringList lines = verdict::exit_table().split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.first(), QString("Exit status:"));
        QStringList codes;
        for (const QString &line : lines.mid(1))
            if (!line.startsWith("       "))
                codes << line.trimmed().section(' ', 0, 0);
        QCOMPARE(codes, (QStringList{"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "64", "130"}));
    }
};

QTEST_GUILESS_MAIN(TestVerdict)
#include "tst_verdict.moc"
