// The built program at the edges of its life: signals at every stage, and a
// working directory that cannot be made or filled. Watched from outside, with
// a temporary directory (TMPDIR) of its own that must be empty afterwards.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/mount.h>
#include <unistd.h>

#include "helpers/mount.h"
#include "helpers/sim_sandbox.h"
#include "helpers/watched_program.h"

namespace {

// Alive, not a zombie that nobody has reaped yet.
bool running(pid_t pid)
{
    QFile stat(QString("/proc/%1/stat").arg(pid));
    if (::kill(pid, 0) != 0 || !stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    const int end_of_name = line.lastIndexOf(')');
    return end_of_name < 0 || line.mid(end_of_name + 2, 1) != "Z";
}

QStringList entries(const QString& dir)
{
    return QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
}

class Sandbox : public SimSandbox {
public:
    QTemporaryDir bin; // a dfu-util on PATH that the program must never run
    QString tmpdir;    // TMPDIR of the program; tmp.path() unless a test changes it

    bool prepare(const QString& config)
    {
        if (!ready() || !bin.isValid())
            return false;
        tmpdir = tmp.path();
        QFile fake(bin.path() + "/dfu-util");
        if (!fake.open(QIODevice::WriteOnly))
            return false;
        fake.write(QString("#!/bin/sh\ntouch '%1'\n").arg(ran_marker()).toUtf8());
        fake.close();
        fake.setPermissions(fake.permissions() | QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther);
        return plug(config);
    }

    QString ran_marker() const { return bin.path() + "/ran"; }

    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = window_environment();
        env.insert("TMPDIR", tmpdir);
        env.insert("PATH", bin.path() + ":" + env.value("PATH"));
        return env;
    }
};

class Program : public WatchedProgram {
public:
    void start(const Sandbox& box, const QStringList& args)
    {
        WatchedProgram::start(LUMETRA_UPGRADE, args, box.environment());
    }
    // In a mount namespace of its own, where /tmp is read-only (root only).
    void start_with_read_only_tmp(const QProcessEnvironment& env, const QStringList& args)
    {
        WatchedProgram::start("unshare",
                              QStringList{"-m", "sh", "-c", "mount -o bind,ro /tmp /tmp && exec \"$0\" \"$@\"",
                                          LUMETRA_UPGRADE} + args,
                              env);
    }
};

} // namespace

class TestStartUpEdges : public QObject {
    Q_OBJECT

private slots:
    void signal_at_any_moment_data()
    {
        QTest::addColumn<QString>("moment");
        QTest::addColumn<int>("number");
        const QList<QPair<const char*, int>> signals_{{"SIGINT", SIGINT}, {"SIGTERM", SIGTERM},
                                                     {"SIGHUP", SIGHUP}};
        for (const auto& s : signals_) {
            for (const char* moment : {"self-test", "window", "shutdown"})
                QTest::newRow(qPrintable(QString("%1, %2").arg(moment, s.first))) << moment << s.second;
        }
        QTest::newRow("at once, SIGTERM") << "at once" << int(SIGTERM);
    }

    // During start-up the signal ends the process by that signal, at once,
    // without waiting for the self-test; once the window runs it ends the
    // program as closing the window does (exit code 0), also when it comes
    // during the shutdown wait. The working directory never stays behind.
    void signal_at_any_moment()
    {
        QFETCH(QString, moment);
        QFETCH(int, number);

        Sandbox box;
        QVERIFY(box.prepare("no_unit"));
        const QString hold = box.state.path() + "/hold_version";
        if (moment == "self-test") {
            QFile file(hold);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        Program program;
        program.start(box, {"-s"});
        QVERIFY(program.process.waitForStarted());

        if (moment == "self-test") {
            QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(box.state.path() + "/version_held"), 60000);
            // The files are there to be removed: the self-test runs after the extraction.
            const QStringList dirs = entries(box.tmpdir);
            QCOMPARE(dirs.size(), 1);
            QVERIFY(entries(box.tmpdir + "/" + dirs.first()).contains("firmware.bin"));
        } else if (moment == "window") {
            QTRY_VERIFY_WITH_TIMEOUT(program.saw("Starting sm_A"), 60000);
        } else if (moment == "shutdown") {
            QTRY_VERIFY_WITH_TIMEOUT(program.saw("Starting sm_A"), 60000);
            program.signal(SIGTERM);
            QTRY_VERIFY_WITH_TIMEOUT(program.saw("Waiting at most 2 s for sm_A to end"), 30000);
        }
        program.signal(number);
        // The held self-test never ends by itself: only a prompt exit passes.
        QVERIFY2(program.finish(30000), qPrintable(program.err));

        if (moment == "self-test") {
            QCOMPARE(program.process.exitStatus(), QProcess::CrashExit);
            QCOMPARE(program.process.exitCode(), number);
            // The held self-test, which would not end by itself, was ended too.
            QFile held(box.state.path() + "/version_held");
            QVERIFY(held.open(QIODevice::ReadOnly));
            const pid_t self_test = held.readAll().trimmed().toInt();
            QVERIFY(self_test > 1);
            QTRY_VERIFY2_WITH_TIMEOUT(!running(self_test),
                                      qPrintable(QString("the self-test's dfu-util (pid %1) still runs "
                                                         "after the program ended").arg(self_test)),
                                      10000);
            QFile::remove(hold);
        } else if (moment == "at once") {
            // Wherever it landed: killed by it during start-up, or a normal end.
            const bool by_signal = program.process.exitStatus() == QProcess::CrashExit
                                   && program.process.exitCode() == number;
            const bool normal = program.process.exitStatus() == QProcess::NormalExit
                                && program.process.exitCode() == 0;
            QVERIFY2(by_signal || normal, qPrintable(program.err));
        } else {
            QCOMPARE(program.process.exitStatus(), QProcess::NormalExit);
            QCOMPARE(program.process.exitCode(), 0);
            QVERIFY2(program.err.contains("SM_A: Waiting in dtor"), qPrintable(program.err));
        }
        QCOMPARE(entries(box.tmpdir), QStringList());
    }

