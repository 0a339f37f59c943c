// Reading a unit, firmware transfer and verification, and the self-test,
// driven against the simulated dfu-util.

#include "dfu/command.h"
#include "dfu/desired_fw.h"
#include "dfu/device_info.h"
#include "dfu/listing_parser.h"
#include "dfu/transfer.h"
#include "device/fw_info.h"
#include "frame/files.h"
#include "driver_sim_unit.h"
#include "helpers/log_capture.h"
#include "sim/simulator.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "helpers/test_platform.h"

// Runs the driver's reading, writing, verifying and scanning calls against a simulated unit and
// checks three things: the returned result, the files left in the working directory, and the log.
// A test names a configuration, builds a SimUnit from it, makes the driver call, and compares the
// outcome with what a table row or the test body expects. The working files and the table
// DFU::commands outlive a single test, so tests plant stale files on purpose and put back a
// replaced command before checking anything. The metatype declaration lets a WriteStage travel
// through a test table, whose cells are held as QVariant.
Q_DECLARE_METATYPE(DFU::WriteStage)

namespace {

// The serial of the simulated unit.
const QString serial = QStringLiteral("315A28A0B956");

// The text as the log shows it, not as the program holds it: QDebug quotes a QString and escapes
// its line ends, so the quotes and the \n sequences are part of the expected line.
const QString otp_4 = QStringLiteral(
    "\"OTP info:\\nMarker valid\\nProduct: ProductInfo: TLSM (4)\\n\"");
// Expected for a blank OTP area and also for a record with an unknown product code: both end as
// product 0 with the marker shown as invalid.
const QString otp_invalid = QStringLiteral(
    "\"OTP info:\\nMarker invalid\\nProduct: ProductInfo: invalid (0)\\n\"");

// The path is built at each call, not during static initialisation. Tests plant a block of an
// earlier unit here and check that the driver does not decode it.
QString fw_info_path()
{
    return working_file(Files::uploaded_FW_info_fileName_bin);
}

// Holds the 512 bytes of the last OTP read. Tests fill it with 0xff beforehand to prove that a
// read replaces it.
QString otp_path()
{
    return working_file(Files::uploaded_OTP_fileName_bin);
}

// The reference that is written to the unit and compared with the read-back. Its first 2048 bytes
// are also a valid information block, which some tests plant as a stale one.
QString image_path()
{
    return working_file(Files::desired_FW_fileName_bin);
}

// The target of the flash read-back in most tests; those that check whose side a failure is on use
// a temporary directory instead.
QString readback_path()
{
    return working_file(Files::uploaded_FW_fileName_bin);
}

} // namespace

// Qt Test runs the private slots in the order they are declared and calls a slot once per row of
// the slot with the same name plus _data. A failed QCOMPARE or QVERIFY returns from the slot at
// once, so whatever must be undone in shared state has to be undone before the first check that
// follows it.
class TestDriverSim : public QObject {
    Q_OBJECT

private slots:
    // Runs once before the tests; if a check in here fails, Qt Test runs none of them. The tests
    // rely on the simulated program being selected and on the carried image lying extracted in the
    // working directory.
    void initTestCase()
    {
        simulator::setup_for_simulated_dfu_util(simulator::normal);
        QVERIFY(DFU::Command::path.isEmpty());
        QVERIFY(Files::extract_resources({Files::desired_FW_bin}, true));
        // The literal 788000 recurs below in read lengths, progress totals and messages. An image
        // of another size fails here first, before those many places do.
        QCOMPARE(DFU::size_of_binary_file(image_path()), 788000);
    }

    // Units whose OTP area and firmware name the same product. The firmware is accepted on that
    // agreement, not on being the carried one: the third row has product 3 on both sides and
    // passes with revision B7.
    void read_device_info_own_firmware_data()
    {
        QTest::addColumn<QString>("config");
        QTest::addColumn<int>("device_type");
        QTest::addColumn<QString>("otp_line");
        QTest::addColumn<QString>("revision");

        QTest::newRow("older revision") << "older_revision" << 4 << otp_4 << "C2";
        QTest::newRow("desired revision") << "desired_revision" << 4 << otp_4 << "C3";
        QTest::newRow("other product, own firmware")
            << "other_product" << 3
            << "\"OTP info:\\nMarker valid\\nProduct: ProductInfo: ORVN (3)\\n\"" << "B7";
    }

    // The good path: the OTP area gives the device type, the information block gives the revision,
    // and because both name the same product the block is kept and its revision is copied to
    // FW_revision.
    void read_device_info_own_firmware()
    {
        QFETCH(QString, config);
        QFETCH(int, device_type);
        QFETCH(QString, otp_line);
        QFETCH(QString, revision);
        SimUnit unit(config);
        QCOMPARE(unit.setup_code, 0);
        // Stale files of an earlier unit must not be decoded.
        QVERIFY(write_file(otp_path(), QByteArray(512, '\xff')));
        // Both stale files have the full length of the read that replaces them, 512 and 2048
        // bytes, so their size alone would not give them away.
        QVERIFY(write_file(fw_info_path(), QByteArray(2048, '\xff')));

        // Created after the unit is set up, so that the counted "Start " lines come from the
        // driver call alone.
        LogCapture log;
        DFU::DeviceItem item{"315A28A0B956"};
        DFU::DeviceInfo info;
        const DFU::Result r = DFU::read_device_info(&item, &info);

        QCOMPARE(r.code, 0);
        // The text of a good read is dfu-util's own output, banner first, with nothing about a
        // mismatch added.
        QVERIFY(r.text.startsWith("dfu-util 0.11\n"));
        QVERIFY(!r.text.contains("FW assumed invalid"));
        QVERIFY(info.valid);
        QCOMPARE(int(info.device_type), device_type);
        QVERIFY(info.OTP_info.valid);
        QVERIFY(info.FW_info.valid);
        QCOMPARE(int(info.FW_info.product.type), device_type);
        QCOMPARE(info.FW_info.revision, revision);
        QCOMPARE(info.FW_revision, revision);
        // The carried image has this same revision, so decoding the unit's block and decoding the
        // image must give the same text. The other rows hold firmware that is not at hand as a
        // file.
        if (config == "desired_revision")
            QCOMPARE(QString(info.FW_info), QString(Device::make_FW_Info(image_path())));

        // For the first row this gives type 4 and revision C2, each behind a tab. The text is
        // logged unquoted, so its line ends are real ones, unlike those in otp_line.
        const QString device_text = QString("DeviceInfo:\n\tDevice type:\t%1\n\tFW_revision:\t%2\n")
                                        .arg(device_type).arg(revision);
        QCOMPARE(driver_lines(log), QStringList({otp_line, device_text, QString(info.FW_info)}));
        QVERIFY(QString(info.FW_info).startsWith("FW info:\n  Type: "));
        // OTP area first, then the information block, each once.
        const QStringList starts = log.starting_with("Start ");
        QCOMPARE(starts.size(), 2);
        // endsWith includes the closing bracket of the logged argument list, which proves that the
        // output file is the last argument.
        QVERIFY(starts[0].endsWith(QString("\"-U\", %1)").arg(quoted(otp_path()))));
        QVERIFY(starts[0].contains("\"0x1FFF7800:512\""));
        QVERIFY(starts[1].endsWith(QString("\"-U\", %1)").arg(quoted(fw_info_path()))));
        QVERIFY(starts[1].contains("\"0x08000000:2048\""));
    }

