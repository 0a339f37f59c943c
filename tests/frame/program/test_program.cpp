// The whole program against the simulated unit, started as a user starts it
// (simulator mode, log window option, offscreen), watched from outside through
// its standard output and standard error.
#include <QDate>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include "frame/program/window_trace.h"
#include "helpers/test_platform.h"
#include "helpers/sim_sandbox.h"

namespace {

struct Run {
    int exit_code = -1;
    QProcess::ExitStatus status = QProcess::CrashExit;
    QString out;
    QString err;
};

class Sandbox : public SimSandbox {
public:
    // CONFIG, or "CONFIG|revision=TEXT": the unit's firmware block then names
    // TEXT (at most 31 bytes) as its revision.
    bool prepare(const QString& spec)
    {
        const QString config = spec.section('|', 0, 0);
        const QString revision = spec.section("|revision=", 1);
        if (!ready() || !plug(config))
            return false;
        if (revision.isEmpty())
            return true;
        // The simulator's block starts at byte 428; its revision field, 32
        // bytes, at 40 into the block.
        QFile flash(state.path() + "/flash.bin");
        const QByteArray field = revision.toUtf8().leftJustified(32, '\0', true);
        return flash.open(QIODevice::ReadWrite) && flash.seek(428 + 40) && flash.write(field) == 32;
    }

    QProcessEnvironment environment() const { return window_environment(); }
};

Run wait_for(QProcess& process, int timeout_ms)
{
    Run run;
    if (!process.waitForFinished(timeout_ms)) {
        process.kill();
        process.waitForFinished();
    }
    run.exit_code = process.exitCode();
    run.status = process.exitStatus();
    run.out = test_platform::unix_lines(QString::fromUtf8(process.readAllStandardOutput()));
    run.err = test_platform::unix_lines(QString::fromUtf8(process.readAllStandardError()));
    return run;
}

// Each needle must appear after the one before it.
void expect_in_order(const QString& text, const QStringList& needles)
{
    int from = 0;
    for (const QString& needle : needles) {
        const int at = text.indexOf(needle, from);
        if (at < 0)
            QFAIL(qPrintable(QString("missing, or out of order: \"%1\"\n--- output:\n%2").arg(needle, text)));
        from = at + needle.size();
    }
}

// B1 with nothing attached: what the tool waits for comes first.
const QString no_device_status_start =
    "<span style=\"color:#000000; font-size:9pt\"><b>Waiting for a Vanta-7 in its USB boot loader: follow steps 1 to 4 above.</b>";

} // namespace

class TestProgram : public QObject {
    Q_OBJECT

private:
    Run drive(Sandbox& box, const QString& config, const QString& script)
    {
        if (!box.prepare(config))
            return {};
        QProcess process;
        QProcessEnvironment env = box.environment();
        env.insert("LUMETRA_DRIVE", script);
        process.setProcessEnvironment(env);
        process.start(PROGRAM_DRIVER, {"-s", "-l"});
        return wait_for(process, 150000);
    }

    void expect_clean_exit(const Run& run, const Sandbox& box)
    {
        QCOMPARE(run.status, QProcess::NormalExit);
        QCOMPARE(run.exit_code, 0);
        QCOMPARE(box.leftovers(), QStringList());
    }

private slots:
    void broken_layout_data()
    {
        QTest::addColumn<QString>("layout");
        QTest::addColumn<QString>("message");
        QTest::newRow("not JSON") << "labels: none"
                                  << "Cannot start: the layout file the program carries cannot be read: "
                                     "illegal value at offset 1.\n";
        QTest::newRow("no status_noDev") << "{\"labels\": [{\"id\": \"5\", \"text\": \"x\"}]}"
                                         << "Cannot start: the layout file the program carries has no "
                                            "text \"status_noDev\".\n";
    }

