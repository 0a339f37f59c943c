// The command line. The switches through a probe process that parses as the
// program does; help, version and usage errors through the program itself,
// without a display: they are answered before any QApplication exists.

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include "helpers/test_platform.h"

namespace {

// The line reports which of the two switches were given, not which one won: "-s -S" gives true for
// both although the simulator ends up off. It carries no line feed, so accepted() adds one.
QString debug_line(bool s, bool S)
{
    return QStringLiteral("Initial value of 'simulator::use'=false, isSet('-s')=%1, isSet('-S')=%2")
        .arg(s ? "true" : "false", S ? "true" : "false");
}

// Expected standard output of the probe, line feed included, holding the outcome after the
// switches have been weighed against each other.
QString flags(bool simulator, bool log_window)
{
    return QStringLiteral("simulator::use=%1 use_log_window=%2\n")
        .arg(simulator ? "true" : "false", log_window ? "true" : "false");
}

struct Ended {
    // Stays -1 when the process fails to start or has to be killed. No row expects -1, so either
    // case fails the first comparison of the calling test.
    int code = -1;
    QString out;
    QString err;
};

} // namespace

// Qt Test runs each test once per row of the function with the same name plus "_data". The one
// temporary directory serves the whole run, so an entry left by one row also fails later checks
// that it is empty.
class TestCommandLine : public QObject {
    Q_OBJECT

    QTemporaryDir tmp; // TMPDIR of the program: nothing may be made in it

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
        // The flags are the same as with no switch at all; the debug line alone shows that "-S"
        // was recognised.
        QTest::newRow("-S") << QStringList{"-S"} << flags(false, false) << debug_line(false, true);
        // Off wins whatever the order, so each pair is tried both ways round, in short and in long
        // form.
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
        // Short switches may share one dash: "-sl" must give the same result as "-s -l".
        QTest::newRow("-sl") << QStringList{"-sl"} << flags(true, true) << debug_line(true, false);
    }

    void accepted()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, stdout_text);
        QFETCH(QString, debug);

        const Ended probe = run(QStringLiteral(CMDLINE_PROBE), args);
        QCOMPARE(probe.code, 0);
        QCOMPARE(probe.out, stdout_text);
        // An exact match, so any other message on standard error fails the row. It relies on run()
        // fixing the message pattern and switching debug output on.
        QCOMPARE(probe.err, debug + "\n");
    }

    // Exit 64 (EX_USAGE) with the reason and the usage on standard error.
    void rejected_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("error");
        QTest::newRow("-x") << QStringList{"-x"} << "Unknown option 'x'.";
        QTest::newRow("--bogus") << QStringList{"-s", "--bogus"} << "Unknown option 'bogus'.";
        // The known "s" in the bundle is accepted, and the message names just the letter that is
        // not.
        QTest::newRow("-sx") << QStringList{"-sx"} << "Unknown option 'x'.";
        QTest::newRow("positional after -s") << QStringList{"-s", "extra"} << "Unexpected argument 'extra'.";
        QTest::newRow("positional first")
            << QStringList{"firmware.bin", "-s"} << "Unexpected argument 'firmware.bin'.";
        // After "--" everything counts as positional, so even the valid switch "-s" is refused as
        // an argument.
        QTest::newRow("after --") << QStringList{"--", "-s"} << "Unexpected argument '-s'.";
        // An error wins over a help or version option beside it.
        QTest::newRow("--help extra") << QStringList{"--help", "extra"} << "Unexpected argument 'extra'.";
    }

    void rejected()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, error);

        const Ended program = run(QStringLiteral(LUMETRA_UPGRADE), args);
        QCOMPARE(program.code, 64);
        QCOMPARE(program.out, QString());
        // A prefix check: the reason, an empty line and the usage line are fixed here, while the
        // option list below them is left to help().
        QVERIFY2(program.err.startsWith("lumetra-upgrade: " + error + "\n\nUsage: lumetra-upgrade [options]\n"),
                 qPrintable(program.err));
        // run() enables debug output, so a missing line means that the program stopped before
        // reporting the switches, not that logging hid it.
        QVERIFY(!program.err.contains("Initial value"));
        QCOMPARE(QDir(tmp.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
    }

    void help_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("--help") << QStringList{"--help"};
        QTest::newRow("-h") << QStringList{"-h"};
        QTest::newRow("-s -l --help") << QStringList{"-s", "-l", "--help"};
        // Help wins over version even when version comes first.
        QTest::newRow("--version -h") << QStringList{"--version", "-h"};
    }

    // The usage with the three switches as they are, on standard output.
    void help()
    {
        QFETCH(QStringList, args);

        const Ended program = run(QStringLiteral(LUMETRA_UPGRADE), args);
        QCOMPARE(program.code, 0);
        QCOMPARE(program.err, QString());
        const QStringList lines = program.out.split('\n');
        QCOMPARE(lines.first(), QString("Usage: lumetra-upgrade [options]"));
        const QStringList options{
            "  -s, --use-simulator     Use simulated device interaction.",
            "  -S, --no-use-simulator  Disable use of simulated device interaction.",
            "  -l, --use-log-window    Enable use of log window (open it with Ctrl-l)",
        };
        const int at = lines.indexOf("Options:");
        // indexOf() gives -1 when the heading is missing. Stopping here keeps the offsets below
        // from being counted from a wrong line.
        QVERIFY2(at > 0, qPrintable(program.out));
        QCOMPARE(lines.mid(at + 1, 3), options);
        // For these two entries the name and its column are checked, but not the description.
        QVERIFY(lines[at + 4].startsWith("  -h, --help "));
        QVERIFY(lines[at + 5].startsWith("  --version "));
        QVERIFY(program.out.endsWith('\n'));
    }

    void version_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("tmpdir"); // "" for an empty directory of its own
        QTest::newRow("--version") << QStringList{"--version"} << QString();
        QTest::newRow("-s --version") << QStringList{"-s", "--version"} << QString();
        // The firmware's facts come from the program itself, not a working directory.
        QTest::newRow("TMPDIR missing") << QStringList{"--version"} << "/nonexistent/lumetra-test";
    }

    void version()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, tmpdir);

        const Ended program = run(QStringLiteral(LUMETRA_UPGRADE), args, tmpdir);
        QCOMPARE(program.code, 0);
        QCOMPARE(program.err, QString());
        const QStringList lines = program.out.split('\n');
        QCOMPARE(lines.size(), 5); // four lines, each ended by a line feed
        QCOMPARE(lines[0], QString("lumetra-upgrade " PROJECT_VERSION));
        QCOMPARE(lines[1], QString("Firmware carried: Vanta-7, revision C3"));
