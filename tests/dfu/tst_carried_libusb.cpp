// The dfu-util carried in the resources loads the libusb carried beside it in
// the working directory, not the system's: shown by the dynamic loader's own
// account (LD_DEBUG=libs) of the self-test and of a listing, in real-device
// mode with no unit attached.

#include "dfu/command.h"
#include "dfu/desired_fw.h"
#include "dfu/listing_parser.h"
#include "frame/files.h"
#include "frame/support_misc.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

class TestCarriedLibusb : public QObject {
    Q_OBJECT

    QTemporaryDir loader_log;
    QTemporaryDir other_libusb;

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
        QVERIFY(Files::extract_resources({Files::dfu_util_executable, Files::libusb_library}, true));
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

    void child_loads_the_carried_libusb_data()
    {
        QTest::addColumn<bool>("listing");
        QTest::addColumn<bool>("user_path");
        QTest::newRow("self-test") << false << false;
        QTest::newRow("listing") << true << false;
        // A library path of the user's own comes after the working directory.
        QTest::newRow("listing, user's LD_LIBRARY_PATH") << true << true;
    }

    void child_loads_the_carried_libusb()
    {
        QFETCH(bool, listing);
        QFETCH(bool, user_path);
        for (const QString &name : QDir(loader_log.path()).entryList({"ld.*"}, QDir::Files))
            QVERIFY(QFile::remove(loader_log.path() + "/" + name));
        if (user_path)
            qputenv("LD_LIBRARY_PATH", QFile::encodeName(other_libusb.path()));
        else
            qunsetenv("LD_LIBRARY_PATH");

        if (listing) {
            const DFU::ScanResult scan = DFU::make_scan();
            QCOMPARE(scan.code, 1);
            QVERIFY(scan.devices.isEmpty());
        } else {
            QVERIFY(DFU::dfu_util::execution_test());
        }
        QCOMPARE(initialised_libusb(), QStringList({carried_libusb()}));
    }
};

QTEST_GUILESS_MAIN(TestCarriedLibusb)
#include "tst_carried_libusb.moc"
