// lumetra-upgrade-cli as a whole program against the simulated units: the
// outcome table, progress on a terminal and a pipe, the report file, signals
// during a write, and two units upgraded by two processes at once.

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <thread>
#if !defined(Q_OS_WIN)
#include <fcntl.h>
#include <pty.h>
#include <sys/file.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "control/verdict.h"
#include "cli/report.h"
#include "control/sm_a.h"
#include "control/sm_b.h"
#include "helpers/mount.h"
#include "helpers/sim_sandbox.h"
#include "helpers/watched_program.h"
#include "helpers/test_platform.h"
#include "dfu/unit_lock.h"

namespace {

// Built against a worker that tells how far a failed write got and reports
// dfu-util's progress (it also keeps to one unit by itself).

constexpr int generous_ms = 90000;

// Adds to SimSandbox what the tests here compare against: the environment for the program, the
// flash of a simulated unit and the image it should hold afterwards. Each test, and each row of a
// data table, builds a sandbox of its own, so no simulated state passes from one run to the next.
class Sandbox : public SimSandbox {
public:
    // Used for each start of the program here, through Program or a plain QProcess, so each of
    // these tests also shows that the program runs without a display.
    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = sim_environment();
        env.remove("QT_QPA_PLATFORM"); // no display of any kind is needed
        env.remove("DISPLAY");
        env.remove("WAYLAND_DISPLAY");
        return env;
    }

    // The start of a unit's flash (unit 1 or 2), as long as the carried image.
    QByteArray unit_flash(int unit) const
    {
        // Unit 1 keeps its flash at the top of the state folder; any other number reads the second
        // unit's.
        QFile file(state.filePath(unit == 1 ? "flash.bin" : "unit2/flash.bin"));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        // Cut to the image's length so that the result can be compared with image() as a whole;
        // what the flash holds beyond that length is not looked at.
        return file.read(image().size());
    }

    // Read afresh from the firmware file at each call. The tests compare it with the flash after a
    // write and hash it to check the SHA-256 in the report.
    static QByteArray image()
    {
        QFile file(FIRMWARE_BIN);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
};

// What one ended run left behind. The defaults are those of a crash (code -1, CrashExit), so a Run
// that was never filled in cannot pass for a success.
struct Run {
    int code = -1;
    QProcess::ExitStatus status = QProcess::CrashExit;
    // Standard output stays as bytes because it carries the JSON lines; standard error is decoded,
    // being text for people.
    QByteArray out;
    QString err;

    // Empty parts are skipped, so the line feed at the end adds no empty last entry and last() is
    // the final message. With no output the list is empty, and first() or last() must not be
    // called on it.
    QStringList err_lines() const { return err.split('\n', Qt::SkipEmptyParts); }
    // One object per non-empty line of standard output, in order. A line that is no JSON object is
    // kept as {"bad": line}, so it still counts as a line and a failing test can print it.
    QList<QJsonObject> json() const
    {
        QList<QJsonObject> objects;
        for (const QByteArray& line : out.split('\n')) {
            if (line.isEmpty())
                continue;
            QJsonParseError error;
            const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
            // Both conditions are needed: a line such as [1] parses without an error and yet is no
            // object, so it too ends up as "bad".
            objects.append(error.error == QJsonParseError::NoError && doc.isObject() ? doc.object()
                                                                                    : QJsonObject{{"bad", QString(line)}});
        }
        return objects;
    }
};

// A running program that a test can follow and interrupt. The order is start(), then any number of
// wait_for_err() and signal() calls, and finish() last, which hands over all the output as a Run.
class Program : public WatchedProgram {
public:
    // Fixes the executable and takes the environment from the sandbox. A test that needs another
    // environment has to set up the process member itself, as every_exit_code_reached() does on
    // Windows.
    void start(const Sandbox& box, const QStringList& args)
    {
        WatchedProgram::start(LUMETRA_CLI, args, box.environment());
    }

    // Until standard error has shown TEXT that many times.
    bool wait_for_err(const QString& text, int ms = generous_ms, int times = 1)
    {
        // Started once, outside the loop, so the limit covers the whole wait and not each pause in
        // the output.
        QElapsedTimer timer;
        timer.start();
        // The count runs over everything in err since the start, not just over new text. To wait
        // for a second showing of a text already seen, pass times = 2; with 1 the call would
        // return at once.
        for (read(); err.count(text) < times; read()) {
            // A program that has ended prints nothing more, so the wait fails right away instead
            // of sitting out the 90 s.
            if (timer.elapsed() > ms || process.state() == QProcess::NotRunning)
                return false;
            // No event loop runs in these tests, so this call is what lets QProcess take in
            // output. Its 100 ms bound keeps the loop turning, so that the time limit and the
            // process state are looked at even while the program is silent.
            process.waitForReadyRead(100);
        }
        return true;
    }

    // Lets the base class wait for the end first, since exit status and code mean something only
    // then. The Run holds copies of the output, including what wait_for_err() has already looked
    // at, and so outlives the Program.
    Run finish(int ms = generous_ms)
    {
        WatchedProgram::finish(ms);
        Run run;
        run.status = process.exitStatus();
        run.code = process.exitCode();
        run.out = out;
        run.err = err;
        return run;
    }
};

// For runs that need nothing done to them on the way: start, wait for the end, return the result.
Run run_cli(const Sandbox& box, const QStringList& args)
{
    Program program;
    program.start(box, args);
    return program.finish();
}

// Appends --simulator to a copy of the arguments, so the caller's list stays as it was.
// {"upgrade", "--wait", "1"} becomes upgrade --wait 1 --simulator.
QStringList sim(QStringList args)
{
    return args << "--simulator";
}

} // namespace

// Qt Test runs the private slots in the order of their declaration and calls a slot named X_data
// first to fill the table for X. The slots share one piece of state, the set of exit codes
// reached, which makes their order matter.
class TestCli : public QObject {
    Q_OBJECT

    QSet<int> reached; // exit codes the outcome rows reached

private slots:
    void outcomes_data();
    void outcomes();
    void planned_outcomes_data();
    void planned_outcomes();
    // Must stay below outcomes() and planned_outcomes(): it judges the set of exit codes those two
    // fill.
    void every_exit_code_reached();
    void usage_and_help();
    void list_data();
    void list();
    void progress_on_a_terminal();
    void progress_through_a_pipe();
    void report_lines_stay_whole();
    void report_of_an_attempt();
    void report_line_cut_by_a_full_disk();
    void standard_descriptors_closed_data();
    void standard_descriptors_closed();
    void unit_locked_by_another_process();
    void too_few_descriptors();
    void signal_during_a_write();
    void signal_while_waiting();
    void terminal_closed_during_a_write();
    void two_units_at_once_data();
    void two_units_at_once();
    void bench_one_unit_after_another();
    void no_widgets_linked();
};

