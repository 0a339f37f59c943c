// This run's log file: where it goes on each platform, its name and lines,
// the newest files kept, and places or writes that fail (said once, and
// logging goes on).

#include "frame/log_file.h"

#include "helpers/log_capture.h"
#include "helpers/test_platform.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <csignal>
#include <memory>

namespace {

QString read_all(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString("<missing>");
}

QStringList log_names(const QString &dir)
{
    return QDir(dir).entryList(QDir::Files, QDir::Name);
}

const QString stamp = "\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d ";

} // namespace

class TstLogFile : public QObject {
    Q_OBJECT
private slots:
    void cleanup() { log_file::stop(); }
    void folder_data();
    void folder();
    void writes_every_message();
    void newest_files_kept_data();
    void newest_files_kept();
    void place_that_cannot_be_written();
    void failed_write_is_said_once();
};

void TstLogFile::folder_data()
{
    QTest::addColumn<int>("platform");
    QTest::addColumn<QString>("state_home");
    QTest::addColumn<QString>("home");
    QTest::addColumn<QString>("app_data");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("error");

    const int linux = support_misc::Linux, windows = support_misc::windows;
    QTest::newRow("default") << linux << "" << "/home/ann" << "" << "/home/ann/.local/state/lumetra-upgrade" << "";
    QTest::newRow("XDG_STATE_HOME") << linux << "/srv/state/" << "/home/ann" << ""
                                    << "/srv/state/lumetra-upgrade" << "";
    // A relative one is to be ignored.
    QTest::newRow("relative XDG_STATE_HOME") << linux << "state" << "/home/ann" << ""
                                             << "/home/ann/.local/state/lumetra-upgrade" << "";
    QTest::newRow("XDG_STATE_HOME without HOME") << linux << "/srv/state" << "" << ""
                                                 << "/srv/state/lumetra-upgrade" << "";
    QTest::newRow("HOME not set") << linux << "" << "" << "" << "" << "HOME is not set";
    QTest::newRow("HOME is /") << linux << "" << "/" << "" << ""
                               << "the home folder is the root directory (HOME=/)";
    QTest::newRow("HOME is //") << linux << "" << "//" << "" << ""
                                << "the home folder is the root directory (HOME=/)";
    QTest::newRow("XDG_STATE_HOME is /, HOME is /") << linux << "/" << "/" << "" << ""
                                                    << "the home folder is the root directory (HOME=/)";
    QTest::newRow("macOS as Linux") << int(support_misc::macOS) << "" << "/Users/ann" << ""
                                    << "/Users/ann/.local/state/lumetra-upgrade" << "";
    // The local application data folder; HOME and XDG_STATE_HOME mean nothing there.
    QTest::newRow("Windows") << windows << "/srv/state" << "" << "C:/Users/ann/AppData/Local"
                             << "C:/Users/ann/AppData/Local/lumetra-upgrade" << "";
    QTest::newRow("Windows, no folder") << windows << "" << "C:/Users/ann" << "" << ""
                                        << "this user has no local application data folder";
}

void TstLogFile::folder()
{
    QFETCH(int, platform);
    QFETCH(QString, state_home);
    QFETCH(QString, home);
    QFETCH(QString, app_data);
    QFETCH(QString, path);
    QFETCH(QString, error);

    const log_file::Folder folder =
        log_file::folder_for(support_misc::Platform(platform), state_home, home, app_data);
    QCOMPARE(folder.path, path);
    QCOMPARE(folder.error, error);
}

// Every type as the log window shows it, after its time, in order, also from
// another thread; the day and time zone at the top.
void TstLogFile::writes_every_message()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QDateTime start(QDate(2026, 11, 1), QTime(9, 5, 7));
    QCOMPARE(log_file::start({dir.filePath("logs/lumetra-upgrade"), QString()}, start), QString());
    const QString path = log_file::path();
    QCOMPARE(path, QDir::toNativeSeparators(dir.filePath("logs/lumetra-upgrade/lumetra-upgrade-20261101-090507.txt")));

    log_file::add(QtDebugMsg, "one");
    log_file::add(QtInfoMsg, "two <b>as written</b>\nsecond line");
    std::unique_ptr<QThread> worker(QThread::create([] {
        log_file::add(QtWarningMsg, "three");
        log_file::add(QtCriticalMsg, "four");
    }));
    worker->start();
    QVERIFY(worker->wait(30000));
    log_file::add(QtMsgType(42), "not shown");
    QVERIFY(log_file::flush(30000));
    const QString written = read_all(path);
    const QRegularExpression expected(
        "^Log of 2026-11-01, local time \\(UTC[+-]\\d\\d:\\d\\d\\)\n" + stamp + "Debug: one\n" + stamp +
        "two <b>as written</b>\nsecond line\n" + stamp + "Warning: three\n" + stamp + "CRITICAL: four\n$");
    QVERIFY2(expected.match(written).hasMatch(), qPrintable(written));

    // stop() writes what is queued; nothing is added after it.
    log_file::add(QtInfoMsg, "last");
    log_file::stop();
    QVERIFY(read_all(path).endsWith(" last\n"));
    QCOMPARE(log_file::path(), QString());
    log_file::add(QtInfoMsg, "after the end");
    QVERIFY(!read_all(path).contains("after the end"));
}

