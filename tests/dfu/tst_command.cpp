// The dfu-util command table and the process runner, driven against a
// stand-in child program.

#include "dfu/child_process.h"
#include "dfu/command.h"
#include "dfu/listing_parser.h"
#include "frame/files.h"
#include "frame/running_child.h"
#include "helpers/log_capture.h"
#include "helpers/test_platform.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <csignal>
#include <future>

#if !defined(Q_OS_WIN)
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

// Absolute as the system writes it (on Windows with its drive).
const QString fake_child = QFileInfo(QStringLiteral(FAKE_CHILD)).absoluteFilePath();

// Windows runs a program by its extension: a file to be run ends in ".exe".
#if defined(Q_OS_WIN)
const char exe_suffix[] = ".exe";
#else
const char exe_suffix[] = "";
#endif

// Quoted as the debug stream writes a text.
QString quoted(const QString &text)
{
    QString out;
    QDebug(&out) << text;
    return out.trimmed();
}

// An argument list as the log writes it with every Qt: ("a", "b").
QString quoted(const QStringList &list)
{
    QStringList items;
    for (const QString &item : list)
        items << quoted(item);
    return "(" + items.join(", ") + ")";
}

// The runner in a thread of its own, so that a run that never returns fails
// the test in seconds rather than hanging it. `unstick` runs when the bound
// is passed, to end whatever keeps the runner waiting.
bool run_within(int ms, const std::function<DFU::Result()> &run, DFU::Result *result,
                const std::function<void()> &unstick = {})
{
    auto running = std::async(std::launch::async, run);
    const bool in_time = running.wait_for(std::chrono::milliseconds(ms)) == std::future_status::ready;
    if (!in_time && unstick)
        unstick();
    *result = running.get();
    return in_time;
}

