// The simulator's own set-up: every prepared configuration, the refused
// ones, where the state lives, and a stand-in killed at any moment leaving
// a state that the next run reads.

#include "helpers/file_io.h"
#include "sim/simulator.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include "helpers/test_platform.h"

#include <memory>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// What a finished child process left behind. The default code of -1 stands unless finish() sees a
// normal exit, so a test can expect a crash by expecting -1.
struct Run {
    int code = -1; // -1: killed or hung
    QString out;
    QString err;
};

// Waits up to 60 seconds. A process still running by then is killed and waited for, so that none
// outlives its QProcess, and the result has no output. One that died from a signal also gives -1,
// but keeps what it had printed.
Run finish(QProcess &process)
{
    Run run;
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
        return run;
    }
    run.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    // Latin-1 maps each byte to one character, so output that is not valid UTF-8 comes through
    // without replacement characters.
    run.out = QString::fromLatin1(process.readAllStandardOutput());
    run.err = QString::fromLatin1(process.readAllStandardError());
    return run;
}

// The state files a run reads, and what each must be to be whole.
QString whole_state(const QString &dir)
{
    // Returns an empty string for a whole state and otherwise the reason, so a failing comparison
    // prints the damaged content. Both the first key and the final newline are required: a file
    // cut short loses its end.
    const QByteArray state = read_file(dir + "/state");
    if (!state.startsWith("config=") || !state.endsWith("\n"))
        return "state: " + QString::fromLatin1(state);
    const QByteArray unit = read_file(dir + "/unit");
    // The after_write line must be the last one, have a value and be closed by a newline. A file
    // cut at "after_write=int" fails, even though its text so far looks valid.
    if (!unit.startsWith("present=") || !QRegularExpression("\nafter_write=[^\n]+\n$").match(unit).hasMatch())
        return "unit: " + QString::fromLatin1(unit);
    // The flash of 512 KiB, 1 or 2 MiB, the OTP area of 512 bytes or 1 KiB.
    const qint64 flash = QFileInfo(dir + "/flash.bin").size(), otp = QFileInfo(dir + "/otp.bin").size();
    // A missing file has size 0 and fails here too. Sizes say nothing about the content, which
    // killed_at_any_moment() compares for itself.
    if ((flash != 512 * 1024 && flash != 1024 * 1024 && flash != 2048 * 1024) || (otp != 512 && otp != 1024))
        return "memory files cut";
    if (!read_file(dir + "/serial").endsWith("\n"))
        return "serial cut";
    return {};
}

} // namespace

class TestSimSetup : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> state;
    // Scratch space for planted configurations and directories, separate from the state so that a
    // test can tell which of the two a run wrote to.
    std::unique_ptr<QTemporaryDir> work;

    // The entry point the tool itself would start, so the tests cover the wrapper as well as the
    // program behind it.
    static QString wrapper() { return simulator::entry(); }

    // Starts from the system environment and then fixes what would change a result.
    // DFU_UTIL_SIM_FIRMWARE is removed because a value set by the developer would replace the
    // image beside the wrapper, and the "no image" row would then find one.
    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DFU_UTIL_SIM_STATE", state->path());
        env.insert("DFU_UTIL_SIM_FAST", "1");
        env.remove("DFU_UTIL_SIM_FIRMWARE");
        return env;
    }

    // The explicit environment is for tests that move the state elsewhere; the overload below uses
    // the usual one. A new QProcess per call means that nothing but the state directory carries
    // over between runs.
    Run run(const QStringList &args, const QProcessEnvironment &env) const
    {
        QProcess process;
        process.setProcessEnvironment(env);
        process.start(wrapper(), QStringList{"--dfu-util-command"} + args);
        return finish(process);
    }
    Run run(const QStringList &args) const { return run(args, environment()); }

    // Path, device number and serial of each unit the listing shows.
    static QStringList listed(const QString &out)
    {
        QStringList found;
        // Requiring alt=0 counts a unit once although it has a line for each alternate setting.
        // The closing quote after the serial is part of the pattern, so a line cut inside the
        // serial does not count as a unit.
        const QRegularExpression line(R"re(^Found DFU: .*devnum=(\d+), .*path="([\d-]+)", alt=0, .*serial="(\w+)")re",
                                      QRegularExpression::MultilineOption);
        for (auto it = line.globalMatch(out); it.hasNext();) {
            const QRegularExpressionMatch m = it.next();
            // The captures are put in the order path, device number, serial, while the line has
            // the device number first.
            found << m.captured(2) + " " + m.captured(1) + " " + m.captured(3);
        }
        return found;
    }

    // The stand-in as the wrapper starts it, with its configurations in dir.
    QProcessEnvironment beside(const QString &dir) const
    {
        // The variable supplies the path by which the program believes it was called. It looks for
        // "configs" beside that path and puts the path's directory in its messages. No script has
        // to exist there.
        QProcessEnvironment env = environment();
        env.insert("DFU_UTIL_SIM_ARGV0", dir + "/dfu-util_simulator.sh");
        return env;
    }

