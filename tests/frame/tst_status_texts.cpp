// The window's words and bar, as rules from where the upgrade stands to the
// carried layout's texts, one table per rule.

#include <QtTest>

#include "frame/support_misc.h"

#include "control/sm_b.h"
#include "control/verdict.h"
#include "dfu/progress_reader.h"
#include "frame/status_texts.h"
#include "gui/settings_gui.h"

using verdict::Verdict;

namespace {

// Checks the words and bar states that status_texts builds against the layout carried as a
// resource. The expected values are taken from that same loaded layout through text(), and words()
// hands it to the code under test, so rewording the JSON changes both sides: the tests pin which
// text is chosen and how its places are filled. ended() builds the attempt results that failed()
// and checked() turn into words.
const Settings::GUI &carried()
{
    // Loaded on the first call, which comes from a running test, and kept until the program exits,
    // so the pointer stored in Words stays valid.
    static const Settings::GUI gui = Settings::make_GUI(":resources/settings_GUI.json");
    return gui;
}

status_texts::Words words(bool self_test_failed = false)
{
    status_texts::Words w;
    w.gui = &carried();
    // kept() and unreachable() are given no product name, yet their rows expect "Vanta-7": the
    // name shown there has to come from this type.
    w.desired = Device::Talsum;
    // The expected rows spell "C3" out, so a change here or in ended() must be carried over to
    // them.
    w.desired_revision = "C3";
    w.self_test_failed = self_test_failed;
    return w;
}

QString text(const char *id)
{
    return carried().text(QString::fromLatin1(id));
}

// The verdict and the outcome are set separately, so a test can pair them freely: unit_states()
// gives two verdicts the same outcome, none.
SM_B::AttemptEnd ended(Verdict verdict, int outcome, const QString &reason = QString())
{
    SM_B::AttemptEnd end;
    end.verdict = verdict;
    end.outcome = outcome;
    end.reason = reason;
    end.product = "Vanta-7";
    end.revision_after = "C3";
    return end;
}

} // namespace

// Qt runs a slot once for each row of the slot with the same name plus "_data"; unit_states() has
// no table and runs once. No test leaves state behind for the next, apart from the loaded layout.
class TestStatusTexts : public QObject {
    Q_OBJECT

private slots:
    void failed_data()
    {
        QTest::addColumn<int>("outcome");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("shown");
        // The exit code is passed in but not expected in the text, which has no place filled.
        QTest::newRow("part-way") << int(SM_B::partly_written) << "exit code 74" << text("status_writeFailed");
        QTest::newRow("differs") << int(SM_B::differs) << "" << text("status_fwDiffers").arg("Vanta-7");
        // The place and the reason, not dfu-util's whole line.
        QTest::newRow("not stored here")
            << int(SM_B::check_failed_here)
            << "the read-back file cannot be written in /tmp/upgrade_x: dfu-util: Could not write 2048 bytes to "
               "file 3: No space left on device"
            << text("status_verifyFailedHere").arg("/tmp/upgrade_x: No space left on device");
        // The three values go into one arg() call, which fills all places in a single pass;
        // chained calls could mistake a "%1" inside a value for a place.
        QTest::newRow("back with another revision, escaped")
            << int(SM_B::returned_other) << "<b>C1</b>"
            << text("status_returnedOther").arg("Vanta-7", "&lt;b&gt;C1&lt;/b&gt;", "C3");
        // The same outcome as the row above: the empty reason alone switches to the text without
        // revisions.
        QTest::newRow("back without a readable revision")
            << int(SM_B::returned_other) << "" << text("status_returnedUnknown").arg("Vanta-7");
        // The reason goes into the text as it stands; when it is empty, as in the next row, the
        // word "unknown" takes its place.
        QTest::newRow("another process holds the unit")
            << int(SM_B::unit_busy) << "4242" << text("status_unitBusy").arg("4242");
        QTest::newRow("another process, unknown") << int(SM_B::unit_busy) << ""
                                                   << text("status_unitBusy").arg("unknown");
    }

    // B7: the verdict's text, with the attempt's words as text, not markup.
    void failed()
    {
        QFETCH(int, outcome);
        QFETCH(QString, reason);
        QFETCH(QString, shown);
        // The verdict is derived from the outcome instead of being listed in the table, so a row
        // can also fail because of_outcome() changed.
        QCOMPARE(status_texts::failed(words(), ended(verdict::of_outcome(outcome), outcome, reason)), shown);
    }

