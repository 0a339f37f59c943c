// The simulator script driven the way the tool drives dfu-util: through the
// command table after the simulator set-up, one state directory per test.

#include "device/fw_info.h"
#include "device/otp_info.h"
#include "dfu/command.h"
#include "dfu/desired_fw.h"
#include "dfu/listing_parser.h"
#include "helpers/file_io.h"
#include "sim/simulator.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// The length of the carried image (software/resources/firmware.bin), which a
// unit's flash must hold.
constexpr qint64 carried_image_size = 788000;

// The serial expected from an empty state directory and from older_revision. In two_units it is
// the first of the two serials listed.
const QString serial_a = QStringLiteral("315A28A0B956");

// A stand-in for the carried raw image: the information block at byte 428
// (product 4, revision as given) and a fill that differs from byte to byte.
QByteArray make_image(int size, const QByteArray &revision)
{
    // A size of 504 or more keeps the image at the length asked for: the block put in at byte 428
    // is 4 + 4 + 32 + 32 + 4 = 76 bytes long and so ends at 504.
    QByteArray image(size, '\0');
    // The i / 251 term keeps the pattern from repeating after 256 bytes: byte 0 is 0, while byte
    // 256 is (1792 + 1) & 0xff = 1. Data read or written one page off therefore does not compare
    // equal.
    for (int i = 0; i < size; ++i)
        image[i] = char((i * 7 + i / 251) & 0xff);
    // Both text fields are padded with zeros to 32 bytes, so the four closing bytes stay in place
    // whatever the revision: "Vanta-7" takes 7 + 25 bytes and "C3" takes 2 + 30. A revision longer
    // than 32 bytes would push the closing bytes back.
    QByteArray block = QByteArray::fromHex("12472301" "04ffffff");
    const QByteArray name("Vanta-7");
    block += name + QByteArray(32 - name.size(), '\0');
    block += revision + QByteArray(32 - revision.size(), '\0');
    block += QByteArray::fromHex("13472301");
    image.replace(428, block.size(), block);
    return image;
}

} // namespace

// The simulator is put into the command table once for the whole run, while init() gives each test
// and each data row its own state directory and image. A test loads a configuration, which writes
// the unit into that directory, and then runs commands. These are separate processes that find the
// same unit through the environment, so what one command does to the unit is seen by the next.
// Results are checked at three levels: exit codes, the bytes of uploaded files, and what the scan
// and the decoders make of them.
class TestSimScript : public QObject {
    Q_OBJECT

private:
    // The command table and the path are static, shared by the whole process. These copies are
    // taken before the simulator set-up touches either, and cleanupTestCase() puts them back.
    std::map<DFU::CmdID, DFU::Command> saved_commands;
    QString saved_path;
    // Holds the simulated unit between commands. Tests also write small files here to steer it,
    // such as "serial" and "return_ms". Deleting the object deletes the directory.
    std::unique_ptr<QTemporaryDir> state;
    // Takes the image and the uploaded files, kept apart from the state so that a test's own files
    // cannot be taken for the simulator's.
    std::unique_ptr<QTemporaryDir> work;
    QByteArray image;
    QString image_path;

    // A failing QCOMPARE returns from the function it stands in. Here that is load(), so the
    // failure is recorded but the calling test carries on with its next line.
    void load(const QString &config)
    {
        QCOMPARE(simulator::sim_setup_prepared_config(config), 0);
    }

    // Gives a path without creating anything. Uploads depend on that, since a file which already
    // exists is refused.
    QString file(const QString &name) const { return work->filePath(name); }

    // Reads length bytes from the start of the flash at 0x08000000; a length of 788000 gives "-s
    // 0x08000000:788000". The caller passes the full argument list here, unlike upload_OTP and
    // upload_FW_info, which are given just the file.
    int upload_flash(int length, const QString &path)
    {
        return DFU::run_command(DFU::upload_FW,
                                {"-s", QString("0x08000000:%1").arg(length), "-U", path})
            .code;
    }

private slots:
    void initTestCase()
    {
        // The copies must come before the next two steps, or cleanupTestCase() would restore the
        // cleared path and the simulator's table.
        saved_commands = DFU::commands;
        saved_path = DFU::Command::path;
        DFU::Command::path.clear();
        simulator::setup_for_simulated_dfu_util(simulator::normal);
    }