    // Cases in which the OTP area and the block do not name the same product. The last two columns
    // hold how the rejected block reads as text and what the decoder logs before the usual lines.
    void read_device_info_foreign_firmware_data()
    {
        QTest::addColumn<QString>("config");
        QTest::addColumn<bool>("blank");
        QTest::addColumn<int>("device_type");
        QTest::addColumn<QString>("otp_product");
        QTest::addColumn<QString>("fw_text_start");
        QTest::addColumn<QStringList>("decoder_lines");

        // Valid on both sides, yet product 4 in the OTP area meets product 3 in the flash.
        QTest::newRow("product-3 firmware in a Vanta-7")
            << "foreign_firmware" << false << 4 << "ProductInfo: TLSM (4)"
            << "FW info:\n  Type: ProductInfo: ORVN (3)\n  Name: Vanta-6\n  Rev.: B7\n  Details:"
            << QStringList();
        // Erased flash yields no valid block, and its product 0 differs from the 4 in the OTP
        // area. It is therefore reported as a mismatch as well, with "Invalid" as the block's
        // text.
        QTest::newRow("erased flash")
            << "erased_flash" << false << 4 << "ProductInfo: TLSM (4)" << "FW info:\n\tInvalid"
            << QStringList();
        // The record is readable but its code 254 is no known product, so the device type falls
        // back to 0. The firmware of product 4 then counts as foreign, although it is a valid
        // block.
        QTest::newRow("unknown product code")
            << "unknown_product" << false << 0 << "ProductInfo: invalid (0)"
            << "FW info:\n  Type: ProductInfo: TLSM (4)\n  Name: Vanta-7\n  Rev.: C2\n"
            << QStringList({"Unknown device type according to OTP info,  "
                            "\"ProductInfo: unknown (254) [07 ff ff ff]\""});
        // The standard build judges a blank unit's firmware by its product alone.
        QTest::newRow("blank OTP area")
            << "blank_otp" << true << 0 << "ProductInfo: invalid (0)"
            << "FW info:\n  Type: ProductInfo: TLSM (4)\n  Name: Vanta-7\n  Rev.: C2\n"
            << QStringList();
    }

    // A mismatch is not a failed read: the code stays 0 and info is valid, but FW_info is made
    // invalid and the reason is appended to the text of the result.
    void read_device_info_foreign_firmware()
    {
        QFETCH(QString, config);
        QFETCH(bool, blank);
        QFETCH(int, device_type);
        QFETCH(QString, otp_product);
        QFETCH(QString, fw_text_start);
        QFETCH(QStringList, decoder_lines);
        SimUnit unit(config);
        QCOMPARE(unit.setup_code, 0);

        LogCapture log;
        DFU::DeviceItem item{"315A28A0B956"};
        DFU::DeviceInfo info;
        // A marker that shows whether the driver touches the field. On a mismatch it must survive;
        // when the products agree, the field is overwritten even if the block is invalid.
        info.FW_revision = "as passed in";
        const DFU::Result r = DFU::read_device_info(&item, &info);

        QCOMPARE(r.code, 0);
        QVERIFY(info.valid);
        QCOMPARE(info.OTP_info.blank, blank);
        QCOMPARE(int(info.device_type), device_type);
        QVERIFY(!info.FW_info.valid);
        QCOMPARE(info.FW_revision, QString("as passed in"));

        // The message follows the OTP read's own output, with the block as it was read.
        const int at = r.text.indexOf("FW assumed invalid");
        // Excludes both -1, message absent, and 0, message without the output of the OTP read in
        // front of it.
        QVERIFY(at > 0);
        const QString otp_output = r.text.left(at);
        QVERIFY(otp_output.startsWith("dfu-util 0.11\n"));
        // info.FW_info has been invalidated by now, so the block is decoded again from the file
        // the read left behind. That gives the text the message must quote.
        const Device::FW_Info read_block = Device::make_FW_Info(fw_info_path());
        QVERIFY(QString(read_block).startsWith(fw_text_start));
        QCOMPARE(r.text.mid(at),
                 "FW assumed invalid because of product type mismatch.\nOTP contains" + otp_product
                     + "\nwhereas FW contains\n" + QString(read_block));

        // The order matters, as the whole list is compared: the decoder's complaint, the note on a
        // blank area, the decoded OTP record, and last the full result text with the mismatch
        // message. No "DeviceInfo" line follows in these cases.
        QStringList expected = decoder_lines;
        if (blank)
            expected << otp_output + " OTP is blank.\n";
        expected << (device_type == 4 ? otp_4 : otp_invalid) << r.text;
        QCOMPARE(driver_lines(log), expected);
    }

