// The rules for quitting (frame/termination.h), one row at a time, through
// the whole program and the simulated unit: signals while nothing, a listing
// or a write runs, sent as a user's terminal sends them, a launcher that
// ignores SIGCHLD, and a program killed in the middle of a write. Every wait
// has a bound of seconds and says what did not happen.
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <pty.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "frame/program/window_trace.h"
#include "helpers/sim_sandbox.h"
#include "helpers/watched_program.h"
#include "helpers/within.h"

namespace {

const int bound_ms = 60000;
// For the program's word that it took a signal: it comes at once.
const int ack_ms = 20000;

// A write that lasts long enough to be signalled in its middle.
const char* const write_ms = "6000";

// Alive, not a zombie that nobody has reaped yet.
bool running(qint64 pid)
{
    QFile stat(QString("/proc/%1/stat").arg(pid));
    if (pid <= 1 || ::kill(static_cast<pid_t>(pid), 0) != 0 || !stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    const int end_of_name = line.lastIndexOf(')');
    return end_of_name < 0 || line.mid(end_of_name + 2, 1) != "Z";
}

class Sandbox : public SimSandbox {
public:
    // The write has begun: it erases the sectors it covers first.
    bool erased() const { return flash(4096) == QByteArray(4096, '\xff'); }

    // The write was cut off: what it programmed stays, the rest of the pages
    // it covers are still erased.
    bool cut_off() const
    {
        QFile image(FIRMWARE_BIN);
        const qint64 size = image.size();
        return size > 4096 && flash(static_cast<int>(size)).mid(static_cast<int>(size) - 4096)
                                  == QByteArray(4096, '\xff');
    }

    bool holds_image() const
    {
        QFile image(FIRMWARE_BIN);
        if (!image.open(QIODevice::ReadOnly))
            return false;
        const QByteArray bytes = image.readAll();
        return !bytes.isEmpty() && flash(bytes.size()) == bytes;
    }

    qint64 pid_in(const QString& name) const
    {
        QFile file(state.filePath(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toLongLong() : 0;
    }

};

// The program, the driver or the command line.
class Program : public WatchedProgram {
public:
    void start(const Sandbox& box, const QString& program, const QStringList& args, const QString& drive = {})
    {
        QProcessEnvironment env = box.window_environment();
        if (!drive.isEmpty())
            env.insert("LUMETRA_DRIVE", drive);
        WatchedProgram::start(program, args, env);
    }
};

// A program on a pseudo-terminal of its own, as a user starts it from a shell.
class Terminal {
public:
    pid_t pid = -1;
    int master = -1;
    QByteArray seen;

    ~Terminal()
    {
        if (master >= 0)
            ::close(master);
        if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    bool start(const QStringList& argv, const QProcessEnvironment& env)
    {
        std::vector<QByteArray> arg_bytes, env_bytes;
        for (const QString& a : argv)
            arg_bytes.push_back(a.toLocal8Bit());
        for (const QString& e : env.toStringList())
            env_bytes.push_back(e.toLocal8Bit());
        std::vector<char*> args, envp;
        for (QByteArray& a : arg_bytes)
            args.push_back(a.data());
        args.push_back(nullptr);
        for (QByteArray& e : env_bytes)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        pid = ::forkpty(&master, nullptr, nullptr, nullptr);
        if (pid == 0) {
            ::execve(args[0], args.data(), envp.data());
            ::_exit(127);
        }
        return pid > 0;
    }

    // Reads what the terminal shows, so that the program never blocks on it.
    void pump(int ms)
    {
        if (master < 0) {
            QTest::qWait(ms);
            return;
        }
        pollfd fd{master, POLLIN, 0};
        if (::poll(&fd, 1, ms) > 0) {
            char buffer[4096];
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n > 0)
                seen.append(buffer, static_cast<int>(n));
            else if (n < 0 && errno != EINTR && errno != EAGAIN)
                QTest::qWait(ms); // EIO: nothing holds the terminal open any more
        }
    }

    template <typename Condition>
    bool pump_until(Condition condition, int ms)
    {
        return within(ms, condition, [this] { pump(20); });
    }

    // The user closes the terminal window.
    void hang_up()
    {
        ::close(master);
        master = -1;
    }

    // The exit status, or -1 if it did not end within ms.
    int wait(int ms)
    {
        int status = 0;
        const bool ended = pump_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, ms);
        if (!ended)
            return -1;
        pid = -1;
        return status;
    }
};

QString text_of(const QByteArray& bytes)
{
    return QString::fromUtf8(bytes).right(4000);
}

// Each pattern must match after the one before it.
bool in_order(const QString& text, const QStringList& patterns, QString* missing)
{
    int from = 0;
    for (const QString& pattern : patterns) {
        const QRegularExpressionMatch match = QRegularExpression(pattern).match(text, from);
        if (!match.hasMatch()) {
            *missing = pattern;
            return false;
        }
        from = match.capturedEnd();
    }
    return true;
}

QString child(const char* command)
{
    return QString("dfu-util \\(pid [0-9]+, %1\\)").arg(command);
}

} // namespace

class TestQuitRules : public QObject {
    Q_OBJECT

private:
    // A write that runs for write_ms, clicked on as soon as the unit is offered.
    bool prepare_write(Sandbox& box, bool ignores_sigterm = false)
    {
        return box.prepare("slow_write") && box.touch("hang_ms", write_ms) &&
               (!ignores_sigterm || box.touch("ignore_sigterm"));
    }

    void expect(const QString& text, const QStringList& patterns)
    {
        QString missing;
        QVERIFY2(
            in_order(text, patterns, &missing),
            qPrintable(QString("missing, or out of order: %1\n--- log:\n%2").arg(missing, text.right(6000))));
    }

private slots:
    void signal_while_no_write_runs_data()
    {
        QTest::addColumn<QString>("listing"); // "" (none held), "hangs", "hangs, ignores SIGTERM"
        QTest::addColumn<QList<int>>("signals_");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QString>("absent");

        const QString cleanup_start = "app\\.exec\\(\\) returns:  0";
        const QString waiting = "Waiting at most 2 s for sm_A to end";
        QTest::newRow("nothing runs: the program ends at once")
            << "" << QList<int>{SIGTERM}
            << QStringList{"Received SIGTERM", cleanup_start, waiting, "SM_A: Waiting in dtor"}
            << "within 2 s";
        QTest::newRow("a hung listing: SIGTERM ends it")
            << "hangs" << QList<int>{SIGTERM}
            << QStringList{"Received SIGTERM",
                           "Ending " + child("list") + ": SIGTERM to its process group",
                           "waiting for " + child("list") + " to end",
                           cleanup_start,
                           waiting,
                           "SM_A: Waiting in dtor"}
            << "Killing";
        QTest::newRow("a hung listing that ignores SIGTERM: the second signal kills it")
            << "hangs, ignores SIGTERM" << QList<int>{SIGTERM, SIGINT}
            << QStringList{"Ending " + child("list") + ": SIGTERM", "waiting for " + child("list"),
                           "Received SIGINT", "Killing " + child("list") + ": SIGKILL to its process group",
                           "SM_A: Waiting in dtor"}
            << "within 2 s";
        // The shutdown's 2 s replace the forced end of the worker thread.
        QTest::newRow("a hung listing that ignores SIGTERM: killed after 2 s")
            << "hangs, ignores SIGTERM" << QList<int>{SIGHUP}
            << QStringList{"Ending " + child("list") + ": SIGTERM", "Waiting at most 2 s for sm_A to end",
                           child("list") + " has not ended within 2 s",
                           "Killing " + child("list") + ": SIGKILL to its process group",
                           "SM_A: Waiting in dtor"}
            << "Received SIGINT";
    }

    // Nothing, or a listing, runs: the program ends (exit code 0, no working
    // directory left), after ending the listing; a further signal kills it.
    void signal_while_no_write_runs()
    {
        QFETCH(QString, listing);
        QFETCH(QList<int>, signals_);
        QFETCH(QStringList, lines);
        QFETCH(QString, absent);

        Sandbox box;
        QVERIFY(box.prepare("no_unit"));
        if (listing.contains("ignores SIGTERM"))
            QVERIFY(box.touch("ignore_sigterm"));
        Program program;
        program.start(box, LUMETRA_UPGRADE, {"-s", "-l"});
        QVERIFY2(within(bound_ms, [&] { return program.saw("Starting sm_A"); }), "the window never ran");
        qint64 held = 0;
        if (!listing.isEmpty()) {
            QVERIFY(box.touch("hang_list"));
            QVERIFY2(within(bound_ms, [&] { return (held = box.pid_in("list_held")) > 0; }),
                     "no listing was held");
        }
        for (int i = 0; i < signals_.size(); ++i) {
            program.signal(signals_[i]);
            // Signals do not queue: the next one only once this one was taken.
            const QString taken = i + 1 < signals_.size() ? "waiting for dfu-util" : "Received";
            QVERIFY2(within(ack_ms, [&] { return program.saw(taken); }),
                     qPrintable("the signal was not taken: " + program.err.right(3000)));
        }
        QVERIFY2(program.finish(bound_ms), qPrintable("the program did not end: " + program.err.right(3000)));
        QCOMPARE(program.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.process.exitCode(), 0);
        expect(program.err, lines);
        QVERIFY2(!program.err.contains(absent), qPrintable("in the log: " + absent));
        if (!listing.isEmpty())
            QVERIFY2(!running(held), "the hung listing still runs");
        QCOMPARE(box.leftovers(), QStringList());
    }

    void signal_during_a_write_data()
    {
        QTest::addColumn<QList<int>>("signals_");
        QTest::addColumn<bool>("ignores_sigterm");
        QTest::addColumn<QString>("drive");
        QTest::addColumn<QStringList>("taken"); // what says that each signal was taken
        QTest::addColumn<bool>("completed");

        const QString quit_after =
            "The tool will quit when the write has ended: " + child("download_FW") + " goes on";
        const QString cut =
            "Ending " + child("download_FW") + ": SIGTERM to its process group; the write is cut off";
        QTest::newRow("one signal: the write completes, then the program ends")
            << QList<int>{SIGTERM} << false << "B2>click" << QStringList{quit_after} << true;
        QTest::newRow("a second signal ends the write deliberately")
            << QList<int>{SIGTERM, SIGINT} << false << "B2>click" << QStringList{quit_after, cut} << false;
        QTest::newRow("a third one kills a write that ignores SIGTERM")
            << QList<int>{SIGTERM, SIGINT, SIGTERM} << true << "B2>click"
            << QStringList{quit_after, cut,
                           "Killing " + child("download_FW") + ": SIGKILL to its process group"}
            << false;
        // The window tells of the first signal; "yes" to Q then acts as a second.
        // A closed terminal may send SIGHUP more than once: it never cuts a write off.
        QTest::newRow("SIGHUP, again and again: the write completes")
            << QList<int>{SIGHUP, SIGHUP, SIGHUP} << false << "B2>click"
            << QStringList{quit_after, "Received SIGHUP", "Received SIGHUP"} << true;
        // Ctrl+\\ is a request like SIGTERM, never the end of the program by itself.
        QTest::newRow("SIGQUIT: the write completes")
            << QList<int>{SIGQUIT} << false << "B2>click" << QStringList{quit_after} << true;
        QTest::newRow("SIGQUIT twice: the second ends the write")
            << QList<int>{SIGQUIT, SIGQUIT} << false << "B2>click" << QStringList{quit_after, cut} << false;
        QTest::newRow("the quit question's yes acts as a second signal")
            << QList<int>{SIGTERM} << false << "B2>click;B3>await:The tool will quit,answer:yes,key:Q"
            << QStringList{quit_after, cut} << false;
        // It says that quitting breaks the write off, and so it does.
        QTest::newRow("the quit question's first yes cuts the write off")
            << QList<int>{} << false << "B2>click;B3>awaitbar:Writing:1,answer:yes,key:Q" << QStringList{cut}
            << false;
    }

    // A write is never cut off by one signal: the log and the window say the
    // tool quits when it has ended, and then it does, without the unit's
    // return and the check. A second request cuts it off (SIGTERM to its
    // group), a third kills it; the quit question's "yes" is at least the second.
    void signal_during_a_write()
    {
        QFETCH(QList<int>, signals_);
        QFETCH(bool, ignores_sigterm);
        QFETCH(QString, drive);
        QFETCH(QStringList, taken);
        QFETCH(bool, completed);

        Sandbox box;
        QVERIFY(prepare_write(box, ignores_sigterm));
        Program program;
        program.start(box, PROGRAM_DRIVER, {"-s", "-l"}, drive);
        QVERIFY2(within(bound_ms, [&] { return box.erased(); }), "the write never began");
        for (int i = 0; i < signals_.size(); ++i) {
            program.signal(signals_[i]);
            // Signals do not queue: the next one only once this one was taken.
            QVERIFY2(within(ack_ms,
                            [&] {
                                return program.saw(QRegularExpression(taken[i])) &&
                                       program.err.count("Info: Received SIG") == i + 1;
                            }),
                     qPrintable("not in the log: " + taken[i] + "\n" + program.err.right(3000)));
        }
        QVERIFY2(program.finish(bound_ms), qPrintable("the program did not end: " + program.err.right(3000)));
        QCOMPARE(program.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.process.exitCode(), 0);
        expect(program.err, taken);
        if (!signals_.isEmpty())
            QVERIFY2(program.out.contains("STATUS|<span style=\"color:#B00000; font-size:9pt\"><b>The tool will "
                                          "quit when the write has ended.</b><br>\\nKeep the unit connected "
                                          "until this window closes.</span>"),
                     qPrintable(program.out.right(3000)));
        // It quit after the write: no read-back, no check.
        QVERIFY(!program.err.contains("\"upload_FW\", \"-d\", \",0483:df11\", \"-S\", \"315A28A0B956\", "
                                      "\"-a\", \"0\", \"-s\", \"0x08000000:788000\""));
        QVERIFY(!program.err.contains("SM_B: entered B4"));
        QCOMPARE(box.holds_image(), completed);
        if (!completed)
            QVERIFY2(box.cut_off(), "a write that was cut off leaves the end of its pages erased");
        QCOMPARE(box.leftovers(), QStringList());
    }

    // The read-back after a write is not cut off by a signal either.
    void signal_during_the_read_back()
    {
        Sandbox box;
        QVERIFY(box.prepare("desired_revision"));
        QVERIFY(QFile::remove(box.state.filePath("fast"))); // a read-back of about 2.6 s
        Program program;
        program.start(box, PROGRAM_DRIVER, {"-s", "-l"});
        QVERIFY2(within(bound_ms, [&] { return program.saw("0x08000000:788000"); }),
                 "the read-back never began");
        program.signal(SIGTERM);
        const QString quit_after =
            "The tool will quit when the read-back has ended: " + child("upload_FW") + " goes on";
        QVERIFY2(within(ack_ms, [&] { return program.saw(QRegularExpression(quit_after)); }),
                 qPrintable("not in the log: " + quit_after + "\n" + program.err.right(3000)));
        QVERIFY2(program.finish(bound_ms), qPrintable("the program did not end: " + program.err.right(3000)));
        QCOMPARE(program.process.exitCode(), 0);
        QVERIFY2(program.out.contains("STATUS|<span style=\"color:#000000; font-size:9pt\">The tool will quit "
                                      "when the read-back has ended.<br>\\nKeep the unit connected until "
                                      "this window closes.</span>"),
                 qPrintable(program.out.right(3000)));
        QVERIFY(!program.err.contains("Ending dfu-util"));
        QCOMPARE(box.leftovers(), QStringList());
    }

    // After the write the unit leaves and comes back: that wait is not a
    // write, and a signal ends the program at once.
    void signal_while_the_unit_returns()
    {
        Sandbox box;
        QVERIFY(box.prepare("older_revision"));
        QVERIFY(box.touch("return_ms", "600000"));
        Program program;
        program.start(box, PROGRAM_DRIVER, {"-s", "-l"}, "B2>click");
        QVERIFY2(within(bound_ms,
                        [&] {
                            return (program.read(), names(window_states(program.out)).mid(0, 4) ==
                                                        QStringList{"B1", "B2", "B3", "B5"});
                        }),
                 qPrintable("the write did not end: " + program.out.right(2000)));
        program.signal(SIGTERM);
        QVERIFY2(program.finish(bound_ms), qPrintable("the program did not end: " + program.err.right(3000)));
        QCOMPARE(program.process.exitCode(), 0);
        expect(program.err, {"Received SIGTERM", "app\\.exec\\(\\) returns:  0", "SM_A: Waiting in dtor"});
        QVERIFY(!program.err.contains("The tool will quit when"));
        QVERIFY(box.holds_image());
        QCOMPARE(box.leftovers(), QStringList());
    }

    void from_a_terminal_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("writing");
        QTest::newRow("Ctrl+C during a write, the output piped through a program that Ctrl+C ends")
            << "ctrl-c" << true;
        // Its next log line goes into a closed pipe.
        QTest::newRow("Ctrl+C with no write, the output piped through a program that Ctrl+C ends")
            << "ctrl-c" << false;
        QTest::newRow("the terminal is closed during a write (the program a job of an interactive shell)")
            << "hang-up" << true;
    }

    // From a terminal, Ctrl+C and closing it reach the whole foreground
    // group: the program and whatever its output is piped into, but not
    // dfu-util. A write completes, and the program ends normally, even with
    // its standard error gone.
    void from_a_terminal()
    {
        QFETCH(QString, how);
        QFETCH(bool, writing);
        Sandbox box;
        QVERIFY(writing ? prepare_write(box) : box.prepare("no_unit"));
        QProcessEnvironment env = box.window_environment();
        if (writing)
            env.insert("LUMETRA_DRIVE", "B2>click");
        const QString status_file = box.state.filePath("exit_status");
        const QString log_file = box.state.filePath("log");
        Terminal terminal;
        if (how == "ctrl-c") {
            // The subshell outlives a SIGINT its command survives, and records its status.
            QVERIFY(terminal.start({"/bin/bash", "-c", "( \"$0\" -s -l; echo $? > \"$1\" ) 2>&1 | cat",
                                    PROGRAM_DRIVER, status_file},
                                   env));
        } else {
            // The shell passes SIGHUP on to its jobs' groups and leaves; the
            // program's status then has nobody to go to, its log has.
            QVERIFY(terminal.start({"/bin/bash", "--norc", "--noprofile", "-i", "-c",
                                    "\"$0\" -s -l 2>\"$1\"; true", PROGRAM_DRIVER, log_file},
                                   env));
        }
        if (writing)
            QVERIFY2(terminal.pump_until([&] { return box.erased(); }, bound_ms),
                     qPrintable("the write never began: " + text_of(terminal.seen)));
        else
            QVERIFY2(terminal.pump_until([&] { return terminal.seen.contains("Starting sm_A"); }, bound_ms),
                     qPrintable("the window never ran: " + text_of(terminal.seen)));
        if (how == "ctrl-c") {
            const char ctrl_c = 3;
            QCOMPARE(::write(terminal.master, &ctrl_c, 1), ssize_t(1));
        } else {
            terminal.hang_up();
        }
        QVERIFY2(terminal.wait(bound_ms) != -1,
                 qPrintable("the terminal's shell did not end: " + text_of(terminal.seen)));
        if (how == "ctrl-c") {
            QFile file(status_file);
            QVERIFY2(within(bound_ms, [&] { return file.exists(); }),
                     "the program's exit status was not recorded");
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll().trimmed(), QByteArray("0"));
        } else {
            const auto log = [&log_file] {
                QFile file(log_file);
                return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
            };
            // Its last line: the shutdown has passed the worker's end.
            QVERIFY2(within(bound_ms, [&] { return log().contains("SM_A: Waiting in dtor"); }),
                     qPrintable("the program did not end: " + log().right(3000)));
            expect(log(), {"Received SIGHUP", "The tool will quit when the write has ended"});
        }
        if (writing)
            QVERIFY2(box.holds_image(), "the write was cut off");
        QVERIFY2(within(bound_ms, [&] { return box.leftovers().isEmpty(); }),
                 qPrintable(box.leftovers().join(", ")));
    }