    void cleanupTestCase()
    {
        DFU::commands = saved_commands;
        DFU::Command::path = saved_path;
    }

    void init()
    {
        state = std::make_unique<QTemporaryDir>();
        work = std::make_unique<QTemporaryDir>();
        QVERIFY(state->isValid() && work->isValid());
        // An empty file named "fast" in the state directory is a switch by its presence. It has to
        // be there before the first command runs, and again for each test, because the directory
        // is new.
        QVERIFY(write_file(state->filePath("fast"), {}));
        // Commands started from this process inherit the variable, which is how they find this
        // test's directory instead of the user's own.
        qputenv("DFU_UTIL_SIM_STATE", state->path().toLocal8Bit());
        // The revision "C3" is what desired_revision holds and what a successful write leaves
        // behind; older_revision starts from "C2", so the two can be told apart. The size equals
        // carried_image_size.
        image = make_image(788000, "C3");
        image_path = file("firmware.bin");
        QVERIFY(write_file(image_path, image));
        qputenv("DFU_UTIL_SIM_FIRMWARE", image_path.toLocal8Bit());
    }

    void cleanup()
    {
        // The variables go before the directories, so that nothing in the process is left pointing
        // at a deleted path.
        qunsetenv("DFU_UTIL_SIM_STATE");
        qunsetenv("DFU_UTIL_SIM_FIRMWARE");
        state.reset();
        work.reset();
    }

    void version_is_the_banner()
    {
        const DFU::Result result = DFU::run_command(DFU::version);
        QCOMPARE(result.code, 0);
        QCOMPARE(result.text, DFU::dfu_util::expected_output_of_execution_test);
        // The comparison above would still pass if the constant and the script were changed
        // together. The fixed length makes such a change show up.
        QCOMPARE(result.text.size(), 262);
        QVERIFY(DFU::dfu_util::execution_test());
    }

    void listing_data()
    {
        QTest::addColumn<QString>("config");
        QTest::addColumn<QString>("serial_file"); // written after loading, if not empty
        // What make_scan() returns, not the exit code of the list command, which is 0 in all of
        // these rows.
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("problem");
        QTest::addColumn<QStringList>("serials");
        // ScanProblem travels through the data table as an int, which needs no metatype
        // registration and prints as a number when a comparison fails.
        const int none = int(DFU::ScanProblem::none);
        QTest::newRow("empty state") << "" << "" << 0 << none << QStringList{serial_a};
        QTest::newRow("older_revision") << "older_revision" << "" << 0 << none << QStringList{serial_a};
        QTest::newRow("other serial") << "older_revision_other_serial" << "" << 0 << none
                                      << QStringList{"2F4B19C0A7E3"};
        QTest::newRow("serial file") << "older_revision" << "0A1B2C3D4E5F" << 0 << none
                                     << QStringList{"0A1B2C3D4E5F"};
        // An empty bus gives code 1 with no problem set, which separates it from a unit that is
        // attached but cannot be used.
        QTest::newRow("no_unit") << "no_unit" << "" << 1 << none << QStringList();
        QTest::newRow("two_units") << "two_units" << "" << 1 << int(DFU::ScanProblem::several_units)
                                   << QStringList{serial_a, "3267349C3131"};
        // Settings 2 and 0 carry what tells the unit; setting 3 is not needed.
        QTest::newRow("three_lines") << "three_lines" << "" << 0 << none << QStringList{serial_a};
        QTest::newRow("serial_unknown") << "serial_unknown" << "" << 1
                                        << int(DFU::ScanProblem::unreadable_serial) << QStringList();
        QTest::newRow("no_permission") << "no_permission" << "" << 1 << int(DFU::ScanProblem::no_access)
                                       << QStringList();
        QTest::newRow("other_stm32_l4") << "other_stm32_l4" << "" << 1
                                        << int(DFU::ScanProblem::another_device) << QStringList();
    }