    // A broken build's layout is a message and a clean exit with 1, the
    // working directory removed, not an abort.
    void broken_layout()
    {
        QFETCH(QString, layout);
        QFETCH(QString, message);
        Sandbox box;
        QVERIFY(box.prepare("no_unit"));
        const QString file = box.state.path() + "/layout.json";
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(layout.toUtf8());
        out.close();
        QProcess process;
        QProcessEnvironment env = box.environment();
        env.insert("LUMETRA_DRIVE_LAYOUT", file);
        process.setProcessEnvironment(env);
        process.start(PROGRAM_DRIVER, {"-s", "-l"});
        const Run run = wait_for(process, 60000);
        QCOMPARE(run.status, QProcess::NormalExit);
        QCOMPARE(run.exit_code, 1);
        expect_in_order(run.err, {message, "The program is damaged: install it again"});
        QVERIFY(!run.err.contains("Starting sm_A"));
        QCOMPARE(box.leftovers(), QStringList());
    }

    void start_up_and_sigterm()
    {
        Sandbox box;
        QVERIFY(box.prepare("desired_revision"));
        QProcess process;
        process.setProcessEnvironment(box.environment());
        process.start(LUMETRA_UPGRADE, {"-s", "-l"});
        QVERIFY(process.waitForStarted());
        QString err;
        QTRY_VERIFY_WITH_TIMEOUT(
            (err += test_platform::unix_lines(QString::fromUtf8(process.readAllStandardError())),
             err.contains("SM_B: entered B6: FW in dev. matches")),
            90000);
        // SIGTERM; on Windows CTRL_BREAK_EVENT, which the window takes as
        // the command line does (a window without a console gets none from a user).
        QVERIFY(test_platform::send_terminate(process.processId()));
        Run run = wait_for(process, 60000);
        run.err.prepend(err);
        expect_in_order(run.err, {
            "Initial value of 'simulator::use'=false, isSet('-s')=true, isSet('-S')=false",
            "Info: Will use simulator (i.e. option 'use_simulator). (",
#if defined(Q_OS_WIN)
            "Info: Compiled for platform (OS): windows with 'DEBUG' ",
#else
            "Info: Compiled for platform (OS): Linux with 'DEBUG' ",
#endif
            "Debug: Extracted  \"firmware.dfu\"",
            "Debug: Extracted  \"firmware.bin\"",
#if defined(Q_OS_WIN)
            "Debug: Extracted  \"dfu-util.exe\"",
            "Info: Not extracted: libusb, which is linked into the carried dfu-util.exe",
#elif LUMETRA_CARRY_DFU_UTIL
            "Debug: Extracted  \"dfu-util\"",
            "Debug: Extracted  \"libusb-1.0.so.0\"",
#else
            "Info: Not extracted  \"dfu-util\" (not carried: this build runs the installed dfu-util)",
            "Info: Not extracted  \"libusb-1.0.so.0\" (not carried: this build runs the installed dfu-util)",
#endif
            "Info: Result of execution test: status was ok and output: \"as expected\"",
            "Info: Desired (embedded) FW info:",
            "Rev.: C3",
            "Info: Starting sm_A",
            "B4: Uploading and verifying FW",
            "B6: FW in dev. matches",
            "app.exec() returns:  0",
            "Waiting at most 2 s for sm_A to end",
            "SM_A: Waiting in dtor",
        });
        expect_clean_exit(run, box);
    }

    void whole_upgrade_then_quit_with_q()
    {
        Sandbox box;
        const Run run = drive(box, "older_revision", "B2>click;B6>config:no_unit;B1>key:Q");
        const QList<WindowState> states = window_states(run.out);
        QCOMPARE(names(states), QStringList({"B1", "B2", "B3", "B5", "B4", "B6", "B1"}));

        QVERIFY(!states[0].button);
        QVERIFY(states[0].status.startsWith(no_device_status_start));
        QVERIFY(!states[0].bar);

        QVERIFY(states[1].button);
        QCOMPARE(states[1].status, status_text("Connected to a Vanta-7 with firmware version C2"));
        QVERIFY(!states[1].bar);

        // Retried or not, a write under way says so, and nothing else.
        QVERIFY(states[2].bar);
        QCOMPARE(states[2].format, QString("Upgrading firmware"));
        QVERIFY(!states[2].button);
        QVERIFY(states[2].status.contains("Writing the new firmware. Keep the unit connected and powered."));

        // The unit is away between the write and the check: the window says
        // it waits for it, with a bar that moves and no value of its own.
        QVERIFY(!states[3].button);
        QVERIFY(states[3].bar);
        QVERIFY(states[3].status.contains("Waiting for the unit to come back for the check."));
        // The USB cable stays: the steps to start it again are the power cable's.
        QVERIFY(states[3].status.contains("Keep the USB cable connected"));
        QVERIFY(states[3].status.contains("steps 1 to 3"));

        QVERIFY(!states[4].button);
        QVERIFY(states[4].status.contains("Reading the firmware back from the unit"));
        QVERIFY(states[4].bar);

        QVERIFY(!states[5].button);
        QCOMPARE(states[5].status, status_text("Connected to a Vanta-7 with firmware version C3"));
        QVERIFY(states[5].bar);
        QCOMPARE(states[5].format, QString("Done. Disconnect USB cable."));
        QCOMPARE(states[5].value, 100);

        QVERIFY(!states[6].bar);
        QVERIFY(states[6].status.startsWith(no_device_status_start));

        expect_in_order(run.err, {"Info: Install clicked", "Msg-handler reset", "Trying to stop sm_A",
                                  "app.exec() returns:  0", "Waiting at most 2 s for sm_A to end",
                                  "SM_A: Waiting in dtor"});
        // The worker ends on request; it is not ended by force mid-run.
        QVERIFY(!run.err.contains("Oops, SM_A not dead yet"));
        expect_clean_exit(run, box);
    }