    void kept_and_unreachable_data()
    {
        QTest::addColumn<int>("kept");   // an Outcome, -1: unreachable instead
        QTest::addColumn<int>("reason"); // an Unreachable reason
        QTest::addColumn<QString>("shown");
        QTest::newRow("nothing wrong: what the tool waits for")
            << int(SM_B::none) << 0 << text("status_waitingForUnit").arg("Vanta-7");
        QTest::newRow("the unit left part-way written")
            << int(SM_B::partly_written) << 0 << text("last_partlyWritten");
        // Only the outcome reaches kept(), so this text names no place or cause, unlike the one
        // failed() gives for the same outcome.
        QTest::newRow("not checked") << int(SM_B::check_failed_here) << 0 << text("last_notChecked");
        // The platform's cause: a udev rule, or Windows' WinUSB driver.
        QTest::newRow("no access") << -1 << int(SM_B::no_access)
                                   << text(support_misc::compiled_for_platform(support_misc::windows)
                                               ? "status_noAccessWindows"
                                               : "status_noAccess");
        QTest::newRow("another device") << -1 << int(SM_B::another_device)
                                        << text("status_anotherDevice").arg("Vanta-7");
        QTest::newRow("a listing line cut") << -1 << int(SM_B::unreadable_listing)
                                            << text("status_listingUnreadable");
    }

    void kept_and_unreachable()
    {
        QFETCH(int, kept);
        QFETCH(int, reason);
        QFETCH(QString, shown);
        // The sign of "kept" alone picks the function, so an outcome used in this table must not
        // be negative. In the rows for kept() the reason column is a filler.
        QCOMPARE(kept >= 0 ? status_texts::kept(words(), kept) : status_texts::unreachable(words(), reason), shown);
    }

    // Done says whether anything was written; a failed self-test is said
    // beside every unit's state, and instead of waiting for a unit.
    void unit_states()
    {
        // The note is joined with a line break tag, so the whole result is read as markup; that is
        // why the revision below has to arrive escaped.
        const QString note = "<br>" + text("status_selfTestNote");
        // Product, revision and outcome are the same here and in the next check, so the verdict
        // alone decides between the two texts.
        QCOMPARE(status_texts::checked(words(), ended(Verdict::verified, SM_B::none)),
                 text("status_devRev").arg("Vanta-7", "C3"));
        QCOMPARE(status_texts::checked(words(), ended(Verdict::already_current, SM_B::none)),
                 text("status_alreadyCurrent").arg("Vanta-7", "C3"));
        QCOMPARE(status_texts::unit_revision(words(true), "Vanta-7", "<i>C2</i>"),
                 text("status_devRev").arg("Vanta-7", "&lt;i&gt;C2&lt;/i&gt;") + note);
        QCOMPARE(status_texts::unit_revision(words(), "Vanta-7", ""), text("status_devRevUnknown").arg("Vanta-7"));
        QCOMPARE(status_texts::no_device(words(true)), text("status_selfTestFailed"));
        QCOMPARE(status_texts::invalid_product(words(), 0, ""), text("status_unknownProduct").arg("Vanta-7"));
    }

    void step_data()
    {
        QTest::addColumn<int>("phase");
        QTest::addColumn<qint64>("done");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<bool>("ended");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("format");
        QTest::addColumn<qint64>("value");
        using B = status_texts::Bar;
        // Phases and kinds travel through the table as plain int, which a test column takes
        // without registering the enums.
        const int erase = int(DFU::Phase::erase), download = int(DFU::Phase::download),
                  upload = int(DFU::Phase::upload);
        // With a total of 0 there is no share to show, so the bar is told to stay as it is.
        QTest::newRow("length not known yet") << erase << qint64(0) << qint64(0) << false << int(B::unchanged)
                                              << "" << qint64(0);
        QTest::newRow("erasing") << erase << qint64(100) << qint64(400) << false << int(B::progress)
                                 << text("bar_erasing") << qint64(100);
        // Full only once the phase has ended.
        QTest::newRow("all sent, not ended") << download << qint64(400) << qint64(400) << false << int(B::progress)
                                             << text("bar_writing") << qint64(399);
        // The end of the phase counts, not the bytes reported: 380 of 400 is shown as 400.
        QTest::newRow("ended") << download << qint64(380) << qint64(400) << true << int(B::progress)
                               << text("bar_writing") << qint64(400);
        // The end of the upload is not the end of the work, so the bar turns busy instead of
        // showing a full 400.
        QTest::newRow("read back, then compared") << upload << qint64(400) << qint64(400) << true << int(B::busy)
                                                  << text("bar_comparing") << qint64(0);
    }

    void step()
    {
        QFETCH(int, phase);
        QFETCH(qint64, done);
        QFETCH(qint64, total);
        QFETCH(bool, ended);
        QFETCH(int, kind);
        QFETCH(QString, format);
        QFETCH(qint64, value);
        // Until the phase ends the value stays below the total: 400 of 400 gives 399, while 100 of
        // 400 passes through as 100.
        const status_texts::Bar bar = status_texts::step(words(), phase, done, total, ended);
        // All three fields are compared for every kind, so an unchanged bar must also come with an
        // empty format and the value 0.
        QCOMPARE(int(bar.kind), kind);
        QCOMPARE(bar.format, format);
        QCOMPARE(bar.value, value);
    }
};

QTEST_GUILESS_MAIN(TestStatusTexts)
#include "tst_status_texts.moc"
