// The dfu-util driver against a unit in each scenario, with one table of
// expected results for two stand-ins: inside the guest the real dfu-util (the
// extracted copy, as in real-device mode) talks to the emulated boot loader;
// on the host the simulator script plays both. Where the two disagree, the
// table follows the real dfu-util.
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include "dfu/command.h"
#include "dfu/device_info.h"
#include "dfu/dfu_util_origin.h"
#include "dfu/listing_parser.h"
#include "dfu/transfer.h"
#include "frame/command_line.h"
#include "frame/files.h"
#include "frame/support_misc.h"
#include "helpers/log_capture.h"
#include "sim/simulator.h"

namespace {

// The length of the carried image (software/resources/firmware.bin), which a
// unit's flash must hold.
constexpr qint64 carried_image_size = 788000;

const QString serial = QStringLiteral("315A28A0B956");
// A unit of the same kind that is not attached.
const QString other_serial = QStringLiteral("3267349C3131");

// The emulated unit: one vunit_bootloader process per scenario.
class VirtualUnit {
public:
    explicit VirtualUnit(QString dir) : dir(std::move(dir)) {}
    ~VirtualUnit() { stop(); }

    bool start(const QString& scenario)
    {
        stop();
        events.clear();
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(dir + "/bin/vunit_bootloader",
                      {dir + "/scenarios/" + scenario + ".conf", "--firmware", dir + "/firmware.bin"});
        return process.waitForStarted(10000) && wait_for("ready", 1);
    }

    void stop()
    {
        if (process.state() == QProcess::NotRunning)
            return;
        process.terminate();
        if (!process.waitForFinished(15000)) {
            process.kill();
            process.waitForFinished();
        }
    }

    int count(const QString& event)
    {
        events += QString::fromUtf8(process.readAllStandardOutput());
        return events.split('\n').count(event);
    }

    bool wait_for(const QString& event, int n)
    {
        QDeadlineTimer deadline(30000);
        while (count(event) < n) {
            if (deadline.hasExpired() || process.state() == QProcess::NotRunning)
                return false;
            process.waitForReadyRead(100);
        }
        return true;
    }

private:
    QString dir;
    QProcess process;
    QString events;
};

QString working_file(const QString& name)
{
    return Files::external_dir.path() + "/" + name;
}

// The argument lists of the runner's start lines, as the debug stream writes
// them, without the simulator's own leading arguments.
QStringList started_arguments(const LogCapture& log)
{
    QStringList out;
    for (QString line : log.starting_with("Start ")) {
        line = line.mid(line.indexOf("\" (") + 3);
        line.remove(QRegularExpression(R"(^"--dfu-util-command", "\w+", ("--fast-progress", )?)"));
        out << line;
    }
    return out;
}

// An argument list as the log writes it with every Qt, without its opening
// parenthesis: "a", "b")
QString quoted_list(const QStringList& items)
{
    QStringList quoted;
    for (const QString& item : items) {
        QString out;
        QDebug(&out) << item;
        quoted << out.trimmed();
    }
    return quoted.join(", ") + ")";
}

} // namespace

class TestUnitScenarios : public QObject {
    Q_OBJECT

    QString vu_dir = qEnvironmentVariable("VU_DIR");
    bool real = !vu_dir.isEmpty();
    VirtualUnit unit{vu_dir};
    QTemporaryDir sim_state;

    void attach(const QString& scenario)
    {
        if (real)
            QVERIFY2(unit.start(scenario), qPrintable("the unit did not attach: " + scenario));
        else
            QCOMPARE(simulator::sim_setup_prepared_config(scenario), 0);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(Files::external_dir.isValid());
        QVERIFY(Files::extract_resources({Files::dfu_util_executable, Files::libusb_library,
                                          Files::desired_FW_bin}, true));
        if (real) {
            // Real-device mode: the extracted dfu-util from the working
            // directory, or the installed one in the build that carries none.
            if (have_carried_dfu_util())
                QVERIFY(support_misc::mark_file_executable(DFU::dfu_util::full_path()));
            DFU::dfu_util::use_real_program();
        } else {
            QVERIFY(sim_state.isValid());
            qputenv("DFU_UTIL_SIM_STATE", sim_state.path().toUtf8());
            simulator::setup_for_simulated_dfu_util(simulator::fast_progress);
        }
    }

    void cleanupTestCase() { unit.stop(); }