    void one_event_many_signals_data()
    {
        QTest::addColumn<QString>("program"); // "window" or "cli"
        QTest::addColumn<QList<int>>("signals_");
        for (const char* program : {"window", "cli"}) {
            QTest::newRow(qPrintable(QString("%1: SIGHUP and SIGTERM at once").arg(program)))
                << program << QList<int>{SIGHUP, SIGTERM};
            QTest::newRow(qPrintable(QString("%1: SIGTERM and SIGHUP at once").arg(program)))
                << program << QList<int>{SIGTERM, SIGHUP};
            QTest::newRow(qPrintable(QString("%1: SIGHUP, SIGCONT, SIGTERM, SIGCONT").arg(program)))
                << program << QList<int>{SIGHUP, SIGCONT, SIGTERM, SIGCONT};
        }
    }

    // What one closed terminal sends comes within milliseconds: it is one
    // request, and the write completes.
    void one_event_many_signals()
    {
        QFETCH(QString, program);
        QFETCH(QList<int>, signals_);
        Sandbox box;
        QVERIFY(prepare_write(box));
        Program run;
        if (program == "window")
            run.start(box, PROGRAM_DRIVER, {"-s", "-l"}, "B2>click");
        else
            run.start(box, LUMETRA_CLI, {"upgrade", "--simulator", "--verbose"});
        QVERIFY2(within(bound_ms, [&] { return box.erased(); }), "the write never began");
        for (int number : signals_)
            run.signal(number);
        QVERIFY2(run.finish(bound_ms), qPrintable("the program did not end: " + run.err.right(3000)));
        expect(run.err, {"The tool will quit when the write has ended"});
        QVERIFY2(!run.err.contains("is cut off"), qPrintable(run.err.right(3000)));
        QVERIFY2(box.holds_image(), "the write was cut off");
        QCOMPARE(run.process.exitCode(), program == "window" ? 0 : 130);
        QCOMPARE(box.leftovers(), QStringList());
    }