// The table outcomes() works through. Each row gives the arguments, the simulated configuration
// and what must come of them: the exit code, the last line on standard error and the "result" of
// the JSON output. An empty result marks a usage error, which must print no JSON at all.
void TestCli::outcomes_data()
{
    // The values of a row are streamed in the order of these columns and must have their types; Qt
    // Test turns a plain string literal into a QString, so the text columns accept one.
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("config");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");   // the last line on standard error
    QTest::addColumn<QString>("result"); // the JSON result's "result"

    const QString serial = "315A28A0B956";
    QTest::newRow("verified") << sim({"upgrade", "--json"}) << "older_revision" << 0
                              << serial + ": upgraded from C2 to C3 and verified" << "verified";
    // Finding the carried firmware already in place has a code of its own, 2 instead of 0, and
    // outcomes() then requires the flash to be unchanged.
    QTest::newRow("already current") << sim({"upgrade", "--json"}) << "desired_revision" << 2
                                     << serial + ": already holds the carried firmware C3 (verified, nothing written)"
                                     << "already_current";
    QTest::newRow("no unit") << sim({"upgrade", "--json"}) << "no_unit" << 3
                             << "no unit attached: start the unit in its USB boot loader and connect it, or give "
                                "--wait SECONDS"
                             << "no_unit";
    // This row really waits one second. The message then names the seconds waited and no longer
    // suggests --wait, unlike the row above.
    QTest::newRow("no unit after --wait") << sim({"upgrade", "--json", "--wait", "1"}) << "no_unit" << 3
                                          << "no unit attached in the 1 s waited: start the unit in its USB boot "
                                             "loader and connect it"
                                          << "no_unit";
    // The serials attached tell which one was meant.
    QTest::newRow("no unit has the serial asked for")
        << sim({"upgrade", "--json", "--serial", "NOPE"}) << "two_units" << 3
        << "no unit has the serial NOPE (attached: 315A28A0B956, 3267349C3131): pick one of them with --serial"
        << "no_unit";
    QTest::newRow("two units, none picked") << sim({"upgrade", "--json"}) << "two_units" << 4
                                            << "more than one unit attached: pick one with --serial or --port"
                                            << "several_units";
    // Both units answer to the serial asked for, so --serial does not settle the choice. The
    // program must stop with 4 and not take the first match.
    QTest::newRow("two units, same serial") << sim({"upgrade", "--json", "--serial", "STM32FxSTM32"})
                                            << "two_text_serial" << 4
                                            << "more than one unit attached: pick one with --serial or --port"
                                            << "several_units";
    const QString not_a_unit = ": not written; this tool upgrades the Vanta-7 only";
    QTest::newRow("other product") << sim({"upgrade", "--json"}) << "other_product" << 5
                                   << serial + ": not a Vanta-7 (0483:df11 on path 1-1)" + not_a_unit
                                   << "other_product";
    // Another STM32 boot loader is never taken for a unit: its memory maps differ.
    QTest::newRow("another STM32 boot loader") << sim({"upgrade", "--json"}) << "other_stm32_l4" << 5
                                               << "not a Vanta-7 (0483:df11 on path 1-1)" + not_a_unit
                                               << "other_product";
    QTest::newRow("unknown product") << sim({"upgrade", "--json"}) << "unknown_product" << 5
                                     << serial + ": not a Vanta-7 (0483:df11 on path 1-1)" + not_a_unit
                                     << "other_product";
#if !LUMETRA_SERVICE_BUILD
    // Left out of a service build, so the refusal with code 5 is expected of the ordinary build
    // only.
    QTest::newRow("no product record") << sim({"upgrade", "--json"}) << "blank_otp" << 5
                                       << serial + ": the unit has no product record: not written; Lumetra "
                                                   "service can help"
                                       << "no_product_record";
#endif
#if defined(Q_OS_WIN)
    // Windows: the missing WinUSB driver, and how to bind it.
    QTest::newRow("no access") << sim({"upgrade", "--json"}) << "no_permission" << 6
                               << "no access to the unit: Windows has no WinUSB driver for its boot loader (USB "
                                  "0483:df11), which dfu-util needs; install the driver (the installer's \"USB "
                                  "driver for the unit\", or in Device Manager: STM32 BOOTLOADER, Update driver, "
                                  "Browse my computer, Let me pick, Universal Serial Bus devices, WinUsb Device), "
                                  "then unplug and reconnect the unit"
                               << "no_access";
#else
    // The remedy in the text depends on the system; the exit code 6 and the result "no_access" are
    // the same on both.
    QTest::newRow("no access") << sim({"upgrade", "--json"}) << "no_permission" << 6
                               << "no access to the unit: give this account access with a udev rule and a "
                                  "group such as plugdev (see ACCESS in lumetra-upgrade-cli(1))"
                               << "no_access";
#endif
    // Codes 7 to 9 tell how far an attempt got: 7 when nothing was written, 8 when the write broke
    // off part-way, 9 when the write went through but the check did not confirm it. For 7
    // outcomes() also compares the flash with its state before the run.
    QTest::newRow("unit gone before the write") << sim({"upgrade", "--json"}) << "vanishes_after_reading" << 7
                                                << serial + ": the write did not start: the unit was gone or "
                                                            "replaced; nothing written; connect the unit in its "
                                                            "USB boot loader and run upgrade again"
                                                << "not_started";
    QTest::newRow("write fails part-way") << sim({"upgrade", "--json"}) << "write_fails" << 8
                                          << serial + ": the write failed part-way: the unit has no working "
                                                      "firmware, upgrade it again"
                                          << "partly_written";
    // Several rows end with code 9, for a flash that differs, a read-back that fails, a unit that
    // returns with another revision and a read-back that cannot be stored. The JSON result is what
    // tells these cases apart.
    QTest::newRow("read back differs") << sim({"upgrade", "--json"}) << "write_corrupts" << 9
                                       << serial + ": the check failed: the flash read back differs from the "
                                                   "carried firmware; run upgrade again"
                                       << "check_failed";
    QTest::newRow("read-back fails") << sim({"upgrade", "--json"}) << "vanishes_during_readback" << 9
                                     << serial + ": the check failed: the flash could not be read back; keep "
                                                 "the unit connected and run upgrade again"
                                     << "check_not_run";
    QTest::newRow("returns with another revision") << sim({"upgrade", "--json"}) << "returns_other_revision" << 9
                                                   << serial + ": the check failed: the unit came back with "
                                                               "firmware C1; run upgrade again"
                                                   << "returned_other";
    // Code 10 is for dfu-util itself failing, here when it lists the devices and in the next row
    // already in the self-test. No unit has been picked by then, so the text starts without a
    // serial.
    QTest::newRow("listing fails") << sim({"upgrade", "--json"}) << "list_fails" << 10
                                   << "dfu-util could not run: unplug the unit, plug it in again and run the command "
                                      "again (--verbose shows why)"
                                   << "dfu_util_failed";
    // In simulator mode the dfu-util that fails is the simulated one.
    QTest::newRow("self-test fails")
        << sim({"upgrade", "--json"}) << "bad_version" << 10
        << "dfu-util could not run: the simulated dfu-util fails the tool's self-test (run with --verbose for "
           "its output)"
        << "dfu_util_failed";
    // The unit is found and named by its serial, but reading it fails: code 11, apart from the 10
    // of a dfu-util that cannot run.
    QTest::newRow("unit unreadable") << sim({"upgrade", "--json"}) << "otp_read_fails" << 11
                                     << serial + ": the unit cannot be read: start it again in its USB boot "
                                                 "loader, reconnect it and run the command again (--verbose shows "
                                                 "why)"
                                     << "unreadable";
    // This computer's side: the place and the reason, and what to do.
    QTest::newRow("read-back not stored here")
        << sim({"upgrade", "--json"}) << "readback_file_fails" << 9
        << serial + ": the check failed on this computer: the read-back could not be stored in TMP: No space "
                    "left on device; free space there and run upgrade again"
        << "check_failed_here";
    // The report's place is checked before the unit is touched; a line that
    // cannot be added has a code of its own, which a unit's failure outranks.
    QTest::newRow("report cannot be written: nothing written")
        << sim({"upgrade", "--json", "--report", "/nonexistent-directory/report.jsonl"}) << "older_revision" << 64
        << "Try 'lumetra-upgrade-cli --help'." << "";
    // A disk that is always full; Windows has none, and under Wine the write
    // to the Linux device fails in Wine's words.
#if defined(Q_OS_WIN)
    const QString full = "Cannot append to the report \"/dev/full\": Invalid function.";
#else
    const QString full = "Cannot append to the report \"/dev/full\": No space left on device";
#endif
    // The upgrade itself went well, so the lost line decides: code 12, and the JSON result says
    // "report_lost".
    QTest::newRow("report line lost after a verified upgrade")
        << sim({"upgrade", "--json", "--report", "/dev/full"}) << "older_revision" << 12 << full << "report_lost";
    // Here the last line on standard error is about the report, while the exit code and the JSON
    // result stay those of the check. That split is why outcomes() does not compare the JSON text
    // on this row.
    QTest::newRow("report line lost after a failed check: the check's code")
        << sim({"upgrade", "--json", "--report", "/dev/full"}) << "write_corrupts" << 9 << full << "check_failed";
    // Usage errors end with 64 and leave standard output empty, even though --json was given.
    QTest::newRow("unknown command") << sim({"frobnicate", "--json"}) << "older_revision" << 64
                                     << "Try 'lumetra-upgrade-cli --help'." << "";
    QTest::newRow("--wait without a number") << sim({"upgrade", "--wait", "soon"}) << "older_revision" << 64
                                             << "Try 'lumetra-upgrade-cli --help'." << "";
    // --wait is an option of upgrade; list must refuse it and not ignore it.
    QTest::newRow("--wait on list") << sim({"list", "--wait", "3"}) << "older_revision" << 64
                                    << "Try 'lumetra-upgrade-cli --help'." << "";
}

