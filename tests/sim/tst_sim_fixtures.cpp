// The simulator against the real dfu-util 0.11: the recorded runs of
// tests/dfu/fixtures replayed in the same situations, usage errors next to
// the installed dfu-util (which needs no device for them), and the texts the
// recordings do not hold. Output is compared apart from paths, device numbers
// and the bar lines that only the clock adds.

#include "helpers/file_io.h"
#include "sim/simulator.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// The code starts at -1, which no normally ended process reports here, so a run that never
// finished cannot pass for one that exited with 0.
struct Run {
    int code = -1;
    QString out;
    QString err;
};

// Without the bar lines that repeat the step of the bar before them (dfu-util
// prints one when the second changes), and with every device number as N.
QString normalized(QString text)
{
    // Group 1 is the label and group 2 the filled part of the bar. Percentage and byte count are
    // matched but not captured, so redraws that differ only in those count as the same step.
    static const QRegularExpression bar(R"(\r(Erase   |Download|Upload)\t\[(=*) *\] +\d+% +\d+ bytes)");
    QString out;
    QString last;
    int at = 0;
    for (QRegularExpressionMatchIterator it = bar.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        out += text.mid(at, m.capturedStart() - at);
        // The label joined with the number of signs: an upload bar with six signs gives "Upload6",
        // the next longer one "Upload7".
        const QString step = m.captured(1) + QString::number(m.capturedLength(2));
        // A bar is dropped only if it repeats the last step and starts exactly where the previous
        // match ended. Text in between makes it count as new, and the first bar is kept because
        // last is still empty.
        if (step != last || m.capturedStart() != at)
            out += m.captured(0);
        last = step;
        // Moves past the bar even when it was dropped; otherwise the next copy of in-between text
        // would bring it back.
        at = m.capturedEnd();
    }
    // Copies what follows the last bar. Without a bar in the text, at is still 0 and the whole
    // text is copied.
    out += text.mid(at);
    out.replace(QRegularExpression("devnum=\\d+"), "devnum=N");
    out.replace(QRegularExpression("on devnum \\d+"), "on devnum N");
    return out;
}

// Collects the result of a started process and waits at most 60 seconds for it. A timeout or a
// program that could not be started gives the default Run, with code -1 and no output. A crash
// also gives -1, but keeps what was printed up to then.
Run finish(QProcess &process)
{
    Run run;
    if (!process.waitForFinished(60000)) {
        process.kill();
        // Lets the killed process really end before the caller destroys its QProcess.
        process.waitForFinished();
        return run;
    }
    run.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    // Latin-1 turns each byte into one character, so no byte is lost in decoding. The recordings
    // must be decoded the same way for the comparison to hold.
    run.out = QString::fromLatin1(process.readAllStandardOutput());
    run.err = QString::fromLatin1(process.readAllStandardError());
    return run;
}

} // namespace

class TestSimFixtures : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> state;
    std::unique_ptr<QTemporaryDir> work;

    static QString script() { return simulator::entry(); }

    // Starts from the system environment and drops the two other simulator variables, so that
    // values set in the shell that runs the tests cannot change the output. Needs the state
    // directory made by init.
    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DFU_UTIL_SIM_STATE", state->path());
        env.remove("DFU_UTIL_SIM_FAST");
        env.remove("DFU_UTIL_SIM_FIRMWARE");
        return env;
    }

    // Chooses the simulator command name from the dfu-util arguments: -l wins over -D, and the
    // rest is upload_FW. Only whole arguments are compared, so "-lq" and "--list=1" also go in as
    // upload_FW. It returns without waiting, which lets recorded_runs keep one process going while
    // it runs another; the caller owns the process and must finish it.
    void start(QProcess &process, const QStringList &dfu_args) const
    {
        QString name = "upload_FW";
        if (dfu_args.contains("-l"))
            name = "list";
        else if (dfu_args.contains("-D"))
            name = "download_FW";
        process.setProcessEnvironment(environment());
        process.start(script(), QStringList{"--dfu-util-command", name} + dfu_args);
    }

    Run run(const QStringList &dfu_args) const
    {
        QProcess process;
        start(process, dfu_args);
        return finish(process);
    }

    // Puts the named configuration into the current state directory, so it has to come before the
    // run that depends on it. Returns false for a non-zero exit as well as for a crash or a
    // timeout.
    bool load(const QString &config) const
    {
        QProcess process;
        process.setProcessEnvironment(environment());
        process.start(script(), {"--dfu-util-command", "setup_prepared_config", config});
        return finish(process).code == 0;
    }

    // Only builds the path and creates nothing, so an upload to such a name finds no file unless
    // the test wrote one.
    QString file(const QString &name) const { return work->filePath(name); }

