// The working directory and the extraction of resources, through a probe
// process that has a temporary directory of its own (TMPDIR) so that the
// test can see the directory appear and go away.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include "frame/files.h"
#include "frame/files_platform.h"
#include "helpers/log_capture.h"
#include "helpers/test_platform.h"

#include <cerrno>
#include <cstring>

#include "helpers/mount.h"

namespace {

// What one run of the probe left behind: result, dir and files are read from its standard output,
// log from its standard error. The tests check finished first, since the other fields say little
// about a probe that hung or did not start.
struct ProbeRun {
    bool finished = false;
    int exit_code = -1;
    QString result;
    QString dir;
    QStringList files;      // "name mode size", sorted by name
    QStringList log;        // one message per line
};

// Whether this process may run a program with /tmp read-only (a mount
// namespace of its own, as root).
bool can_make_tmp_read_only()
{
    // Making a mount namespace and mounting inside it needs root here. findExecutable() gives an
    // empty string when the program is not on the PATH.
    return test_platform::is_root() && !QStandardPaths::findExecutable("unshare").isEmpty();
}

// Runs the probe to its end with tmpdir as its temporary directory, then sorts its output by line
// prefix. With read_only_tmp the same program is started through unshare and sh, so both kinds of
// run are read in the same way.
ProbeRun run_probe(const QString &tmpdir, const QStringList &args, bool read_only_tmp = false)
{
    QProcess probe;
    // A copy of this process's environment: the changes below reach the probe and leave the test's
    // own variables alone.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(Files::platform::temp_variable(), tmpdir);
    if (read_only_tmp) {
        // Every other place the working directory may go is unusable too.
        env.remove("XDG_RUNTIME_DIR");
        // The caller that asks for a read-only /tmp passes a plain file as tmpdir, so a path below
        // it neither exists nor can be created.
        env.insert("HOME", tmpdir + "/no-home");
    }
    // The logs are compared word for word, so a pattern inherited from the developer's shell must
    // not add times or categories to the lines.
    env.insert("QT_MESSAGE_PATTERN", "%{message}");
    // Replaces inherited rules that could switch debug messages off and so shorten the log the
    // tests expect.
    env.insert("QT_LOGGING_RULES", "*.debug=true");
    probe.setProcessEnvironment(env);
    // In the sh command $0 is the probe's path and $@ its arguments, quoted so that none is split
    // at spaces. exec puts the probe in the shell's place, so its exit code and output are what
    // QProcess sees. The mount is made in the namespace unshare opens, so the test itself can
    // still write to /tmp.
    if (read_only_tmp)
        probe.start("unshare", QStringList{"-m", "sh", "-c",
                                           "mount -o bind,ro /tmp /tmp && exec \"$0\" \"$@\"",
                                           QStringLiteral(FILES_PROBE)} + args);
    else
        probe.start(QStringLiteral(FILES_PROBE), args);

    ProbeRun run;
    // False when the probe could not start or is still running after 30 seconds. In the second
    // case the destructor of probe kills it on return.
    run.finished = probe.waitForFinished(30000);
    run.exit_code = probe.exitCode();
    // "result=true" gives "true" and "dir=/x" gives "/x": 7 and 4 are the lengths of the prefixes.
    // A line with neither prefix counts as a file, so anything else the probe printed would turn
    // up in files and fail the comparison.
    for (const QString &line : test_platform::unix_lines(QString::fromLocal8Bit(probe.readAllStandardOutput())).split('\n')) {
        if (line.startsWith("result="))
            run.result = line.mid(7);
        else if (line.startsWith("dir="))
            run.dir = line.mid(4);
        else if (!line.isEmpty())
            run.files << line;
    }
    // The choice of the directory is checked on its own, below.
    for (const QString &line : test_platform::unix_lines(QString::fromLocal8Bit(probe.readAllStandardError()))
                                   .split('\n', Qt::SkipEmptyParts))
        if (!line.startsWith("Working directory "))
            run.log << line;
    return run;
}

// The system's words for a directory made where its parent is missing.
QString missing_parent_words()
{
#if defined(Q_OS_WIN)
    return qt_error_string(3); // ERROR_PATH_NOT_FOUND
#else
    // Asked of the system instead of written out, because the wording differs between platforms.
    // working_dir_last_resort() puts it into the error text it expects.
    return qt_error_string(ENOENT);
#endif
}

// The line the probe should print for an extracted file, such as "firmware.bin 444 N", where N is
// the size of the resource built into this test. A copy that was cut short therefore shows up as a
// different size.
QString file_line(const QString &name, const char *mode)
{
    return QStringLiteral("%1 %2 %3").arg(name, QLatin1String(mode))
        .arg(QFile(":resources/" + name).size());
}


} // namespace