    // The listing reads as dfu-util's: the scan's verdict per configuration.
    void listing()
    {
        QFETCH(QString, config);
        QFETCH(QString, serial_file);
        QFETCH(int, code);
        QFETCH(int, problem);
        QFETCH(QStringList, serials);
        // An empty name skips the load, so the list command meets a directory without a
        // configuration and shows the default unit.
        if (!config.isEmpty())
            load(config);
        // Written after the load because a load writes the serial file itself. The row "serial
        // file" shows that this value then wins over the configuration's.
        if (!serial_file.isEmpty())
            QVERIFY(write_file(state->filePath("serial"), serial_file.toLatin1() + "\n"));

        const DFU::Result result = DFU::run_command(DFU::list);
        QCOMPARE(result.code, 0);
        QVERIFY(result.text.startsWith(DFU::dfu_util::expected_output_of_execution_test));
        // The scan runs a listing of its own, so this checks the path the tool takes and not the
        // text fetched above. The serials are compared in listing order.
        const DFU::ScanResult scan = DFU::make_scan(carried_image_size);
        QCOMPARE(scan.code, code);
        QCOMPARE(int(scan.problem), problem);
        QStringList found;
        for (const DFU::DeviceItem &item : scan.devices)
            found << item.serial;
        QCOMPARE(found, serials);
    }

    // The device filter and the serial select devices as dfu-util 0.11 does:
    // "-d 0483" leaves DFU mode open to any maker, "-d ,0483:df11" does not;
    // "-S" is compared exactly; two matching devices refuse a transfer.
    void device_matching_data()
    {
        QTest::addColumn<QString>("config");
        QTest::addColumn<QString>("filter");
        QTest::addColumn<QString>("serial");
        QTest::addColumn<QStringList>("listed");
        // The exit code of the upload; the listing has to exit 0 in each row, even when nothing
        // matches.
        QTest::addColumn<int>("code");
        // The full standard error of the upload. An empty text means that it is not compared.
        QTest::addColumn<QString>("error");

        const QString ours = "[0483:df11] " + serial_a;
        const QString other = "[1209:2444] 0001";
        const QString more = "dfu-util: More than one DFU capable USB device found! Try `--list' "
                             "and specify the serial number or disconnect all but one device\n\n";
        const QString none = "dfu-util: No DFU capable USB device available\n";
        // dfu-util's warning about the other board, which has no DFU functional descriptor.
        const QString board = "dfu-util: Device has DFU interface, but has no DFU functional descriptor\n";
        QTest::newRow("run-time vendor matches any maker")
            << "other_maker_dfu" << "0483" << "" << QStringList{ours, other} << 74 << board + more;
        QTest::newRow("DFU-mode identity") << "other_maker_dfu" << ",0483:df11" << ""
                                           << QStringList{ours} << 0 << "";
        QTest::newRow("identity and serial") << "other_maker_dfu" << ",0483:df11" << serial_a
                                             << QStringList{ours} << 0 << "";
        QTest::newRow("other maker's identity") << "older_revision" << ",1209:2444" << ""
                                                << QStringList() << 74 << none;
        QTest::newRow("serial not attached") << "older_revision" << ",0483:df11" << "3267349C3131"
                                             << QStringList() << 74 << none;
        QTest::newRow("serial in other case") << "older_revision" << ",0483:df11" << "315a28a0b956"
                                              << QStringList() << 74 << none;
        QTest::newRow("two units") << "two_units" << ",0483:df11" << ""
                                   << QStringList{ours, "[0483:df11] 3267349C3131"} << 74 << more;
        QTest::newRow("two units, one named") << "two_units" << ",0483:df11" << "3267349C3131"
                                              << QStringList{"[0483:df11] 3267349C3131"} << 0 << "";
        // As dfu-util: the placeholder matches a unit whose serial cannot be read.
        QTest::newRow("UNKNOWN") << "serial_unknown" << ",0483:df11" << "UNKNOWN"
                                 << QStringList{"[0483:df11] UNKNOWN"} << 0 << "";
    }

