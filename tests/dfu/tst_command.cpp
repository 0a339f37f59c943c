// The dfu-util command table and the process runner, driven against a
// stand-in child program.

#include "dfu/command.h"
#include "frame/files.h"
#include "helpers/log_capture.h"

#include <QFileInfo>
#include <QtTest>

namespace {

const QString fake_child = QStringLiteral(FAKE_CHILD);

// Quoted as the debug stream writes a text.
QString quoted(const QString &text)
{
    QString out;
    QDebug(&out) << text;
    return out.trimmed();
}

QString quoted(const QStringList &list)
{
    QString out;
    QDebug(&out) << list;
    return out.trimmed();
}

} // namespace

class TestCommand : public QObject {
    Q_OBJECT

private:
    std::map<DFU::CmdID, DFU::Command> saved_commands;
    QString saved_path;

    // Points the entry at the stand-in, keeping the preset arguments.
    void use_fake_child(DFU::CmdID id, const QStringList &args)
    {
        DFU::commands[id].program = fake_child;
        DFU::commands[id].args = args;
    }

private slots:
    void init()
    {
        saved_commands = DFU::commands;
        saved_path = DFU::Command::path;
        DFU::Command::path.clear();
    }

    void cleanup()
    {
        DFU::commands = saved_commands;
        DFU::Command::path = saved_path;
        DFU::testing::set_first_wait_ms(30000);
        qunsetenv("FAKE_CHILD_ECHO_ARGS");
    }

    void table_data()
    {
        QTest::addColumn<int>("id");
        QTest::addColumn<QString>("text");
        QTest::newRow("version") << int(DFU::version) << "dfu-util(-V)";
        QTest::newRow("list") << int(DFU::list) << "dfu-util(-d,,0483:df11,-l)";
        QTest::newRow("upload_OTP") << int(DFU::upload_OTP)
                                    << "dfu-util(-d,,0483:df11,-a,2,-s,0x1FFF7800:512,-U)";
        QTest::newRow("upload_FW_info") << int(DFU::upload_FW_info)
                                        << "dfu-util(-d,,0483:df11,-a,0,-s,0x08000000:2048,-U)";
        QTest::newRow("upload_FW") << int(DFU::upload_FW) << "dfu-util(-d,,0483:df11,-a,0)";
        QTest::newRow("download_FW") << int(DFU::download_FW)
                                     << "dfu-util(-d,,0483:df11,-a,0,-s,0x08000000:leave,-D)";
        QTest::newRow("setup_prepared_config") << int(DFU::setup_prepared_config)
                                               << "dfu-util()";
    }

    // The table is what dfu-util is asked to do; its text form shows every
    // program and preset argument at once.
    void table()
    {
        QFETCH(int, id);
        QFETCH(QString, text);
        QCOMPARE(DFU::commands.size(), size_t(7));
        QCOMPARE(QString(DFU::commands.at(DFU::CmdID(id))), text);
        QCOMPARE(DFU::Command{}.program, QStringLiteral("dfu-util"));
    }