private slots:
    void init()
    {
        state = std::make_unique<QTemporaryDir>();
        work = std::make_unique<QTemporaryDir>();
        QVERIFY(state->isValid() && work->isValid());
        // The file is empty, so its presence is all it can tell. It is written here so that both
        // load and run find it in place.
        QVERIFY(write_file(state->filePath("fast"), {}));
    }

    void cleanup()
    {
        state.reset();
        work.reset();
    }

    void recorded_runs_data()
    {
        QTest::addColumn<QString>("fixture");
        QTest::addColumn<QString>("config");
        QTest::addColumn<QString>("before"); // "" | "file NAME" (left by an earlier read) | "claimed"

        // The fixture name is the row title and also the base name of the recording's .args,
        // .exit, .stdout and .stderr files, so it must match them exactly. A name after "file "
        // must equal the last part of a path in the recorded arguments, or the run will not meet
        // that file.
        const struct {
            const char *fixture, *config, *before;
        } rows[] = {
            {"list_unit", "older_revision", ""},
            {"list_no_unit", "no_unit", ""},
            {"list_no_access", "no_permission", ""},
            {"list_serial_unknown", "serial_unknown", ""},
            {"list_text_serial", "text_serial", ""},
            {"list_other_board", "other_maker_dfu", ""},
            {"list_other_board_filtered", "other_maker_dfu", ""},
            {"otp_read", "older_revision", ""},
            {"otp_read_text_serial", "text_serial", ""},
            {"otp_read_no_access", "no_permission", ""},
            {"otp_read_fails", "otp_read_fails", ""},
            {"upload_existing_file", "older_revision", "file otp.bin"},
            {"upload_existing_file_no_unit", "no_unit", "file exists.bin"},
            {"upload_no_unit", "no_unit", ""},
            {"upload_outside", "older_revision", ""},
            {"upload_two_devices", "other_maker_dfu", ""},
            {"missing_alt", "older_revision", ""},
            {"info_read", "older_revision", ""},
            {"readback_typical", "desired_revision", ""},
            {"readback_vanishes", "vanishes_during_readback", ""},
            {"download_instant", "older_revision", ""},
            {"download_typical", "older_revision", ""},
            {"download_write_fails", "write_fails", ""},
            {"download_erase_fails", "erase_fails", ""},
            {"download_vanishes", "vanishes_during_write", ""},
            {"download_leave_unanswered", "leave_unconfirmed", ""},
            {"download_claimed", "older_revision", "claimed"},
            {"download_missing_file", "older_revision", ""},
            {"download_missing_file_no_unit", "no_unit", ""},
            {"download_no_unit", "no_unit", ""},
            {"download_outside", "older_revision", ""},
            {"download_too_large", "older_revision", ""},
            {"download_dfuse_file", "older_revision", ""},
            {"unknown_option", "older_revision", ""},
        };
        for (const auto &row : rows)
            QTest::newRow(row.fixture) << row.fixture << row.config << row.before;
    }

    // Every recorded run again through the simulator, with the recording's
    // command line (its files in this test's directory).
    void recorded_runs()
    {
        QFETCH(QString, fixture);
        QFETCH(QString, config);
        QFETCH(QString, before);
        const QString base = QStringLiteral(FIXTURE_DIR "/") + fixture;
        QStringList args = QString::fromUtf8(read_file(base + ".args")).split('\n', Qt::SkipEmptyParts);
        QVERIFY(!args.isEmpty());
        const QString recorded_program = args.takeFirst();

        // The recording's paths and this run's, to write the output back in the recording's terms.
        QList<QPair<QString, QString>> paths{{script(), recorded_program},
                                             {QDir::toNativeSeparators(script()), recorded_program}};
        for (QString &arg : args) {
            QString mine;
            if (arg == "/vu/firmware.bin")
                mine = QStringLiteral(CARRIED_DIR "/firmware.bin");
            else if (arg == "/vu/firmware.dfu")
                mine = QStringLiteral(CARRIED_DIR "/firmware.dfu");
            else if (arg.startsWith("/tmp/"))
                mine = file(QFileInfo(arg).fileName());
            if (!mine.isEmpty()) {
                paths.append({mine, arg});
                arg = mine;
            }
        }
        const QByteArray image = read_file(CARRIED_DIR "/firmware.bin");
        QVERIFY(write_file(file("large.bin"), image + image));
        QVERIFY(load(config));
        if (before.startsWith("file "))
            QVERIFY(write_file(file(before.mid(5)), {}));

        QProcess holder; // another dfu-util writing the same unit
        if (before == "claimed") {
            QVERIFY(write_file(state->filePath("download_ms"), "3000\n"));
            start(holder, args);
            QTRY_VERIFY_WITH_TIMEOUT((holder.waitForReadyRead(100), holder.peek(1 << 20).contains("Erase")), 30000);
        }
        Run got = run(args);
        if (before == "claimed")
            QCOMPARE(finish(holder).code, 0);

        for (const auto &path : paths) {
            got.out.replace(path.first, path.second);
            got.err.replace(path.first, path.second);
        }
        QCOMPARE(got.code, read_file(base + ".exit").trimmed().toInt());
        QCOMPARE(normalized(got.err), normalized(QString::fromLatin1(read_file(base + ".stderr"))));
        QCOMPARE(normalized(got.out), normalized(QString::fromLatin1(read_file(base + ".stdout"))));
    }

    void usage_errors_data()
    {
#if defined(Q_OS_WIN)
        QSKIP("dfu-util built for Windows has MinGW's getopt words and CRLF line ends; the stand-in speaks as the "
              "Linux build, whose runs the fixtures recorded, and the tool reads both");
#endif
        QTest::addColumn<QStringList>("args");
        QTest::newRow("unknown option") << QStringList{"-d", ",0483:df11", "-x", "-l"};
        QTest::newRow("grouped with an unknown one") << QStringList{"-lq"};
        QTest::newRow("missing argument") << QStringList{"-l", "-d"};
        QTest::newRow("unknown long option") << QStringList{"--bogus", "-l"};
        QTest::newRow("long option without its argument") << QStringList{"-l", "--alt"};
        QTest::newRow("long option with an argument it takes none") << QStringList{"--list=1"};
        QTest::newRow("argument that is no option") << QStringList{"-l", "extra"};
        QTest::newRow("neither -D nor -U") << QStringList{"-d", ",0483:df11"};
        QTest::newRow("help") << QStringList{"-h"};
        QTest::newRow("version") << QStringList{"-V"};
        QTest::newRow("version, then an unknown option") << QStringList{"-V", "-x"};
    }

    // Usage errors are found before any device is looked for, so the
    // installed dfu-util answers them on any machine.
    void usage_errors()
    {
        QFETCH(QStringList, args);
        QVERIFY(load("older_revision"));
        QProcess real;
        real.start(QStringLiteral(DFU_UTIL), args);
        Run expected = finish(real);
        // Without this check, an installed program that could not be started would give -1 and
        // empty output, and a script failing in the same way would match it.
        QVERIFY(expected.code >= 0);
        // Messages about options begin with the program's path and a colon, so the script's path
        // is put in its place. Only standard error is adapted; standard output has to be equal as
        // it is.
        expected.err.replace(QStringLiteral(DFU_UTIL) + ":", script() + ":");

        const Run got = run(args);
        QCOMPARE(got.code, expected.code);
        QCOMPARE(got.out, expected.out);
        QCOMPARE(got.err, expected.err);
    }

    void texts_data()
    {
        QTest::addColumn<QString>("config");
        QTest::addColumn<QStringList>("args"); // IMAGE and FILE stand for the carried image and a new file
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("err");     // after the raw image's suffix warnings, if any
        QTest::addColumn<QString>("out_end"); // how standard output ends

        const QStringList unit{"-d", ",0483:df11", "-S", "315A28A0B956"};
        const QStringList write = unit + QStringList{"-a", "0", "-s", "0x08000000:leave", "-D", "IMAGE"};
        const QStringList otp{"-a", "2", "-s", "0x1FFF7800:512", "-U", "FILE"};
        const QString open_lines = "Claiming USB DFU Interface...\n";
        // 315392 bytes are 154 blocks of 2048, which is 40% of the 788000 byte image and fills 10
        // of the 25 places in the bar.
        const QString at_40 = "\rDownload\t[==========               ]  40%       315392 bytes";
        const QString more = "dfu-util: More than one DFU capable USB device found! Try `--list' and specify "
                             "the serial number or disconnect all but one device\n\n";
        const QString none = "dfu-util: No DFU capable USB device available\n";
        const QString otp_done = "\rUpload\t[=========================] 100%          512 bytes\nUpload done.\n";
        const QString multiplier = "dfu-util: Non-valid multiplier ' ', assuming bytes\n";

        // 190464 bytes are 93 blocks of 2048, or 24% of the 788000 asked for, hence six signs. The
        // output stops at the bar, with no line break after it.
        QTest::newRow("full disk on a read-back")
            << "readback_file_fails" << unit + QStringList{"-a", "0", "-s", "0x08000000:788000", "-U", "FILE"} << 74
            << "dfu-util: Could not write 2048 bytes to file 3: No space left on device\n"
            << "\rUpload\t[======                   ]  24%       190464 bytes";
        QTest::newRow("block stalls") << "write_stalls" << write << 74
                                      << "dfu-util: dfuse_download: libusb_control_transfer returned -9 "
                                         "(LIBUSB_ERROR_PIPE)\ndfu-util: Error during download\n"
                                      << at_40;
        // Stops at the same bar as the stalled block above; only the error text tells which
        // request failed.
        QTest::newRow("set-address stalls")
            << "write_address_stalls" << write << 74
            << "dfu-util: dfuse_download: libusb_control_transfer returned -9 (LIBUSB_ERROR_PIPE)\n"
               "dfu-util: Error during special command \"SET_ADDRESS\" download\n"
            << at_40;
        QTest::newRow("interface claimed by another program")
            << "write_claim_fails" << write << 74 << "dfu-util: Cannot claim interface - LIBUSB_ERROR_BUSY\n"
            << open_lines;
        QTest::newRow("file ID mismatch")
            << "write_file_id_mismatch" << write << 64
            << "dfu-util: Error: File ID 1209:2444 does not match device (0483:df11 or 0483:df11)\n"
            << "Device returned transfer size 2048\n";
        QTest::newRow("L4: no OTP area at 0x1FFF7800")
            << "other_stm32_l4" << QStringList{"-d", ",0483:df11", "-S", "2064378D5739"} + otp << 64
            << "dfu-util: Page at 0x1fff7800 is not readable\n" << "DfuSe interface name: \"OTP Memory   \"\n";
        QTest::newRow("L4: its own OTP area")
            << "other_stm32_l4"
            << QStringList{"-d", ",0483:df11", "-S", "2064378D5739", "-a", "2", "-s", "0x1FFF7000:1024", "-U", "FILE"}
            << 0 << "" << "\rUpload\t[=========================] 100%         1024 bytes\nUpload done.\n";
        // The address is that of the image's last byte: 0x08000000 + 788000 - 1 = 0x080C061F.
        QTest::newRow("F401: flash too small for the image")
            << "other_stm32_f401"
            << QStringList{"-d", ",0483:df11", "-S", "STM32FxSTM32", "-a", "0", "-s", "0x08000000:leave", "-D", "IMAGE"}
            << 64 << "dfu-util: Last page at 0x080c061f is not writeable\n"
            << "Downloading element to address = 0x08000000, size = 788000\n";
        // A successful read still writes to standard error, here the multiplier line twice, and
        // texts compares it exactly.
        QTest::newRow("F42x: the unit's OTP area")
            << "other_stm32_f42x" << QStringList{"-d", ",0483:df11", "-S", "3859377E3436"} + otp << 0
            << multiplier + multiplier << otp_done;
        // Both units carry the same serial, so -S cannot decide between them. The next row adds -p
        // for that.
        QTest::newRow("two text serials, -S alone")
            << "two_text_serial" << QStringList{"-d", ",0483:df11", "-S", "STM32FxSTM32"} + otp << 74 << more
            << "Please report bugs to http://sourceforge.net/p/dfu-util/tickets/\n\n";
        QTest::newRow("two text serials, -p picks one")
            << "two_text_serial" << QStringList{"-d", ",0483:df11", "-p", "1-2", "-S", "STM32FxSTM32"} + otp << 0
            << multiplier + multiplier << otp_done;
        QTest::newRow("-p of no device") << "two_units" << QStringList{"-d", ",0483:df11", "-p", "1-3"} + otp << 74
                                         << none << "tickets/\n\n";
        // -p filters before a device is opened: the unit that cannot be opened is not touched.
        QTest::newRow("-p passes over a unit that cannot be opened")
            << "no_permission" << QStringList{"-d", ",0483:df11", "-p", "1-2"} + otp << 74 << none << "tickets/\n\n";
        // Without -p the unit is opened and that fails, so its error precedes the line about no
        // device. texts does not normalize, so the device number 5 has to match as written.
        QTest::newRow("-S opens a unit that cannot be opened")
            << "no_permission" << QStringList{"-d", ",0483:df11", "-S", "3267349C3131"} + otp << 74
            << "dfu-util: Cannot open DFU device 0483:df11 found on devnum 5 (LIBUSB_ERROR_ACCESS)\n" + none
            << "tickets/\n\n";
        QTest::newRow("-n picks the device number") << "two_units" << QStringList{"-d", ",0483:df11", "-n", "6"} + otp
                                                    << 0 << multiplier + multiplier << otp_done;
    }

    // The texts of failures that the recordings do not hold, as dfu-util
    // 0.11 prints them, and the device selection by -S, -p and -n.
    void texts()
    {
        QFETCH(QString, config);
        QFETCH(QStringList, args);
        QFETCH(int, code);
        QFETCH(QString, err);
        QFETCH(QString, out_end);
        QVERIFY(load(config));
        // The anchors make sure that only an argument that is exactly IMAGE or FILE is replaced,
        // not one that merely contains the word.
        args.replaceInStrings(QRegularExpression("^IMAGE$"), CARRIED_DIR "/firmware.bin");
        args.replaceInStrings(QRegularExpression("^FILE$"), file("read.bin"));

        const Run got = run(args);
        QCOMPARE(got.code, code);
        QString expected_err = err;
        // Each row with -D writes the raw image, which has no DFU suffix, so these two warnings
        // come before the row's own text. The table can leave them out because they are added
        // here.
        if (args.contains("-D"))
            expected_err.prepend("dfu-util: Warning: Invalid DFU suffix signature\n"
                                 "dfu-util: A valid DFU suffix will be required in a future dfu-util release\n");
        QCOMPARE(got.err, expected_err);
        // Only the end of standard output is given in the table. On a mismatch the last 200
        // characters are shown, as the whole output may be long.
        QVERIFY2(got.out.endsWith(out_end), qPrintable(got.out.right(200)));
        // Checks that a successful read left something in the file; the content itself is not
        // compared here.
        if (args.contains("-U") && code == 0)
            QVERIFY(QFileInfo(file("read.bin")).size() > 0);
    }
};

// A QCoreApplication is enough for QProcess and the waiting macros, so no display is needed. The
// moc include below is required because the class with Q_OBJECT is declared in this source file.
QTEST_GUILESS_MAIN(TestSimFixtures)
#include "tst_sim_fixtures.moc"