void kill_pid_in(const QString &file)
{
    QFile f(file);
    if (f.open(QIODevice::ReadOnly)) {
        const qint64 pid = f.readAll().trimmed().toLongLong();
        if (pid > 1)
            test_platform::kill_now(pid);
    }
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
        DFU::testing::set_silence_ms(30000);
        DFU::testing::fail_polls(0);
        DFU::testing::set_channel_cap(0);
        running_child::testing::reset();
#if !defined(Q_OS_WIN)
        std::signal(SIGCHLD, SIG_DFL);
#endif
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
            << QStringList{"--err-fill", "100000", "--out-fill", "100000"} << big;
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

    void one_channel_ends_first_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("out");
        QTest::addColumn<QString>("err");
        // A child's own last lines are in the pipe before it can be reaped;
        // a process it left behind writes the other channel's tail later.
        QTest::newRow("stdout closed first")
            << QStringList{"--out", "Erase\n", "--close-out", "--left-behind", "--err", "dfu-util: tail\n"}
            << "Erase\n" << "dfu-util: tail\n";
        QTest::newRow("stderr closed first")
            << QStringList{"--err", "dfu-util: warning\n", "--close-err", "--left-behind", "--out", "Erase done.\n"}
            << "Erase done.\n" << "dfu-util: warning\n";
    }

    // A channel that ends long before the other does not end the reading:
    // the other is read to its own end.
    void one_channel_ends_first()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, out);
        QFETCH(QString, err);
        if (LUMETRA_CHILD_QPROCESS)
            QSKIP("QProcess runner: QProcess closes the pipes when the child ends, so a process "
                  "that inherited them is not seen");
        use_fake_child(DFU::upload_OTP, args);
        const DFU::Result result = DFU::run_command(DFU::upload_OTP);
        QCOMPARE(result.code, 0);
        QCOMPARE(result.text, out);
        QCOMPARE(result.error, err);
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

    // A command for one unit names its path and serial right after the device
    // filter, ahead of the file option that ends the preset arguments.
    void unit_command_names_unit_data()
    {
        QTest::addColumn<int>("id");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QStringList>("extra");
        QTest::addColumn<QStringList>("args");
        const QStringList unit{"-d", ",0483:df11", "-p", "1-2", "-S", "315A28A0B956"};
        QTest::newRow("upload_OTP") << int(DFU::upload_OTP) << "1-2" << QStringList{"/w/otp.bin"}
            << unit + QStringList{"-a", "2", "-s", "0x1FFF7800:512", "-U", "/w/otp.bin"};
        QTest::newRow("upload_FW_info") << int(DFU::upload_FW_info) << "1-2" << QStringList{"/w/info.bin"}
            << unit + QStringList{"-a", "0", "-s", "0x08000000:2048", "-U", "/w/info.bin"};
        QTest::newRow("upload_FW") << int(DFU::upload_FW) << "1-2"
            << QStringList{"-s", "0x08000000:788000", "-U", "/w/back.bin"}
            << unit + QStringList{"-a", "0", "-s", "0x08000000:788000", "-U", "/w/back.bin"};
        QTest::newRow("download_FW") << int(DFU::download_FW) << "1-2" << QStringList{"/w/firmware.bin"}
            << unit + QStringList{"-a", "0", "-s", "0x08000000:leave", "-D", "/w/firmware.bin"};
        // A unit known by its serial alone.
        QTest::newRow("download_FW, no path") << int(DFU::download_FW) << "" << QStringList{"/w/firmware.bin"}
            << QStringList{"-d", ",0483:df11", "-S", "315A28A0B956", "-a", "0", "-s", "0x08000000:leave",
                           "-D", "/w/firmware.bin"};
    }

    void unit_command_names_unit()
    {
        QFETCH(int, id);
        QFETCH(QString, path);
        QFETCH(QStringList, extra);
        QFETCH(QStringList, args);
        DFU::commands[DFU::CmdID(id)].program = fake_child;
        qputenv("FAKE_CHILD_ECHO_ARGS", "1");
        const DFU::Result result = DFU::run_unit_command(DFU::CmdID(id), DFU::DeviceItem{"315A28A0B956", path, 5}, extra);
        const DFU::Result by_serial = DFU::run_unit_command(DFU::CmdID(id), "315A28A0B956", extra);
        qunsetenv("FAKE_CHILD_ECHO_ARGS");
        QCOMPARE(result.code, 0);
        QCOMPARE(result.text.split('\n', Qt::SkipEmptyParts), args);
        QStringList without_path = args;
        if (!path.isEmpty())
            without_path.erase(without_path.begin() + 2, without_path.begin() + 4);
        QCOMPARE(by_serial.text.split('\n', Qt::SkipEmptyParts), without_path);
        // The table itself keeps no unit.
        QVERIFY(!DFU::commands[DFU::CmdID(id)].args.contains("-S"));
        QVERIFY(!DFU::commands[DFU::CmdID(id)].args.contains("-p"));
    }

    // An empty serial would match any unit, even on one port: the child is not started.
    void unit_command_without_serial_runs_nothing()
    {
        DFU::commands[DFU::download_FW].program = fake_child;
        LogCapture log;
        const DFU::Result result = DFU::run_unit_command(DFU::download_FW, QString(), {"/w/firmware.bin"});
        QCOMPARE(result.code, -1);
        const DFU::Result with_path =
            DFU::run_unit_command(DFU::download_FW, DFU::DeviceItem{QString(), "1-1", 5}, {"/w/firmware.bin"});
        QCOMPARE(with_path.code, -1);
        QCOMPARE(with_path.end, DFU::Result::not_started);
        QVERIFY(log.starting_with("Start ").isEmpty());
        QCOMPARE(log.lines(QtWarningMsg).size(), 2);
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
        QTest::newRow("ended by SIGTERM") << QStringList{"--out", "partial", "--signal", "15"} << -1
                                          << "partial";
    }

    void failure()
    {
        QFETCH(QStringList, args);
        QFETCH(int, code);
        QFETCH(QString, text);
        if (LUMETRA_CHILD_QPROCESS && args.contains("--signal"))
            QSKIP("QProcess runner: the child keeps the signal mask of the starting thread, "
                  "which holds SIGTERM back while a child starts");
        use_fake_child(DFU::upload_OTP, args);

        LogCapture log;
        const DFU::Result result = DFU::run_command(DFU::upload_OTP, {"x.bin"});

        const QStringList all_args = args + QStringList{"x.bin"};
        QCOMPARE(result.code, code);
        QCOMPARE(result.text, text);
#if defined(Q_OS_WIN)
        // A crash says which exception ended it.
        const bool crashed = args.contains("--crash");
        QCOMPARE(result.end, crashed ? DFU::Result::killed : DFU::Result::exited);
        QCOMPARE(result.status, crashed ? 0xC0000005u : 0u);
        if (crashed)
            QCOMPARE(DFU::describe_failure(result),
                     QString("the program was ended by exception 0xC0000005 (an access violation)"));
#else
        // A signal's end says which signal.
        const int signal = args.contains("--crash") ? SIGABRT : args.contains("--signal") ? SIGTERM : 0;
        QCOMPARE(result.end, signal ? DFU::Result::killed : DFU::Result::exited);
        QCOMPARE(result.signal, signal);
        if (signal)
            QVERIFY2(DFU::describe_failure(result).startsWith(
                         QString("the program was killed by signal %1 (").arg(signal)),
                     qPrintable(DFU::describe_failure(result)));
#endif
        QCOMPARE(log.lines(),
                 (QStringList{"Start  " + quoted(fake_child) + " " + quoted(all_args),
                              "Exit with " + QString::number(code) + " from " + quoted(fake_child)
                                  + " " + quoted(all_args) + " returned: " + quoted(text)}));
    }

    void start_errors_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("error");