// Runs one row in a fresh sandbox and compares, in this order, the exit code, the last line on
// standard error, the JSON output, the flash and what was left on the disk.
void TestCli::outcomes()
{
    QFETCH(QStringList, args);
    QFETCH(QString, config);
    QFETCH(int, code);
    QFETCH(QString, text);
    QFETCH(QString, result);

    Sandbox box;
    QVERIFY(box.prepare(config));
    // Taken before the program starts, as the measure for the rows in which nothing may be
    // written.
    const QByteArray before = box.unit_flash(1);
    const Run run = run_cli(box, args);
    // Checked first because an exit code means nothing after a crash. The code itself is checked
    // with QVERIFY2 so that a mismatch prints what the program said.
    QCOMPARE(run.status, QProcess::NormalExit);
    QVERIFY2(run.code == code, qPrintable(run.err));
    // A failed check returns from the function, so only codes that were really seen get this far
    // into the set.
    reached.insert(code);
    // Guards the calls of last() below, which need at least one line.
    QVERIFY2(!run.err_lines().isEmpty(), "nothing on standard error");
    // TMP: the working directory, in the sandbox's TMPDIR.
    const QRegularExpression working_dir(" in " + QRegularExpression::escape(box.tmp.path())
                                         + "/upgrade_[A-Za-z0-9]+: ");
    // Swaps the working directory, whose name ends in characters that change from run to run, for
    // the fixed word in the table: " in <tmp>/upgrade_Ab12: " becomes " in TMP: ". The line is
    // taken by value because replace() changes it in place.
    const auto named = [&working_dir](QString line) { return line.replace(working_dir, " in TMP: "); };
    QCOMPARE(named(run.err_lines().last()), text);

    const QList<QJsonObject> objects = run.json();
    if (result.isEmpty()) {
        QCOMPARE(run.out, QByteArray()); // a usage error is no result
    } else {
        QVERIFY(!objects.isEmpty());
        const QJsonObject last = objects.last();
        QCOMPARE(last.value("event").toString(), QString("result"));
        QCOMPARE(last.value("result").toString(), result);
        // The code inside the JSON must be the one the process really ended with.
        QCOMPARE(last.value("exit_code").toInt(), code);
        // All rows but one have the same text in both places. After a failed check with a lost
        // report line, standard error ends with the report's message, which is not the text of the
        // check's result.
        if (code != 9 || !text.startsWith("Cannot append"))
            QCOMPARE(named(last.value("text").toString()), text);
        // Every line counts, not just the last: Run::json() marks whatever was no JSON object as
        // "bad", and its text is printed here.
        for (const QJsonObject& object : objects)
            QVERIFY2(!object.contains("bad"), qPrintable(object.value("bad").toString()));
    }
    // Nothing is written where the table says so.
    if (code == 2 || code == 3 || code == 4 || code == 5 || code == 6 || code == 7 || code == 10 || code == 11
        || code == 64)
        QCOMPARE(box.unit_flash(1), before);
    // Rows with code 8, 9 or 12 get no comparison of the flash; for them the exit code, the texts
    // and the JSON result are the whole test.
    if (code == 0)
        QCOMPARE(box.unit_flash(1), Sandbox::image());
    // Holds for each row, the failed ones too: the program has to remove its working files
    // whichever way it ends.
    QCOMPARE(box.leftovers(), QStringList());
}

// Outcomes whose stage only a machine that reports it can tell.
void TestCli::planned_outcomes_data()
{
    // No text column here: these rows are judged by exit code and JSON result alone.
    QTest::addColumn<QString>("config");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("result");
    // Shares code 7 with the unit that was gone before the write, but the result is
    // "nothing_written" and not "not_started", as the write was begun and failed at the claim.
    QTest::newRow("claim fails: nothing written") << "write_claim_fails" << 7 << "nothing_written";
    QTest::newRow("leave unconfirmed: the read-back decides") << "leave_unconfirmed" << 0 << "verified";
    QTest::newRow("read-back file fails here") << "readback_file_fails" << 9 << "check_failed_here";
}

// A shorter form of outcomes() without the comparison of texts and flash. It adds to the same set
// of codes, so its rows count in every_exit_code_reached().
void TestCli::planned_outcomes()
{
    QFETCH(QString, config);
    QFETCH(int, code);
    QFETCH(QString, result);
    Sandbox box;
    QVERIFY(box.prepare(config));
    const Run run = run_cli(box, sim({"upgrade", "--json"}));
    QVERIFY2(run.code == code, qPrintable(run.err));
    reached.insert(code);
    QVERIFY(!run.json().isEmpty());
    QCOMPARE(run.json().last().value("result").toString(), result);
}

// Runs after the rows above (and the signal tests add 130).
void TestCli::every_exit_code_reached()
{
    // When this function is run alone by its name, the rows have not run and the set is empty.
    // Every code would then look missing, which would say nothing about the program.
    if (reached.isEmpty())
        QSKIP("counts what the outcome rows reached: run with them");
    // Built from the program's own table of verdicts, so an exit code added there fails this test
    // until some row reaches it.
    QSet<int> table;
    for (const verdict::Row& row : verdict::table())
        table.insert(row.exit_code);
    // Put in by hand because the tests that check these two codes are declared further down and
    // have not run yet.
    reached.insert(130); // signal_while_waiting, signal_during_a_write
    reached.insert(0);   // list
    // Codes of the table that nothing has reached. With a table of 0, 1, 2 and a reached set of 0,
    // 2, 64 this leaves 1; a reached code that the table lacks does not matter here.
    QSet<int> missing = table - reached;
    // Exit 1: the start-up failure is reached by no_working_directory in the
    // window's tests, the same session::prepare; here only as root.
#if defined(Q_OS_WIN)
    // No place for the working directory: TMP a file, no profile folder.
    {
        Sandbox box;
        QVERIFY(box.prepare("older_revision"));
        const QString file = box.tmp.path() + "/a-file";
        QVERIFY(QFile(file).open(QIODevice::WriteOnly));
        QProcessEnvironment env = box.environment();
        env.insert("TMP", file);
        env.insert("TEMP", file);
        env.remove("LOCALAPPDATA");
        Program program;
        program.process.setProcessEnvironment(env);
        // Started through the process member because Program::start() would put the sandbox's
        // unchanged environment back. finish() collects the output as usual.
        program.process.start(LUMETRA_CLI, {"upgrade", "--simulator"});
        const Run run = program.finish();
        QVERIFY2(run.code == 1, qPrintable(run.err));
        QVERIFY2(run.err.contains("Cannot start: no working directory can be made") && run.err.contains("Set TMP"),
                 qPrintable(run.err));
        // Only now, after the code and the message have been checked, does exit 1 count as
        // reached.
        missing.remove(1);
    }
#endif
    // Mounting in a namespace of its own needs root and the unshare tool. Without either, code 1
    // stays in the missing set and the test ends in a skip further down.
    if (test_platform::is_root() && !QStandardPaths::findExecutable("unshare").isEmpty()) {
        Sandbox box;
        QVERIFY(box.prepare("older_revision"));
        const QString small = box.tmp.path() + "/small";
        QVERIFY(QDir().mkpath(small));
        QProcess process;
        QProcessEnvironment env = box.environment();
        env.insert("TMPDIR", small);
        process.setProcessEnvironment(env);
        // A private mount namespace: a tmpfs with room for one carried file only.
        process.start("unshare", {"-m", "sh", "-c", "mount -t tmpfs -o size=1m tmpfs \"$0\" && exec \"$@\"",
                                  small, LUMETRA_CLI, "upgrade", "--simulator"});
        // sh takes the first word after its script as $0, here the mount point, and the rest as
        // $@, the program with its arguments. exec then replaces the shell, so the exit code read
        // below is the program's own.
        QVERIFY(process.waitForFinished(generous_ms));
        const QString err = QString::fromLocal8Bit(process.readAllStandardError());
        // A message from mount itself means that mounting is not allowed here, in a container for
        // instance. Because of the && the program was then never started, so nothing is concluded
        // and code 1 stays missing.
        if (!err.contains("mount:")) {
            QVERIFY2(process.exitCode() == 1, qPrintable(err));
            QVERIFY(err.contains("Cannot start: the tool's files cannot be written to"));
            missing.remove(1);
        }
    }
    if (missing.contains(1))
        QSKIP("exit 1 needs root and unshare here");
    QCOMPARE(missing, QSet<int>());
}