    void outcome_data()
    {
        QTest::addColumn<QString>("config");
        QTest::addColumn<QString>("script");
        QTest::addColumn<QStringList>("road");
        QTest::addColumn<bool>("button");
        QTest::addColumn<QString>("status");

        // Done, and it says that nothing was written: the unit had it already.
        QTest::newRow("desired revision is verified without a click")
            << "desired_revision" << "B6>key:Escape" << QStringList{"B1", "B4", "B6"} << false
            << QString("<span style=\"color:#000000; font-size:9pt\">Connected to a Vanta-7 with firmware version "
                       "C3.<br>\\nThis unit already had the firmware of this tool: it was checked, nothing was "
                       "written.</span>");
        // After the write the unit must come back with the carried revision.
        QTest::newRow("back with another revision: a failed upgrade, retry offered")
            << "returns_other_revision" << "B2>click;B7>key:Q"
            << QStringList{"B1", "B2", "B3", "B5", "B7"} << true << QString("*");
        // The written unit is still to be checked: another unit is never
        // offered meanwhile, and the window says to disconnect it.
        QTest::newRow("another unit attached while the first is awaited: never offered")
            << "older_revision"
            << "B2>click;B5>config:older_revision_other_serial,await:Another unit is connected,wait:1500,show,"
               "answer:yes,key:Q"
            << QStringList{"B1", "B2", "B3", "B5"} << false
            << QString("<span style=\"color:#B00000; font-size:9pt\"><b>Waiting for the unit that was written, "
                       "for its check.</b><br>\\nAnother unit is connected: disconnect it. Keep the written "
                       "unit's USB cable<br>\\nconnected; its check starts as soon as it is the only unit "
                       "connected.</span>");
        // This computer's side: the place and the reason, within the window.
        QTest::newRow("read-back cannot be stored here")
            << "readback_file_fails" << "B2>click;B7>key:Q"
            << QStringList{"B1", "B2", "B3", "B5", "B4", "B7"} << true << QString("*");
        QTest::newRow("corrupting write ends in B7, upgrade possible again")
            << "write_corrupts" << "B2>click;B7>key:Q"
            << QStringList{"B1", "B2", "B3", "B5", "B4", "B7"} << true
            << QString("<span style=\"color:#B00000; font-size:9pt\"><b>The firmware on the Vanta-7 "
                       "differs from the firmware of this tool.</b><br>\\nThe upgrade did not "
                       "succeed: click the button above to run it again.</span>");
        // Quitting during the write asks first: "no" changes nothing, "yes" quits as before.
        QTest::newRow("Q during the write, no: the upgrade goes on")
            << "older_revision" << "B2>click;B3>answer:no,key:Q;B6>key:Q"
            << QStringList{"B1", "B2", "B3", "B5", "B4", "B6"} << false
            << status_text("Connected to a Vanta-7 with firmware version C3");
        // The install button is disabled while the write runs.
        QTest::newRow("Q during the write, yes: the program quits")
            << "older_revision" << "B2>click;B3>answer:yes,key:Q" << QStringList{"B1", "B2", "B3"} << false
            << QString("*");
        // The revision comes from the unit's flash: it is shown as text.
        QTest::newRow("revision with markup is shown as text")
            << "older_revision|revision=<b>R&D</b>" << "B2>key:Q" << QStringList{"B1", "B2"} << true
            << status_text("Connected to a Vanta-7 with firmware version &lt;b&gt;R&amp;D&lt;/b&gt;");
        // Screens that were dead ends say what was found and what to do.
        QTest::newRow("another product")
            << "other_product" << "B8>key:Q" << QStringList{"B1", "B8"} << false
            << status_text("Connected to a Vanta-6.<br>\\nThis tool upgrades the Vanta-7 only: use the "
                           "upgrade tool made for the Vanta-6.");
        QTest::newRow("unknown product")
            << "unknown_product" << "B8>key:Q" << QStringList{"B1", "B8"} << false
            << status_text("Connected to a unit of a product this tool does not know.<br>\\nThis tool "
                           "upgrades the Vanta-7 only.");
        QTest::newRow("blank OTP area")
            << "blank_otp" << "B9>key:Q" << QStringList{"B1", "B9"} << false
            << status_text("Connected to a device in its boot loader without a product record.<br>\\n"
                           "It is not a unit this tool can upgrade, or its factory record was never<br>\\n"
                           "written. Lumetra service can help.");
        // A is pressed where a click does nothing: the button stays disabled.
        QTest::newRow("A key on another product")
            << "other_product" << "B8>key:A,key:Q" << QStringList{"B1", "B8"} << false << QString("*");
        QTest::newRow("A key after the upgrade")
            << "desired_revision" << "B6>key:A,key:Q" << QStringList{"B1", "B4", "B6"} << false << QString("*");
        // The write fails part-way: the unit is attached without firmware and
        // can be written again.
        const QString write_failed =
            "<span style=\"color:#B00000; font-size:9pt\"><b>The upgrade failed: the firmware "
            "could not be written.</b><br>\\nThe unit has no working firmware now. Keep it "
            "connected and click the button<br>\\nabove to try again. Ctrl+L shows the log; a copy is kept "
            "in your log folder.</span>";
        // Another try is offered once the worker has seen the unit still there.
        QTest::newRow("failed write: the window says so and offers another try")
            << "write_fails" << "B2>click;B7>wait:1500,show,key:Q" << QStringList{"B1", "B2", "B3", "B7"} << true
            << write_failed;
        QTest::newRow("dfu-util crashes during the write")
            << "crash_write" << "B2>click;B7>wait:1500,show,key:Q" << QStringList{"B1", "B2", "B3", "B7"} << true
            << write_failed;
        // Unplugged after a failed write: the window keeps saying that the
        // unit has no working firmware, and how to try again.
        QTest::newRow("unit vanishes during the write")
            << "vanishes_during_write" << "B2>click;B1>wait:1500,show,key:Q"
            << QStringList{"B1", "B2", "B3", "B7", "B1"} << false
            << QString("<span style=\"color:#B00000; font-size:9pt\"><b>The last upgrade did not "
                       "finish.</b><br>\\nThe unit has no working firmware. Start it in its boot loader<br>\\n"
                       "(steps 1 to 4) and reconnect it to try again.</span>");
    }