    void stopped_job_whose_terminal_closes_data()
    {
        QTest::addColumn<QString>("program");
        QTest::newRow("window") << "window";
        QTest::newRow("cli") << "cli";
    }

    // Ctrl+Z during a write, then the terminal is closed: the shell sends
    // the stopped job SIGHUP, SIGTERM and SIGCONT. The write completes, and
    // the command line's outcome still reaches its report.
    void stopped_job_whose_terminal_closes()
    {
        QFETCH(QString, program);
        Sandbox box;
        QVERIFY(prepare_write(box));
        QProcessEnvironment env = box.window_environment();
        env.insert("LUMETRA_DRIVE", "B2>click");
        env.insert("PS1", "$ ");
        const QString log_file = box.state.filePath("log");
        const QString report = box.state.filePath("report.jsonl");
        Terminal terminal;
        QVERIFY(terminal.start({"/bin/bash", "--norc", "--noprofile", "-i"}, env));
        const QString command = program == "window"
                                    ? QString("'%1' -s -l 2>'%2'\n").arg(PROGRAM_DRIVER, log_file)
                                    : QString("'%1' upgrade --simulator --verbose --report '%2' 2>'%3'\n")
                                          .arg(LUMETRA_CLI, report, log_file);
        const QByteArray line = command.toLocal8Bit();
        QCOMPARE(::write(terminal.master, line.constData(), size_t(line.size())), ssize_t(line.size()));
        QVERIFY2(terminal.pump_until([&] { return box.erased(); }, bound_ms),
                 qPrintable("the write never began: " + text_of(terminal.seen)));
        const char ctrl_z = 26;
        QCOMPARE(::write(terminal.master, &ctrl_z, 1), ssize_t(1));
        QVERIFY2(terminal.pump_until([&] { return terminal.seen.contains("Stopped"); }, bound_ms),
                 qPrintable("the job was not stopped: " + text_of(terminal.seen)));
        terminal.hang_up();
        QVERIFY2(terminal.wait(bound_ms) != -1, "the terminal's shell did not end");
        const auto log = [&log_file] {
            QFile file(log_file);
            return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
        };
        QVERIFY2(within(bound_ms, [&] { return log().contains("SM_A: Waiting in dtor"); }),
                 qPrintable("the program did not end: " + log().right(3000)));
        expect(log(), {"Received SIG", "The tool will quit when the write has ended"});
        QVERIFY2(!log().contains("is cut off"), qPrintable(log().right(3000)));
        QVERIFY2(box.holds_image(), "the write was cut off");
        if (program == "cli") {
            QFile file(report);
            QVERIFY2(file.open(QIODevice::ReadOnly), "no report line");
            const QJsonObject line = QJsonDocument::fromJson(file.readAll().trimmed()).object();
            QCOMPARE(line.value("result").toString(), QString("interrupted"));
            QCOMPARE(line.value("exit_code").toInt(), 130);
        }
        QVERIFY2(within(bound_ms, [&] { return box.leftovers().isEmpty(); }),
                 qPrintable(box.leftovers().join(", ")));
    }