    // The counterpart of the erased-flash row above: there the OTP area names product 4 and the
    // block is foreign, here both sides name product 0 and no mismatch is reported.
    void blank_otp_with_erased_flash_is_not_foreign()
    {
        // The blank record and the missing block both name product 0 with FF FF FF.
        SimUnit unit("erased_flash");
        QCOMPARE(unit.setup_code, 0);
        // Replaces the OTP content of the unit after its setup, which combines a blank area with
        // the erased flash of the chosen configuration.
        QVERIFY(unit.write_state_file("otp.bin", QByteArray(512, '\xff')));

        LogCapture log;
        DFU::DeviceItem item{"315A28A0B956"};
        DFU::DeviceInfo info;
        info.FW_revision = "as passed in";
        const DFU::Result r = DFU::read_device_info(&item, &info);

        QCOMPARE(r.code, 0);
        QVERIFY(!r.text.contains("FW assumed invalid"));
        QVERIFY(info.valid);
        QVERIFY(info.OTP_info.blank);
        QCOMPARE(int(info.device_type), 0);
        QVERIFY(!info.FW_info.valid);
        // Here the value passed in is overwritten with the empty revision of the invalid block,
        // since the products agree. In a mismatch it would have been kept.
        QCOMPARE(info.FW_revision, QString());
        QCOMPARE(driver_lines(log),
                 QStringList({r.text + " OTP is blank.\n", otp_invalid,
                              "DeviceInfo:\n\tDevice type:\t0\n\tFW_revision:\t\n",
                              "FW info:\n\tInvalid"}));
    }

    // A block that could not be read is not taken for another product's: the
    // log names the failed read.
    void failed_block_read_is_named()
    {
        // A unit whose OTP area reads well, so that the replaced command below is the sole cause
        // of the failure.
        SimUnit unit("older_revision");
        QCOMPARE(unit.setup_code, 0);
        // Only the block read fails; a valid block left from before must not count.
        QVERIFY(write_file(fw_info_path(), read_file(image_path()).left(2048)));
        // DFU::commands is shared by the whole program, so the entry is copied before it is
        // replaced.
        const DFU::Command saved = DFU::commands[DFU::upload_FW_info];
        DFU::commands[DFU::upload_FW_info] = DFU::Command{
            FAKE_CHILD, {"--err", "dfu-util: Error during upload\n", "--exit", "74", "-d", ",0483:df11"}};

        LogCapture log;
        DFU::DeviceItem item{"315A28A0B956"};
        DFU::DeviceInfo info;
        const DFU::Result r = DFU::read_device_info(&item, &info);
        // Put back before the first check: a check that fails returns from the slot and would
        // leave the failing command to the tests that follow.
        DFU::commands[DFU::upload_FW_info] = saved;

        // The code is that of the OTP read, which went well. The failed block read shows itself
        // through the invalid FW_info and the warning.
        QCOMPARE(r.code, 0);
        QVERIFY(info.valid);
        QCOMPARE(int(info.device_type), 4);
        QVERIFY(!info.FW_info.valid);
        // The planted file holds a valid block with a revision; an empty one here proves that it
        // was not decoded.
        QCOMPARE(info.FW_info.revision, QString());
        QCOMPARE(info.FW_revision, QString());
        QVERIFY(!r.text.contains("FW assumed invalid"));
        QCOMPARE(log.lines(QtWarningMsg),
                 QStringList{"The firmware information block could not be read: dfu-util: Error during upload"});
        QCOMPARE(driver_lines(log).first(), otp_4);
        for (const QString &line : log.lines())
            QVERIFY2(!line.contains("product type mismatch"), qPrintable(line));
    }

    // In these rows the OTP read itself ends with 74. The reason column holds the one line the
    // warning has to pick out of the whole output.
    void read_device_info_failed_otp_read_data()
    {
        QTest::addColumn<QString>("config");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("reason"); // what dfu-util said, not its banner

        QTest::newRow("OTP read fails")
            << "otp_read_fails" << 74 << "dfu-util: dfuse_upload: libusb_control_transfer returned -9 (LIBUSB_ERROR_PIPE)";
        QTest::newRow("no unit") << "no_unit" << 74 << "dfu-util: No DFU capable USB device available";
        // The named unit is gone; another one of its kind is attached.
        QTest::newRow("another unit") << "older_revision_other_serial" << 74
                                      << "dfu-util: No DFU capable USB device available";
    }

    // Without an OTP record there is no product to judge firmware by, so the driver stops after
    // the first read and leaves the caller's DeviceInfo as it was.
    void read_device_info_failed_otp_read()
    {
        QFETCH(QString, config);
        QFETCH(int, code);
        QFETCH(QString, reason);
        SimUnit unit(config);
        QCOMPARE(unit.setup_code, 0);
        QVERIFY(write_file(otp_path(), QByteArray(512, '\xff')));

        LogCapture log;
        DFU::DeviceItem item{"315A28A0B956"};
        DFU::DeviceInfo info;
        info.FW_revision = "untouched";
        const DFU::Result r = DFU::read_device_info(&item, &info);

        QCOMPARE(r.code, code);
        QVERIFY(r.text.startsWith("dfu-util 0.11\n"));
        QVERIFY(!r.text.contains("FW assumed invalid"));
        QVERIFY(!info.valid);
        QCOMPARE(info.FW_revision, QString("untouched"));
        QCOMPARE(int(info.device_type), 0);
        QVERIFY(!info.FW_info.valid);
        QVERIFY(!info.OTP_info.blank);
        // Only the OTP read ran, and only the runner wrote about it.
        const QStringList starts = log.starting_with("Start ");
        // A good read starts two programs, OTP area and information block. A single start shows
        // that the block read was not attempted.
        QCOMPARE(starts.size(), 1);
        QVERIFY(starts[0].contains("\"0x1FFF7800:512\""));
        const QStringList lines = driver_lines(log);
        QCOMPARE(lines.size(), 1);
        QVERIFY(lines[0].startsWith(QString("Exit with %1 from").arg(code)));
        QVERIFY2(log.lines(QtWarningMsg) == QStringList{"The OTP area could not be read: " + reason},
                 qPrintable(log.lines(QtWarningMsg).join('|')));
        // The stale copy was deleted before the read (dfu-util refuses to overwrite).
        QVERIFY(read_file(otp_path()) != QByteArray(512, '\xff'));
    }

