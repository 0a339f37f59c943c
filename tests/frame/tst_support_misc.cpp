// File, text and platform helpers.

#include "frame/support_misc.h"
#include "helpers/file_io.h"
#include "helpers/log_capture.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

namespace {

// Runs the file, text and platform helpers of support_misc on real files in one temporary folder,
// and checks what they return, what they leave on disk and what they log. The folder lives as long
// as the test object, so tests use file names of their own, and rows that share a file delete or
// rewrite it first. LogCapture collects the log lines, and mode_of() asks the system for the
// permission bits.
unsigned mode_of(const QString &path)
{
    struct stat info {};
    // A failed stat gives 0, which no row expects, so a missing file fails the comparison.
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return 0;
    // Drops the file type and keeps the permission bits: 0100555 becomes 0555.
    return info.st_mode & 07777;
}

} // namespace

// Qt runs the private slots as tests; path() stands outside them so that it is not taken for one.
class TestSupportMisc : public QObject {
    Q_OBJECT

    QTemporaryDir tmp;

    QString path(const QString &name) const { return tmp.path() + '/' + name; }

private slots:
    // If this check fails, Qt skips the tests that follow, so none of them works with a folder
    // that was not made.
    void initTestCase() { QVERIFY(tmp.isValid()); }

    void ensure_file_is_deleted()
    {
        const QString file = path("uploaded_OTP.bin");
        QVERIFY(write_file(file, "otp"));
        support_misc::ensure_file_is_deleted(file);
        QVERIFY(!QFileInfo::exists(file));

        // A missing path and a directory are left alone.
        support_misc::ensure_file_is_deleted(file);
        const QString dir = path("a_directory");
        // The directory is empty, so a plain remove could succeed on it; that it survives shows
        // the helper looks at what the path is.
        QVERIFY(QDir().mkdir(dir));
        support_misc::ensure_file_is_deleted(dir);
        QVERIFY(QFileInfo(dir).isDir());
    }

    void mark_file_executable_data()
    {
        QTest::addColumn<unsigned>("before");
        QTest::addColumn<unsigned>("after");
        // An extracted resource comes out read-only.
        QTest::newRow("0444") << 0444u << 0555u;
        // Execute is added for owner, group and others, whether or not they may read: 0600 | 0111
        // = 0711.
        QTest::newRow("0600") << 0600u << 0711u;
        QTest::newRow("0755") << 0755u << 0755u;
    }

    void mark_file_executable()
    {
        QFETCH(unsigned, before);
        QFETCH(unsigned, after);
#if defined(Q_OS_WIN)
        QSKIP("Windows keeps no execute bits: a program runs by its name (.exe)");
#endif
        const QString file = path("dfu-util");
        // The row before can leave the file at 0555, and opening a read-only file for writing may
        // be refused.
        support_misc::ensure_file_is_deleted(file);
        QVERIFY(write_file(file, "#!/bin/sh\n"));
        // chmod sets the mode exactly, whereas the mode of a newly created file is narrowed by the
        // umask.
        QCOMPARE(::chmod(QFile::encodeName(file).constData(), before), 0);

        LogCapture log;
        QVERIFY(support_misc::mark_file_executable(file));
        QCOMPARE(mode_of(file), after);
        // The whole list is compared, so exactly one debug line is expected, even in the 0755 row
        // where no bit changes.
        QCOMPARE(log.lines(QtDebugMsg),
                 QStringList{"Changing file permissions to make it executable: \"" + file + "\""});
    }

    void mark_missing_file_executable()
    {
        const QString file = path("not-there");
        LogCapture log;
        QVERIFY(!support_misc::mark_file_executable(file));
        QCOMPARE(log.lines(QtWarningMsg),
                 QStringList{"Failed to mark file (doesn't exist) as executable: \"" + file + "\""});
        // Counts lines of every level: the debug line about changing permissions must not appear
        // for a missing file.
        QCOMPARE(log.lines().size(), 1);
    }