#if defined(Q_OS_WIN)
        // The system's error codes; Windows keeps no execute bit and no
        // per-process descriptor limit.
        QTest::newRow("missing") << "missing" << 2;        // ERROR_FILE_NOT_FOUND
        QTest::newRow("not a program") << "not a program" << 193; // ERROR_BAD_EXE_FORMAT
#else
        QTest::newRow("missing") << "missing" << ENOENT;
        // As on a noexec file system, where the carried dfu-util cannot run.
        QTest::newRow("no execute permission") << "not executable" << EACCES;
        QTest::newRow("not a program") << "not a program" << ENOEXEC;
        // Under a low "ulimit -n": the pipes to the child cannot be made.
        QTest::newRow("no descriptor left") << "no descriptor left" << EMFILE;
#endif
    }

    // A program that cannot be started is a failure, said in words; it
    // never ran, so there is no "Exit with" for it.
    void start_errors()
    {
        QFETCH(QString, kind);
        QFETCH(int, error);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QString program = "/nonexistent/dfu-util";
        std::vector<int> taken; // every descriptor this process may still open
        if (kind == "no descriptor left") {
            program = fake_child;
#if !defined(Q_OS_WIN)
            for (int fd; (fd = ::dup(0)) >= 0;)
                taken.push_back(fd);
#endif
        } else if (kind != "missing") {
            program = dir.filePath(QStringLiteral("dfu-util") + exe_suffix);
            QFile file(program);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(kind == "not a program" ? "neither ELF nor a script\n" : "#!/bin/sh\nexit 0\n");
            file.close();
            QFile::Permissions mode = QFile::ReadOwner | QFile::WriteOwner;
            if (kind == "not a program")
                mode |= QFile::ExeOwner;
            QVERIFY(file.setPermissions(mode));
        }
        DFU::commands[DFU::version].program = program;

        LogCapture log;
        const DFU::Result result = DFU::run_command(DFU::version);
#if !defined(Q_OS_WIN)
        for (int fd : taken)
            ::close(fd);
#endif

        const QString why = qt_error_string(error);
        QCOMPARE(result.code, -1);
        QCOMPARE(result.end, DFU::Result::not_started);
        QCOMPARE(result.start_errno, error);
        QCOMPARE(result.text, QString());
        QCOMPARE(DFU::describe_failure(result), "the program could not be started: " + program + ": " + why);
        QStringList lines = log.lines();
        // Qt's own word about a pipe it could not make is not the runner's.
        if (kind == "no descriptor left")
            lines = lines.filter(QRegularExpression("^(Start |Not started: )"));
        QCOMPARE(lines, (QStringList{"Start  " + quoted(program) + " (\"-V\")",
                                     "Not started: " + quoted(program) + " (\"-V\") cannot be run: " + why}));
    }

    void hostile_children_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("text"); // the start of the output
        QTest::addColumn<QString>("log_line");

        QTest::newRow("a process left behind floods the pipe after the child ended")
            << "flood" << QStringList{"--grandchild-flood", "PIDFILE", "--exit", "0"} << 0 << "x"
            << "has ended, but a process it left behind keeps its output open: not read further";
        QTest::newRow("more output than a channel keeps")
            << "cap 1000" << QStringList{"--out", QString(5000, 'y'), "--exit", "0"} << 0
            << QString(1000, 'y') << "wrote more than 1000 bytes on standard output: the rest was not kept";
        // Started by a launcher that ignores SIGCHLD: the kernel reaps the
        // child, its status is lost, and that is never a success.
        QTest::newRow("SIGCHLD ignored") << "sigchld ignored" << QStringList{"--out", "x", "--exit", "3"}
            << -1 << "x" << "could not be observed (waitpid: No child processes): taken as a failure";
        QTest::newRow("poll fails for good") << "poll fails -1"
            << QStringList{"--out", "before\n", "--sleep-ms", "300", "--out", "after\n", "--exit", "3"}
            << 3 << "before\nafter\n" << "poll() failed 3 times (Cannot allocate memory)";
    }

    // Children that misbehave, and a process that misbehaves around them:
    // the run ends soon after the child, never with a result for a child
    // that still runs, and an end that cannot be observed is a failure.
    void hostile_children()
    {
        QFETCH(QString, setup);
        QFETCH(QStringList, args);
        QFETCH(int, code);
        QFETCH(QString, text);
        QFETCH(QString, log_line);
        if (LUMETRA_CHILD_QPROCESS && setup == "flood")
            QSKIP("QProcess runner: QProcess closes the pipes when the child ends, so a process "
                  "that inherited them is not seen");
        if (LUMETRA_CHILD_QPROCESS && setup.startsWith("poll fails "))
            QSKIP("QProcess runner: it does not call poll()");

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString pid_file = dir.filePath("grandchild.pid");
        args.replaceInStrings("PIDFILE", pid_file);
        if (setup == "flood")
            DFU::testing::set_channel_cap(1 << 20);
        else if (setup.startsWith("cap "))
            DFU::testing::set_channel_cap(setup.mid(4).toInt());
#if defined(Q_OS_WIN)
        else if (setup == "sigchld ignored")
            QSKIP("Windows has no SIGCHLD: a child's end is its process handle's");
#else
        else if (setup == "sigchld ignored")
            std::signal(SIGCHLD, SIG_IGN);
#endif
        else if (setup.startsWith("poll fails "))
            DFU::testing::fail_polls(setup.mid(11).toInt());
        use_fake_child(DFU::upload_OTP, args);

        LogCapture log;
        DFU::Result result;
        const bool in_time = run_within(
            30000, [] { return DFU::run_command(DFU::upload_OTP); }, &result,
            [&pid_file] { kill_pid_in(pid_file); });
        kill_pid_in(pid_file);
        QVERIFY2(in_time, "the run did not return within 30 s of the child's end");

        QCOMPARE(result.code, code);
        QVERIFY2(result.text.startsWith(text), qPrintable(result.text.left(200)));
        if (setup.startsWith("cap "))
            QCOMPARE(result.text.size(), text.size());
        if (setup == "sigchld ignored") {
            QCOMPARE(result.end, DFU::Result::lost);
            QCOMPARE(result.start_errno, ECHILD);
        }
        const QStringList lines = log.lines();
        QVERIFY2(std::any_of(lines.begin(), lines.end(),
                             [&](const QString &line) { return line.contains(log_line); }),
                 qPrintable(lines.join('\n').left(3000)));
    }

    void what_the_child_inherits_data()
    {
        QTest::addColumn<int>("id");
        QTest::addColumn<QString>("sigpipe");
        QTest::newRow("list") << int(DFU::list) << "dfl";
        QTest::newRow("upload_FW") << int(DFU::upload_FW) << "dfl";
        // The write's child must outlive this program's death (SIGKILL,
        // the closed pipe), so a line into the closed pipe must not end it.
        QTest::newRow("download_FW") << int(DFU::download_FW) << "ign";
    }

    // The child starts clean whatever this process has set up: a group of
    // its own (Ctrl+C reaches it only through this program), default
    // signal handling, nothing blocked, no descriptor but 0 to 2.
    void what_the_child_inherits()
    {
        QFETCH(int, id);
        QFETCH(QString, sigpipe);
#if defined(Q_OS_WIN)
        // dfu-util is a console program: a console of its own without a
        // window, so that started from the window it flashes no console
        // twice a second, and started from the command line it shares no
        // console (its Ctrl+C, its close) with it. (Wine gives a console
        // program such a console in any case: there only Windows tells.)
        use_fake_child(DFU::CmdID(id), {"--report"});
        const DFU::Result shown = DFU::run_command(DFU::CmdID(id));
        QCOMPARE(shown.code, 0);
        QCOMPARE(shown.text.split('\n', Qt::SkipEmptyParts), QStringList{"console=hidden"});
#else
        if (LUMETRA_CHILD_QPROCESS)
            QSKIP("QProcess runner: process groups, signal dispositions and descriptor "
                  "inheritance are POSIX-only, and QProcess names none of them");
        use_fake_child(DFU::CmdID(id), {"--report"});

        // Ignored dispositions, unlike handled ones, would survive the exec.
        struct sigaction ignore = {}, saved_int = {}, saved_hup = {}, saved_quit = {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGINT, &ignore, &saved_int);
        sigaction(SIGHUP, &ignore, &saved_hup);
        sigaction(SIGQUIT, &ignore, &saved_quit);
        sigset_t usr1, saved_mask;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        pthread_sigmask(SIG_BLOCK, &usr1, &saved_mask);
        const int stray = ::open("/dev/null", O_RDONLY); // without O_CLOEXEC
        auto restore = qScopeGuard([&] {
            ::close(stray);
            pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
            sigaction(SIGINT, &saved_int, nullptr);
            sigaction(SIGHUP, &saved_hup, nullptr);
            sigaction(SIGQUIT, &saved_quit, nullptr);
        });
        QVERIFY(stray > 2);

        const DFU::Result result = DFU::run_command(DFU::CmdID(id));
        QCOMPARE(result.code, 0);
        QCOMPARE(result.text.split('\n', Qt::SkipEmptyParts),
                 (QStringList{"pgid=own", "sigint=dfl", "sigterm=dfl", "sighup=dfl", "sigquit=dfl",
                              "sigchld=dfl", "sigpipe=" + sigpipe, "blocked=none", "fds=0,1,2"}));
#endif
    }

    void output_as_it_arrives_data()
    {
        QTest::addColumn<int>("id");
        QTest::addColumn<bool>("is_protected");
        QTest::newRow("list") << int(DFU::list) << false;
        QTest::newRow("upload_OTP") << int(DFU::upload_OTP) << false;
        QTest::newRow("upload_FW_info") << int(DFU::upload_FW_info) << false;
        QTest::newRow("upload_FW") << int(DFU::upload_FW) << true;
        QTest::newRow("download_FW") << int(DFU::download_FW) << true;
    }

    // The caller gets each piece of output while the child runs, and the
    // running child is known process-wide meanwhile: its pid, its group, the
    // command and whether a signal may cut it off.
    void output_as_it_arrives()
    {
        QFETCH(int, id);
        QFETCH(bool, is_protected);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString go = dir.filePath("go");
        // The child goes on only once the first piece has been seen.
        use_fake_child(DFU::CmdID(id), {"--out", "first\n", "--wait-file", go, "--out", "second\n"});

        QByteArray seen;
        running_child::Child during;
        DFU::RunOptions options;
        options.on_output = [&](const QByteArray &chunk) {
            if (seen.isEmpty()) {
                during = running_child::current();
                QFile(go).open(QIODevice::WriteOnly);
            }
            seen += chunk;
        };
        const DFU::Result result = DFU::run_command(DFU::CmdID(id), {}, options);

        QCOMPARE(result.text, QStringLiteral("first\nsecond\n"));
        QCOMPARE(QString::fromUtf8(seen), result.text);
        QVERIFY(during.pid > 0);
        QCOMPARE(during.group, during.pid);
        QCOMPARE(during.command, id);
        QCOMPARE(QString(during.name), QString(DFU::command_name(DFU::CmdID(id))));
        QCOMPARE(during.is_protected, is_protected);
        QCOMPARE(running_child::current().pid, 0LL);
    }

    // Once the program is quitting no dfu-util starts, a write least of all.
    void nothing_starts_once_quitting()
    {
        use_fake_child(DFU::download_FW, {"--out", "ran"});
        running_child::begin_quitting();
        LogCapture log;
        const DFU::Result result = DFU::run_command(DFU::download_FW, {"firmware.bin"});
        QCOMPARE(result.code, -1);
        QCOMPARE(result.end, DFU::Result::not_started);
        QCOMPARE(result.text, QString());
        QCOMPARE(log.lines(), QStringList{"Not started: " + quoted(fake_child) + " " +
                                          quoted(QStringList{"--out", "ran", "firmware.bin"}) +
                                          " because the tool is quitting"});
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
        const QStringList lines = log.lines();
        QCOMPARE(lines.size(), 3);
        QCOMPARE(lines[0], "Start  " + quoted(fake_child) + " " + quoted(all_args));
        // It is still running, and the tool keeps waiting: nothing ended yet.
        QVERIFY2(QRegularExpression("^dfu-util \\(pid [0-9]+, download_FW\\) is still running after "
                                    "0\\.3 s; the tool keeps waiting for it to end$")
                     .match(lines[1]).hasMatch(),
                 qPrintable(lines[1]));
        QCOMPARE(lines[2], "Exit with 3 from " + quoted(fake_child) + " " + quoted(all_args)
                               + " returned: \"Erase\\nDownload done.\\n\"");
    }

    void silence_is_told_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QList<bool>>("told");
        // It goes on writing for longer than the runner's look (once a
        // second), never pausing as long as the bound.
        QStringList again{"--out", "Erase\n", "--sleep-ms", "1500"};
        for (int i = 0; i < 5; ++i)
            again << "--out" << "Download\n" << "--sleep-ms" << "300";
        QTest::newRow("silent for a while, then it writes again") << again << QList<bool>{true, false};
        QTest::newRow("silent to its end") << QStringList{"--out", "Erase\n", "--sleep-ms", "1500"}
                                           << QList<bool>{true};
        // Time alone says nothing: a run longer than the bound that keeps
        // writing is never silent, on either channel.
        QStringList chatty;
        for (int i = 0; i < 8; ++i)
            chatty << (i % 2 ? "--err" : "--out") << "step\n" << "--sleep-ms" << "200";
        QTest::newRow("writes all along, on both channels") << chatty << QList<bool>{};
    }

    // A child that writes nothing for the bound has stopped answering: the
    // caller is told once, and once more when it writes again.
    void silence_is_told()
    {
        QFETCH(QStringList, args);
        QFETCH(QList<bool>, told);
        DFU::testing::set_silence_ms(500);
        use_fake_child(DFU::download_FW, args);
        QList<bool> calls;
        DFU::RunOptions options;
        options.on_silence = [&calls](bool silent) { calls << silent; };
        LogCapture log;
        const DFU::Result result = DFU::run_command(DFU::download_FW, {"firmware.bin"}, options);
        QCOMPARE(result.code, 0);
        QCOMPARE(calls, told);
        QCOMPARE(log.lines().filter("has written nothing for 0.5 s: it has stopped answering").size(),
                 told.count(true));
    }

    // The tool's names come from the working files.
    void dfu_util_names()
    {
        QCOMPARE(DFU::dfu_util::basename(), QStringLiteral(DFU_UTIL_NAME));
        // The extracted program, whatever the run directory says.
        DFU::Command::path = QStringLiteral("/elsewhere");
        QCOMPARE(DFU::dfu_util::full_path(), Files::external_dir.path() + "/" DFU_UTIL_NAME);
    }
};

QTEST_GUILESS_MAIN(TestCommand)
#include "tst_command.moc"