    // A write whose dfu-util prints nothing for 30 s and ignores SIGTERM:
    // the command line says it has stopped answering and how many Ctrl+C
    // end it; that many do, and no more.
    void cli_write_that_stops_answering()
    {
        Sandbox box;
        QVERIFY(box.prepare("slow_write") && box.touch("hang_ms", "120000") && box.touch("no_progress")
                && box.touch("ignore_sigterm"));
        Program program;
        program.start(box, LUMETRA_CLI, {"upgrade", "--simulator", "--verbose"});
        const QString said = "dfu-util has written nothing for 30 s: it has stopped answering. Keep the unit "
                             "connected: the write may still end by itself. Ctrl+C up to 3 more times ends it; "
                             "the unit must then be upgraded again.";
        QVERIFY2(within(bound_ms + 30000, [&] { return program.saw(said); }),
                 qPrintable("not said: " + program.err.right(3000)));
        // Signals of one kind do not queue: the next once this one was taken.
        for (int i = 1; i <= 3; ++i) {
            program.signal(SIGINT);
            QVERIFY2(within(ack_ms, [&] { return program.saw(QString()) && program.err.count("Received SIGINT") == i; }),
                     qPrintable(program.err.right(3000)));
        }
        QVERIFY2(program.finish(ack_ms), qPrintable("the program did not end: " + program.err.right(3000)));
        expect(program.err, {"The tool will quit when the write has ended",
                             "Ending " + child("download_FW") + ": SIGTERM to its process group; the write is cut off",
                             "Killing " + child("download_FW") + ": SIGKILL to its process group"});
        QVERIFY(program.process.exitCode() != 0);
        QCOMPARE(box.leftovers(), QStringList());
    }