void TstLogFile::newest_files_kept_data()
{
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<QStringList>("after");

    const QDateTime start(QDate(2026, 11, 1), QTime(12, 0, 0));
    const QString now = log_file::file_name(start);
    QStringList older;
    for (int day = 1; day <= 25; ++day)
        older << log_file::file_name(QDateTime(QDate(2026, 10, day), QTime(8, 30, 0)));
    QTest::newRow("empty folder") << QStringList() << QStringList{now};
    // The newest 19 of the others, and this run's.
    QTest::newRow("25 older files") << older << QStringList(older.mid(6) << now);
    // A run of the same second gets its own file; numbers sort above the first.
    QTest::newRow("same second") << QStringList(older.mid(6) << now)
                                 << QStringList(older.mid(7) << now << log_file::file_name(start, 2));
    // Only the tool's own files are taken away.
    QTest::newRow("other files stay") << QStringList(QStringList(older) << "notes.txt" << "lumetra-upgrade-x.txt")
                                      << QStringList(older.mid(6) << now << "lumetra-upgrade-x.txt" << "notes.txt");
    // A clock set back: this run's file is kept however old its name says it is.
    QTest::newRow("clock set back") << QStringList(older.mid(0, 20)).replaceInStrings("2026", "2027")
                                    << QStringList(QStringList(older.mid(1, 19)).replaceInStrings("2026", "2027") << now);
}

void TstLogFile::newest_files_kept()
{
    QFETCH(QStringList, before);
    QFETCH(QStringList, after);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    for (const QString &name : before) {
        QFile file(dir.filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    const QDateTime start(QDate(2026, 11, 1), QTime(12, 0, 0));
    QCOMPARE(log_file::start({dir.path(), QString()}, start), QString());
    QVERIFY(log_file::flush(30000)); // the old ones go before the first line is written
    after.sort();
    QCOMPARE(log_names(dir.path()), after);
    QVERIFY(after.contains(QFileInfo(log_file::path()).fileName()));
}

// No file, the reason once to the caller, and adding does nothing.
void TstLogFile::place_that_cannot_be_written()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile plain(dir.filePath("a-file"));
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.close();

    LogCapture log;
    const QString error = log_file::start({dir.filePath("a-file/lumetra-upgrade"), QString()});
    QVERIFY2(error.startsWith("cannot write in " + QDir::toNativeSeparators(dir.filePath("a-file/lumetra-upgrade")) + ": "),
             qPrintable(error));
    QCOMPARE(log_file::path(), QString());
    log_file::add(QtWarningMsg, "goes nowhere");
    QVERIFY(log_file::flush(1000));
    QCOMPARE(log.lines(), QStringList());
    QCOMPARE(log_file::start({QString(), "HOME is not set"}), QString("HOME is not set"));
}

// A file that cannot take more (here the file size limit, as a full disk):
// one warning, then logging goes on without the file.
void TstLogFile::failed_write_is_said_once()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QCOMPARE(log_file::start({dir.path(), QString()}), QString());
    const QString path = log_file::path();
    QVERIFY(log_file::flush(30000));

    const QString no_limit = test_platform::limit_file_size(4096);
    if (!no_limit.isEmpty())
        QSKIP(qPrintable(no_limit));
    LogCapture log;
    for (int i = 0; i < 500; ++i)
        log_file::add(QtInfoMsg, QString("line %1 of a long log").arg(i));
    QVERIFY(log_file::flush(30000));
    QTRY_COMPARE_WITH_TIMEOUT(log.lines(QtWarningMsg).size(), 1, 30000);
    for (int i = 0; i < 500; ++i)
        log_file::add(QtInfoMsg, QString("more %1").arg(i));
    QVERIFY(log_file::flush(30000));
    test_platform::unlimit_file_size();

    QCOMPARE(log.lines(QtWarningMsg).size(), 1);
    QVERIFY2(log.lines(QtWarningMsg).first().startsWith("The log file " + path + " cannot be written: "),
             qPrintable(log.lines(QtWarningMsg).first()));
    QCOMPARE(log_file::path(), QString());
    QVERIFY(!read_all(path).contains("more 0"));
}

QTEST_GUILESS_MAIN(TstLogFile)
#include "tst_log_file.moc"