    void working_directory_fallback_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("reason");
        QTest::newRow("TMPDIR missing") << "missing" << "it does not exist";
        QTest::newRow("TMPDIR is a file") << "file" << "it is not a directory";
        QTest::newRow("TMPDIR is read-only") << "read-only" << "it is not writable (";
        QTest::newRow("TMPDIR is mounted noexec")
            << "noexec" << "it is on a file system mounted noexec, where programs cannot run";
    }

    // A TMPDIR that cannot hold the working directory, or where the carried
    // dfu-util could not run, is passed over with its reason in the log, and
    // the tool runs from /tmp; the directory there goes when the tool ends.
    void working_directory_fallback()
    {
        QFETCH(QString, kind);
        QFETCH(QString, reason);

        Sandbox box;
        QVERIFY(box.prepare("no_unit"));
        Mount mount;
        box.tmpdir = box.tmp.path() + "/" + kind;
        if (kind == "file") {
            QFile file(box.tmpdir);
            QVERIFY(file.open(QIODevice::WriteOnly));
        } else if (kind == "read-only") {
            if (::geteuid() == 0) {
                // Root writes through permission bits: only a read-only mount refuses it.
                if (!mount.tmpfs(box.tmpdir, "ro,size=64k"))
                    QSKIP(qPrintable("this row needs a read-only mount: " + mount.error));
            } else {
                QVERIFY(QDir().mkpath(box.tmpdir));
                QVERIFY(QFile::setPermissions(box.tmpdir, QFile::ReadOwner | QFile::ExeOwner));
            }
        } else if (kind == "noexec") {
            if (::geteuid() != 0 || !mount.tmpfs(box.tmpdir, "size=8m", MS_NOEXEC))
                QSKIP(qPrintable("this row needs root to mount a noexec tmpfs: " + mount.error));
        }

        Program program;
        program.start(box, {"-s"});
        QTRY_VERIFY_WITH_TIMEOUT(program.saw("Starting sm_A"), 60000);
        program.signal(SIGTERM);
        QVERIFY2(program.finish(30000), qPrintable(program.err));
        QCOMPARE(program.process.exitCode(), 0);

        const QString named = QString("TMPDIR \"%1\"").arg(box.tmpdir);
#if !LUMETRA_CARRY_DFU_UTIL
        // Nothing runs from the working directory where the installed dfu-util is run.
        if (kind == "noexec") {
            QVERIFY2(program.err.contains(QString("Working directory \"%1/upgrade_").arg(box.tmpdir)),
                     qPrintable(program.err));
            return;
        }
#endif
        QVERIFY2(program.err.contains(QString("Working directory not in %1: %2").arg(named, reason)),
                 qPrintable(program.err));
        const QRegularExpressionMatch chosen =
            QRegularExpression("Working directory \"(/tmp/upgrade_[A-Za-z0-9]{6})\" in \"/tmp\", because "
                               + QRegularExpression::escape(named) + " cannot be used\n")
                .match(program.err);
        QVERIFY2(chosen.hasMatch(), qPrintable(program.err));
        QVERIFY(!QFileInfo::exists(chosen.captured(1)));
        if (kind != "file")
            QCOMPARE(entries(box.tmpdir), QStringList());
        QFile::setPermissions(box.tmpdir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    void real_dfu_util_data()
    {
        QTest::addColumn<QString>("tmpdir_name"); // under the sandbox's TMPDIR; "" for itself
        QTest::newRow("plain TMPDIR") << QString();
        // A search path would split it; the carried dfu-util needs none.
        QTest::newRow("TMPDIR holds : and ;") << "a:b;c";
    }

    // In real-device mode the self-test runs the real dfu-util by its
    // absolute path (the working directory's copy, or the installed program
    // in the build that carries none), never one found on PATH, and it passes.
    void real_dfu_util()
    {
        QFETCH(QString, tmpdir_name);

        Sandbox box;
        QVERIFY(box.prepare("no_unit"));
        if (!tmpdir_name.isEmpty()) {
            box.tmpdir = box.tmp.path() + "/" + tmpdir_name;
            QVERIFY(QDir().mkpath(box.tmpdir));
        }
        Program program;
        program.start(box, {});
        QTRY_VERIFY_WITH_TIMEOUT(program.saw("Starting sm_A"), 60000);
        program.signal(SIGTERM);
        QVERIFY2(program.finish(30000), qPrintable(program.err));
        QCOMPARE(program.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.process.exitCode(), 0);

        const QRegularExpression start("Start  \"([^\"]*)\" \\(\"-V\"\\)");
        const QRegularExpressionMatch ran = start.match(program.err);
        QVERIFY2(ran.hasMatch(), qPrintable(program.err));
#if LUMETRA_CARRY_DFU_UTIL
        QVERIFY2(QRegularExpression("^" + QRegularExpression::escape(box.tmpdir) + "/upgrade_[^/]+/dfu-util$")
                     .match(ran.captured(1)).hasMatch(),
                 qPrintable(ran.captured(1)));
#else
        QCOMPARE(ran.captured(1), QString(DFU_UTIL_PROGRAM));
#endif
        QVERIFY2(program.err.contains("Result of execution test: status was ok and output: \"as expected\""),
                 qPrintable(program.err));
        QVERIFY(!QFile::exists(box.ran_marker()));
        QCOMPARE(entries(box.tmpdir), QStringList());
    }

    void no_working_directory_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("message");
        QTest::newRow("no place can hold it") << "nowhere" << "no working directory can be made. Tried:\n";
        QTest::newRow("file system full part way")
            << "full" << "the tool's files cannot be written to \"%1/upgrade_";
    }

    // Start-up stops with the reason on standard error and a non-zero exit,
    // before anything runs a dfu-util: not the one on PATH, nor a partial copy.
    void no_working_directory()
    {
        QFETCH(QString, kind);
        QFETCH(QString, message);

        Sandbox box;
        QVERIFY(box.prepare("desired_revision"));
        Mount mount;
        Program program;
        if (kind == "nowhere") {
            // TMPDIR missing, /tmp read-only, no runtime directory, no home.
            if (::geteuid() != 0 || QStandardPaths::findExecutable("unshare").isEmpty())
                QSKIP("this row needs root and unshare to make /tmp read-only");
            box.tmpdir = box.tmp.path() + "/missing";
            QProcessEnvironment env = box.environment();
            env.remove("XDG_RUNTIME_DIR");
            env.insert("HOME", box.tmp.path() + "/no-home");
            program.start_with_read_only_tmp(env, {});
        } else {
            box.tmpdir = box.tmp.path() + "/small";
            // Room for the working directory and the first file, not the second.
            if (::geteuid() != 0 || !mount.tmpfs(box.tmpdir, "size=1m"))
                QSKIP(qPrintable("this row needs root to mount a small tmpfs: " + mount.error));
            program.start(box, {});
        }
        QVERIFY(program.finish(60000));
        QCOMPARE(program.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.process.exitCode(), 1);
        if (message.contains("%1"))
            message = message.arg(box.tmpdir);
        QVERIFY2(program.err.contains("Cannot start: " + message), qPrintable(program.err));
        if (kind == "nowhere") {
            // Each place with its real reason, and what to set.
            for (const QString& line :
                 {QString("  TMPDIR \"%1\": it does not exist\n").arg(box.tmpdir),
                  QString("  \"/tmp\": it is not writable (Read-only file system)\n"),
                  QString("  XDG_RUNTIME_DIR: not set\n"),
                  QString("  ~/.cache \"%1/no-home/.cache\": it cannot be made (No such file or directory)\n")
                      .arg(box.tmp.path()),
                  // Only a build that runs its carried dfu-util from there needs exec.
                  QString(LUMETRA_CARRY_DFU_UTIL ? "Set TMPDIR to a writable directory on a file system "
                                                   "that lets programs run and start the tool again"
                                                 : "Set TMPDIR to a writable directory and start the tool again")})
                QVERIFY2(program.err.contains(line), qPrintable(program.err));
        }
        if (kind == "full")
            QVERIFY2(program.err.contains(": firmware.bin: No space left on device."), qPrintable(program.err));
        QVERIFY(!program.err.contains("Result of execution test"));
        QVERIFY(!QFile::exists(box.ran_marker()));
        if (kind == "full")
            QCOMPARE(entries(box.tmpdir), QStringList());
    }
};

QTEST_GUILESS_MAIN(TestStartUpEdges)
#include "test_start_up_edges.moc"