    // The second and third rows are invalid for different reasons: with no unit the read fails,
    // with erased flash it succeeds but brings no block.
    void read_FW_Info_data()
    {
        QTest::addColumn<QString>("config");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QString>("revision");

        QTest::newRow("older revision") << "older_revision" << true << "C2";
        QTest::newRow("no unit, stale file present") << "no_unit" << false << "";
        QTest::newRow("erased flash") << "erased_flash" << false << "";
    }

    // Reads the information block alone, without an OTP record to compare it with, so validity
    // here depends on the read and the block's own content.
    void read_FW_Info()
    {
        QFETCH(QString, config);
        QFETCH(bool, valid);
        QFETCH(QString, revision);
        SimUnit unit(config);
        QCOMPARE(unit.setup_code, 0);
        // A valid block from an earlier read must not be taken for this unit's.
        QVERIFY(write_file(fw_info_path(), read_file(image_path()).left(2048)));

        DFU::DeviceItem item{"315A28A0B956"};
        const Device::FW_Info block = DFU::read_FW_Info(&item);
        QCOMPARE(block.valid, valid);
        QCOMPARE(block.revision, revision);
        if (!valid)
            QCOMPARE(int(block.product.type), 0);
    }

    // The whole path of an upgrade: compare, write, wait for the unit to return, read the
    // revision, compare again. The steps build on each other and cannot be reordered.
    void upgrade_writes_and_verifies()
    {
        SimUnit unit("older_revision");
        QCOMPARE(unit.setup_code, 0);
        // Shows that the flash differs before the write; otherwise the match at the end would
        // prove nothing.
        QVERIFY(!DFU::upload_and_compare_FW_bin(image_path(), readback_path(), serial).matches);

        QCOMPARE(DFU::download_FW_to_device(image_path(), serial).run.code, 0);
        // After a write the unit leaves the bus and comes back in its boot loader.
        QTRY_COMPARE_WITH_TIMEOUT(DFU::make_scan(carried_image_size).code, 0, 30000);

        // The revision is taken from the unit after the write, so C3 instead of C2 shows that the
        // new block is in the flash.
        DFU::DeviceItem item{"315A28A0B956"};
        DFU::DeviceInfo info;
        QCOMPARE(DFU::read_device_info(&item, &info).code, 0);
        QCOMPARE(info.FW_revision, QString("C3"));

        // A read-back file left from before is replaced, not compared.
        QVERIFY(write_file(readback_path(), "stale"));
        LogCapture log;
        QVERIFY(DFU::upload_and_compare_FW_bin(image_path(), readback_path(), serial).matches);
        // The five planted bytes are gone and the file has the full length of the image.
        QCOMPARE(DFU::size_of_binary_file(readback_path()), 788000);
        const QStringList starts = log.starting_with("Start ");
        QCOMPARE(starts.size(), 1);
        // Called with a serial alone, the driver passes -S and no -p. The length read, 788000, is
        // the size of the reference file, so nothing behind the image is fetched.
        QVERIFY(starts[0].endsWith(QString("\"-d\", \",0483:df11\", \"-S\", \"315A28A0B956\", \"-a\", \"0\", \"-s\", "
                                           "\"0x08000000:788000\", \"-U\", %1)")
                                       .arg(quoted(readback_path()))));
        QVERIFY(driver_lines(log).isEmpty());
    }

    // Another maker's board in DFU mode beside the unit: the listing, the
    // reads, the write and the read-back see and touch the unit alone.
    void other_maker_dfu_device_is_left_alone()
    {
        // With two DFU devices attached, the scan must still return one entry and code 0. Two
        // entries would give code 1, as for two units.
        SimUnit unit("other_maker_dfu");
        QCOMPARE(unit.setup_code, 0);
        const DFU::ScanResult scan = DFU::make_scan(carried_image_size);
        QCOMPARE(scan.code, 0);
        QCOMPARE(scan.devices.size(), 1);
        DFU::DeviceInfo info;
        // The item comes from the scan, not from a literal, so what the listing found is what the
        // read addresses.
        QCOMPARE(DFU::read_device_info(&scan.devices.first(), &info).code, 0);
        QCOMPARE(info.FW_revision, QString("C2"));
        QVERIFY(info.FW_info.valid);

        QCOMPARE(DFU::download_FW_to_device(image_path(), serial).run.code, 0);
        // The unit is off the bus for a while after the write. Reading back at once could find no
        // unit, so the scan is repeated for up to 30 seconds until it finds exactly one.
        QTRY_COMPARE_WITH_TIMEOUT(DFU::make_scan(carried_image_size).code, 0, 30000);
        QVERIFY(DFU::upload_and_compare_FW_bin(image_path(), readback_path(), serial).matches);
    }

    // No write takes place here, so the match depends on the flash content alone. Together with
    // the older revision, which does not match, it shows that the comparison tells the two apart.
    void desired_revision_verifies_without_write()
    {
        SimUnit unit("desired_revision");
        QCOMPARE(unit.setup_code, 0);
        QVERIFY(DFU::upload_and_compare_FW_bin(image_path(), readback_path(), serial).matches);
    }

    // Only the first row fails by exit code. The other two writes end with 0, and it takes the
    // read-back to show that the flash is not proven good.
    void failed_upgrade_is_not_verified_data()
    {
        QTest::addColumn<QString>("config");
        QTest::addColumn<int>("download_code");

        QTest::newRow("write fails") << "write_fails" << 74;
        QTest::newRow("write corrupts a byte") << "write_corrupts" << 0;
        QTest::newRow("unit vanishes during read-back") << "vanishes_during_readback" << 0;
    }

    // Verification must say no in each row, whatever the write returned.
    void failed_upgrade_is_not_verified()
    {
        QFETCH(QString, config);
        QFETCH(int, download_code);
        SimUnit unit(config);
        QCOMPARE(unit.setup_code, 0);

        QCOMPARE(DFU::download_FW_to_device(image_path(), serial).run.code, download_code);
        QTRY_COMPARE_WITH_TIMEOUT(DFU::make_scan(carried_image_size).code, 0, 30000);
        QVERIFY(!DFU::upload_and_compare_FW_bin(image_path(), readback_path(), serial).matches);
        // A read that breaks off leaves the part already received. The size is then from 0 to
        // 787999; -1 would mean that there is no file.
        if (config == "vanishes_during_readback") {
            const int n = DFU::size_of_binary_file(readback_path());
            QVERIFY(n >= 0 && n < 788000);
        }
    }