// The extraction tests start the probe through run_probe(), because the directory's removal at
// process end can only be seen from outside. The working_dir tests call Files directly and hand it
// their own places. Qt Test runs a slot once for each row of the slot with the same name plus
// _data.
class TestFiles : public QObject {
    Q_OBJECT

private slots:
    // What start-up asks for: the four files land read-only in a fresh
    // "upgrade_XXXXXX" directory, which is gone once the process has ended.
    void startup_extraction()
    {
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        // The first argument chooses strict or lax, the rest are resource ids in the order they
        // are to be extracted. Ids 2 and 3 are firmware.dfu and firmware.bin, 0 and 1 are dfu-util
        // and libusb; the log keeps that order, while files is sorted by name.
        const ProbeRun run = run_probe(tmp.path(), {"strict", "2", "3", "0", "1"});
        QVERIFY(run.finished);
        QCOMPARE(run.exit_code, 0);
        QCOMPARE(run.result, QStringLiteral("true"));
        // The temporary path is escaped because it may hold characters that mean something in a
        // pattern. The anchors at both ends make sure the directory lies directly in TMPDIR, not
        // deeper.
        QVERIFY2(QRegularExpression("^" + QRegularExpression::escape(tmp.path())
                                    + "/upgrade_[A-Za-z0-9]{6}$").match(run.dir).hasMatch(),
                 qPrintable(run.dir));
#if defined(Q_OS_WIN)
        // One file holds dfu-util with libusb; Windows reads a program's
        // execute bits from its name.
        QCOMPARE(run.log, (QStringList{"Extracted  \"firmware.dfu\"", "Extracted  \"firmware.bin\"",
                                       "Extracted  \"dfu-util.exe\"",
                                       "Not extracted: libusb, which is linked into the carried dfu-util.exe"}));
        QCOMPARE(run.files, (QStringList{file_line("dfu-util.exe", "555"),
                                         file_line("firmware.bin", "444"),
                                         file_line("firmware.dfu", "444")}));
#elif LUMETRA_CARRY_DFU_UTIL
        QCOMPARE(run.log, (QStringList{"Extracted  \"firmware.dfu\"", "Extracted  \"firmware.bin\"",
                                       "Extracted  \"dfu-util\"", "Extracted  \"libusb-1.0.so.0\""}));
        QCOMPARE(run.files, (QStringList{file_line("dfu-util", "444"),
                                         file_line("firmware.bin", "444"),
                                         file_line("firmware.dfu", "444"),
                                         file_line("libusb-1.0.so.0", "444")}));
#else
        // This build runs the installed dfu-util: it carries neither file, and says so.
        const QString why = " (not carried: this build runs the installed dfu-util)";
        // A file that is not carried is no failure: the result and the exit code checked above
        // must be good in this build too, although the run is strict.
        QCOMPARE(run.log, (QStringList{"Extracted  \"firmware.dfu\"", "Extracted  \"firmware.bin\"",
                                       "Not extracted  \"dfu-util\"" + why,
                                       "Not extracted  \"libusb-1.0.so.0\"" + why}));
        QCOMPARE(run.files, (QStringList{file_line("firmware.bin", "444"),
                                         file_line("firmware.dfu", "444")}));
#endif
        // file_line() takes its sizes from the same resources, so an empty firmware.bin would
        // match its empty copy. This check catches that case.
        QVERIFY(QFile(":resources/firmware.bin").size() > 2048);

        QVERIFY(!QFileInfo::exists(run.dir));
        // Looks at the whole folder, hidden entries included, so anything else left in TMPDIR
        // fails the test as well.
        QCOMPARE(QDir(tmp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList{});
    }

    void rules_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("result");
        QTest::addColumn<QStringList>("log");
        QTest::addColumn<QStringList>("names");

        // Nothing asked for is a success even when strict, with no message and no file.
        QTest::newRow("empty list") << QStringList{"strict"} << "true" << QStringList{} << QStringList{};
        // Id 3 is copied the first time and refused the second, and the first copy stays. Strict
        // changes the result alone: both rows expect the same log and the same files.
        const QStringList twice_log{"Extracted  \"firmware.bin\"", "Failed to extract  \"firmware.bin\""};
        QTest::newRow("same id twice, strict")
            << QStringList{"strict", "3", "3"} << "false" << twice_log << QStringList{"firmware.bin"};
        QTest::newRow("same id twice, not strict")
            << QStringList{"lax", "3", "3"} << "true" << twice_log << QStringList{"firmware.bin"};
        // An id without a resource fails alone; its neighbours are still copied.
        const QStringList gap_log{"Extracted  \"firmware.dfu\"", "Failed to extract  \"uploaded_OTP.bin\"",
                                  "Extracted  \"firmware.bin\""};
        // Strict does not stop at the first failure: id 3 is still copied after id 6 has failed,
        // and only then is the result false. The names are in sorted order, so firmware.bin comes
        // first although it was extracted last.
        QTest::newRow("id without resource, strict")
            << QStringList{"strict", "2", "6", "3"} << "false" << gap_log
            << QStringList{"firmware.bin", "firmware.dfu"};
        QTest::newRow("id without resource, not strict")
            << QStringList{"lax", "2", "6", "3"} << "true" << gap_log
            << QStringList{"firmware.bin", "firmware.dfu"};
    }