    void log_file_data()
    {
        QTest::addColumn<QString>("how");     // how the tool is started, and where its log goes
        QTest::addColumn<QString>("config");
        QTest::addColumn<QString>("script");
        QTest::addColumn<QString>("first");   // the log window's first line; FILE stands for the file's path
        QTest::addColumn<QString>("shown");   // the log window shows this (a part of it)
        QTest::addColumn<QString>("no_file"); // the one warning about the file; empty: a file is kept

        const QString failed = "Warning: SM_A: Firmware write failed";
        const QString kept = "This run's log is kept in FILE";
        const QString how = "The log is shown here only when the tool is started with -l (lumetra-upgrade -l).";
        // The user who never heard of -l can read and save the log of a failure.
        QTest::newRow("from the menu entry, a write fails")
            << "menu" << "write_fails" << "B2>click;B7>showlog,key:Q" << kept << failed << "";
        QTest::newRow("without -l, a write fails")
            << "plain" << "write_fails" << "B2>click;B7>showlog,key:Q" << kept
            << how + " The file named above holds this run's log." << "";
        // No place for the file: said once, and the tool works as ever.
        QTest::newRow("HOME not set") << "no home" << "older_revision" << "B2>showlog,key:Q"
                                      << "No copy of this run's log is kept: HOME is not set."
                                      << "Starting sm_A" << "HOME is not set";
        QTest::newRow("HOME is /") << "root home" << "older_revision" << "B2>showlog,key:Q"
                                   << "No copy of this run's log is kept: the home folder is the root directory "
                                      "(HOME=/)."
                                   << "Starting sm_A" << "the home folder is the root directory (HOME=/)";
        QTest::newRow("a folder that cannot be written")
            << "blocked" << "older_revision" << "B2>showlog,key:Q"
            << "No copy of this run's log is kept: cannot write in STATE/a-file/lumetra-upgrade: "
            << "Starting sm_A" << "cannot write in STATE/a-file/lumetra-upgrade: ";
        QTest::newRow("the newest 20 are kept") << "22 before" << "older_revision" << "B2>showlog,key:Q" << kept
                                                << "Starting sm_A" << "";
    }