    // How far a write came and why it stopped, as dfu-util's output tells; the
    // progress it printed arrives step by step, in order.
    void write_firmware_data()
    {
        // The stage tells how much harm a stopped write can have done: nothing_erased leaves the
        // old firmware in place, stopped_partway does not, and leave_unconfirmed means that all
        // bytes went out but the final step was not confirmed.
        QTest::addColumn<QString>("config");
        QTest::addColumn<int>("code");
        QTest::addColumn<DFU::WriteStage>("stage");
        QTest::addColumn<QString>("reason");

        using S = DFU::WriteStage;
        QTest::newRow("completed") << "older_revision" << 0 << S::completed << "";
        // Refused before the first erase, as are the file ID mismatch and the missing unit, so no
        // progress may be reported for them.
        QTest::newRow("interface busy") << "write_claim_fails" << 74 << S::nothing_erased
                                        << "dfu-util: Cannot claim interface - LIBUSB_ERROR_BUSY";
        QTest::newRow("file ID mismatch") << "write_file_id_mismatch" << 64 << S::nothing_erased
                                          << "dfu-util: Error: File ID 1209:2444 does not match device "
                                             "(0483:df11 or 0483:df11)";
        QTest::newRow("erase fails") << "erase_fails" << 74 << S::stopped_partway
                                     << "dfu-util: ERASE_PAGE not correctly executed";
        QTest::newRow("block refused") << "write_fails" << 74 << S::stopped_partway
                                       << "dfu-util: Failed to write whole chunk: -1 of 2048 bytes";
        QTest::newRow("request stalls") << "write_stalls" << 74 << S::stopped_partway
                                        << "dfu-util: Error during download";
        QTest::newRow("unit vanishes") << "vanishes_during_write" << 74 << S::stopped_partway
                                       << "dfu-util: Error during download get_status";
        // A killed program has no exit code of its own, hence -1. The wording of the reason comes
        // from the test platform helper because it is not the same everywhere.
        QTest::newRow("killed") << "crash_write" << -1 << S::stopped_partway
                                << test_platform::crash_words();
        // The code and the reason equal those of the row "unit vanishes". The stage therefore
        // cannot be derived from the error line alone; what differs is that the download had
        // reached its end.
        QTest::newRow("leave unconfirmed") << "leave_unconfirmed" << 74 << S::leave_unconfirmed
                                           << "dfu-util: Error during download get_status";
        QTest::newRow("no unit") << "no_unit" << 74 << S::nothing_erased
                                 << "dfu-util: No DFU capable USB device available";
    }

    // Collects the progress through the callback and checks it against the stage, so that the two
    // accounts of the same write cannot contradict each other.
    void write_firmware()
    {
        QFETCH(QString, config);
        QFETCH(int, code);
        QFETCH(DFU::WriteStage, stage);
        QFETCH(QString, reason);
        SimUnit unit(config);
        QCOMPARE(unit.setup_code, 0);

        QVector<DFU::ProgressStep> steps;
        // The callback holds steps by reference, which works because the vector outlives the call.
        const DFU::WriteResult write = DFU::download_FW_to_device(image_path(), DFU::DeviceItem{serial, "1-1", 5},
                                                           [&steps](const DFU::ProgressStep &s) { steps << s; });
        QCOMPARE(write.run.code, code);
        // Compared by name so that a failing check prints words instead of an enum value Qt Test
        // cannot show.
        QCOMPARE(DFU::write_stage_name(write.stage), DFU::write_stage_name(stage));
        QCOMPARE(write.reason, reason);

        // Erase, then download; never backwards within a phase.
        for (int i = 1; i < steps.size(); ++i) {
            // The phases are compared as numbers, which relies on erase being declared before
            // download in the enum.
            QVERIFY(int(steps[i].phase) >= int(steps[i - 1].phase));
            // bytes_done starts again with a new phase, so it is compared only between steps of
            // the same one.
            if (steps[i].phase == steps[i - 1].phase)
                QVERIFY(steps[i].bytes_done >= steps[i - 1].bytes_done);
        }
        if (stage == DFU::WriteStage::nothing_erased)
            QCOMPARE(steps.size(), 0);
        else
            QVERIFY(!steps.isEmpty());
        // In both stages the image was sent in full, so the last step must be an ended download of
        // 788000 out of 788000 bytes.
        if (stage == DFU::WriteStage::completed || stage == DFU::WriteStage::leave_unconfirmed) {
            QCOMPARE(int(steps.last().phase), int(DFU::Phase::download));
            QVERIFY(steps.last().ended);
            QCOMPARE(steps.last().bytes_done, qint64(788000));
            QCOMPARE(steps.last().bytes_total, qint64(788000));
        } else if (!steps.isEmpty()) {
            // A write that stopped partway may end on a finished erase or on an unfinished step of
            // either phase, but not on a finished download.
            QVERIFY(!steps.last().ended || steps.last().phase == DFU::Phase::erase);
        }
    }

    // Whether the flash read back matches, and whose side a failure is on.
    void check_firmware_data()
    {
        // read_failed puts the failure on the unit's side, local_failure on the computer's side.
        // With both false and no match, the flash was read in full and differs. A %1 in the last
        // column stands for the directory of the read-back file.
        QTest::addColumn<QString>("config");
        QTest::addColumn<bool>("missing_dir");
        QTest::addColumn<bool>("matches");
        QTest::addColumn<bool>("read_failed");
        QTest::addColumn<bool>("local_failure");
        QTest::addColumn<QString>("why");

        QTest::newRow("matches") << "desired_revision" << false << true << false << false << "";
        QTest::newRow("differs") << "older_revision" << false << false << false << false
                                 << "the flash read back differs from the carried image";
        QTest::newRow("unit vanishes") << "vanishes_during_readback" << false << false << true << false
                                       << "reading the flash back failed: exit code 74: dfu-util: dfuse_upload: "
                                          "libusb_control_transfer returned -1 (LIBUSB_ERROR_IO)";
        // dfu-util fails here as it does when the unit vanishes, but the cause is the disk.
        // Blaming the unit would send the user looking in the wrong place.
        QTest::newRow("disk full") << "readback_file_fails" << false << false << false << true
                                   << "the read-back file cannot be written in %1: dfu-util: Could not write "
                                      "2048 bytes to file 3: No space left on device";
        QTest::newRow("no such directory") << "desired_revision" << true << false << false << true
                                           << "the read-back file cannot be written in %1: dfu-util: Cannot open "
                                              "file %1/uploaded_FW.bin for writing: No such file or directory";
    }