    void success_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("text");
        QTest::newRow("no output") << QStringList{} << QString();
        QTest::newRow("lines") << QStringList{"--out", "one\ntwo\n"} << "one\ntwo\n";
        QTest::newRow("utf-8") << QStringList{"--out", "Stra\xc3\x9f" "e"}
                               << QString::fromUtf8("Stra\xc3\x9f" "e");
        QTest::newRow("cut at NUL")
            << QStringList{"--out", "ab", "--out-nul", "--out", "cd"} << "ab";
        QTest::newRow("stderr not read")
            << QStringList{"--out", "out", "--err", "err"} << "out";
        // The child blocks on a full pipe unless both are read while it runs.
        const QString big(100000, QLatin1Char('x'));
        QTest::newRow("more than a pipe holds, on both channels")
            << QStringList{"--err", big, "--out", big} << big;
    }

    // A run that exits with 0 logs only its start at info level and hands
    // back its standard output.
    void success()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, text);
        use_fake_child(DFU::version, QStringList{"-V"} + args);

        LogCapture log;
        const DFU::Result result = DFU::run_command(DFU::version);

        QCOMPARE(result.code, 0);
        QCOMPARE(result.text, text);
        QCOMPARE(log.lines(),
                 QStringList{"Start  " + quoted(fake_child) + " " + quoted(QStringList{"-V"} + args)});
        QCOMPARE(log.lines(QtInfoMsg).size(), 1);
    }

    // The scan runs all the time; at the default verbosity its start is not logged.
    void list_start_not_logged()
    {
        use_fake_child(DFU::list, {"-d", ",0483:df11", "-l", "--out", "listing\n"});
        LogCapture log;
        const DFU::Result result = DFU::run_command(DFU::list);
        QCOMPARE(result.code, 0);
        QCOMPARE(result.text, QStringLiteral("listing\n"));
        QCOMPARE(log.lines(), QStringList{});
    }

    void program_path_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("program");
        const QFileInfo info(fake_child);
        QTest::newRow("empty path: program as it is") << QString() << fake_child;
        QTest::newRow("path joined with program") << info.absolutePath() << info.fileName();
    }

    void program_path()
    {
        QFETCH(QString, path);
        QFETCH(QString, program);
        DFU::Command::path = path;
        DFU::commands[DFU::version].program = program;
        DFU::commands[DFU::version].args = QStringList{"--out", "ran"};

        LogCapture log;
        const DFU::Result result = DFU::run_command(DFU::version);
        QCOMPARE(result.code, 0);
        QCOMPARE(result.text, QStringLiteral("ran"));
        QCOMPARE(log.lines(), QStringList{"Start  " + quoted(fake_child) + " (\"--out\", \"ran\")"});
    }

    // Preset arguments come first, then the caller's, in order.
    void arguments_appended()
    {
        DFU::commands[DFU::upload_FW].program = fake_child;
        qputenv("FAKE_CHILD_ECHO_ARGS", "1");
        const DFU::Result result = DFU::run_command(
            DFU::upload_FW, {"-s", "0x08000000:2048", "-U", "/nowhere/uploaded_FW.bin"});
        QCOMPARE(result.code, 0);
        QCOMPARE(result.text.split('\n', Qt::SkipEmptyParts),
                 (QStringList{"-d", ",0483:df11", "-a", "0", "-s", "0x08000000:2048", "-U",
                              "/nowhere/uploaded_FW.bin"}));
    }

    // A command for one unit names its serial right after the device filter,
    // ahead of the file option that ends the preset arguments.
    void unit_command_names_serial_data()
    {
        QTest::addColumn<int>("id");
        QTest::addColumn<QStringList>("extra");
        QTest::addColumn<QStringList>("args");
        const QStringList unit{"-d", ",0483:df11", "-S", "315A28A0B956"};
        QTest::newRow("upload_OTP") << int(DFU::upload_OTP) << QStringList{"/w/otp.bin"}
            << unit + QStringList{"-a", "2", "-s", "0x1FFF7800:512", "-U", "/w/otp.bin"};
        QTest::newRow("upload_FW_info") << int(DFU::upload_FW_info) << QStringList{"/w/info.bin"}
            << unit + QStringList{"-a", "0", "-s", "0x08000000:2048", "-U", "/w/info.bin"};
        QTest::newRow("upload_FW") << int(DFU::upload_FW)
            << QStringList{"-s", "0x08000000:788000", "-U", "/w/back.bin"}
            << unit + QStringList{"-a", "0", "-s", "0x08000000:788000", "-U", "/w/back.bin"};
        QTest::newRow("download_FW") << int(DFU::download_FW) << QStringList{"/w/firmware.bin"}
            << unit + QStringList{"-a", "0", "-s", "0x08000000:leave", "-D", "/w/firmware.bin"};
    }

    void unit_command_names_serial()
    {
        QFETCH(int, id);
        QFETCH(QStringList, extra);
        QFETCH(QStringList, args);
        DFU::commands[DFU::CmdID(id)].program = fake_child;
        qputenv("FAKE_CHILD_ECHO_ARGS", "1");
        const DFU::Result result = DFU::run_unit_command(DFU::CmdID(id), "315A28A0B956", extra);
        qunsetenv("FAKE_CHILD_ECHO_ARGS");
        QCOMPARE(result.code, 0);
        QCOMPARE(result.text.split('\n', Qt::SkipEmptyParts), args);
        // The table itself keeps no serial.
        QVERIFY(!DFU::commands[DFU::CmdID(id)].args.contains("-S"));
    }

    // An empty serial would match any unit: the child is not started.
    void unit_command_without_serial_runs_nothing()
    {
        DFU::commands[DFU::download_FW].program = fake_child;
        LogCapture log;
        const DFU::Result result = DFU::run_unit_command(DFU::download_FW, QString(), {"/w/firmware.bin"});
        QCOMPARE(result.code, -1);
        QVERIFY(log.starting_with("Start ").isEmpty());
        QCOMPARE(log.lines(QtWarningMsg).size(), 1);
    }

    void failure_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("text");
        QTest::newRow("stderr only, exit 1")
            << QStringList{"--err", "dfu-util: No DFU capable USB device available\n", "--exit", "1"}
            << 1 << QString();
        QTest::newRow("exit 74 with output")
            << QStringList{"--out", "Opening DFU capable USB device...\n", "--exit", "74"}
            << 74 << "Opening DFU capable USB device...\n";
        QTest::newRow("crash") << QStringList{"--out", "partial", "--crash"} << -1 << "partial";
    }

    void failure()
    {
        QFETCH(QStringList, args);
        QFETCH(int, code);
        QFETCH(QString, text);
        use_fake_child(DFU::upload_OTP, args);

        LogCapture log;
        const DFU::Result result = DFU::run_command(DFU::upload_OTP, {"x.bin"});

        const QStringList all_args = args + QStringList{"x.bin"};
        QCOMPARE(result.code, code);
        QCOMPARE(result.text, text);
        QCOMPARE(log.lines(),
                 (QStringList{"Start  " + quoted(fake_child) + " " + quoted(all_args),
                              "Exit with " + QString::number(code) + " from " + quoted(fake_child)
                                  + " " + quoted(all_args) + " returned: " + quoted(text)}));
    }

    // A program that cannot be started is a failure: nothing timed out and
    // there is no exit code 0 to report.
    void program_missing()
    {
        DFU::commands[DFU::version].program = QStringLiteral("/nonexistent/dfu-util");
        LogCapture log;
        const DFU::Result result = DFU::run_command(DFU::version);
        QCOMPARE(result.code, -1);
        QCOMPARE(result.text, QString());
        QCOMPARE(log.lines(),
                 (QStringList{"Start  \"/nonexistent/dfu-util\" (\"-V\")",
                              "Exit with -1 from \"/nonexistent/dfu-util\" (\"-V\") returned: \"\""}));
    }

    // A slow child is waited for, never killed, and its whole output is kept.
    void slow_child()
    {
        DFU::testing::set_first_wait_ms(300);
        const QStringList args{"--out", "Erase\n", "--sleep-ms", "1500",
                               "--out", "Download done.\n", "--exit", "3"};
        use_fake_child(DFU::download_FW, args);

        LogCapture log;
        const DFU::Result result = DFU::run_command(DFU::download_FW, {"firmware.bin"});

        const QStringList all_args = args + QStringList{"firmware.bin"};
        QCOMPARE(result.code, 3);
        QCOMPARE(result.text, QStringLiteral("Erase\nDownload done.\n"));
        QCOMPARE(log.lines(),
                 (QStringList{
                     "Start  " + quoted(fake_child) + " " + quoted(all_args),
                     "waitForFinished(): Process did not finish in time, exit status: "
                     "QProcess::NormalExit and output: \"Erase\\n\"",
                     "will wait again, forever",
                     "Exit with 3 from " + quoted(fake_child) + " " + quoted(all_args)
                         + " returned: \"Erase\\nDownload done.\\n\""}));
        QVERIFY(log.starting_with("QProcess: Destroyed").isEmpty());
    }

    // The tool's names come from the working files.
    void dfu_util_names()
    {
        QCOMPARE(DFU::dfu_util::basename(), QStringLiteral("dfu-util"));
        // The extracted program, whatever the run directory says.
        DFU::Command::path = QStringLiteral("/elsewhere");
        QCOMPARE(DFU::dfu_util::full_path(), Files::external_dir.path() + "/dfu-util");
    }
};

QTEST_GUILESS_MAIN(TestCommand)
#include "tst_command.moc"