    // Every run of the window keeps its log in a file of the user's, named
    // by its start, and the log window names it in its first line.
    void log_file()
    {
        QFETCH(QString, how);
        QFETCH(QString, config);
        QFETCH(QString, script);
        QFETCH(QString, first);
        QFETCH(QString, shown);
        QFETCH(QString, no_file);

        Sandbox box;
        QVERIFY(box.prepare(config));
        const QString folder = box.state_home.filePath("lumetra-upgrade");
        QProcessEnvironment env = box.environment();
        env.insert("LUMETRA_DRIVE", script);
        QStringList args = {"-s", "-l"};
        QStringList older;
        const bool root_had_logs = QFileInfo::exists("/.local/state/lumetra-upgrade");
        if (how == "menu") {
            // The menu entry's own command, with the simulated unit.
            QFile entry(DESKTOP_ENTRY);
            QVERIFY(entry.open(QIODevice::ReadOnly));
            const QStringList exec =
                QString::fromUtf8(entry.readAll()).split('\n').filter(QRegularExpression("^Exec="));
            QCOMPARE(exec.size(), 1);
            args = exec.first().mid(5).split(' ', Qt::SkipEmptyParts).mid(1);
            QCOMPARE(args, QStringList{"-l"});
            args << "-s";
        } else if (how == "plain") {
            args = QStringList{"-s"};
        } else if (how == "no home" || how == "root home") {
#if defined(Q_OS_WIN)
            QSKIP("Windows always names a local application data folder, whatever HOME says");
#endif
            env.remove("XDG_STATE_HOME");
            if (how == "no home")
                env.remove("HOME");
            else
                env.insert("HOME", "/");
        } else if (how == "blocked") {
            QFile plain(box.state_home.filePath("a-file"));
            QVERIFY(plain.open(QIODevice::WriteOnly));
            env.insert("XDG_STATE_HOME", plain.fileName());
            env.insert("LOCALAPPDATA", plain.fileName()); // Windows's name for it
        } else if (how == "22 before") {
            QVERIFY(QDir().mkpath(folder));
            for (int day = 1; day <= 22; ++day) {
                older << QString("lumetra-upgrade-202610%1-083000.txt").arg(day, 2, 10, QLatin1Char('0'));
                QFile file(folder + "/" + older.last());
                QVERIFY(file.open(QIODevice::WriteOnly));
            }
        }
        // The folder as the tool names it: in the system's own separators.
        first = QDir::toNativeSeparators(first.replace("STATE", box.state_home.path()));
        shown = QDir::toNativeSeparators(shown.replace("STATE", box.state_home.path()));
        no_file = QDir::toNativeSeparators(no_file.replace("STATE", box.state_home.path()));

        QProcess process;
        process.setProcessEnvironment(env);
        process.start(PROGRAM_DRIVER, args);
        const Run run = wait_for(process, 150000);
        expect_clean_exit(run, box);

        const QStringList log = run.out.split('\n').filter(QRegularExpression("^LOG\\|"));
        QCOMPARE(log.size(), 1);
        const QStringList f = log.first().split('|');
        QCOMPARE(f.value(1), QString("Lumetra Firmware Upgrade Tool - log"));
        const QStringList files = box.log_files();
        if (no_file.isEmpty()) {
            QCOMPARE(files.size(), older.isEmpty() ? 1 : 20);
            const QString file = QDir::toNativeSeparators(folder + "/" + files.last());
            QVERIFY2(QRegularExpression("^lumetra-upgrade-\\d{8}-\\d{6}\\.txt$").match(files.last()).hasMatch(),
                     qPrintable(files.last()));
            QCOMPARE(f.value(2), QString(first).replace("FILE", file));
            if (!older.isEmpty())
                QCOMPARE(files.mid(0, 19), older.mid(3)); // the oldest three are gone
            // The file has what the window has, and more: without -l too.
            QFile written(file);
            QVERIFY(written.open(QIODevice::ReadOnly));
            const QString text = QString::fromUtf8(written.readAll());
            QVERIFY2(text.startsWith("Log of " + QDate::currentDate().toString(Qt::ISODate))
                         || text.startsWith("Log of " + QDate::currentDate().addDays(-1).toString(Qt::ISODate)),
                     qPrintable(text.left(200)));
            QVERIFY2(text.contains(" Info: Starting sm_A\n") || text.contains(" Starting sm_A\n"), qPrintable(text.left(3000)));
            QVERIFY(text.contains(" SM_A: Waiting in dtor\n")); // the whole run, shutdown included
            if (config == "write_fails")
                QVERIFY(text.contains(" Warning: SM_A: Firmware write failed"));
            QCOMPARE(run.err.count("No log file is kept"), 0);
        } else {
            QCOMPARE(files, QStringList());
            QVERIFY2(f.value(2).startsWith(first), qPrintable(f.value(2)));
            QCOMPARE(run.err.count("No log file is kept: " + no_file), 1);
            QCOMPARE(run.err.count("No log file is kept"), 1);
            QCOMPARE(QFileInfo::exists("/.local/state/lumetra-upgrade"), root_had_logs);
        }
        QVERIFY2(f.value(3).contains(shown), qPrintable(f.value(3).left(2000)));
    }