    void device_matching()
    {
        QFETCH(QString, config);
        QFETCH(QString, filter);
        QFETCH(QString, serial);
        QFETCH(QStringList, listed);
        QFETCH(int, code);
        QFETCH(QString, error);
        load(config);
        // The same selection goes to the listing and to the upload, so a row shows that both agree
        // on which devices match. An empty serial leaves "-S" out altogether instead of passing an
        // empty value.
        QStringList select{"-d", filter};
        if (!serial.isEmpty())
            select << "-S" << serial;
        // The script is started directly because these rows vary the "-d" and "-S" arguments. The
        // word after "--dfu-util-command" tells it which command is being played.
        const QString script = simulator::entry();

        QProcess list;
        list.start(script, QStringList{"--dfu-util-command", "list"} + select + QStringList{"-l"});
        QVERIFY(list.waitForFinished(20000));
        QCOMPARE(list.exitCode(), 0);
        QStringList found;
        // The line has to end right after the closing quote of the serial. A device has a line for
        // each alternate setting, and these give the same identity and serial, so the loop keeps
        // the first and drops the repeats.
        const QRegularExpression line(R"re(^Found DFU: (\[\w+:\w+\]) .*serial="(\w+)"$)re");
        for (const QString &text : QString::fromUtf8(list.readAllStandardOutput()).split('\n')) {
            const QRegularExpressionMatch m = line.match(text);
            if (m.hasMatch() && !found.contains(m.captured(1) + " " + m.captured(2)))
                found << m.captured(1) + " " + m.captured(2);
        }
        QCOMPARE(found, listed);

        QProcess upload;
        // The firmware-block read: the other board has an alternate setting 0 too.
        upload.start(script, QStringList{"--dfu-util-command", "upload_FW"} + select
                                 + QStringList{"-a", "0", "-s", "0x08000000:2048", "-U", file("block.bin")});
        QVERIFY(upload.waitForFinished(20000));
        QCOMPARE(upload.exitCode(), code);
        if (!error.isEmpty())
            QCOMPARE(QString::fromUtf8(upload.readAllStandardError()), error);
        // A refused transfer must leave no file behind, not even an empty one, since the next
        // upload to that path would then be refused.
        QCOMPARE(QFile::exists(file("block.bin")), code == 0);
    }

    void listing_fails()
    {
        load("list_fails");
        // The command's own 74 is not passed on: the scan reports 1 for the same failure.
        QCOMPARE(DFU::run_command(DFU::list).code, 74);
        const DFU::ScanResult scan = DFU::make_scan(carried_image_size);
        QCOMPARE(scan.code, 1);
        QVERIFY(scan.devices.isEmpty());
    }

    void uploads_data()
    {
        QTest::addColumn<QString>("config");
        // Valid and blank are separate answers. Blank OTP is (false, true) with raw code 0, while
        // unknown_product is (false, false) with its code 7 still readable.
        QTest::addColumn<bool>("otp_valid");
        QTest::addColumn<bool>("otp_blank");
        QTest::addColumn<int>("otp_raw_code");
        QTest::addColumn<bool>("fw_valid");
        // Comes from the flash, independently of the OTP code: foreign_firmware has 4 in the OTP
        // and 3 in the firmware. An erased flash gives type 0 and an empty revision.
        QTest::addColumn<int>("fw_type");
        QTest::addColumn<QString>("fw_revision");
        QTest::newRow("older_revision") << "older_revision" << true << false << 4 << true << 4 << "C2";
        QTest::newRow("desired_revision") << "desired_revision" << true << false << 4 << true << 4 << "C3";
        QTest::newRow("blank_otp") << "blank_otp" << false << true << 0 << true << 4 << "C2";
        QTest::newRow("other_product") << "other_product" << true << false << 3 << true << 3 << "B7";
        QTest::newRow("unknown_product") << "unknown_product" << false << false << 7 << true << 4 << "C2";
        QTest::newRow("foreign_firmware") << "foreign_firmware" << true << false << 4 << true << 3 << "B7";
        QTest::newRow("erased_flash") << "erased_flash" << true << false << 4 << false << 0 << "";
    }