    // Checks that the three flags and the sentence in why agree for one outcome, and that the
    // progress of a read-back belongs to the upload phase.
    void check_firmware()
    {
        QFETCH(QString, config);
        QFETCH(bool, missing_dir);
        QFETCH(bool, matches);
        QFETCH(bool, read_failed);
        QFETCH(bool, local_failure);
        QFETCH(QString, why);
        SimUnit unit(config);
        QCOMPARE(unit.setup_code, 0);
        QTemporaryDir dir;
        // The subdirectory is never created, so opening the file for writing fails although the
        // unit itself would read well.
        const QString where = missing_dir ? dir.path() + "/gone" : dir.path();
        const QString uploaded = where + "/uploaded_FW.bin";

        QVector<DFU::ProgressStep> steps;
        const DFU::CheckResult check = DFU::upload_and_compare_FW_bin(image_path(), uploaded, DFU::DeviceItem{serial, "1-1", 5},
                                                           [&steps](const DFU::ProgressStep &s) { steps << s; });
        QCOMPARE(check.matches, matches);
        QCOMPARE(check.read_failed, read_failed);
        QCOMPARE(check.local_failure, local_failure);
        // arg() on a text without a place marker makes Qt print a warning, so it is applied just
        // where %1 occurs. Where it occurs twice, one call fills both places.
        QCOMPARE(check.why, why.contains("%1") ? why.arg(where) : why);
        // The total is the image size from the first step on, even when the read breaks off. With
        // no steps at all, as may happen when the file cannot be opened, the loop checks nothing.
        for (const DFU::ProgressStep &step : steps) {
            QCOMPARE(int(step.phase), int(DFU::Phase::upload));
            QCOMPARE(step.bytes_total, qint64(788000));
        }
        if (matches) {
            QVERIFY(steps.last().ended);
            QCOMPARE(steps.last().bytes_done, qint64(788000));
        }
    }

    // A read-back that ends well but leaves a shorter file (a disk that
    // filled up under it) could not be stored: it never differs.
    void short_read_back_is_not_stored()
    {
        // The flash of this unit matches the image, so the outcome below is caused by the short
        // file and not by the content of the unit.
        SimUnit unit("desired_revision");
        QCOMPARE(unit.setup_code, 0);
        const DFU::Command saved = DFU::commands[DFU::upload_FW];
        // Writes the first 1000 bytes to the file named last, and ends with 0.
        DFU::commands[DFU::upload_FW] = {FAKE_CHILD, {"--zeros-to-last", "1000", "-d", ",0483:df11", "-a", "0"}};
        QTemporaryDir dir;
        const DFU::CheckResult check =
            DFU::upload_and_compare_FW_bin(image_path(), dir.filePath("uploaded_FW.bin"), DFU::DeviceItem{serial, "1-1", 5});
        // Put back before the checks, for the same reason as above: a failed check would leave the
        // replacement in the shared table.
        DFU::commands[DFU::upload_FW] = saved;
        QVERIFY(!check.matches);
        QVERIFY(check.local_failure);
        QVERIFY(!check.read_failed);
        // The 1000 zero bytes are a wrong length before they are wrong content, and the message
        // says so: 1000 of 788000 bytes.
        QCOMPARE(check.why, QString("the read-back file cannot be written in %1: it holds 1000 of 788000 bytes")
                                .arg(dir.path()));
    }

    // A filter picks one of two units; the listing names the path, so that
    // dfu-util opens no device on another port.
    void scan_with_filter_data()
    {
        // An empty filter excludes nothing. Code 0 goes with exactly one unit found; with none or
        // with two the code is 1, though the units found are still listed.
        QTest::addColumn<QString>("config");
        QTest::addColumn<QString>("serial_filter");
        QTest::addColumn<QString>("path_filter");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("found");

        QTest::newRow("two units") << "two_units" << "" << "" << 1 << "315A28A0B956 1-1, 3267349C3131 1-2";
        QTest::newRow("two units, by serial") << "two_units" << "3267349C3131" << "" << 0 << "3267349C3131 1-2";
        QTest::newRow("two units, by path") << "two_units" << "" << "1-1" << 0 << "315A28A0B956 1-1";
        // Both units report the same serial, so a serial filter still leaves two. The path is what
        // tells them apart, as the next row shows.
        QTest::newRow("two text serials") << "two_text_serial" << "STM32FxSTM32" << "" << 1
                                          << "STM32FxSTM32 1-1, STM32FxSTM32 1-2";
        QTest::newRow("two text serials, by path") << "two_text_serial" << "" << "1-2" << 0 << "STM32FxSTM32 1-2";
        // This chip and the STM32F401 are in DFU mode but are not taken for a unit, so the list
        // stays empty; the STM32F42x in the last row is accepted.
        QTest::newRow("an STM32L4") << "other_stm32_l4" << "" << "" << 1 << "";
        QTest::newRow("an STM32F401") << "other_stm32_f401" << "" << "" << 1 << "";
        QTest::newRow("a dual-bank STM32F42x") << "other_stm32_f42x" << "" << "" << 0 << "3859377E3436 1-1";
    }

    // Joins serial and path of each device found, so that one comparison covers the number, the
    // order and the identity of the units.
    void scan_with_filter()
    {
        QFETCH(QString, config);
        QFETCH(QString, serial_filter);
        QFETCH(QString, path_filter);
        QFETCH(int, code);
        QFETCH(QString, found);
        SimUnit unit(config);
        QCOMPARE(unit.setup_code, 0);
        const DFU::ScanResult scan = DFU::make_scan(carried_image_size, {serial_filter, path_filter});
        QCOMPARE(scan.code, code);
        QStringList units;
        for (const DFU::DeviceItem &item : scan.devices)
            units << item.serial + " " + item.path;
        QCOMPARE(units.join(", "), found);
    }