    // A failed self-test stays said once a unit is attached: every screen
    // depends on dfu-util. bad_version's unit is found by the first scan, so
    // B1 shows the warning before it and B2 after it. (A step that waits
    // would run B2's step, Q included, inside its wait, and show a window
    // that Qt 6 has already closed: its quit() closes every window.)
    void self_test_warning_stays()
    {
        Sandbox box;
        const Run run = drive(box, "bad_version", "B1>show;B2>show,key:Q");
        const QList<WindowState> shown = window_states(run.out, "SHOWN");
        QCOMPARE(shown.size(), 2);
        QVERIFY2(shown[0].state.startsWith("B1"), qPrintable(shown[0].state));
        QVERIFY(shown[0].warning);
        QVERIFY(shown[1].state.startsWith("B2"));
        QVERIFY(shown[1].warning);
        QVERIFY(shown[1].status.contains("Connected to a Vanta-7"));
        // The status line says it too, beside the unit's state.
        QVERIFY2(shown[1].status.contains("dfu-util failed its self-test: upgrading may not work"),
                 qPrintable(shown[1].status));
        expect_clean_exit(run, box);
    }

    // The A key turns the button off where a click would start the write:
    // the status line says so and how to turn it on; A again brings both back.
    void a_key_says_what_it_did()
    {
        Sandbox box;
        const Run run = drive(box, "older_revision", "B2>key:A,show,key:A,show,key:Q");
        const QList<WindowState> shown = window_states(run.out, "SHOWN");
        QCOMPARE(shown.size(), 2);
        QVERIFY(!shown[0].button);
        QCOMPARE(shown[0].status, status_text("The install button was turned off with the A key.<br>\\nPress A to "
                                              "turn it on again."));
        QVERIFY(shown[1].button);
        QCOMPARE(shown[1].status, status_text("Connected to a Vanta-7 with firmware version C2"));
        expect_clean_exit(run, box);
    }