    // The OTP area and the information block decode to what the
    // configuration describes, and each file holds exactly the asked bytes.
    void uploads()
    {
        QFETCH(QString, config);
        QFETCH(bool, otp_valid);
        QFETCH(bool, otp_blank);
        QFETCH(int, otp_raw_code);
        QFETCH(bool, fw_valid);
        QFETCH(int, fw_type);
        QFETCH(QString, fw_revision);
        load(config);

        const QString otp = file("uploaded_OTP.bin");
        QCOMPARE(DFU::run_command(DFU::upload_OTP, {otp}).code, 0);
        // The size is checked before decoding, so a short or overlong file is reported as such and
        // not as a wrong product.
        QCOMPARE(QFileInfo(otp).size(), 512);
        const Device::OTP_Info otp_info = Device::make_OTP_Info(otp);
        QCOMPARE(otp_info.valid, otp_valid);
        QCOMPARE(otp_info.blank, otp_blank);
        QCOMPARE(otp_info.product.raw_code, otp_raw_code);

        const QString info = file("uploaded_FW_info.bin");
        QCOMPARE(DFU::run_command(DFU::upload_FW_info, {info}).code, 0);
        // The first 2048 bytes of flash are enough, as the information block lies at bytes 428 to
        // 503.
        QCOMPARE(QFileInfo(info).size(), 2048);
        const Device::FW_Info fw_info = Device::make_FW_Info(info);
        QCOMPARE(fw_info.valid, fw_valid);
        QCOMPARE(int(fw_info.product.type), fw_type);
        QCOMPARE(fw_info.revision, fw_revision);
    }

    void readback_of_carried_image_matches()
    {
        // desired_revision fills the flash from the file named by DFU_UTIL_SIM_FIRMWARE, which
        // init() set to the generated image. All 788000 bytes can therefore be compared, not just
        // the revision.
        load("desired_revision");
        const QString back = file("uploaded_FW.bin");
        QCOMPARE(upload_flash(image.size(), back), 0);
        QCOMPARE(read_file(back), image);
    }

    void existing_file_is_refused_data()
    {
        QTest::addColumn<int>("id");
        QTest::newRow("upload_OTP") << int(DFU::upload_OTP);
        QTest::newRow("upload_FW_info") << int(DFU::upload_FW_info);
    }

    void existing_file_is_refused()
    {
        QFETCH(int, id);
        const QString path = file("present.bin");
        QVERIFY(write_file(path, "keep"));
        // The exit code alone would not show whether the file had been emptied before the refusal,
        // so its content is checked as well.
        QCOMPARE(DFU::run_command(DFU::CmdID(id), {path}).code, 73);
        QCOMPARE(read_file(path), QByteArray("keep"));
    }

    void transfers_need_one_unit_data()
    {
        QTest::addColumn<QString>("config");
        QTest::addColumn<int>("code");
        QTest::newRow("no_unit") << "no_unit" << 74;
        QTest::newRow("no_permission") << "no_permission" << 74;
        QTest::newRow("two_units") << "two_units" << 74;
    }

    void transfers_need_one_unit()
    {
        QFETCH(QString, config);
        QFETCH(int, code);
        load(config);
        // Reading and writing are both tried, as either must stop before it picks a unit by
        // chance.
        QCOMPARE(DFU::run_command(DFU::upload_OTP, {file("otp.bin")}).code, code);
        QCOMPARE(DFU::run_command(DFU::download_FW, {image_path}).code, code);
    }

    // After a write the unit leaves the bus and comes back in its boot
    // loader with the new flash and the same serial.
    void download_leaves_and_returns()
    {
        load("older_revision");
        // Keeps the unit away for 1.5 seconds after the write, long enough for the scan below to
        // see an empty bus. A delay shorter than one scan would make that check fail at random.
        QVERIFY(write_file(state->filePath("return_ms"), "1500\n"));
        const DFU::Result result = DFU::run_command(DFU::download_FW, {image_path});
        QCOMPARE(result.code, 0);
        QVERIFY(result.text.endsWith("Download done.\nFile downloaded successfully\n"
                                     "Submitting leave request...\n"
                                     "Transitioning to dfuMANIFEST state\n"));

        const DFU::ScanResult gone = DFU::make_scan(carried_image_size);
        QCOMPARE(gone.code, 1);
        QVERIFY(gone.devices.isEmpty());
        // Polls until the unit is back, for up to 20 seconds. The scan is then repeated because
        // the macro compares a code and keeps no result to take the serial from.
        QTRY_COMPARE_WITH_TIMEOUT(DFU::make_scan(carried_image_size).code, 0, 20000);
        const DFU::ScanResult back = DFU::make_scan(carried_image_size);
        QCOMPARE(back.devices.size(), 1);
        QCOMPARE(back.devices.first().serial, serial_a);

        const QString readback = file("uploaded_FW.bin");
        QCOMPARE(upload_flash(image.size(), readback), 0);
        QCOMPARE(read_file(readback), image);
    }