    // The unit found by a scan is read by its path and serial.
    void unit_read_by_path()
    {
        // Both units carry the serial STM32FxSTM32, so a read that passed the serial alone could
        // not tell which one is meant.
        SimUnit unit("two_text_serial");
        QCOMPARE(unit.setup_code, 0);
        const DFU::ScanResult scan = DFU::make_scan(carried_image_size, {QString(), "1-2"});
        QCOMPARE(scan.code, 0);
        LogCapture log;
        DFU::DeviceInfo info;
        QCOMPARE(DFU::read_device_info(&scan.devices.first(), &info).code, 0);
        QCOMPARE(info.FW_revision, QString("C2"));
        const QStringList starts = log.starting_with("Start ");
        // The OTP read and the block read both have to name the path; otherwise the two halves of
        // the information could come from different units.
        QCOMPARE(starts.size(), 2);
        for (const QString &start : starts)
            QVERIFY2(start.contains("\"-d\", \",0483:df11\", \"-p\", \"1-2\", \"-S\", \"STM32FxSTM32\", \"-a\""),
                     qPrintable(start));
    }

    // Two ways to have nothing to compare with: no file at all, and a file of length 0.
    void verification_without_reference_reads_nothing_data()
    {
        QTest::addColumn<bool>("present");

        QTest::newRow("missing reference") << false;
        QTest::newRow("empty reference") << true;
    }

    // The reference is examined before the unit is touched, because its size is the length to
    // read.
    void verification_without_reference_reads_nothing()
    {
        QFETCH(bool, present);
        QTemporaryDir dir;
        const QString reference = dir.path() + "/firmware.bin";
        if (present)
            QVERIFY(write_file(reference, QByteArray()));
        // A unit whose read-back would succeed, so the absence of a start is due to the reference
        // alone.
        SimUnit unit("desired_revision");

        LogCapture log;
        QVERIFY(!DFU::upload_and_compare_FW_bin(reference, readback_path(), serial).matches);
        QVERIFY(log.starting_with("Start ").isEmpty());
    }

    void failed_read_back_leaves_no_file()
    {
        SimUnit unit("no_unit");
        // A complete copy of the image, the worst kind of leftover: if it survived the failed
        // read, a later comparison would find a perfect match.
        QVERIFY(write_file(readback_path(), read_file(image_path())));
        QCOMPARE(DFU::upload_FW_from_device(readback_path(), 788000, serial).code, 74);
        QVERIFY(!QFile::exists(readback_path()));
    }

    // Rows without a filter. "three lines" lists several lines for one unit, which must count as
    // one; a serial of UNKNOWN yields no device.
    void scan_data()
    {
        QTest::addColumn<QString>("config");
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("devices");

        QTest::newRow("one unit") << "older_revision" << 0 << 1;
        QTest::newRow("no unit") << "no_unit" << 1 << 0;
        QTest::newRow("two units") << "two_units" << 1 << 2;
        QTest::newRow("three lines") << "three_lines" << 0 << 1;
        QTest::newRow("serial UNKNOWN") << "serial_unknown" << 1 << 0;
        QTest::newRow("listing fails") << "list_fails" << 1 << 0;
        QTest::newRow("no permission") << "no_permission" << 1 << 0;
    }

    // The code and the number of devices are checked together because neither is enough: code 1
    // stands for no unit and for too many.
    void scan()
    {
        QFETCH(QString, config);
        QFETCH(int, code);
        QFETCH(int, devices);
        SimUnit unit(config);
        QCOMPARE(unit.setup_code, 0);
        const DFU::ScanResult r = DFU::make_scan(carried_image_size);
        QCOMPARE(r.code, code);
        QCOMPARE(r.devices.size(), devices);
    }

    // The simulator must print the same banner as dfu-util, or the self-test would reject the
    // program the other tests run against.
    void execution_test_passes_against_the_simulator()
    {
        SimUnit unit("older_revision");
        LogCapture log;
        QVERIFY(DFU::dfu_util::execution_test());
        QCOMPARE(log.starting_with("Result of execution test:"),
                 QStringList({"Result of execution test: status was ok and output: \"as expected\""}));
    }

    // The self-test passes when the program exits with 0 and prints exactly the expected banner.
    // The rows break one of the two conditions at a time, except the last, where the program
    // cannot be started at all.
    void execution_test_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("output");
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("passes");
        QTest::addColumn<QString>("log_line");

        const QString banner = DFU::dfu_util::expected_output_of_execution_test;
        const QString banner_0_9 = QStringLiteral(
            "dfu-util 0.9\n\n"
            "Copyright 2005-2009 Weston Schmidt, Harald Welte and OpenMoko Inc.\n"
            "Copyright 2010-2016 Tormod Volden and Stefan Schmidt\n"
            "This program is Free Software and has ABSOLUTELY NO WARRANTY\n"
            "Please report bugs to http://sourceforge.net/p/dfu-util/tickets/\n\n");
        const QString prefix = "Result of execution test: status was ";