// Help and version go to standard output and end with 0; a call without a command is a usage error
// and ends with 64. None of these runs needs the simulator.
void TestCli::usage_and_help()
{
    Sandbox box;
    QVERIFY(box.prepare("older_revision"));
    Run run = run_cli(box, {"--help"});
    QCOMPARE(run.code, 0);
    const QString help = QString::fromLocal8Bit(run.out);
    // Each exit code of the verdict table must have a line in the help, so the two cannot drift
    // apart. The pattern takes in the line feed, the indent and the space after the number: "\n  1
    // " is not found in the lines of 10, 11 or 12.
    for (const verdict::Row& row : verdict::table())
        QVERIFY2(help.contains(QString("\n  %1 ").arg(row.exit_code)), qPrintable(QString::number(row.exit_code)));
    QVERIFY(help.startsWith("Usage: lumetra-upgrade-cli command [options]\n"));
    QVERIFY(help.contains("bench"));
    // Help after a command describes that command with its own options, such as --wait, which the
    // checks below look for.
    run = run_cli(box, {"upgrade", "--help"});
    QCOMPARE(run.code, 0);
    QVERIFY(run.out.startsWith("Usage: lumetra-upgrade-cli upgrade [options]\n"));
    QVERIFY(QString::fromLocal8Bit(run.out).contains("--wait <SECONDS>"));
    run = run_cli(box, {"--version"});
    QCOMPARE(run.code, 0);
    QVERIFY(run.out.startsWith("lumetra-upgrade-cli " PROJECT_VERSION "\n"));
    QVERIFY(run.out.contains("Firmware carried: Vanta-7, revision C3"));
    run = run_cli(box, {});
    QCOMPARE(run.code, 64);
    QCOMPARE(run.err_lines().first(), QString("lumetra-upgrade-cli: No command: list, upgrade or bench."));
}

// Each row gives all the lines expected on standard error, in order, and beside them the verdicts
// expected in the JSON output, one per device.
void TestCli::list_data()
{
    QTest::addColumn<QString>("config");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QStringList>("verdicts");

    QTest::newRow("two units") << "two_units" << QStringList()
                               << QStringList{"315A28A0B956  0483:df11  path 1-1  Vanta-7  C2  upgrade possible",
                                              "3267349C3131  0483:df11  path 1-2  Vanta-7  C2  upgrade possible"}
                               << QStringList{"upgrade_possible", "upgrade_possible"};
    // --port narrows the list to one device; the other one must show up neither in the text nor in
    // the JSON.
    QTest::newRow("one of two by its port") << "two_units" << QStringList{"--port", "1-2"}
                                            << QStringList{"3267349C3131  0483:df11  path 1-2  Vanta-7  C2  upgrade possible"}
                                            << QStringList{"upgrade_possible"};
    QTest::newRow("another maker's board") << "other_maker_dfu" << QStringList()
                                           << QStringList{"315A28A0B956  0483:df11  path 1-1  Vanta-7  C2  upgrade possible",
                                                          "0001  1209:2444  path 2-1  -  -  another maker's device"}
                                           << QStringList{"upgrade_possible", "other_device"};
    // Judged as the upgrade judges them: by the memory maps, and a serial that names one unit.
    QTest::newRow("another STM32 boot loader") << "other_stm32_l4" << QStringList()
                                               << QStringList{"2064378D5739  0483:df11  path 1-1  -  -  another maker's device"}
                                               << QStringList{"other_device"};
    // An unknown serial does not end the listing: the device keeps its line, with dashes for what
    // could not be learned.
    QTest::newRow("unit with an unreadable serial") << "serial_unknown" << QStringList()
                                                    << QStringList{"UNKNOWN  0483:df11  path 1-1  -  -  cannot be read"}
                                                    << QStringList{"unreadable"};
    QTest::newRow("current") << "desired_revision" << QStringList()
                             << QStringList{"315A28A0B956  0483:df11  path 1-1  Vanta-7  C3  already current"}
                             << QStringList{"already_current"};
    QTest::newRow("other product") << "other_product" << QStringList()
                                   << QStringList{"315A28A0B956  0483:df11  path 1-1  Vanta-6  B7  another product"}
                                   << QStringList{"other_product"};
    // Present in every build, unlike the row with the same configuration in outcomes_data():
    // listing a unit without a product record gives the same verdict either way.
    QTest::newRow("blank record") << "blank_otp" << QStringList()
                                  << QStringList{"315A28A0B956  0483:df11  path 1-1  N/A  -  no product record"}
                                  << QStringList{"no_product_record"};
#if defined(Q_OS_WIN)
    QTest::newRow("no access") << "no_permission" << QStringList()
                               << QStringList{"-  0483:df11  devnum 5  cannot be opened (no access: Windows has no "
                                              "WinUSB driver for it)"}
                               << QStringList{"no_access"};
#else
    // A device that cannot be opened gives away neither serial nor product, so a dash and the
    // device number stand where serial and path are otherwise. Listing it is still a success.
    QTest::newRow("no access") << "no_permission" << QStringList()
                               << QStringList{"-  0483:df11  devnum 5  cannot be opened (no access: see ACCESS in "
                                              "lumetra-upgrade-cli(1))"}
                               << QStringList{"no_access"};
#endif
    // Nothing attached is a valid answer for list: the exit code is 0, where upgrade would end
    // with 3, and the JSON holds just the final result with a count of 0.
    QTest::newRow("nothing") << "no_unit" << QStringList() << QStringList{"No device in DFU mode attached"}
                             << QStringList();
}

// Every row must end with code 0, whatever state the devices are in: list reports and does not
// judge the run by what it finds.
void TestCli::list()
{
    QFETCH(QString, config);
    QFETCH(QStringList, args);
    QFETCH(QStringList, lines);
    QFETCH(QStringList, verdicts);
    Sandbox box;
    QVERIFY(box.prepare(config));
    const Run run = run_cli(box, sim(QStringList{"list", "--json"} + args));
    QCOMPARE(run.code, 0);
    QCOMPARE(run.err_lines(), lines);
    const QList<QJsonObject> objects = run.json();
    QStringList seen;
    // The last object is the closing result, so it is left out here. For two units there are three
    // objects and two verdicts; with no unit there is one object and the list stays empty.
    for (const QJsonObject& object : objects.mid(0, objects.size() - 1))
        seen << object.value("verdict").toString();
    QCOMPARE(seen, verdicts);
    QCOMPARE(objects.last().value("result").toString(), QString("listed"));
    QCOMPARE(objects.last().value("count").toInt(), verdicts.size());
}