    void unit_not_reachable_data()
    {
        QTest::addColumn<QString>("config");
        QTest::addColumn<QString>("needle"); // part of the status text that is awaited
        QTest::addColumn<QString>("status"); // the whole text (empty: not compared)
        QTest::addColumn<QString>("log_line");

#if defined(Q_OS_WIN)
        // Windows: the WinUSB driver is what is missing, and how to bind it.
        QTest::newRow("no permission to open the unit")
            << "no_permission" << "WinUSB driver"
            << status_text("A unit was found, but Windows has no WinUSB driver for it: the tool cannot open it.<br>\\n"
                           "Install it in Device Manager: STM32 BOOTLOADER, Update driver, Browse, Let me pick,<br>\\n"
                           "Universal Serial Bus devices, WinUsb Device; then reconnect. Ctrl+L shows the log.")
#else
        QTest::newRow("no permission to open the unit")
            << "no_permission" << "udev rule"
            << status_text("A unit was found, but this computer does not allow the tool to open it.<br>\\n"
                           "Install the udev rule (README, or: man lumetra-upgrade), then unplug and<br>\\n"
                           "reconnect the USB cable. Ctrl+L shows the log; a copy is kept in your log folder.")
#endif
            << "Warning: SM_A: The listing found no usable unit: dfu-util: Cannot open DFU device "
               "0483:df11 found on devnum 5 (LIBUSB_ERROR_ACCESS)";
        QTest::newRow("listing fails") << "list_fails" << "failed to run" << QString()
            << "Warning: SM_A: The listing found no usable unit: exit code 74: dfu-util: unable "
               "to initialize libusb: LIBUSB_ERROR_OTHER";
        QTest::newRow("listing crashes") << "crash_listing" << "failed to run" << QString()
            << "Warning: SM_A: The listing found no usable unit: " + test_platform::crash_words();
        QTest::newRow("unit cannot be read") << "otp_read_fails" << "could not be read" << QString()
            << "Exit with 74 from";
        // Two units, or a device in DFU mode that is not a unit: say which.
        QTest::newRow("two units") << "two_units" << "Only one unit"
            << status_text("Only one unit can be upgraded at a time. Disconnect all but one unit<br>\\n"
                           "or device in its boot loader; the upgrade can then start.")
            << "SM_A: The listing found no usable unit:";
        QTest::newRow("another STM32 boot loader") << "other_stm32_l4" << "not a Vanta-7"
            << status_text("A device in its USB boot loader is attached, but it is not a Vanta-7.<br>\\n"
                           "This tool upgrades the Vanta-7 only. Disconnect that device and connect<br>\\n"
                           "the unit in its boot loader (steps 1 to 4).")
            << "SM_A: The listing found no usable unit:";
        // Its serial cannot be read, so dfu-util could not be told to take it alone.
        QTest::newRow("serial cannot be read") << "serial_unknown" << "could not be read" << QString()
            << "Warning: SM_A: The listing found no usable unit: the serial number of the unit cannot be read";
        // In the words of the build: the dfu-util it carries, or the installed one.
        QTest::newRow("self-test fails") << "bad_version" << "failed its self-test"
#if LUMETRA_CARRY_DFU_UTIL
            << status_text("The dfu-util carried by this tool failed its self-test, so upgrading may<br>\\n"
                           "not work. Reinstall the tool. Ctrl+L shows the log; a copy is kept in your log folder.")
#else
            << status_text("The installed dfu-util failed its self-test, so upgrading may not work:<br>\\n"
                           "this tool was built and tested with dfu-util 0.11. Install that version or<br>\\n"
                           "a matching tool. Ctrl+L shows the log; a copy is kept in your log folder.")
#endif
            << "Info: Result of execution test: status was ok and output: \"dfu-util 0.9\\n";
    }

    // A unit that is there but cannot be reached is not "no unit": the status
    // line says what is wrong and what to do, and the log has the details.
    void unit_not_reachable()
    {
        QFETCH(QString, config);
        QFETCH(QString, needle);
        QFETCH(QString, status);
        QFETCH(QString, log_line);

        Sandbox box;
        const Run run = drive(box, config, "B1>await:" + needle + ",show,key:Q");
        const QList<WindowState> shown = window_states(run.out, "SHOWN");
        QCOMPARE(shown.size(), 1);
        QVERIFY(shown[0].state.startsWith("B1"));
        QVERIFY(!shown[0].button);
        QVERIFY(!shown[0].bar);
        if (!status.isEmpty())
            QCOMPARE(shown[0].status, status);
        QVERIFY2(run.err.contains(log_line), qPrintable(run.err.right(3000)));
        QVERIFY(!run.err.contains("download_FW\","));
        expect_clean_exit(run, box);
    }