        // Fixes the length and line count on which the row "final newline missing" rests:
        // left(261) of 262 characters drops exactly the last line end.
        QCOMPARE(banner.size(), 262);
        QCOMPARE(banner.count('\n'), 7);
        QTest::newRow("expected banner") << FAKE_CHILD << banner << 0 << true
                                         << prefix + "ok and output: \"as expected\"";
        // The log judges status and output separately, so it says "bad" and "as expected" in the
        // same line.
        QTest::newRow("expected banner, exit 1") << FAKE_CHILD << banner << 1 << false
                                                 << prefix + "bad and output: \"as expected\"";
        // Output that differs is logged in full with its line ends escaped, so a single missing
        // newline can be seen: one \n at the end instead of two.
        QTest::newRow("final newline missing")
            << FAKE_CHILD << banner.left(261) << 0 << false
            << prefix
                   + "ok and output: \"dfu-util 0.11\\n\\n"
                     "Copyright 2005-2009 Weston Schmidt, Harald Welte and OpenMoko Inc.\\n"
                     "Copyright 2010-2021 Tormod Volden and Stefan Schmidt\\n"
                     "This program is Free Software and has ABSOLUTELY NO WARRANTY\\n"
                     "Please report bugs to http://sourceforge.net/p/dfu-util/tickets/\\n\"";
        QTest::newRow("other version") << FAKE_CHILD << banner_0_9 << 0 << false
                                       << prefix + "ok and output: " + quoted(banner_0_9);
        // The log has no output to show, and the status is bad although the code column says 0:
        // the child never runs, so that column has no effect here.
        QTest::newRow("program missing") << "/nonexistent/dfu-util" << "" << 0 << false
                                         << prefix + "bad and output: \"\"";
    }

    // Replaces the program and arguments of the version command, runs the self-test once, and puts
    // the entry back before looking at the result.
    void execution_test()
    {
        QFETCH(QString, program);
        QFETCH(QString, output);
        QFETCH(int, code);
        QFETCH(bool, passes);
        QFETCH(QString, log_line);

        const DFU::Command saved = DFU::commands[DFU::version];
        DFU::commands[DFU::version].program = program;
        // Tells the child what to print and which code to exit with, so each row controls both
        // things the self-test looks at.
        DFU::commands[DFU::version].args = QStringList{"--out", output, "--exit", QString::number(code)};
        LogCapture log;
        const bool result = DFU::dfu_util::execution_test();
        DFU::commands[DFU::version] = saved;

        QCOMPARE(result, passes);
        QCOMPARE(log.starting_with("Result of execution test:"), QStringList({log_line}));
    }

    // The differing pairs cover the places a block-wise comparison can miss: the middle, the very
    // last byte, and a length that is off by one in either direction.
    void compare_FW_bin_files_data()
    {
        QTest::addColumn<QByteArray>("first");
        QTest::addColumn<QByteArray>("second");
        QTest::addColumn<bool>("equal");

        // Larger than one read block, so that later blocks are compared too.
        QByteArray image(200000, '\0');
        // The term i / 251 keeps the pattern from repeating every 256 bytes: index 0 gives 0,
        // while index 256 gives 1792 + 1 = 1793, which is 1 after the mask.
        for (int i = 0; i < image.size(); ++i)
            image[i] = char((i * 7 + i / 251) & 0xff);
        QByteArray last_byte = image;
        // XOR with a non-zero value always changes the byte. Here it is index 199999, in the last
        // block read.
        last_byte[image.size() - 1] = char(image[image.size() - 1] ^ 0x01);
        QByteArray middle_byte = image;
        middle_byte[100000] = char(image[100000] ^ 0x5a);

        QTest::newRow("identical") << image << image << true;
        QTest::newRow("one byte") << QByteArray("x") << QByteArray("x") << true;
        // Equal content is not enough: two empty files hold no firmware, so they do not count as a
        // match.
        QTest::newRow("both empty") << QByteArray() << QByteArray() << false;
        QTest::newRow("middle byte differs") << image << middle_byte << false;
        QTest::newRow("last byte differs") << image << last_byte << false;
        QTest::newRow("second one byte shorter") << image << image.left(image.size() - 1) << false;
        QTest::newRow("second one byte longer") << image << image + 'x' << false;
    }

    // Compares in both directions, since a check that stops at the end of the first file would
    // miss the extra byte in one of them.
    void compare_FW_bin_files()
    {
        QFETCH(QByteArray, first);
        QFETCH(QByteArray, second);
        QFETCH(bool, equal);
        QTemporaryDir dir;
        const QString a = dir.path() + "/a.bin";
        const QString b = dir.path() + "/b.bin";
        QVERIFY(write_file(a, first));
        QVERIFY(write_file(b, second));
        QCOMPARE(DFU::compare_FW_bin_files(a, b), equal);
        QCOMPARE(DFU::compare_FW_bin_files(b, a), equal);
    }

    // The same path on both sides is a match when the file exists, but a missing file does not
    // match even itself.
    void compare_FW_bin_files_missing_or_same()
    {
        QTemporaryDir dir;
        const QString a = dir.path() + "/a.bin";
        const QString missing = dir.path() + "/missing.bin";
        QVERIFY(write_file(a, "firmware"));
        QVERIFY(DFU::compare_FW_bin_files(a, a));
        QVERIFY(!DFU::compare_FW_bin_files(a, missing));
        QVERIFY(!DFU::compare_FW_bin_files(missing, a));
        QVERIFY(!DFU::compare_FW_bin_files(missing, missing));
    }

    // Tells a missing file, -1, from an empty one, 0. Callers that need firmware have to turn down
    // both.
    void size_of_binary_file()
    {
        QTemporaryDir dir;
        QCOMPARE(DFU::size_of_binary_file(dir.path() + "/missing.bin"), -1);
        QVERIFY(write_file(dir.path() + "/empty.bin", QByteArray()));
        QCOMPARE(DFU::size_of_binary_file(dir.path() + "/empty.bin"), 0);
        QCOMPARE(DFU::size_of_binary_file(image_path()), 788000);
    }

    // A DeviceInfo starts out invalid and then prints no fields at all; the fields appear once
    // valid is set.
    void device_info_text_form()
    {
        DFU::DeviceInfo info;
        QCOMPARE(QString(info), QString("DeviceInfo:\nInvalid"));
        info.valid = true;
        // Printed as the number 4, the same value the tests above compare device_type with.
        info.device_type = Device::Talsum;
        info.FW_revision = "C3";
        QCOMPARE(QString(info), QString("DeviceInfo:\n\tDevice type:\t4\n\tFW_revision:\tC3\n"));

        // Unquoted, and the stream's quoting is back for the next item.
        QString out;
        // QDebug puts a space after each item, which explains the one before "next" and the one at
        // the end. The temporary is destroyed with the statement, so out is complete when it is
        // compared.
        QDebug(&out) << info << QString("next");
        QCOMPARE(out, QString("DeviceInfo:\n\tDevice type:\t4\n\tFW_revision:\tC3\n \"next\" "));
    }
};

// Starts the tests with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestDriverSim)
#include "tst_driver_sim.moc"