// A write with visible steps: about 1 s of erase and 3 s of download.
static bool slow_write(const Sandbox& box)
{
    // Callers do this after prepare() and before the program starts. Without the delays the
    // simulated write could be over before a test sees its progress, sends a signal into it or
    // gets a second write to overlap with it.
    return box.touch("erase_ms", "1000\n") && box.touch("download_ms", "3000\n");
}

// QProcess would give the program pipes, so this test starts it on a pseudo-terminal instead.
// Standard output and standard error then arrive mixed in one stream.
void TestCli::progress_on_a_terminal()
{
#if defined(Q_OS_WIN)
    QSKIP("a pseudo-terminal is POSIX: a Windows console cannot be opened for a program under test here");
#else
    Sandbox box;
    QVERIFY(box.prepare("older_revision"));
    QVERIFY(slow_write(box));
    std::vector<QByteArray> env_bytes;
    // All of the environment and the arguments are prepared before the fork, so that the child has
    // nothing to allocate between fork and exec.
    for (const QString& e : box.environment().toStringList())
        env_bytes.push_back(e.toLocal8Bit());
    std::vector<char*> envp;
    // The pointers are taken once the vector is complete, and they point into env_bytes, which
    // therefore has to live until execve() has run.
    for (QByteArray& e : env_bytes)
        envp.push_back(e.data());
    // execve() finds the end of the list by this null pointer.
    envp.push_back(nullptr);
    QByteArray program = LUMETRA_CLI;
    // argv wants pointers to writable characters, so these are arrays and not string literals.
    char upgrade[] = "upgrade", simulator[] = "--simulator";
    char* argv[] = {program.data(), upgrade, simulator, nullptr};
    int master = -1;
    // In the child the three standard descriptors are the terminal; the parent reads its other end
    // through master. execve() returns only if it fails, and _exit(127) then ends the child
    // without running the rest of the test in a second process.
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        ::execve(argv[0], argv, envp.data());
        ::_exit(127);
    }
    QVERIFY(pid > 0);
    QByteArray seen;
    QElapsedTimer timer;
    timer.start();
    int status = 0;
    // The output has to be read while the program runs, or it would block once the terminal's
    // buffer is full. The end is taken from waitpid() and not from the reading, since on Linux a
    // read of master fails once the program's side is closed.
    for (;;) {
        pollfd fd{master, POLLIN, 0};
        // Waits 100 ms at most, so a silent program does not keep the loop from noticing its end
        // or the time limit.
        if (::poll(&fd, 1, 100) > 0) {
            char buffer[4096];
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n > 0)
                seen.append(buffer, static_cast<int>(n));
        }
        if (::waitpid(pid, &status, WNOHANG) == pid)
            break;
        QVERIFY2(timer.elapsed() < generous_ms, seen.constData());
    }
    ::close(master);
    // The exit code below may only be asked for after a normal exit, not after death by a signal.
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), 0);
    // The line is redrawn in place while the write runs, then ends with a line feed.
    const int first = seen.indexOf("\rWriting");
    QVERIFY2(first >= 0, seen.constData());
    // A second showing after the first proves that the line was redrawn and not just drawn once.
    // Starting the search at first + 1 keeps it from finding the same place again.
    QVERIFY2(seen.indexOf("\rWriting", first + 1) > first, seen.constData());
    QVERIFY(seen.contains("\rChecking"));
    // The terminal turns a line feed into carriage return and line feed, so the end is trimmed
    // before the comparison.
    QVERIFY(seen.trimmed().endsWith("315A28A0B956: upgraded from C2 to C3 and verified"));
    QVERIFY2(seen.contains("%"), seen.constData());
#endif
}

// The counterpart of the terminal test: with standard error on a pipe the same slow write must
// report in whole lines, with no carriage return anywhere.
void TestCli::progress_through_a_pipe()
{
    Sandbox box;
    QVERIFY(box.prepare("older_revision"));
    QVERIFY(slow_write(box));
    const Run run = run_cli(box, sim({"upgrade"}));
    QCOMPARE(run.code, 0);
    QVERIFY2(!run.err.contains('\r'), qPrintable(run.err));
    const QStringList lines = run.err_lines();
    // At least one line of each kind, and no exact number, because how many appear depends on the
    // machine's speed.
    QVERIFY2(lines.filter(QRegularExpression("^Writing ")).size() >= 1, qPrintable(run.err));
    QVERIFY(lines.filter(QRegularExpression("^Checking ")).size() >= 1);
    QCOMPARE(lines.first(), QString("315A28A0B956: Vanta-7, firmware C2"));
    QCOMPARE(lines.last(), QString("315A28A0B956: upgraded from C2 to C3 and verified"));
}

// Two processes append long lines to one report at the same time.
void TestCli::report_lines_stay_whole()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("report.jsonl");
    const int lines = 200;
    const auto write_lines = [&path](int c) {
        // More than 20,000 bytes per line and 200 lines per writer give the two appends every
        // chance to meet; the letter shows whose line it is.
        const QString filler(20000, QLatin1Char(c == 0 ? 'a' : 'b'));
        bool ok = true;
        // The append stands on the left of the && so that every line is tried even after one has
        // failed, while a single failure still makes the result false.
        for (int i = 0; i < lines; ++i)
            ok = cli::append_report_line(path, {{"writer", c}, {"n", i}, {"filler", filler}}) && ok;
        return ok;
    };
#if defined(Q_OS_WIN)
    // No fork: two threads, each with handles of its own, contend for the
    // LockFileEx lock as two processes do.
    bool ok[2] = {false, false};
    std::thread first([&] { ok[0] = write_lines(0); }), second([&] { ok[1] = write_lines(1); });
    // Both threads must have ended before ok and the file are read.
    first.join();
    second.join();
    QVERIFY(ok[0] && ok[1]);
#else
    pid_t children[2];
    for (int c = 0; c < 2; ++c) {
        children[c] = ::fork();
        // _exit() and not a return: the child must not go on with the test, nor run the destructor
        // of the temporary directory and so delete it under the other writer.
        if (children[c] == 0)
            ::_exit(write_lines(c) ? 0 : 1);
    }
    // Waits for both writers before the file is read, and takes their success from the exit codes.
    for (pid_t child : children) {
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
#endif
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    int count[2] = {0, 0};
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.isEmpty())
            continue;
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        QVERIFY2(!object.isEmpty(), "a line was cut or mixed");
        const int writer = object.value("writer").toInt();
        // The writers may alternate in any way, but each one's own lines must come in order: for
        // a0 b0 a1 the expected numbers are 0, 0, 1. The counter is at once the number expected
        // next and the tally of lines seen.
        QCOMPARE(object.value("n").toInt(), count[writer]++);
        QCOMPARE(object.value("filler").toString(), QString(20000, QLatin1Char(writer == 0 ? 'a' : 'b')));
    }
    // Whole lines alone would not show a lost one, so the totals are compared too.
    QCOMPARE(count[0], lines);
    QCOMPARE(count[1], lines);
}