    // While a write or a verification runs, and for a blank-OTP unit, the
    // button is disabled, the A key does not enable it and a click starts nothing.
    void nothing_starts_a_write_data()
    {
        QTest::addColumn<QString>("config");
        QTest::addColumn<QString>("script");
        QTest::addColumn<QStringList>("road");
        QTest::addColumn<int>("writes");

        QTest::newRow("during the write and the verification")
            << "older_revision" << "B2>click;B3>key:A,show,click,show;B4>key:A,show,click,show;B6>key:Q"
            << QStringList{"B1", "B2", "B3", "B5", "B4", "B6"} << 1;
        QTest::newRow("blank OTP area") << "blank_otp" << "B9>key:A,show,click,show,key:Q"
                                        << QStringList{"B1", "B9"} << 0;
    }

    void nothing_starts_a_write()
    {
        QFETCH(QString, config);
        QFETCH(QString, script);
        QFETCH(QStringList, road);
        QFETCH(int, writes);

        Sandbox box;
        const Run run = drive(box, config, script);
        QCOMPARE(names(window_states(run.out)), road);
        const QList<WindowState> shown = window_states(run.out, "SHOWN");
        QVERIFY(!shown.isEmpty());
        for (const WindowState& s : shown)
            QVERIFY2(!s.button, qPrintable(s.state));
        QCOMPARE(run.err.count("SM_B: /sig_DoDownload"), writes);
        QCOMPARE(run.err.count("\"download_FW\","), writes);
        expect_clean_exit(run, box);
    }

    void outcome()
    {
        QFETCH(QString, config);
        QFETCH(QString, script);
        QFETCH(QStringList, road);
        QFETCH(bool, button);
        QFETCH(QString, status);

        Sandbox box;
        const Run run = drive(box, config, script);
        const QList<WindowState> states = window_states(run.out);
        QCOMPARE(names(states), road);
        // What the window shows after a while in the last state, if asked;
        // else as it entered it.
        const QList<WindowState> shown = window_states(run.out, "SHOWN");
        const WindowState last = shown.isEmpty() ? states.last() : shown.last();
        QCOMPARE(last.button, button);
        if (status == "*")
            ; // only the button counts
        else if (!status.isEmpty())
            QCOMPARE(last.status, status);
        else
            QVERIFY(last.status.startsWith(no_device_status_start));
        // The wait for the first unit is over.
        if (road.endsWith("B2"))
            QVERIFY(!last.bar);
        if (config == "returns_other_revision")
            QVERIFY2(last.status.contains("came back with firmware version C1, not C3"), qPrintable(last.status));
        if (config == "readback_file_fails") {
            QVERIFY2(last.status.contains("could not store it") && last.status.contains("No space left on device")
                         && !last.status.contains("dfu-util:"),
                     qPrintable(last.status));
        }
        // Whatever was shown before, a write under way says so.
        for (const WindowState& s : states)
            if (s.state.startsWith("B3"))
                QVERIFY2(s.status.contains("Writing the new firmware") && !s.status.contains("failed"),
                         qPrintable(s.status));
        // The log says why a write failed: dfu-util's own error, not its
        // warnings, and how far the write came.
        const QMap<QString, QStringList> why = {
            {"write_fails", {"Warning: SM_A: Firmware write failed, dfu-util: Failed to write whole chunk: -1 of "
                             "2048 bytes; it stopped during the erase or the download"}},
            {"crash_write", {"Warning: SM_A: Firmware write failed, " + test_platform::crash_words()
                             + "; it stopped during the erase or the download"}},
            {"vanishes_during_write",
             {"Warning: SM_A: Firmware write failed, dfu-util: Error during download get_status; it stopped "
              "during the erase or the download"}},
        };
        if (why.contains(config))
            expect_in_order(run.err, why.value(config));
        // A bar shows only while something runs or is awaited, and at Done.
        if (road.last() != "B6" && road.last() != "B3" && road.last() != "B5")
            QVERIFY(!states.last().bar);
        expect_clean_exit(run, box);
    }
};

QTEST_GUILESS_MAIN(TestProgram)
#include "test_program.moc"
