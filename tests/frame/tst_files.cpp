// The working directory and the extraction of resources, through a probe
// process that has a temporary directory of its own (TMPDIR) so that the
// test can see the directory appear and go away.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

namespace {

struct ProbeRun {
    bool finished = false;
    int exit_code = -1;
    QString result;
    QString dir;
    QStringList files;      // "name mode size", sorted by name
    QStringList log;        // one message per line
};

ProbeRun run_probe(const QString &tmpdir, const QStringList &args)
{
    QProcess probe;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TMPDIR", tmpdir);
    env.insert("QT_MESSAGE_PATTERN", "%{message}");
    env.insert("QT_LOGGING_RULES", "*.debug=true");
    probe.setProcessEnvironment(env);
    probe.start(QStringLiteral(FILES_PROBE), args);

    ProbeRun run;
    run.finished = probe.waitForFinished(30000);
    run.exit_code = probe.exitCode();
    for (const QString &line : QString::fromLocal8Bit(probe.readAllStandardOutput()).split('\n')) {
        if (line.startsWith("result="))
            run.result = line.mid(7);
        else if (line.startsWith("dir="))
            run.dir = line.mid(4);
        else if (!line.isEmpty())
            run.files << line;
    }
    run.log = QString::fromLocal8Bit(probe.readAllStandardError()).split('\n', Qt::SkipEmptyParts);
    return run;
}

QString file_line(const QString &name, const char *mode)
{
    return QStringLiteral("%1 %2 %3").arg(name, QLatin1String(mode))
        .arg(QFile(":resources/" + name).size());
}

} // namespace

class TestFiles : public QObject {
    Q_OBJECT

private slots:
    // What start-up asks for: the four files land read-only in a fresh
    // "upgrade_XXXXXX" directory, which is gone once the process has ended.
    void startup_extraction()
    {
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        const ProbeRun run = run_probe(tmp.path(), {"strict", "2", "3", "0", "1"});
        QVERIFY(run.finished);
        QCOMPARE(run.exit_code, 0);
        QCOMPARE(run.result, QStringLiteral("true"));
        QVERIFY2(QRegularExpression("^" + QRegularExpression::escape(tmp.path())
                                    + "/upgrade_[A-Za-z0-9]{6}$").match(run.dir).hasMatch(),
                 qPrintable(run.dir));
#if LUMETRA_CARRY_DFU_UTIL
        QCOMPARE(run.log, (QStringList{"Extracted  \"firmware.dfu\"", "Extracted  \"firmware.bin\"",
                                       "Extracted  \"dfu-util\"", "Extracted  \"libusb-1.0.so.0\""}));
        QCOMPARE(run.files, (QStringList{file_line("dfu-util", "444"),
                                         file_line("firmware.bin", "444"),
                                         file_line("firmware.dfu", "444"),
                                         file_line("libusb-1.0.so.0", "444")}));
#else
        // This build runs the installed dfu-util: it carries neither file, and says so.
        const QString why = " (not carried: this build runs the installed dfu-util)";
        QCOMPARE(run.log, (QStringList{"Extracted  \"firmware.dfu\"", "Extracted  \"firmware.bin\"",
                                       "Not extracted  \"dfu-util\"" + why,
                                       "Not extracted  \"libusb-1.0.so.0\"" + why}));
        QCOMPARE(run.files, (QStringList{file_line("firmware.bin", "444"),
                                         file_line("firmware.dfu", "444")}));
#endif
        QVERIFY(QFile(":resources/firmware.bin").size() > 2048);

        QVERIFY(!QFileInfo::exists(run.dir));
        QCOMPARE(QDir(tmp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList{});
    }

    void rules_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("result");
        QTest::addColumn<QStringList>("log");
        QTest::addColumn<QStringList>("names");

        QTest::newRow("empty list") << QStringList{"strict"} << "true" << QStringList{} << QStringList{};
        const QStringList twice_log{"Extracted  \"firmware.bin\"", "Failed to extract  \"firmware.bin\""};
        QTest::newRow("same id twice, strict")
            << QStringList{"strict", "3", "3"} << "false" << twice_log << QStringList{"firmware.bin"};
        QTest::newRow("same id twice, not strict")
            << QStringList{"lax", "3", "3"} << "true" << twice_log << QStringList{"firmware.bin"};
        // An id without a resource fails alone; its neighbours are still copied.
        const QStringList gap_log{"Extracted  \"firmware.dfu\"", "Failed to extract  \"uploaded_OTP.bin\"",
                                  "Extracted  \"firmware.bin\""};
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
        // A regular file as TMPDIR: the directory cannot be made below it,
        // whoever runs the test. (A missing TMPDIR would make Qt fall back
        // to the root directory.)
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        const QString not_a_dir = tmp.path() + "/plain-file";
        QFile file(not_a_dir);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        const ProbeRun run = run_probe(not_a_dir, {mode, "3", "0"});
        QVERIFY(run.finished);
        QCOMPARE(run.result, QStringLiteral("false"));
        QCOMPARE(run.log.size(), 1);
        QVERIFY2(QRegularExpression("^Failed to create temporary directory: \".+\"$")
                     .match(run.log.value(0)).hasMatch(),
                 qPrintable(run.log.value(0)));
        QCOMPARE(run.files, QStringList{});
    }
};

QTEST_GUILESS_MAIN(TestFiles)
#include "tst_files.moc"