private slots:
    void init()
    {
        state = std::make_unique<QTemporaryDir>();
        work = std::make_unique<QTemporaryDir>();
        QVERIFY(state->isValid() && work->isValid());
    }

    void cleanup()
    {
        state.reset();
        work.reset();
    }

    void every_configuration_data()
    {
        QTest::addColumn<QString>("config");
        // The exit code of the listing alone; loading must give 0 for each configuration,
        // including those whose listing fails or crashes. The value -2 marks a configuration file
        // that has no row.
        QTest::addColumn<int>("list_code"); // -1: killed
        QTest::addColumn<QStringList>("units");

        // Path, device number and serial, in the form listed() returns.
        const QString a = "1-1 5 315A28A0B956";
        const QString b = "1-2 6 3267349C3131";
        const QStringList one{a};
        // An array of plain structs keeps the table readable and lets the loop below use one name
        // both as the row's title and as its data.
        const struct {
            const char *config;
            int code;
            QStringList units;
        } rows[] = {
            {"no_unit", 0, {}},
            {"older_revision", 0, one},
            {"older_revision_other_serial", 0, {"1-1 5 2F4B19C0A7E3"}},
            {"desired_revision", 0, one},
            {"desired_revision_other_serial", 0, {"1-1 5 2F4B19C0A7E3"}},
            {"blank_otp", 0, one},
            {"other_product", 0, one},
            {"other_product_other_serial", 0, {"1-1 5 4C1D2E3F5A6B"}},
            {"unknown_product", 0, one},
            {"foreign_firmware", 0, one},
            {"foreign_firmware_other_serial", 0, {"1-1 5 2F4B19C0A7E3"}},
            {"erased_flash", 0, one},
            {"erased_flash_other_serial", 0, {"1-1 5 2F4B19C0A7E3"}},
            {"unreadable_block_other_serial", 0, {"1-1 5 2F4B19C0A7E3"}},
            {"two_units", 0, {a, b}},
            // Plugged in beside the default unit of an empty state directory.
            {"plug_second_unit", 0, {a, b}},
            {"two_text_serial", 0, {"1-1 5 STM32FxSTM32", "1-2 6 STM32FxSTM32"}},
            {"text_serial", 0, {"1-1 5 STM32FxSTM32"}},
            {"text_serial_other_unit", 0, {"1-1 8 STM32FxSTM32"}},
            {"other_maker_dfu", 0, one}, // -d ,0483:df11 leaves the other board out
            {"other_stm32_l4", 0, {"1-1 5 2064378D5739"}},
            {"other_stm32_f42x", 0, {"1-1 5 3859377E3436"}},
            {"other_stm32_f401", 0, {"1-1 5 STM32FxSTM32"}},
            {"three_lines", 0, one},
            {"serial_unknown", 0, {"1-1 5 UNKNOWN"}},
            {"no_permission", 0, {}},
            {"list_fails", 74, {}},
            {"garbage_listing", 0, one},
            {"flood_listing", 0, one},
            {"cut_listing", 0, {}},
            {"otp_read_fails", 0, one},
            {"fw_info_read_fails", 0, one},
            {"vanishes_during_readback", 0, one},
            {"vanishes_after_reading", 0, one},
            {"readback_file_fails", 0, one},
            {"write_claim_fails", 0, one},
            {"write_file_id_mismatch", 0, one},
            {"erase_fails", 0, one},
            {"write_fails", 0, one},
            {"write_stalls", 0, one},
            {"write_address_stalls", 0, one},
            {"vanishes_during_write", 0, one},
            {"leave_unconfirmed", 0, one},
            {"leave_unconfirmed_corrupts", 0, one},
            {"write_corrupts", 0, one},
            {"returns_other_revision", 0, one},
            {"returns_unreadable_block", 0, one},
            {"slow_write", 0, one},
            {"crash_listing", -1, {}},
            {"crash_otp_read", 0, one},
            {"crash_fw_info_read", 0, one},
            {"crash_write", 0, one},
            {"crash_readback", 0, one},
            {"bad_version", 0, one},
        };
        // Collects the names that have a row, to be compared with the files in the configs
        // directory. The opposite case needs no check: a row whose file is gone fails when it is
        // loaded.
        QStringList in_table;
        for (const auto &row : rows) {
            QTest::newRow(row.config) << row.config << row.code << row.units;
            in_table << row.config;
        }
        // A configuration without a row here fails: it has no expectation yet.
        for (const QString &conf : QDir(simulator::dfu_util_path("configs")).entryList({"*.conf"}))
            if (!in_table.contains(QFileInfo(conf).completeBaseName()))
                QTest::newRow(qPrintable(conf)) << QFileInfo(conf).completeBaseName() << -2 << QStringList();
    }

    // Every prepared configuration loads, says so, is what show_state names,
    // and attaches the units its row lists.
    void every_configuration()
    {
        QFETCH(QString, config);
        QFETCH(int, list_code);
        QFETCH(QStringList, units);
        // Checked before anything runs, so a new configuration file is reported as lacking a row
        // and not as a mismatch in the listing.
        QVERIFY2(list_code != -2, "a configuration without a row in this table");

        const Run setup = run({"setup_prepared_config", config});
        QCOMPARE(setup.code, 0);
        QCOMPARE(setup.out, "Simulated unit: " + config + "\n");
        // Standard error has to stay empty, so a warning fails the test even when the exit code is
        // 0.
        QCOMPARE(setup.err, QString());
        QCOMPARE(whole_state(state->path()), QString());
        const Run show = run({"show_state"});
        QCOMPARE(show.code, 0);
        QVERIFY2(show.out.contains("configuration:   " + config + "\n"), qPrintable(show.out));

        // The filter names the DFU-mode identity in full. That is why other_maker_dfu expects one
        // unit although its bus holds two devices.
        const Run list = run({"list", "-d", ",0483:df11", "-l"});
        QCOMPARE(list.code, list_code);
        QCOMPARE(listed(list.out), units);
    }

    void refused_data()
    {
        // With an empty text no file is written, and the name itself is what must be refused. The
        // rows with a text use the name "bad", which the message then repeats.
        QTest::addColumn<QString>("conf");    // the configuration file's text ("": the name alone)
        QTest::addColumn<QString>("name");
        // DIR stands for the temporary directory, whose path is not known until the test runs.
        QTest::addColumn<QString>("message"); // after "dfu-util_simulator.sh: "

        QTest::newRow("unknown name") << "" << "no_such_unit"
                                      << "unknown configuration: no_such_unit (see DIR/configs)";
        QTest::newRow("a path") << "" << "../configs/no_unit" << "invalid configuration name: '../configs/no_unit'";
        QTest::newRow("a shell word") << "" << "no_unit;true" << "invalid configuration name: 'no_unit;true'";
        QTest::newRow("empty") << "" << "" << "invalid configuration name: ''";
        QTest::newRow("unknown key") << "colour=red\n" << "bad" << "bad: unknown key 'colour'";
        QTest::newRow("serial") << "serial=31-5A\n" << "bad" << "bad: bad serial";
        QTest::newRow("second serial") << "units=2\nserial2=\n" << "bad" << "bad: bad serial2";
        QTest::newRow("units") << "units=3\n" << "bad" << "bad: units must be 0, 1 or 2";
        QTest::newRow("keep_first alone") << "keep_first=1\n" << "bad" << "bad: keep_first needs units=2";
        QTest::newRow("chip") << "chip=f7\n" << "bad" << "bad: chip must be f405, l4, f42x or f401";
        // The pair 0 and 128 lies just outside the accepted range 1 to 127, one value on each
        // side.
        QTest::newRow("devnum 0") << "devnum=0\n" << "bad" << "bad: devnum must be 1-127";
        QTest::newRow("devnum 128") << "devnum=128\n" << "bad" << "bad: devnum must be 1-127";
        QTest::newRow("lines") << "lines=2\n" << "bad" << "bad: lines must be 3 or 4";
        QTest::newRow("fault") << "fault=fire\n" << "bad" << "bad: unknown fault 'fire'";
        QTest::newRow("otp") << "otp=256\n" << "bad" << "bad: otp must be blank or a product code 0-255";
        QTest::newRow("flash") << "flash=block:4:\n" << "bad"
                               << "bad: flash must be erased, image or block:CODE:REVISION";
        QTest::newRow("revision text") << "after_write=revision:C 3\n" << "bad" << "bad: bad after_write";
        QTest::newRow("what a write leaves") << "after_write=melted\n" << "bad"
                                             << "bad: after_write must be intact, corrupt, unreadable_block or "
                                                "revision:TEXT";
        // Relies on two things: environment() removes DFU_UTIL_SIM_FIRMWARE, and the directory
        // prepared by refused() has no firmware.bin.
        QTest::newRow("no image") << "flash=image\n" << "bad"
                                  << "bad: firmware image not found: DIR/firmware.bin (set DFU_UTIL_SIM_FIRMWARE)";
    }

    // A configuration that cannot be loaded exits 2 with a message and
    // changes nothing in the state.
    void refused()
    {
        QFETCH(QString, conf);
        QFETCH(QString, name);
        QFETCH(QString, message);
        const QString dir = work->path();
        QVERIFY(QDir(dir).mkpath("configs"));
        // A known good configuration under another name. It is loaded first so that there is a
        // state to preserve; otherwise "unchanged" would compare nothing with nothing.
        QVERIFY(QFile::copy(simulator::dfu_util_path("configs/older_revision.conf"), dir + "/configs/ok.conf"));
        if (!conf.isEmpty())
            QVERIFY(write_file(dir + "/configs/" + name + ".conf", conf.toLatin1()));

        QProcess setup;
        // The good load runs with the same directory as the refused one, which also shows that
        // configurations are found there. A later "unknown configuration" is then due to the name
        // and not to the place.
        setup.setProcessEnvironment(beside(dir));
        setup.start(SIM_PROGRAM, {"--dfu-util-command", "setup_prepared_config", "ok"});
        QCOMPARE(finish(setup).code, 0);
        // Taken after the good load and before the refused one. Both files are read again at the
        // end, so a refusal that came after the first write would be noticed.
        const QByteArray before = read_file(state->filePath("state")) + read_file(state->filePath("unit"));

        QProcess refused;
        refused.setProcessEnvironment(beside(dir));
        refused.start(SIM_PROGRAM, {"--dfu-util-command", "setup_prepared_config", name});
        const Run got = finish(refused);
        QCOMPARE(got.code, 2);
        // The message is copied first because QString::replace() changes the string it is called
        // on. The whole of standard error is compared, so additional output fails as well.
        QCOMPARE(got.err, "dfu-util_simulator.sh: " + QString(message).replace("DIR", dir) + "\n");
        QCOMPARE(read_file(state->filePath("state")) + read_file(state->filePath("unit")), before);
    }

    // desired_revision takes the carried image beside the wrapper, as an
    // installation keeps it.
    void carried_image_beside_the_wrapper()
    {
        QCOMPARE(run({"setup_prepared_config", "desired_revision"}).code, 0);
        const QByteArray image = read_file(simulator::dfu_util_path("firmware.bin"));
        // First the copy beside the wrapper is compared with the source image, so that an outdated
        // copy is told apart from a loading error.
        QCOMPARE(image, read_file(CARRIED_DIR "/firmware.bin"));
        // The flash is larger than the image, so just its first part is compared.
        QCOMPARE(read_file(state->filePath("flash.bin")).left(image.size()), image);
    }

    void state_directory_data()
    {
        QTest::addColumn<QString>("runtime");  // XDG_RUNTIME_DIR: "" unset, "missing", "usable"
        QTest::addColumn<QString>("expected"); // under work: where the state goes; "refused"
        QTest::addColumn<QString>("given");    // DFU_UTIL_SIM_STATE: "" unset, "link", "foreign"

#if defined(Q_OS_WIN)
        // QSKIP in a data function skips the whole test, so no row is run. The empty uid below
        // merely lets the rest compile.
        QSKIP("on Windows the stand-in keeps its state in the local application data folder: XDG_RUNTIME_DIR, "
              "TMPDIR and owners are POSIX rules");
        const QString uid;
#else
        // The effective user id is part of the fallback's name, so that users sharing one TMPDIR
        // get separate directories. For user 1000 the expected path is
        // tmp/dfu-util-simulator-1000.
        const QString uid = QString::number(geteuid());
#endif
        QTest::newRow("runtime directory") << "usable" << "runtime/dfu-util-simulator" << "";
        QTest::newRow("no runtime directory") << "" << "tmp/dfu-util-simulator-" + uid << "";
        QTest::newRow("runtime directory missing") << "missing" << "tmp/dfu-util-simulator-" + uid << "";
        QTest::newRow("a link is refused") << "usable" << "refused" << "link";
        QTest::newRow("another user's is refused") << "usable" << "refused" << "foreign";
    }

    // Without DFU_UTIL_SIM_STATE: the user's runtime directory, else a
    // directory of this user's in TMPDIR; never one planted by someone else.
    void state_directory()
    {
        QFETCH(QString, runtime);
        QFETCH(QString, expected);
        QFETCH(QString, given);
        const QString w = work->path();
        QVERIFY(QDir(w).mkpath("tmp") && QDir(w).mkpath("runtime") && QDir(w).mkpath("other"));
        QProcessEnvironment env = environment();
        // A set variable would decide the matter at once, so it is removed before the other rules
        // can be tried. The rows "link" and "foreign" set it again further down.
        env.remove("DFU_UTIL_SIM_STATE");
        // Redirected in all rows, so that the fallback lands under work and does not touch the
        // state of a simulator in real use.
        env.insert("TMPDIR", w + "/tmp");
        if (runtime == "usable")
            env.insert("XDG_RUNTIME_DIR", w + "/runtime");
        else if (runtime == "missing")
            env.insert("XDG_RUNTIME_DIR", w + "/gone");
        else
            env.remove("XDG_RUNTIME_DIR");
        if (given == "link") {
            // The target belongs to this user, so it is the link itself that must be refused.
            // Checking the owner of the target alone would let this row through.
            QVERIFY(QFile::link(w + "/other", w + "/link"));
            env.insert("DFU_UTIL_SIM_STATE", w + "/link");
        } else if (given == "foreign") {
#if !defined(Q_OS_WIN)
            // Without root the row is skipped and not failed, since changing the owner to another
            // user is a privileged call.
            if (geteuid() != 0)
                QSKIP("giving a directory to another user needs root");
            QVERIFY(::chown(QFile::encodeName(w + "/other").constData(), 65534, 65534) == 0);
            env.insert("DFU_UTIL_SIM_STATE", w + "/other");
#endif
        }

        // A listing is enough to create the state: no configuration has been loaded, yet a state
        // file must exist afterwards.
        const Run got = run({"list", "-d", ",0483:df11", "-l"}, env);
        if (expected == "refused") {
            QCOMPARE(got.code, 2);
            QVERIFY2(got.err.endsWith("is not owned by this user\n"), qPrintable(got.err));
            // A refusal must come before the first write, so the directory that was pointed to has
            // to stay without a state file.
            QVERIFY(!QFile::exists(w + "/other/state"));
            return;
        }
        QCOMPARE(got.code, 0);
        QCOMPARE(listed(got.out), QStringList{"1-1 5 315A28A0B956"});
        QVERIFY(QFile::exists(w + "/" + expected + "/state"));
        // Neither group nor others may read the directory. A mode of 0700 passes, while 0755
        // leaves both bits set and fails.
        QCOMPARE(QFileInfo(w + "/" + expected).permissions() & (QFile::ReadGroup | QFile::ReadOther),
                 QFileDevice::Permissions());
    }

    void killed_at_any_moment_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("moment"); // set-up: the state file just replaced; a write: its output so far
        // These files are replaced one after another during a load, so a kill after each of them
        // hits a different mixture of old and new files.
        for (const char *file : {"otp.bin", "flash.bin", "serial"})
            QTest::addRow("set-up, %s replaced", file) << "setup_prepared_config" << file;
        for (const char *text : {"Claiming USB DFU Interface", "Erase   \t[ ", "Erase   \t[=====", "Download\t[ ",
                                 "Download\t[==========", "Download done."})
            QTest::addRow("write, after \"%s\"", text) << "download_FW" << text;
    }

    // SIGKILL at any moment leaves every state file whole, a write's covered
    // pages erased or as they were, and the next run working.
    void killed_at_any_moment()
    {
        QFETCH(QString, command);
        QFETCH(QString, moment);
#if defined(Q_OS_WIN)
        if (command != "download_FW")
            QSKIP("Windows gives a file no inode number to tell its replacement by");
#endif
        const QByteArray image = read_file(CARRIED_DIR "/firmware.bin");
        // Gives the victim a complete state with the older firmware to start from, and gives the
        // comparison below its "before".
        QCOMPARE(run({"setup_prepared_config", "older_revision"}).code, 0);
        const QByteArray before = read_file(state->filePath("flash.bin"));
        // Stretch the two phases to about 0.3 and 0.6 seconds, so that polling every few
        // milliseconds can catch a bar partly filled. Written after the load and before the victim
        // starts.
        QVERIFY(write_file(state->filePath("erase_ms"), "300\n"));
        QVERIFY(write_file(state->filePath("download_ms"), "600\n"));
        const QString watched = state->filePath(moment);
        // Returns 0 for a file that is not there. In the rows for a write, the path is made from a
        // piece of output and names no file; its value is not used.
        auto inode = [](const QString &path) {
            struct stat st;
            return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : ino_t(0);
        };
        // Read before the victim starts. The old file keeps its inode until the rename, so the
        // file that replaces it must have a different one.
        const ino_t old = inode(watched);

        QProcess victim;
        victim.setProcessEnvironment(environment());
        const QStringList args = command == "download_FW"
            ? QStringList{"-d", ",0483:df11", "-a", "0", "-s", "0x08000000:leave", "-D", CARRIED_DIR "/firmware.bin"}
            : QStringList{"desired_revision"};
        victim.start(wrapper(), QStringList{"--dfu-util-command", command} + args);
        QVERIFY(victim.waitForStarted());
        QElapsedTimer clock;
        clock.start();
        QByteArray out;
        bool reached = false;
        // Ends when the moment is reached, the victim is no longer running or 30 seconds have
        // passed. The last two lead to a clear failure below instead of a test that hangs.
        while (!reached && victim.state() == QProcess::Running && clock.elapsed() < 30000) {
            if (command == "download_FW") {
                victim.waitForReadyRead(5);
                // Output is added up because a progress bar may arrive in pieces: "Erase" and
                // "[=====" need not come in the same read.
                out += victim.readAllStandardOutput();
                reached = out.contains(moment.toLatin1());
            } else {
                reached = inode(watched) != old; // replaced by a rename: a new inode
            }
        }
        QVERIFY2(reached, "the moment of the kill never came");
        test_platform::kill_now(victim.processId());
        QVERIFY(victim.waitForFinished(30000)); // the last moments may see it end by itself first

        QCOMPARE(whole_state(state->path()), QString());
        const QByteArray flash = read_file(state->filePath("flash.bin"));
        if (command == "download_FW") {
            // 917504 is 7 * 131072. The image of 788000 bytes goes 1568 bytes past 6 * 131072 =
            // 786432, so the seventh 128 KiB is erased as well.
            const int end = 917504; // the end of the last sector the image covers
            const bool untouched = flash == before;
            const bool erased = flash.left(end) == QByteArray(end, '\xff');
            const bool written = flash.left(image.size()) == image;
            // Partly erased or partly written flash matches none of the three and fails. The
            // written case is compared over the length of the image, the erased case up to the end
            // of the last sector.
            QVERIFY2(untouched || erased || written, "the flash is neither old, erased nor written");
            // What lies beyond the last covered sector must be the same in all three cases.
            QCOMPARE(flash.mid(end), before.mid(end));
        } else {
            // A load replaces the flash file as a whole, so it holds either the old content or the
            // complete new image, depending on which file had just been renamed.
            QVERIFY(flash == before || flash.left(image.size()) == image);
        }
        // The files may be whole and still not fit together, so a fresh run has to accept them
        // without another load.
        QCOMPARE(run({"list", "-d", ",0483:df11", "-l"}).code, 0);
    }
};

// Supplies main() without a graphical application, which suits tests that deal in processes and
// files. The generated .moc below must follow the class it belongs to.
QTEST_GUILESS_MAIN(TestSimSetup)
#include "tst_sim_setup.moc"