// Two attempts on one report that already has a line: one verified, one that finds no unit. Each
// must add one line, whatever its outcome.
void TestCli::report_of_an_attempt()
{
    Sandbox box;
    QVERIFY(box.prepare("older_revision"));
    QTemporaryDir dir;
    const QString report = dir.filePath("report.jsonl");
    {
        QFile f(report);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Append));
        // Must still be the first line at the end: the report is added to and never replaced.
        f.write("{\"earlier\":1}\n");
    }
    Run run = run_cli(box, sim({"upgrade", "--report", report}));
    QCOMPARE(run.code, 0);
    // Takes the unit away in the same sandbox, so the second attempt ends with code 3.
    QVERIFY(box.plug("no_unit"));
    run = run_cli(box, sim({"upgrade", "--report", report}));
    QCOMPARE(run.code, 3);
    QFile file(report);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = file.readAll().split('\n');
    QCOMPARE(lines.size(), 4); // the earlier line, two attempts, the final line feed
    QCOMPARE(lines[0], QByteArray("{\"earlier\":1}"));
    const QJsonObject first = QJsonDocument::fromJson(lines[1]).object();
    QCOMPARE(first.value("result").toString(), QString("verified"));
    QCOMPARE(first.value("serial").toString(), QString("315A28A0B956"));
    QCOMPARE(first.value("product").toString(), QString("Vanta-7"));
    QCOMPARE(first.value("revision_before").toString(), QString("C2"));
    QCOMPARE(first.value("revision_after").toString(), QString("C3"));
    QCOMPARE(first.value("firmware_revision").toString(), QString("C3"));
    QCOMPARE(first.value("tool_version").toString(), QString(PROJECT_VERSION));
    // The report names the image by its SHA-256 in lower-case hex, computed here from the firmware
    // file itself.
    QCOMPARE(first.value("firmware_sha256").toString(),
             QString(QCryptographicHash::hash(Sandbox::image(), QCryptographicHash::Sha256).toHex()));
    QVERIFY(QDateTime::fromString(first.value("time").toString(), Qt::ISODateWithMs).isValid());
    QVERIFY(first.value("write_s").toDouble() > 0);
    QVERIFY(first.value("check_s").toDouble() > 0);
    // The duration of the attempt includes the write, so it cannot be the shorter of the two.
    QVERIFY(first.value("duration_s").toDouble() >= first.value("write_s").toDouble());
    const QJsonObject second = QJsonDocument::fromJson(lines[2]).object();
    QCOMPARE(second.value("result").toString(), QString("no_unit"));
    QCOMPARE(second.value("exit_code").toInt(), 3);
}

// A disk that fills up in the middle of a line: the line is taken back, so
// the next one does not run into it, and the run says so by its code.
void TestCli::report_line_cut_by_a_full_disk()
{
    if (!test_platform::is_root())
        QSKIP("needs root to mount a small tmpfs");
    Sandbox box;
    QVERIFY(box.prepare("older_revision"));
    // Declared after box and so destroyed before it, as the mount lies inside the sandbox's own
    // folder.
    Mount mount;
    const QString dir = box.tmp.path() + "/small";
    // 8 kB are two pages of 4096 bytes: one for the report begun below, one for the filler.
    if (!mount.tmpfs(dir, "size=8k"))
        QSKIP(qPrintable(mount.error));
    const QString report = dir + "/report.jsonl";
    // The report's page has 96 bytes left; the other page is full.
    const QByteArray earlier = QByteArray(3999, 'x') + '\n';
    {
        QFile f(report);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QCOMPARE(f.write(earlier), qint64(earlier.size()));
        QFile filler(dir + "/filler");
        QVERIFY(filler.open(QIODevice::WriteOnly));
        // Takes the second page whole. The report has 4096 - 4000 = 96 bytes left, and a new line
        // needs more than that: the SHA-256 in it alone is 64 digits, with time, serial and the
        // rest besides. So the append breaks off part-way.
        filler.write(QByteArray(4096, 'f'));
        // QFile buffers what is written, so only the flush shows that the filler really got its
        // space on the tmpfs.
        QVERIFY(filler.flush());
    }
    const Run run = run_cli(box, sim({"upgrade", "--report", report}));
    // The upgrade itself was verified; 12 tells that only its report line was lost.
    QVERIFY2(run.code == 12, qPrintable(run.err));
    QVERIFY2(run.err.contains("Cannot append to the report \"" + report + "\": No space left on device"),
             qPrintable(run.err));
    QFile file(report);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Byte for byte the earlier content: no piece of the cut line may remain.
    QCOMPARE(file.readAll(), earlier);
}

void TestCli::standard_descriptors_closed_data()
{
    QTest::addColumn<QString>("closed");
    QTest::addColumn<bool>("json");
    // The seven ways to close at least one of the three descriptors: three single ones, three
    // pairs and all of them.
    for (const char* closed : {"0", "1", "2", "0 1", "0 2", "1 2", "0 1 2"})
        QTest::newRow(closed) << QString(closed) << false;
    // Combined with --json just where standard output is closed, so the JSON has nowhere to go and
    // the upgrade must still succeed.
    QTest::newRow("1 with --json") << "1" << true;
    QTest::newRow("0 1 2 with --json") << "0 1 2" << true;
}

// Started with standard descriptors closed: nothing the tool opens takes
// their numbers, so no output goes astray (into the signal socket, a pipe to
// dfu-util), and the upgrade runs as ever; the report tells.
void TestCli::standard_descriptors_closed()
{
    QFETCH(QString, closed);
    QFETCH(bool, json);
#if defined(Q_OS_WIN)
    QSKIP("a closed descriptor is passed on by a POSIX shell; a Windows program gets a missing handle, which "
          "the guard replaces by NUL alike");
#endif
    Sandbox box;
    QVERIFY(box.prepare("older_revision"));
    // Placed beside the sandbox's temporary folder and not in it. The process id in the name keeps
    // test programs that run at the same time from sharing the file.
    const QString report = box.tmp.path() + "/../report-" + QString::number(QCoreApplication::applicationPid())
                           + ".jsonl";
    // The program appends, so a line from an earlier run would stay in front of the new one and
    // the file would no longer parse as one object.
    QFile::remove(report);
    QString redirects;
    // "0 2" becomes " 0>&- 2>&-", the shell's way to close those descriptors for the command it is
    // put behind.
    for (const QString& fd : closed.split(' '))
        redirects += QString(" %1>&-").arg(fd);
    // $0 is the program and $@ its arguments. exec puts the program in the shell's place with the
    // descriptors already closed, so the exit code is the program's own.
    QStringList args{"-c", "exec \"$0\" \"$@\"" + redirects, LUMETRA_CLI, "upgrade", "--simulator", "--report", report};
    if (json)
        args << "--json";
    QProcess process;
    process.setProcessEnvironment(box.environment());
    process.start("/bin/sh", args);
    QVERIFY(process.waitForFinished(generous_ms));
    const QString err = QString::fromLocal8Bit(process.readAllStandardError());
    QVERIFY2(process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0,
             qPrintable(QString("exit %1: %2").arg(process.exitCode()).arg(err)));
    QFile file(report);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // One run on a fresh file gives one line, so the whole file parses as a single object.
    const QJsonObject line = QJsonDocument::fromJson(file.readAll().trimmed()).object();
    file.remove();
    QCOMPARE(line.value("result").toString(), QString("verified"));
    QCOMPARE(box.unit_flash(1), Sandbox::image());
    QCOMPARE(box.leftovers(), QStringList());
}

