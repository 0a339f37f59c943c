// The dfu-util carried in the resources loads the libusb carried beside it in
// the working directory, not the system's: shown by the dynamic loader's own
// account (LD_DEBUG=libs) of the self-test, of a listing and of the copy run
// on its own, in real-device mode with no unit attached. The working
// directory's name holds ":" and ";", which a search path would split: the
// copy finds its libusb through its own run path.

#include "dfu/command.h"
#include "dfu/desired_fw.h"
#include "dfu/listing_parser.h"
#include "frame/files.h"
#include "frame/support_misc.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

// The length of the carried image (software/resources/firmware.bin), which a
// unit's flash must hold.
constexpr qint64 carried_image_size = 788000;

class TestCarriedLibusb : public QObject {
    Q_OBJECT

    QTemporaryDir loader_log;
    QTemporaryDir other_libusb;
    QTemporaryDir hostile_parent;

    QString carried_libusb() const
    {
        return Files::external_dir.path() + "/" + Files::basename[Files::libusb_library];
    }

    // The libraries whose initialisers the loader ran in the children.
    QStringList initialised_libusb() const
    {
        QStringList found;
        const QDir dir(loader_log.path());
        for (const QString &name : dir.entryList({"ld.*"}, QDir::Files)) {
            QFile file(dir.filePath(name));
            if (!file.open(QIODevice::ReadOnly))
                continue;
            for (const QByteArray &line : file.readAll().split('\n')) {
                const int at = line.indexOf("calling init: ");
                if (at >= 0 && line.contains("libusb"))
                    found << QString::fromUtf8(line.mid(at + 14).trimmed());
            }
        }
        return found;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(loader_log.isValid());
        QVERIFY(hostile_parent.isValid());
        // The working directory is made on first use, under this TMPDIR.
        const QString hostile = hostile_parent.path() + "/tmp:lib;x";
        QVERIFY(QDir().mkpath(hostile));
        qputenv("TMPDIR", QFile::encodeName(hostile));
        QVERIFY(Files::extract_resources({Files::dfu_util_executable, Files::libusb_library}, true));
        QVERIFY2(Files::external_dir.path().startsWith(hostile), qPrintable(Files::external_dir.path()));
        QVERIFY(support_misc::mark_file_executable(DFU::dfu_util::full_path()));
        DFU::Command::path = Files::external_dir.path();
        // A second copy elsewhere, for a user's own library path.
        QVERIFY(QFile::copy(carried_libusb(),
                            other_libusb.path() + "/" + Files::basename[Files::libusb_library]));
        // Read by the loader of every child started from here on.
        qputenv("LD_DEBUG", "libs");
        qputenv("LD_DEBUG_OUTPUT", QFile::encodeName(loader_log.path() + "/ld"));
    }

    void cleanupTestCase()
    {
        qunsetenv("LD_DEBUG");
        qunsetenv("LD_DEBUG_OUTPUT");
        qunsetenv("LD_LIBRARY_PATH");
    }

    // The loader reads DT_RPATH before LD_LIBRARY_PATH (DT_RUNPATH after it),
    // and expands $ORIGIN after splitting, so no directory name can break it.
    void copy_has_its_own_run_path()
    {
        QProcess readelf;
        readelf.start("readelf", {"-d", DFU::dfu_util::full_path()});
        QVERIFY(readelf.waitForFinished(30000));
        QCOMPARE(readelf.exitCode(), 0);
        const QString dynamic = QString::fromUtf8(readelf.readAllStandardOutput());
        QVERIFY2(QRegularExpression("\\(RPATH\\) +Library rpath: \\[\\$ORIGIN\\]\n").match(dynamic).hasMatch(),
                 qPrintable(dynamic));
        QVERIFY2(!dynamic.contains("(RUNPATH)"), qPrintable(dynamic));
    }

    void child_loads_the_carried_libusb_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("user_path");
        QTest::newRow("self-test") << "self-test" << false;
        QTest::newRow("listing") << "listing" << false;
        // A library path of the user's own does not win over the carried copy.
        QTest::newRow("listing, user's LD_LIBRARY_PATH") << "listing" << true;
        // Without the runner, and so without any search path it may set.
        QTest::newRow("copy alone") << "alone" << false;
        QTest::newRow("copy alone, user's LD_LIBRARY_PATH") << "alone" << true;
    }

    void child_loads_the_carried_libusb()
    {
        QFETCH(QString, how);
        QFETCH(bool, user_path);
        for (const QString &name : QDir(loader_log.path()).entryList({"ld.*"}, QDir::Files))
            QVERIFY(QFile::remove(loader_log.path() + "/" + name));
        if (user_path)
            qputenv("LD_LIBRARY_PATH", QFile::encodeName(other_libusb.path()));
        else
            qunsetenv("LD_LIBRARY_PATH");

        if (how == "listing") {
            const DFU::ScanResult scan = DFU::make_scan(carried_image_size);
            QCOMPARE(scan.code, 1);
            QVERIFY(scan.devices.isEmpty());
        } else if (how == "self-test") {
            QVERIFY(DFU::dfu_util::execution_test());
        } else {
            QProcess copy;
            copy.start(DFU::dfu_util::full_path(), {"-l"});
            QVERIFY(copy.waitForFinished(30000));
            QCOMPARE(copy.exitStatus(), QProcess::NormalExit);
            QCOMPARE(copy.exitCode(), 0);
        }
        QCOMPARE(initialised_libusb(), QStringList({carried_libusb()}));
    }
};

QTEST_GUILESS_MAIN(TestCarriedLibusb)
#include "tst_carried_libusb.moc"