    void rules()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, result);
        QFETCH(QStringList, log);
        QFETCH(QStringList, names);

        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        const ProbeRun run = run_probe(tmp.path(), args);
        QVERIFY(run.finished);
        QCOMPARE(run.result, result);
        QCOMPARE(run.log, log);
        QStringList found;
        // Keeps the name from "name mode size"; modes and sizes are checked in
        // startup_extraction().
        for (const QString &file : run.files)
            found << file.section(' ', 0, 0);
        QCOMPARE(found, names);
    }

    void invalid_directory_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::newRow("strict") << "strict";
        QTest::newRow("not strict") << "lax";
    }

    // Without a working directory nothing is copied, whatever strict says.
    void invalid_directory()
    {
        QFETCH(QString, mode);
        // A regular file as TMPDIR, /tmp read-only, no runtime directory and
        // no home: no place is left for the directory, whoever runs the test.
        if (!can_make_tmp_read_only())
            QSKIP("needs root and unshare to make /tmp read-only for the probe");
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        // The file sits inside tmp, so it is removed with it. It must be made before the probe
        // starts, and it stays within the test's reach because only the probe sees /tmp as
        // read-only.
        const QString not_a_dir = tmp.path() + "/plain-file";
        QFile file(not_a_dir);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        const ProbeRun run = run_probe(not_a_dir, {mode, "3", "0"}, true);
        QVERIFY(run.finished);
        QCOMPARE(run.result, QStringLiteral("false"));
        // Ids 3 and 0 were asked for, yet there is no line for either: the run gives up before the
        // first copy. The lines about places passed over are already left out by run_probe().
        QCOMPARE(run.log.size(), 1);
        QVERIFY2(run.log.value(0).startsWith("Failed to create temporary directory: \"no working directory can be made."),
                 qPrintable(run.log.value(0)));
        QCOMPARE(run.files, QStringList{});
    }

    // Which places are tried, from the environment.
    void working_dir_candidates_data()
    {
        QTest::addColumn<QStringList>("env"); // NAME=VALUE, or NAME alone to unset it
        // Each entry is the label, a space and the path. A variable that is not set keeps its
        // entry with an empty path, which is why some of these strings end in a space.
        QTest::addColumn<QStringList>("tried");
#if defined(Q_OS_WIN)
        // GetTempPath: TMP, else TEMP, else the profile folder.
        QTest::newRow("TMP and LOCALAPPDATA set")
            << QStringList{"TMP=C:/t", "TEMP=C:/e", "LOCALAPPDATA=C:/l"}
            << QStringList{"TMP C:/t", "%LOCALAPPDATA%\\Temp C:/l/Temp"};
        QTest::newRow("TEMP alone") << QStringList{"TMP", "TEMP=C:/e", "LOCALAPPDATA"}
                                    << QStringList{"TEMP C:/e", "%LOCALAPPDATA%\\Temp "};
        // %LOCALAPPDATA%\Temp works out to C:/l/Temp, the same folder as TMP, so the second entry
        // is dropped.
        QTest::newRow("TMP is the profile's Temp folder, named once")
            << QStringList{"TMP=C:/l/Temp", "TEMP=C:/e", "LOCALAPPDATA=C:/l"} << QStringList{"TMP C:/l/Temp"};
        QTest::newRow("neither TMP nor TEMP: the profile folder")
            << QStringList{"TMP", "TEMP", "USERPROFILE=C:/p", "LOCALAPPDATA=C:/l"}
            << QStringList{"the user's temporary folder C:/p", "%LOCALAPPDATA%\\Temp C:/l/Temp"};
        // The rows below describe the places on other systems and must not run on Windows.
        return;
#endif

        // Shows the full order: TMPDIR, /tmp, the runtime directory, then .cache in the home
        // folder.
        QTest::newRow("all set")
            << QStringList{"TMPDIR=/var/x", "XDG_RUNTIME_DIR=/run/user/7", "HOME=/home/u"}
            << QStringList{"TMPDIR /var/x", "/tmp /tmp", "XDG_RUNTIME_DIR /run/user/7",
                           "~/.cache /home/u/.cache"};
        // An empty TMPDIR counts as unset: /tmp takes the first place under another label and is
        // not listed a second time.
        QTest::newRow("TMPDIR empty, nothing else set")
            << QStringList{"TMPDIR=", "XDG_RUNTIME_DIR", "HOME"}
            << QStringList{"the system temporary directory /tmp", "XDG_RUNTIME_DIR ", "~/.cache "};
        // "/tmp/" and "/tmp" are recognised as the same folder in spite of the slash, so the
        // runtime directory has no entry of its own.
        QTest::newRow("TMPDIR unset, runtime dir is /tmp")
            << QStringList{"TMPDIR", "XDG_RUNTIME_DIR=/tmp/", "HOME=/h"}
            << QStringList{"the system temporary directory /tmp", "~/.cache /h/.cache"};
        QTest::newRow("TMPDIR is /tmp")
            << QStringList{"TMPDIR=/tmp", "XDG_RUNTIME_DIR=/r", "HOME=/h"}
            << QStringList{"TMPDIR /tmp", "XDG_RUNTIME_DIR /r", "~/.cache /h/.cache"};
    }

    void working_dir_candidates()
    {
        QFETCH(QStringList, env);
        QFETCH(QStringList, tried);

        // The values from before the row, by variable name. They have to be read before the loop
        // changes anything, since the test changes its own process's environment here.
        QMap<QByteArray, QByteArray> saved;
        for (const QString &entry : env) {
            // Splitting at the first '=' keeps any later one in the value. "TMPDIR=" sets an empty
            // value and "TMPDIR" unsets the variable, two cases the rows tell apart.
            const QByteArray name = entry.section('=', 0, 0).toUtf8();
            saved.insert(name, qgetenv(name.constData()));
            if (entry.contains('='))
                qputenv(name.constData(), entry.section('=', 1).toUtf8());
            else
                qunsetenv(name.constData());
        }
        QStringList found;
        for (const Files::Candidate &candidate : Files::working_dir_candidates())
            found << candidate.what + " " + candidate.path;
        for (auto it = saved.begin(); it != saved.end(); ++it)
            qputenv(it.key().constData(), it.value());
        // Compared after the loop above, because a failing QCOMPARE returns from the function at
        // once and would skip that loop.
        QCOMPARE(found, tried);
    }

    void working_dir_choice_data()
    {
        // Also used as the name of the folder or file made for the row, so "noexec" ends up as a
        // path ending in "/noexec".
        QTest::addColumn<QString>("first");     // what the first place is
        QTest::addColumn<bool>("needs_exec");
        QTest::addColumn<QString>("reason");    // why it is passed over; empty: it is taken

        QTest::newRow("usable") << "dir" << true << "";
        QTest::newRow("missing") << "missing" << true << "it does not exist";
        QTest::newRow("a file") << "file" << true << "it is not a directory";
        // Reasons are compared as beginnings, so the open bracket stands for whatever detail
        // follows it.
        QTest::newRow("not writable") << "read-only" << true << "it is not writable (";
        QTest::newRow("noexec") << "noexec" << true
                                << "it is on a file system mounted noexec, where programs cannot run";
        QTest::newRow("noexec, no program runs there") << "noexec" << false << "";
        // This text only marks the place as one to be passed over; the test puts the platform's
        // own wording in its stead.
        QTest::newRow("the filesystem root") << "root" << true << "it is the filesystem root";
        QTest::newRow("variable unset") << "unset" << true << "not set";
    }

    // The first place that can hold the directory is taken; each one passed
    // over is logged with its reason, and the choice says why.
    void working_dir_choice()
    {
        QFETCH(QString, first);
        QFETCH(bool, needs_exec);
        QFETCH(QString, reason);

        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        QString path = tmp.path() + "/" + first;
        // Declared after tmp and so destroyed before it, while the folder it was mounted on still
        // exists.
        Mount mount;
        // "missing" matches none of these branches: its path is simply not created.
        if (first == "dir" || first == "noexec") {
            QVERIFY(QDir().mkpath(path));
        } else if (first == "file") {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
        } else if (first == "read-only") {
#if defined(Q_OS_WIN)
            QSKIP("a folder's read-only attribute does not stop writes on Windows: only an access list does, "
                  "which this test does not change");
#endif
            if (test_platform::is_root()) {
                // Root writes through permission bits: only a read-only mount refuses it.
                if (!mount.tmpfs(path, "ro,size=64k"))
                    QSKIP(qPrintable("this row needs a read-only mount: " + mount.error));
            } else {
                QVERIFY(QDir().mkpath(path));
                // Read and search without write for the owner. The folder stays empty, so tmp can
                // still remove it at the end.
                QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::ExeOwner));
            }
        } else if (first == "root") {
            path = QDir::rootPath();
            reason = "it is " + Files::platform::root_text();
        } else if (first == "unset") {
            // An empty path is how a candidate says that its variable is not set.
            path.clear();
        }
        // Usable in every row, so a working directory is always found and the test can tell which
        // of the two places was taken.
        const QString second = tmp.path() + "/second";
        QVERIFY(QDir().mkpath(second));

        // Must exist before dir, whose constructor makes the choice and logs it.
        LogCapture log;
        const QString what = first == "unset" ? "XDG_RUNTIME_DIR" : "TMPDIR";
        // The places and the noexec check are passed in as functions, so the noexec rows need
        // neither a special mount nor root: a path ending in "/noexec" is simply reported as such.
        const Files::WorkingDir dir(
            [&] { return std::vector<Files::Candidate>{{what, path, false}, {second, second, false}}; },
            [](const QString &dir) { return dir.endsWith("/noexec"); }, needs_exec);
        QVERIFY(dir.isValid());
        const QString taken = reason.isEmpty() ? path : second;
        QCOMPARE(dir.location(), taken);
        QVERIFY2(QRegularExpression("^" + QRegularExpression::escape(taken) + "/upgrade_[A-Za-z0-9]{6}$")
                     .match(dir.path()).hasMatch(), qPrintable(dir.path()));
        QVERIFY(QFileInfo(dir.path()).isDir());

        // The way a place is written in the messages: TMPDIR "/some/path", or the bare label when
        // there is no path.
        const QString named = path.isEmpty() ? what : QString("%1 \"%2\"").arg(what, path);
        if (reason.isEmpty()) {
            QCOMPARE(log.lines(QtWarningMsg), QStringList{});
            QCOMPARE(log.lines(QtInfoMsg),
                     QStringList{QString("Working directory \"%1\" in %2").arg(dir.path(), named)});
        } else {
            const QStringList warnings = log.lines(QtWarningMsg);
            // One warning for the first place and none for the second, which is usable.
            QCOMPARE(warnings.size(), 1);
            QVERIFY2(warnings.first().startsWith(QString("Working directory not in %1: %2").arg(named, reason)),
                     qPrintable(warnings.first()));
            QCOMPARE(log.lines(QtInfoMsg),
                     QStringList{QString("Working directory \"%1\" in \"%2\", because %3 cannot be used")
                                     .arg(dir.path(), second, named)});
        }
    }

    // ~/.cache is made when it is missing, and goes with the working
    // directory (one that was there stays); when nothing can hold the
    // directory, the error names every place with its reason and what to set.
    void working_dir_last_resort()
    {
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        const QString cache = tmp.path() + "/home/.cache";
        QVERIFY(QDir().mkpath(tmp.path() + "/home"));
        {
            // The inner block ends the object's life at its brace, so the check after it sees what
            // the destructor left. The true in the candidate allows the folder to be made if it is
            // missing.
            const Files::WorkingDir dir(
                [&] { return std::vector<Files::Candidate>{{"~/.cache", cache, true}}; },
                [](const QString &) { return false; }, true);
            QVERIFY(dir.isValid());
            QVERIFY(dir.path().startsWith(cache + "/upgrade_"));
        }
        QVERIFY2(!QFileInfo::exists(cache), "the ~/.cache made for the working directory stays");
        // Now .cache is there beforehand, so the second round must remove its own directory and
        // nothing more.
        QVERIFY(QDir().mkpath(cache));
        {
            const Files::WorkingDir dir(
                [&] { return std::vector<Files::Candidate>{{"~/.cache", cache, true}}; },
                [](const QString &) { return false; }, true);
            QVERIFY(dir.isValid());
        }
        QVERIFY(QFileInfo(cache).isDir());
        QCOMPARE(QDir(cache).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{});

        const QString file = tmp.path() + "/file";
        QFile(file).open(QIODevice::WriteOnly);
        LogCapture log;
        const Files::WorkingDir none(
            [&] {
                // Four places that fail in four ways. The labels are only text for the messages:
                // "/tmp" points to a plain file here, as the real /tmp would be usable. The last
                // one may be made, but its parent "gone" is missing and only .cache itself would
                // be created.
                return std::vector<Files::Candidate>{{"TMPDIR", tmp.path() + "/missing", false},
                                                     {"/tmp", file, false},
                                                     {"XDG_RUNTIME_DIR", "", false},
                                                     {"~/.cache", tmp.path() + "/gone/.cache", true}};
            },
            [](const QString &) { return false; }, true);
        QVERIFY(!none.isValid());
        QCOMPARE(none.path(), QString());
        // The whole text is compared, so the order of the places and the line breaks count. All
        // four values go into one arg() call, which keeps a '%' in a path from being taken for a
        // placeholder.
        QCOMPARE(none.errorString(),
                 QString("no working directory can be made. Tried:\n"
                         "  TMPDIR \"%1/missing\": it does not exist\n"
                         "  /tmp \"%1/file\": it is not a directory\n"
                         "  XDG_RUNTIME_DIR: not set\n"
                         "  ~/.cache \"%1/gone/.cache\": it cannot be made (%2)\n"
                         "Set %3 to a writable directory on a file system that lets programs run "
                         "and start the tool again, for example: %4")
                     .arg(tmp.path(), missing_parent_words(), Files::platform::temp_variable(),
                          Files::platform::temp_variable_example()));
        // One warning for each place passed over, and no info line below, since no choice was
        // made.
        QCOMPARE(log.lines(QtWarningMsg).size(), 4);
        QCOMPARE(log.lines(QtInfoMsg), QStringList{});
    }
};

// Runs the tests under QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestFiles)
#include "tst_files.moc"