    void load_text_file_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("text");
        // The length is given because the constructor would otherwise stop at the NUL, and the
        // file would never contain the bytes to be cut.
        QTest::newRow("cut at NUL") << QByteArray("ab\0cd", 5) << "ab";
        // An empty file is not an error. QCOMPARE takes null and empty strings as equal, so either
        // may come back.
        QTest::newRow("empty") << QByteArray() << QString();
        QTest::newRow("line ends kept, UTF-8")
            << QByteArray("{\r\n  \"t\": \"Ger\xc3\xa4t\"\r\n}") << QString::fromUtf8("{\r\n  \"t\": \"Ger\xc3\xa4t\"\r\n}");
    }

    void load_text_file()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, text);
        const QString file = path("settings.json");
        QVERIFY(write_file(file, bytes));
        QCOMPARE(support_misc::load_text_file(file), text);
    }

    void load_missing_text_file()
    {
        const QString file = path("missing.json");
        // The error is thrown as a QString, not as a std::exception, so a caller needs a handler
        // for that very type.
        try {
            support_misc::load_text_file(file);
            QFAIL("no exception");
        } catch (const QString &message) {
            QCOMPARE(message, "Couldn't open file: " + file);
        }
    }

    void remove_carriage_returns_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("character");
        QTest::addColumn<QString>("result");
        QTest::newRow("windows line ends") << "dfu-util 0.11\r\n\r\nCopyright\r\n" << 13
                                           << "dfu-util 0.11\n\nCopyright\n";
        QTest::newRow("absent character") << "a\nb\n" << 13 << "a\nb\n";
        // The helper removes whichever character it is given: both "a" go from "aAbaB", and "A"
        // stays.
        QTest::newRow("case-sensitive") << "aAbaB" << int('a') << "AbB";
    }

    void remove_carriage_returns()
    {
        QFETCH(QString, text);
        QFETCH(int, character);
        QFETCH(QString, result);
        QCOMPARE(support_misc::remove_carriage_returns(text, QChar(character)), result);
    }

    void platform_data()
    {
        QTest::addColumn<int>("value");
        QTest::addColumn<QString>("text");
        QTest::newRow("Linux") << 0 << "Linux";
        QTest::newRow("macOS") << 1 << "macOS";
        QTest::newRow("windows") << 2 << "windows";
        QTest::newRow("unknown") << 3 << "unknown";
        // A value outside the named ones prints as nothing, unlike 3, which has the name
        // "unknown".
        QTest::newRow("7") << 7 << QString();
    }

    void platform()
    {
        QFETCH(int, value);
        QFETCH(QString, text);
        const auto platform = support_misc::Platform(value);
        // The overload with an argument must agree with the one without: true for the row of the
        // build's own platform, false for the others.
        QCOMPARE(support_misc::compiled_for_platform(platform), value == int(support_misc::compiled_for_platform()));

        // Unquoted, and the quoting of the items after it is back to normal.
        QString out;
        // The temporary QDebug is destroyed at the end of the statement, so the text is complete
        // in "out" before it is compared.
        QDebug(&out) << "on" << platform << QStringLiteral("next");
        // QDebug puts a space after each item, so an empty name leaves two in a row: "on", space,
        // nothing, space.
        QCOMPARE(out, text.isEmpty() ? QStringLiteral("on  \"next\" ")
                                     : "on " + text + " \"next\" ");
    }

    void compiled_for_this_platform()
    {
#if defined(Q_OS_WIN)
        QCOMPARE(support_misc::compiled_for_platform(), support_misc::windows);
#else
        QCOMPARE(support_misc::compiled_for_platform(), support_misc::Linux);
#endif
    }

    void show_resources()
    {
        LogCapture log;
        support_misc::show_resources();
        const QStringList lines = log.lines(QtDebugMsg);
        // Resources that each build must list; fonts and dfu-util are added only when the build
        // settings say they are carried.
        QStringList names{"firmware.bin", "firmware.dfu", "background.jpg", "settings_GUI.json"};
        if (LUMETRA_CARRY_FONTS)
            names << "LumetraSans-Bold.otf";
        if (LUMETRA_CARRY_DFU_UTIL)
            names << DFU_UTIL_NAME;
        // Each name is searched for on its own, so further resources or another order do not fail
        // the test.
        for (const QString &name : names)
            QVERIFY2(lines.contains("\":resources/" + name + "\""), qPrintable(name));
    }
};

QTEST_GUILESS_MAIN(TestSupportMisc)
#include "tst_support_misc.moc"