    void reading_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<bool>("real_only");
        QTest::addColumn<int>("scan_code");
        QTest::addColumn<QStringList>("serials");
        QTest::addColumn<int>("read_code");
        QTest::addColumn<int>("device_type");
        QTest::addColumn<bool>("OTP_blank");
        QTest::addColumn<bool>("FW_valid");
        QTest::addColumn<QString>("revision");

        const QStringList one{serial};
        QTest::newRow("older revision") << "older_revision" << false << 0 << one << 0 << 4 << false << true << "C2";
        QTest::newRow("desired revision") << "desired_revision" << false << 0 << one << 0 << 4 << false << true << "C3";
        // A blank record's empty product differs from the block's: foreign.
        QTest::newRow("blank OTP") << "blank_otp" << false << 0 << one << 0 << 0 << true << false << "";
        QTest::newRow("other product") << "other_product" << false << 0 << one << 0 << 3 << false << true << "B7";
        QTest::newRow("unknown product") << "unknown_product" << false << 0 << one << 0 << 0 << false << false << "";
        QTest::newRow("foreign firmware") << "foreign_firmware" << false << 0 << one << 0 << 4 << false << false << "";
        QTest::newRow("erased flash") << "erased_flash" << false << 0 << one << 0 << 4 << false << false << "";
        QTest::newRow("OTP read fails") << "otp_read_fails" << false << 0 << one << 74 << 0 << false << false << "";
        // The listing shows serial="UNKNOWN": no usable unit, nothing is read.
        QTest::newRow("serial unknown") << "serial_unknown" << false << 1 << QStringList() << -1 << 0 << false << false << "";
    }

    void reading()
    {
        QFETCH(QString, scenario);
        QFETCH(bool, real_only);
        QFETCH(int, scan_code);
        QFETCH(QStringList, serials);
        QFETCH(int, read_code);
        QFETCH(int, device_type);
        QFETCH(bool, OTP_blank);
        QFETCH(bool, FW_valid);
        QFETCH(QString, revision);
        if (!real && real_only)
            QSKIP("no prepared simulator configuration for this situation");
        attach(scenario);
        if (QTest::currentTestFailed())
            return;

        const DFU::ScanResult scan = DFU::make_scan(carried_image_size);
        QCOMPARE(scan.code, scan_code);
        QStringList found;
        for (const DFU::DeviceItem& item : scan.devices)
            found << item.serial;
        QCOMPARE(found, serials);
        if (scan.code != 0)
            return;

        DFU::DeviceInfo info;
        const DFU::Result r = DFU::read_device_info(&scan.devices.first(), &info);
        QCOMPARE(r.code, read_code);
        QCOMPARE(info.valid, read_code == 0);
        QCOMPARE(int(info.device_type), device_type);
        QCOMPARE(info.OTP_info.blank, OTP_blank);
        QCOMPARE(info.FW_info.valid, FW_valid);
        QCOMPARE(info.FW_revision, revision);
        if (read_code == 0) {
            QVERIFY(QFile::exists(working_file(Files::uploaded_OTP_fileName_bin)));
            QCOMPARE(QFile(working_file(Files::uploaded_OTP_fileName_bin)).size(), 512);
            QCOMPARE(QFile(working_file(Files::uploaded_FW_info_fileName_bin)).size(), 2048);
        }
    }

    void transfer_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<bool>("real_only");
        QTest::addColumn<bool>("write");
        QTest::addColumn<int>("download_code");
        QTest::addColumn<bool>("leaves");
        QTest::addColumn<bool>("verdict");
        QTest::addColumn<QString>("revision_after");
        QTest::addColumn<int>("scan_after");

        QTest::newRow("upgrade") << "older_revision" << false << true << 0 << true << true << "C3" << 0;
        QTest::newRow("already desired") << "desired_revision" << false << false << 0 << false << true << "C3" << 0;
        QTest::newRow("write corrupts") << "write_corrupts" << false << true << 0 << true << false << "C3" << 0;
        // The sectors are erased before the first block fails: the old firmware is gone.
        QTest::newRow("write fails") << "write_fails" << false << true << 74 << false << false << "" << 0;
        QTest::newRow("erase fails") << "erase_fails" << false << true << 74 << false << false << "C2" << 0;
        QTest::newRow("vanishes") << "vanishes_during_readback" << false << false << 0 << false << false << "" << 1;
    }

    void transfer()
    {
        QFETCH(QString, scenario);
        QFETCH(bool, real_only);
        QFETCH(bool, write);
        QFETCH(int, download_code);
        QFETCH(bool, leaves);
        QFETCH(bool, verdict);
        QFETCH(QString, revision_after);
        QFETCH(int, scan_after);
        if (!real && real_only)
            QSKIP("no prepared simulator configuration for this situation");
        attach(scenario);
        if (QTest::currentTestFailed())
            return;

        const QString image = working_file(Files::desired_FW_fileName_bin);
        const QString uploaded = working_file(Files::uploaded_FW_fileName_bin);
        if (write) {
            QCOMPARE(DFU::download_FW_to_device(image, serial).run.code, download_code);
            if (real)
                QCOMPARE(unit.wait_for("left", 1), leaves);
            // Back in its boot loader after the user's button press (or never gone).
            QTRY_COMPARE_WITH_TIMEOUT(DFU::make_scan(carried_image_size).code, 0, 30000);
            const DFU::ScanResult scan = DFU::make_scan(carried_image_size);
            QCOMPARE(scan.devices.size(), 1);
            QCOMPARE(scan.devices.first().serial, serial);
            DFU::DeviceInfo info;
            QCOMPARE(DFU::read_device_info(&scan.devices.first(), &info).code, 0);
            QCOMPARE(info.FW_revision, revision_after);
        }
        QCOMPARE(DFU::upload_and_compare_FW_bin(image, uploaded, serial).matches, verdict);
        if (!verdict && QFile::exists(uploaded))
            QVERIFY(!DFU::compare_FW_bin_files(image, uploaded));
        QCOMPARE(DFU::make_scan(carried_image_size).code, scan_after);
    }

    // Each operation that touches the unit matches the DFU-mode identity only
    // and names the unit by the path and serial of its listing, with the
    // argument list that goes to dfu-util.
    void argument_lists_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QStringList>("arguments");

        const QString otp = working_file(Files::uploaded_OTP_fileName_bin);
        const QString block = working_file(Files::uploaded_FW_info_fileName_bin);
        const QString image = working_file(Files::desired_FW_fileName_bin);
        const QString back = working_file(Files::uploaded_FW_fileName_bin);
        // The unit's port in the simulator and in the virtual unit's guest.
        const QStringList unit{"-d", ",0483:df11", "-p", "1-1", "-S", serial};
        QTest::newRow("read the unit") << "read"
            << QStringList{quoted_list(unit + QStringList{"-a", "2", "-s", "0x1FFF7800:512", "-U", otp}),
                           quoted_list(unit + QStringList{"-a", "0", "-s", "0x08000000:2048", "-U", block})};
        QTest::newRow("read back") << "verify"
            << QStringList{quoted_list(unit + QStringList{"-a", "0", "-s", "0x08000000:788000", "-U", back})};
        QTest::newRow("write with leave") << "write"
            << QStringList{quoted_list(unit + QStringList{"-a", "0", "-s", "0x08000000:leave", "-D", image})};
    }

    void argument_lists()
    {
        QFETCH(QString, operation);
        QFETCH(QStringList, arguments);
        attach("older_revision");
        if (QTest::currentTestFailed())
            return;
        // The listing is what the worker takes the serial from.
        const DFU::ScanResult scan = DFU::make_scan(carried_image_size);
        QCOMPARE(scan.code, 0);
        QCOMPARE(scan.devices.first().serial, serial);

        const QString image = working_file(Files::desired_FW_fileName_bin);
        LogCapture log;
        if (operation == "read") {
            DFU::DeviceInfo info;
            QCOMPARE(DFU::read_device_info(&scan.devices.first(), &info).code, 0);
            QCOMPARE(info.FW_revision, QString("C2"));
        } else if (operation == "verify") {
            QVERIFY(!DFU::upload_and_compare_FW_bin(image, working_file(Files::uploaded_FW_fileName_bin),
                                         scan.devices.first()).matches);
        } else {
            QCOMPARE(DFU::download_FW_to_device(image, scan.devices.first()).run.code, 0);
            if (real)
                QVERIFY(unit.wait_for("left", 1));
        }
        QCOMPARE(started_arguments(log), arguments);
    }

    // dfu-util itself refuses a unit other than the one named: nothing is read
    // from it, nothing written to it, and it stays in its boot loader.
    void other_serial_is_refused_data()
    {
        QTest::addColumn<QString>("operation");

        QTest::newRow("OTP read") << "otp";
        QTest::newRow("firmware block read") << "block";
        QTest::newRow("read back") << "verify";
        QTest::newRow("write with leave") << "write";
    }

    void other_serial_is_refused()
    {
        QFETCH(QString, operation);
        attach("older_revision");
        if (QTest::currentTestFailed())
            return;

        const DFU::DeviceItem other{other_serial};
        const QString image = working_file(Files::desired_FW_fileName_bin);
        const QString back = working_file(Files::uploaded_FW_fileName_bin);
        if (operation == "otp") {
            DFU::DeviceInfo info;
            QCOMPARE(DFU::read_device_info(&other, &info).code, 74);
            QVERIFY(!info.valid);
            QVERIFY(!QFile::exists(working_file(Files::uploaded_OTP_fileName_bin)));
        } else if (operation == "block") {
            QVERIFY(!DFU::read_FW_Info(&other).valid);
            QVERIFY(!QFile::exists(working_file(Files::uploaded_FW_info_fileName_bin)));
        } else if (operation == "verify") {
            QCOMPARE(DFU::upload_FW_from_device(back, 788000, other_serial).code, 74);
            QVERIFY(!QFile::exists(back));
        } else {
            QCOMPARE(DFU::download_FW_to_device(image, other_serial).run.code, 74);
        }
        // Still attached, untouched, with its old firmware.
        const DFU::ScanResult scan = DFU::make_scan(carried_image_size);
        QCOMPARE(scan.code, 0);
        DFU::DeviceInfo info;
        QCOMPARE(DFU::read_device_info(&scan.devices.first(), &info).code, 0);
        QCOMPARE(info.FW_revision, QString("C2"));
        if (real)
            QCOMPARE(unit.count("left"), 0);
    }

    // Another maker's board in DFU mode beside the unit (in the guest on the
    // second controller): the listing, the reads, the write with leave, the
    // unit's return and the read-back see and touch the unit alone.
    void other_maker_dfu_device_is_left_alone()
    {
        if (real) {
            QProcess board;
            board.setProcessChannelMode(QProcess::ForwardedChannels);
            board.start("sh", {vu_dir + "/other_dfu.sh", "start"});
            QVERIFY(board.waitForFinished(30000));
            QCOMPARE(board.exitCode(), 0);
            attach("older_revision");
        } else {
            attach("other_maker_dfu");
        }
        if (QTest::currentTestFailed())
            return;
        struct BoardOff {
            bool real;
            QString dir;
            ~BoardOff()
            {
                if (real)
                    QProcess::execute("sh", {dir + "/other_dfu.sh", "stop"});
            }
        } board_off{real, vu_dir};

        const DFU::ScanResult scan = DFU::make_scan(carried_image_size);
        QCOMPARE(scan.code, 0);
        QCOMPARE(scan.devices.size(), 1);
        QCOMPARE(scan.devices.first().serial, serial);
        DFU::DeviceInfo info;
        QCOMPARE(DFU::read_device_info(&scan.devices.first(), &info).code, 0);
        QCOMPARE(info.FW_revision, QString("C2"));
        QVERIFY(info.FW_info.valid);

        const QString image = working_file(Files::desired_FW_fileName_bin);
        QCOMPARE(DFU::download_FW_to_device(image, serial).run.code, 0);
        if (real)
            QVERIFY(unit.wait_for("left", 1));
        QTRY_COMPARE_WITH_TIMEOUT(DFU::make_scan(carried_image_size).code, 0, 30000);
        QVERIFY(DFU::upload_and_compare_FW_bin(image, working_file(Files::uploaded_FW_fileName_bin), serial).matches);
    }

    // An empty serial would let dfu-util take any unit: nothing runs.
    void empty_serial_runs_nothing()
    {
        attach("older_revision");
        if (QTest::currentTestFailed())
            return;
        LogCapture log;
        const DFU::DeviceItem nameless{QString()};
        DFU::DeviceInfo info;
        QCOMPARE(DFU::read_device_info(&nameless, &info).code, -1);
        QCOMPARE(DFU::download_FW_to_device(working_file(Files::desired_FW_fileName_bin), QString()).run.code, -1);
        QVERIFY(log.starting_with("Start ").isEmpty());
        if (real)
            QCOMPARE(unit.count("left"), 0);
    }
};

QTEST_GUILESS_MAIN(TestUnitScenarios)
#include "tst_unit_scenarios.moc"