    // The command line looks for its unit before the worker runs: a listing
    // that hangs there is ended by one signal, and so is the program.
    void cli_signal_while_a_listing_hangs()
    {
        Sandbox box;
        QVERIFY(box.prepare("older_revision"));
        QVERIFY(box.touch("hang_list"));
        Program program;
        program.start(box, LUMETRA_CLI, {"upgrade", "--simulator", "--verbose"});
        qint64 held = 0;
        QVERIFY2(within(bound_ms, [&] { return (held = box.pid_in("list_held")) > 0; }), "no listing was held");
        program.signal(SIGTERM);
        QVERIFY2(program.finish(ack_ms), qPrintable("the program did not end: " + program.err.right(3000)));
        QCOMPARE(program.process.exitCode(), 130);
        expect(program.err, {"Received SIGTERM", "Ending " + child("list") + ": SIGTERM to its process group",
                             "interrupted"});
        QVERIFY2(!running(held), "the hung listing still runs");
        QCOMPARE(box.leftovers(), QStringList());
    }

    // Nothing can catch SIGKILL; the write's child is not in the program's
    // group and ignores SIGPIPE, so it completes on its own.
    void sigkill_during_a_write()
    {
        Sandbox box;
        QVERIFY(prepare_write(box));
        Program program;
        program.start(box, PROGRAM_DRIVER, {"-s", "-l"}, "B2>click");
        QVERIFY2(within(bound_ms, [&] { return box.erased(); }), "the write never began");
        program.signal(SIGKILL);
        QVERIFY(program.finish(bound_ms));
        QVERIFY2(within(bound_ms, [&] { return box.holds_image(); }),
                 "the write did not complete after the program's death");
    }