// One unit, one writer: a unit whose lock another process holds is not
// written, and the line names that process.
void TestCli::unit_locked_by_another_process()
{
    Sandbox box;
    QVERIFY(box.prepare("older_revision"));
    const QByteArray before = box.unit_flash(1);
#if defined(Q_OS_WIN)
    // Held as another tool would hold it (LockFileEx, in the folder of the log files).
    QVERIFY(QDir().mkpath(box.state_home.filePath("lumetra-upgrade/locks")));
    const QString lock = box.state_home.filePath("lumetra-upgrade/locks/lumetra-upgrade-unit-315A28A0B956.lock");
    long long holder = 0;
    QString why;
    // Stays held until the release after the first run; the message must then name this test
    // process as the holder.
    const int fd = DFU::lock_file::take(lock, &holder, &why);
    QVERIFY2(fd >= 0, qPrintable(why));
    const QString pid = QString::number(QCoreApplication::applicationPid());
#else
    // The file name contains the serial, so the lock is one per unit and does not stop the upgrade
    // of another.
    const QString lock = box.runtime.filePath("lumetra-upgrade-unit-315A28A0B956.lock");
    const int fd = ::open(QFile::encodeName(lock).constData(), O_RDWR | O_CREAT, 0644);
    QVERIFY(fd >= 0);
    // The lock belongs to this open file and lasts while fd stays open. The program opens the file
    // for itself and so meets the lock, even though it is a child of the process that holds it.
    QCOMPARE(::flock(fd, LOCK_EX | LOCK_NB), 0);
    // The number in the message comes from the content of the lock file: the program must name
    // 4242, not the process that really holds the lock.
    QCOMPARE(::write(fd, "4242\n", 5), ssize_t(5));
    const QString pid = "4242";
#endif
    Run run = run_cli(box, sim({"upgrade", "--json"}));
    // Code 7 as for other writes that never began; the result "unit_busy" gives the cause.
    QVERIFY2(run.code == 7, qPrintable(run.err));
    QCOMPARE(run.err_lines().last(),
             QString("315A28A0B956: the write did not start: another upgrade of this unit is running (process "
                     "%1 holds its lock); nothing written; let that upgrade end first").arg(pid));
    QCOMPARE(run.json().last().value("result").toString(), QString("unit_busy"));
    QCOMPARE(box.unit_flash(1), before);

#if defined(Q_OS_WIN)
    DFU::lock_file::release(fd);
#else
    ::close(fd);
#endif
    // The same command succeeds once the lock is free. On a POSIX system the file is still there
    // with 4242 in it, so the lock decides and not the file's existence or content.
    run = run_cli(box, sim({"upgrade", "--json"}));
    QVERIFY2(run.code == 0, qPrintable(run.err));
    QCOMPARE(box.unit_flash(1), Sandbox::image());
    QCOMPARE(box.leftovers(), QStringList());
}

// Under a low "ulimit -n" no child can start: the line says why, in the
// system's words, for the dfu-util it is (here the simulated one).
void TestCli::too_few_descriptors()
{
#if defined(Q_OS_WIN)
    QSKIP("Windows has no per-process limit on open handles to lower (ulimit -n)");
#endif
    Sandbox box;
    QVERIFY(box.prepare("older_revision"));
    QProcess process;
    process.setProcessEnvironment(box.environment());
    // With a limit of 8 the highest descriptor is 7, which is too few for the pipes to a child.
    // The limit set in the shell stays in force for the program that exec puts in its place, and
    // the && keeps it from starting if the limit could not be set.
    process.start("/bin/sh", {"-c", "ulimit -n 8 && exec \"$0\" \"$@\"", LUMETRA_CLI, "upgrade", "--simulator"});
    QVERIFY(process.waitForFinished(generous_ms));
    const QString err = QString::fromLocal8Bit(process.readAllStandardError());
    // The same code as for a dfu-util that fails: for the caller, it could not run either way.
    QVERIFY2(process.exitCode() == 10, qPrintable(err));
    QVERIFY2(err.trimmed().endsWith("dfu-util could not run: the simulated dfu-util cannot be started: "
                                    "Too many open files"),
             qPrintable(err));
    QCOMPARE(box.leftovers(), QStringList());
}

// Ctrl+C during the write: the write goes on to its end, then the program ends.
void TestCli::signal_during_a_write()
{
    Sandbox box;
    QVERIFY(box.prepare("older_revision"));
    QVERIFY(slow_write(box));
    QTemporaryDir dir;
    const QString report = dir.filePath("report.jsonl");
    Program program;
    program.start(box, sim({"upgrade", "--json", "--report", report}));
    // The signal has to fall into the write. "Erasing" shows that it has begun, and slow_write()
    // leaves several seconds before it ends.
    QVERIFY(program.wait_for_err("Erasing"));
    QVERIFY(program.signal(SIGINT));
    const Run run = program.finish();
    // The program must end by itself and not be killed by the signal, or it could neither finish
    // the write nor give its result.
    QCOMPARE(run.status, QProcess::NormalExit);
    QCOMPARE(run.code, 130);
    QVERIFY(run.err.contains("Quitting when the write has ended (Ctrl+C again cuts it off)"));
    QCOMPARE(run.err_lines().last(),
             QString("315A28A0B956: interrupted after the write: the unit was not checked; "
                     "run upgrade again to check it"));
    QCOMPARE(run.json().last().value("result").toString(), QString("interrupted"));
    // The write ran to its end, and the report says how long; no check ran.
    QFile file(report);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray line = file.readAll().trimmed();
    const QJsonObject reported = QJsonDocument::fromJson(line).object();
    QVERIFY2(reported.value("write_s").toDouble() > 0, line.constData());
    // isNull() is true for a null value but not for an absent key, so the report must have
    // "check_s" and leave it null.
    QVERIFY2(reported.value("check_s").isNull(), line.constData());
    QCOMPARE(box.unit_flash(1), Sandbox::image()); // the whole image went in
    QCOMPARE(box.leftovers(), QStringList());
}

// While nothing is written a signal ends the program at once.
void TestCli::signal_while_waiting()
{
    Sandbox box;
    QVERIFY(box.prepare("no_unit"));
    Program program;
    program.start(box, sim({"upgrade", "--wait", "600", "--json"}));
    // Sending the signal only after this line makes sure that the program is in its wait and not
    // still starting.
    QVERIFY(program.wait_for_err("Waiting up to 600 s for a unit in its USB boot loader"));
    QVERIFY(program.signal(SIGTERM));
    // Ended by the signal, not by the 600 s (the finish's bound is far shorter).
    const Run run = program.finish();
    QCOMPARE(run.status, QProcess::NormalExit);
    // SIGTERM gives 130 as Ctrl+C does: the code stands for the outcome "interrupted", not for the
    // number of the signal.
    QCOMPARE(run.code, 130);
    QCOMPARE(run.err_lines().last(), QString("interrupted while waiting for a unit: nothing was being written"));
    QCOMPARE(box.leftovers(), QStringList());
}

// The terminal (on Windows the console) closed during the write. A POSIX
// system leaves the tool its time: the write ends, then the tool. Windows
// ends the tool seconds after the close: the tool says so at once, in its
// report too, and dfu-util finishes the write unobserved; the working
// directory stays, as nothing is left to remove it.
void TestCli::terminal_closed_during_a_write()
{
    Sandbox box;
    QVERIFY(box.prepare("older_revision"));
    QVERIFY(slow_write(box));
    QTemporaryDir dir;
    const QString report = dir.filePath("report.jsonl");
    Program program;
    program.start(box, sim({"upgrade", "--json", "--report", report}));
    QVERIFY(program.wait_for_err("Erasing"));
    // The program under test runs on pipes and has no terminal that could be closed, so the test
    // sends it the notice alone.
    QVERIFY(test_platform::send_hang_up(program.process.processId()));
    const Run run = program.finish();
    QCOMPARE(run.code, 130);
    QFile file(report);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QJsonObject line = QJsonDocument::fromJson(file.readAll().trimmed()).object();
    QCOMPARE(line.value("result").toString(), QString("interrupted"));
    // The report and the JSON output must agree, on both systems; only the text on standard error
    // differs below.
    QCOMPARE(run.json().last().value("result").toString(), QString("interrupted"));
#if defined(Q_OS_WIN)
    QCOMPARE(run.err_lines().last(), QString("315A28A0B956: interrupted during the write: the console was closed"));
    // The program has ended but the write has not, so the flash is looked at again and again until
    // it holds the image or the time is up.
    QTRY_COMPARE_WITH_TIMEOUT(box.unit_flash(1), Sandbox::image(), generous_ms);
    QCOMPARE(box.leftovers().filter(QRegularExpression("^upgrade_")).size(), 1);
#else
    QCOMPARE(run.err_lines().last(),
             QString("315A28A0B956: interrupted after the write: the unit was not checked; "
                     "run upgrade again to check it"));
    QCOMPARE(box.unit_flash(1), Sandbox::image());
    QCOMPARE(box.leftovers(), QStringList());
#endif
}