    // As the real dfu-util: every sector the image covers is erased before the
    // first block fails, so the old firmware is gone; the unit stays attached.
    void write_fails_erases_flash_keeps_unit()
    {
        load("write_fails");
        QCOMPARE(DFU::run_command(DFU::download_FW, {image_path}).code, 74);
        // No waiting here, unlike after a good write: the failed one never reaches the leave
        // request, so the unit must answer at once.
        QCOMPARE(DFU::make_scan(carried_image_size).code, 0);
        const QString info = file("uploaded_FW_info.bin");
        QCOMPARE(DFU::run_command(DFU::upload_FW_info, {info}).code, 0);
        // Erased flash reads as 0xff. Checking the whole 2048 bytes shows that the old block is
        // gone and not merely damaged.
        QCOMPARE(read_file(info), QByteArray(2048, '\xff'));
        QVERIFY(!Device::make_FW_Info(info).valid);
    }

    void write_corrupts_one_byte()
    {
        load("write_corrupts");
        QCOMPARE(DFU::run_command(DFU::download_FW, {image_path}).code, 0);
        QTRY_COMPARE_WITH_TIMEOUT(DFU::make_scan(carried_image_size).code, 0, 20000);
        const QString readback = file("uploaded_FW.bin");
        QCOMPARE(upload_flash(image.size(), readback), 0);
        const QByteArray flash = read_file(readback);
        // The sizes must agree before the loop, which indexes both arrays up to image.size().
        QCOMPARE(flash.size(), image.size());
        int differing = 0;
        for (int i = 0; i < image.size(); ++i)
            differing += flash[i] != image[i];
        QCOMPARE(differing, 1);
        // The information block is intact, so the unit reads as upgraded.
        const QString info = file("uploaded_FW_info.bin");
        QCOMPARE(DFU::run_command(DFU::upload_FW_info, {info}).code, 0);
        QCOMPARE(Device::make_FW_Info(info).revision, QString("C3"));
    }

    void vanishes_during_readback()
    {
        load("vanishes_during_readback");
        // The short read must still work, which places the disappearance in the long readback and
        // not at the first transfer.
        QCOMPARE(DFU::run_command(DFU::upload_FW_info, {file("info.bin")}).code, 0);
        const QString readback = file("uploaded_FW.bin");
        QCOMPARE(upload_flash(image.size(), readback), 74);
        const qint64 size = QFileInfo(readback).size();
        // The partial file stays: more than 0 and fewer than 788000 bytes. A caller therefore
        // cannot take the file's existence as a sign of a complete readback.
        QVERIFY2(size > 0 && size < image.size(), qPrintable(QString::number(size)));
        const DFU::ScanResult scan = DFU::make_scan(carried_image_size);
        QCOMPARE(scan.code, 1);
        QVERIFY(scan.devices.isEmpty());
    }

    void otp_read_fails()
    {
        load("otp_read_fails");
        // The scan succeeds although the OTP cannot be read, so the fault comes to light at the
        // upload and not before.
        QCOMPARE(DFU::make_scan(carried_image_size).code, 0);
        QCOMPARE(DFU::run_command(DFU::upload_OTP, {file("otp.bin")}).code, 74);
    }
};

// Runs with a QCoreApplication, so no display is needed. The .moc include below is required
// because a class with Q_OBJECT is defined in this source file.
QTEST_GUILESS_MAIN(TestSimScript)
#include "tst_sim_script.moc"
