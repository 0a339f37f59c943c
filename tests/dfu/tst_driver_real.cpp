// The driver against the dfu-util carried in the resources, in real-device
// mode, with no unit attached: the carried firmware's block, the self-test,
// the listing and a read that finds no unit. Nothing is ever written to a unit.

#include "dfu/command.h"
#include "dfu/desired_fw.h"
#include "dfu/device_info.h"
#include "dfu/listing_parser.h"
#include "dfu/transfer.h"
#include "frame/files.h"
#include "frame/support_misc.h"
#include "helpers/log_capture.h"

#include <QFile>
#include <QtTest>

namespace {

QString working_file(const QString &name)
{
    return Files::external_dir.path() + "/" + name;
}

} // namespace

class TestDriverReal : public QObject {
    Q_OBJECT

private slots:
    // Runs first: the cache is filled before the working files exist.
    void desired_FW_Info_is_read_once()
    {
        const QString image = working_file(Files::desired_FW_fileName_bin);
        QVERIFY(!QFile::exists(image));

        LogCapture log;
        const Device::FW_Info &first = DFU::desired_FW_Info();
        QVERIFY(!first.valid);
        const QString read_line = "Reading desired FW_Info from  \"" + image + "\"";
        QCOMPARE(log.lines(QtDebugMsg).filter("Reading desired FW_Info"), QStringList({read_line}));

        QVERIFY(Files::extract_resources({Files::desired_FW_bin}, true));
        const Device::FW_Info &second = DFU::desired_FW_Info();
        QCOMPARE(&second, &first);
        QVERIFY(!second.valid);
        QCOMPARE(log.lines().filter("Reading desired FW_Info").size(), 1);

        // Read anew, the carried image gives its block.
        const Device::FW_Info block = DFU::read_FW_Info_from_desired_FW();
        QVERIFY(block.valid);
        QCOMPARE(int(block.product.type), 4);
        QCOMPARE(block.revision, QString("C3"));
        QCOMPARE(block.details.size(), 9);
        QCOMPARE(log.lines().filter("Reading desired FW_Info").size(), 2);
    }

    void carried_dfu_util_is_extracted()
    {
        QVERIFY(Files::extract_resources({Files::dfu_util_executable, Files::libusb_library}, true));
        QVERIFY(support_misc::mark_file_executable(DFU::dfu_util::full_path()));
        DFU::Command::path = Files::external_dir.path();
    }

    void execution_test_passes()
    {
        LogCapture log;
        QVERIFY(DFU::dfu_util::execution_test());
        QCOMPARE(log.starting_with("Result of execution test:"),
                 QStringList({"Result of execution test: status was ok and output: \"as expected\""}));
        // The extracted copy ran, not one found on the search path.
        QCOMPARE(log.starting_with("Start "),
                 QStringList({"Start  \"" + DFU::dfu_util::full_path() + "\" (\"-V\")"}));
    }

    void listing_finds_no_unit()
    {
        const DFU::ScanResult r = DFU::make_scan();
        QCOMPARE(r.code, 1);
        QVERIFY(r.devices.isEmpty());
    }

    void reading_without_unit_fails()
    {
        DFU::DeviceItem item{"315A28A0B956"};
        DFU::DeviceInfo info;
        const DFU::Result r = DFU::read_device_info(&item, &info);
        QCOMPARE(r.code, 74);
        QVERIFY(r.text.startsWith(DFU::dfu_util::expected_output_of_execution_test));
        QVERIFY(!info.valid);
        QVERIFY(!QFile::exists(working_file(Files::uploaded_OTP_fileName_bin)));

        QVERIFY(!DFU::read_FW_Info(&item).valid);
        QVERIFY(!DFU::upload_and_compare_FW_bin(working_file(Files::desired_FW_fileName_bin),
                                                working_file(Files::uploaded_FW_fileName_bin),
                                                item.serial));
    }
};

QTEST_GUILESS_MAIN(TestDriverReal)
#include "tst_driver_real.moc"