// The same two units, picked once by serial and once by port, so two_units_at_once() can expect
// the same results from both rows.
void TestCli::two_units_at_once_data()
{
    QTest::addColumn<QStringList>("first");
    QTest::addColumn<QStringList>("second");
    QTest::newRow("--serial") << QStringList{"--serial", "315A28A0B956"} << QStringList{"--serial", "3267349C3131"};
    QTest::newRow("--port") << QStringList{"--port", "1-1"} << QStringList{"--port", "1-2"};
}

// Two processes share one sandbox and one report file. Each must upgrade its own unit, leave the
// other alone and add its own line.
void TestCli::two_units_at_once()
{
    QFETCH(QStringList, first);
    QFETCH(QStringList, second);
    Sandbox box;
    QVERIFY(box.prepare("two_units"));
    // Long enough that the two writes overlap.
    QVERIFY(slow_write(box));
    QTemporaryDir dir;
    const QString report = dir.filePath("report.jsonl");
    Program one, two;
    // --verbose prints a line beginning with "Start " for the dfu-util runs; the checks on the
    // paths below read those lines.
    one.start(box, sim(QStringList{"upgrade", "--verbose", "--report", report} + first));
    two.start(box, sim(QStringList{"upgrade", "--verbose", "--report", report} + second));
    // Both programs are already running here, so waiting for one after the other does not put the
    // upgrades in sequence.
    const Run a = one.finish();
    const Run b = two.finish();
    // The verbose output is long, so a failure prints just its last 3000 characters.
    QVERIFY2(a.code == 0, qPrintable(a.err.right(3000)));
    QVERIFY2(b.code == 0, qPrintable(b.err.right(3000)));
    QVERIFY(a.err_lines().contains("315A28A0B956: upgraded from C2 to C3 and verified"));
    QVERIFY(b.err_lines().contains("3267349C3131: upgraded from C2 to C3 and verified"));
    QCOMPARE(box.unit_flash(1), Sandbox::image());
    QCOMPARE(box.unit_flash(2), Sandbox::image());
    // Once its unit was found, every dfu-util run of a process names its path
    // (the pick itself may list by serial): none touches the other unit.
    for (const auto& [run, path] : {std::pair<const Run&, QString>{a, "1-1"}, {b, "1-2"}}) {
        const QStringList starts = run.err_lines().filter(QRegularExpression("^Start "));
        // Without this the loop below would pass unnoticed on a run that listed few starts or
        // none.
        QVERIFY(starts.size() > 4);
        // The first start is passed over as part of picking the unit, before its path is known.
        for (const QString& start : starts.mid(1)) {
            // The query for the version concerns no unit, so it names no path.
            if (start.contains("\"version\""))
                continue;
            // The arguments are printed in quotes, so the option and the full path have to stand
            // next to each other: "1-1" does not match a longer path.
            QVERIFY2(start.contains(QString("\"-p\", \"%1\"").arg(path)), qPrintable(start));
        }
        // Its own read-back.
        QVERIFY(starts.filter("0x08000000:788000").size() == 1);
    }
    QFile file(report);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QStringList serials;
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (!line.isEmpty())
            serials << QJsonDocument::fromJson(line).object().value("serial").toString();
    }
    // Which process ends first is open, so the lines can be in either order; sorting makes the
    // comparison independent of it.
    serials.sort();
    QCOMPARE(serials, (QStringList{"315A28A0B956", "3267349C3131"}));
}

// Plays a bench session: one unit upgraded, unplugged, a device of another product tried and
// unplugged, then Ctrl+C. Each change of the simulated devices waits for the message that shows
// the program has noticed the one before; a quicker swap could go unseen.
void TestCli::bench_one_unit_after_another()
{
    Sandbox box;
    QVERIFY(box.prepare("older_revision"));
    QTemporaryDir dir;
    const QString report = dir.filePath("report.jsonl");
    Program program;
    program.start(box, sim({"bench", "--report", report, "--json"}));
    QVERIFY(program.wait_for_err("315A28A0B956: upgraded from C2 to C3 and verified"));
    QVERIFY(program.wait_for_err("Disconnect the unit"));
    QVERIFY(box.plug("no_unit"));
    QVERIFY(program.wait_for_err("Waiting for the next unit"));
    // A device with another serial, which the bench has to refuse without ending the session.
    QVERIFY(box.plug("other_product_other_serial"));
    QVERIFY(program.wait_for_err("4C1D2E3F5A6B: not a Vanta-7 (0483:df11 on path 1-1): not written"));
    QVERIFY(box.plug("no_unit"));
    // Asks for the second showing, since the line from after the first unit is still in the output
    // and would end the wait at once.
    QVERIFY(program.wait_for_err("Waiting for the next unit", generous_ms, 2));
    QVERIFY(program.signal(SIGINT));
    const Run run = program.finish();
    QCOMPARE(run.code, 130);
    QStringList results;
    // The output holds other events besides results, so only the results are collected: one per
    // device and one for the interrupt.
    for (const QJsonObject& object : run.json()) {
        if (object.value("event").toString() == "result")
            results << object.value("result").toString();
    }
    QCOMPARE(results, (QStringList{"verified", "other_product", "interrupted"}));
    // The interrupt came while no unit was attached: it concerns none.
    QCOMPARE(run.err_lines().last(), QString("interrupted while waiting for a unit: nothing was being written"));
    // With no unit concerned, the closing result must not carry over the serial of the last one.
    QVERIFY(!run.json().last().contains("serial"));
    QCOMPARE(run.err_lines().first(), QString("Waiting for a unit in its USB boot loader (Ctrl+C ends the bench)"));
    QFile file(report);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = file.readAll().split('\n');
    QCOMPARE(lines.size(), 3); // one line per unit, none for the idle Ctrl+C
    QCOMPARE(QJsonDocument::fromJson(lines[0]).object().value("serial").toString(), QString("315A28A0B956"));
    QCOMPARE(QJsonDocument::fromJson(lines[0]).object().value("path").toString(), QString("1-1"));
    // A refused device gets its line in the report too, not just an upgraded one.
    QCOMPARE(QJsonDocument::fromJson(lines[1]).object().value("result").toString(), QString("other_product"));
}

// It runs over ssh on a machine without a display: no widget or GUI library.
void TestCli::no_widgets_linked()
{
#if defined(Q_OS_WIN)
    // The DLLs the program imports, by their names in its import table.
    QFile program(LUMETRA_CLI);
    QVERIFY(program.open(QIODevice::ReadOnly));
    const QByteArray image = program.readAll();
    // Shows that the names can be found in the file at all; without it the two absences below
    // would prove nothing.
    QVERIFY(image.contains("Qt5Core.dll"));
    QVERIFY(!image.contains("Qt5Widgets.dll") && !image.contains("Qt5Gui.dll"));
#else
    if (QStandardPaths::findExecutable("readelf").isEmpty())
        QSKIP("no readelf");
    QProcess readelf;
    // Prints the dynamic section, which names the libraries the program itself asks for.
    readelf.start("readelf", {"-d", LUMETRA_CLI});
    QVERIFY(readelf.waitForFinished(30000));
    const QString needed = QString::fromLocal8Bit(readelf.readAllStandardOutput());
    const QString qt = QStringLiteral("libQt%1").arg(QT_VERSION_MAJOR); // the Qt it is built with
    // Must come before the check of what is absent: on empty output that check would pass as well.
    QVERIFY2(needed.contains(qt + "Core"), qPrintable(needed));
    // The names carry the Qt version, libQt5Gui for example, so the major version of this build is
    // put in front. libX11 has no such prefix.
    QVERIFY2(!needed.contains(qt + "Widgets") && !needed.contains(qt + "Gui") && !needed.contains("libX11"),
             qPrintable(needed));
#endif
}

// Gives the test a QCoreApplication and no GUI, so it runs without a display just as the program
// does. The moc file is included below because a class with Q_OBJECT is defined in this source
// file.
QTEST_GUILESS_MAIN(TestCli)
#include "tst_cli.moc"
