// The command line, through a probe process: an unknown option ends the
// process, so it cannot be tried in the test itself.

#include <QProcess>
#include <QtTest>

namespace {

QString debug_line(bool s, bool S)
{
    return QStringLiteral("Initial value of 'simulator::use'=false, isSet('-s')=%1, isSet('-S')=%2")
        .arg(s ? "true" : "false", S ? "true" : "false");
}

QString flags(bool simulator, bool log_window)
{
    return QStringLiteral("simulator::use=%1 use_log_window=%2\n")
        .arg(simulator ? "true" : "false", log_window ? "true" : "false");
}

} // namespace

class TestCommandLine : public QObject {
    Q_OBJECT

private slots:
    void accepted_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("stdout_text");
        QTest::addColumn<QString>("debug");

        QTest::newRow("none") << QStringList{} << flags(false, false) << debug_line(false, false);
        QTest::newRow("-s") << QStringList{"-s"} << flags(true, false) << debug_line(true, false);
        QTest::newRow("--use-simulator")
            << QStringList{"--use-simulator"} << flags(true, false) << debug_line(true, false);
        QTest::newRow("-S") << QStringList{"-S"} << flags(false, false) << debug_line(false, true);
        QTest::newRow("-s -S") << QStringList{"-s", "-S"} << flags(false, false) << debug_line(true, true);
        QTest::newRow("-S -s") << QStringList{"-S", "-s"} << flags(false, false) << debug_line(true, true);
        QTest::newRow("long forms, off last")
            << QStringList{"--use-simulator", "--no-use-simulator"} << flags(false, false)
            << debug_line(true, true);
        QTest::newRow("long forms, on last")
            << QStringList{"--no-use-simulator", "--use-simulator"} << flags(false, false)
            << debug_line(true, true);
        QTest::newRow("-l") << QStringList{"-l"} << flags(false, true) << debug_line(false, false);
        QTest::newRow("--use-log-window -s")
            << QStringList{"--use-log-window", "-s"} << flags(true, true) << debug_line(true, false);
        QTest::newRow("stray positional")
            << QStringList{"firmware.bin", "-s"} << flags(true, false) << debug_line(true, false);
    }

    void accepted()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, stdout_text);
        QFETCH(QString, debug);

        QProcess probe;
        run(probe, args);
        QCOMPARE(probe.exitStatus(), QProcess::NormalExit);
        QCOMPARE(probe.exitCode(), 0);
        QCOMPARE(QString::fromLocal8Bit(probe.readAllStandardOutput()), stdout_text);
        QCOMPARE(QString::fromLocal8Bit(probe.readAllStandardError()), debug + "\n");
    }

    void rejected_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("error");
        // No help or version option is registered, so those are unknown too.
        QTest::newRow("-x") << QStringList{"-x"} << "Unknown option 'x'.";
        QTest::newRow("-h") << QStringList{"-h"} << "Unknown option 'h'.";
        QTest::newRow("--help") << QStringList{"--help"} << "Unknown option 'help'.";
        QTest::newRow("--version") << QStringList{"-s", "--version"} << "Unknown option 'version'.";
    }

    void rejected()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, error);

        QProcess probe;
        run(probe, args);
        QCOMPARE(probe.exitStatus(), QProcess::NormalExit);
        QVERIFY(probe.exitCode() != 0);
        // Ended inside the parser: no flags printed, no debug line.
        QCOMPARE(probe.readAllStandardOutput(), QByteArray());
        const QString err = QString::fromLocal8Bit(probe.readAllStandardError());
        QVERIFY2(err.contains(error), qPrintable(err));
        QVERIFY(!err.contains("Initial value"));
    }

private:
    void run(QProcess &probe, const QStringList &args)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_MESSAGE_PATTERN", "%{message}");
        env.insert("QT_LOGGING_RULES", "*.debug=true");
        probe.setProcessEnvironment(env);
        probe.start(QStringLiteral(CMDLINE_PROBE), args);
        QVERIFY(probe.waitForFinished(30000));
    }
};

QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_command_line.moc"