#if LUMETRA_CARRY_DFU_UTIL
        // The rest of the line is left open, but the space after the path makes sure that the path
        // ends there and is not just the start of a longer one.
        QVERIFY2(lines[2].startsWith("dfu-util " DFU_UTIL_VERSION ": carried in this program, a copy of "
                                     DFU_UTIL_REAL " "),
                 qPrintable(lines[2]));
#if defined(Q_OS_WIN)
        // dfu-util.exe is built with libusb linked in.
        const QRegularExpression libusb("^libusb \\d+\\.\\d+\\.\\d+: linked into the carried dfu-util \\(.+\\)$");
#else
        // The version may be any three numbers, and the library may lie in any directory and have
        // any suffix after ".so".
        const QRegularExpression libusb("^libusb \\d+\\.\\d+\\.\\d+: carried in this program beside dfu-util, "
                                        "a copy of /\\S*libusb-1\\.0\\.so\\S* .*made when the program was built$");
#endif
#else
        QCOMPARE(lines[2], QString("dfu-util " DFU_UTIL_VERSION ": the installed " DFU_UTIL_PROGRAM
                                   ", the version this tool was built and tested with"));
        const QRegularExpression libusb("^libusb \\d+\\.\\d+\\.\\d+: the installed /\\S*libusb-1\\.0\\.so\\.0, "
                                        "which dfu-util loads$");
#endif
        QVERIFY2(libusb.match(lines[3]).hasMatch(), qPrintable(lines[3]));
        // The empty piece after the last line feed: with the size check above, it proves that the
        // fourth line is ended and nothing follows it.
        QCOMPARE(lines[4], QString());
        QCOMPARE(QDir(tmp.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
    }

private:
    // Without a display: no DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM.
    Ended run(const QString &program, const QStringList &args, const QString &tmpdir = QString())
    {
        // Starts from the caller's environment and overrides what could change the result, so a
        // developer's own Qt logging settings cannot break the exact comparisons.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("DISPLAY");
        env.remove("WAYLAND_DISPLAY");
        env.remove("QT_QPA_PLATFORM");
        // An empty argument selects the shared directory that the tests later check for leftovers.
        env.insert("TMPDIR", tmpdir.isEmpty() ? tmp.path() : tmpdir);
        env.insert("QT_MESSAGE_PATTERN", "%{message}");
        env.insert("QT_LOGGING_RULES", "*.debug=true");
        QProcess process;
        process.setProcessEnvironment(env);
        process.start(program, args);
        Ended ended;
        if (!process.waitForFinished(30000)) {
            // The second wait lets the killed process end before the QProcess object is destroyed.
            // The defaults are returned, without any output read so far.
            process.kill();
            process.waitForFinished();
            return ended;
        }
        ended.out = test_platform::unix_lines(QString::fromLocal8Bit(process.readAllStandardOutput()));
        ended.err = test_platform::unix_lines(QString::fromLocal8Bit(process.readAllStandardError()));
        // After a crash on Unix, exitCode() holds the signal number: signal 11 becomes 139, which
        // cannot be mistaken for an expected 0 or 64.
        if (process.exitStatus() == QProcess::NormalExit)
            ended.code = process.exitCode();
        else
            ended.code = 128 + process.exitCode(); // the signal, as a shell reports it
        return ended;
    }
};

// Creates a QCoreApplication without the GUI, so the test itself needs no display either. The moc
// file is included below because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_command_line.moc"