    void sigchld_ignored_at_launch_data()
    {
        QTest::addColumn<QString>("config");
        QTest::addColumn<QString>("drive");
        QTest::addColumn<QString>("last");
        QTest::addColumn<QString>("status");
        QTest::newRow("a failing write is a failure")
            << "write_fails"
            << "B2>click;B7>key:Q"
            << "B7"
            << "<span style=\"color:#B00000; font-size:9pt\"><b>The upgrade failed: the firmware "
               "could not be written.</b><br>\\nThe unit has no working firmware now. Keep it "
               "connected and click the button<br>\\nabove to try again. Ctrl+L shows the log; a copy is kept "
               "in your log folder.</span>";
        QTest::newRow("an upgrade works as always")
            << "older_revision"
            << "B2>click;B6>key:Q"
            << "B6" << status_text("Connected to a Vanta-7 with firmware version C3");
    }

    // Some launchers start programs with SIGCHLD ignored; then no child's
    // status could be had, and a failed write would pass for a good one.
    void sigchld_ignored_at_launch()
    {
        QFETCH(QString, config);
        QFETCH(QString, drive);
        QFETCH(QString, last);
        QFETCH(QString, status);

        Sandbox box;
        QVERIFY(box.prepare(config));
        Program program;
        program.start(box, "env", {"--ignore-signal=CHLD", PROGRAM_DRIVER, "-s", "-l"}, drive);
        QVERIFY2(program.finish(bound_ms), qPrintable("the program did not end: " + program.err.right(3000)));
        QCOMPARE(program.process.exitCode(), 0);
        const QList<WindowState> states = window_states(program.out);
        QVERIFY2(!states.isEmpty() && states.last().state.startsWith(last),
                 qPrintable(program.out.right(2000)));
        QCOMPARE(states.last().status, status);
        QCOMPARE(box.leftovers(), QStringList());
    }
};

QTEST_GUILESS_MAIN(TestQuitRules)
#include "test_quit_rules.moc"
