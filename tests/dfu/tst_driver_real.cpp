// The driver against the real dfu-util (the copy carried in the resources, or
// the installed one in the build that carries none), in real-device mode,
// with no unit attached: the carried firmware's block, the self-test, the
// listing, a read that finds no unit, and what --version says of dfu-util.
// Nothing is ever written to a unit.

#include "dfu/command.h"
#include "dfu/desired_fw.h"
#include "dfu/device_info.h"
#include "dfu/dfu_util_origin.h"
#include "dfu/listing_parser.h"
#include "dfu/transfer.h"
#include "frame/command_line.h"
#include "frame/files.h"
#include "frame/support_misc.h"
#include "helpers/log_capture.h"
#include "helpers/test_platform.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QtTest>

namespace {

// The length of the carried image (software/resources/firmware.bin), which a
// unit's flash must hold.
constexpr qint64 carried_image_size = 788000;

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

    // The build that runs the installed dfu-util carries neither file and
    // says so; the other extracts both.
    void real_dfu_util_is_set_up()
    {
        LogCapture log;
        QVERIFY(Files::extract_resources({Files::dfu_util_executable, Files::libusb_library}, true));
        const QString dfu_util = working_file(Files::basename[Files::dfu_util_executable]);
        const QString libusb = working_file(Files::basename[Files::libusb_library]);
        if (have_carried_dfu_util()) {
            QVERIFY(QFile::exists(dfu_util));
            QVERIFY(QFile::exists(libusb));
            QVERIFY(support_misc::mark_file_executable(DFU::dfu_util::full_path()));
        } else {
            QVERIFY(!QFile::exists(dfu_util));
            QVERIFY(!QFile::exists(libusb));
            const QString why = "(not carried: this build runs the installed dfu-util)";
            QCOMPARE(log.starting_with("Not extracted"),
                     QStringList({"Not extracted  \"dfu-util\" " + why,
                                  "Not extracted  \"" + Files::basename[Files::libusb_library] + "\" " + why}));
        }
        DFU::dfu_util::use_real_program();
    }

    void execution_test_passes()
    {
        LogCapture log;
        QVERIFY(DFU::dfu_util::execution_test());
        QCOMPARE(log.starting_with("Result of execution test:"),
                 QStringList({"Result of execution test: status was ok and output: \"as expected\""}));
        // The extracted copy or the installed program ran, not one found on the search path.
        QCOMPARE(log.starting_with("Start "),
                 QStringList({"Start  \"" + DFU::dfu_util::real_program() + "\" (\"-V\")"}));
        QVERIFY(QDir::isAbsolutePath(DFU::dfu_util::real_program()));
    }

    void listing_finds_no_unit()
    {
        const DFU::ScanResult r = DFU::make_scan(carried_image_size);
        QCOMPARE(r.code, 1);
        QVERIFY(r.devices.isEmpty());
    }

    void reading_without_unit_fails()
    {
        DFU::DeviceItem item{"315A28A0B956"};
        DFU::DeviceInfo info;
        const DFU::Result r = DFU::read_device_info(&item, &info);
        QCOMPARE(r.code, 74);
        QVERIFY(test_platform::unix_lines(r.text).startsWith(DFU::dfu_util::expected_output_of_execution_test));
        QVERIFY(!info.valid);
        QVERIFY(!QFile::exists(working_file(Files::uploaded_OTP_fileName_bin)));

        QVERIFY(!DFU::read_FW_Info(&item).valid);
        QVERIFY(!DFU::upload_and_compare_FW_bin(working_file(Files::desired_FW_fileName_bin),
                                                working_file(Files::uploaded_FW_fileName_bin),
                                                item.serial).matches);
    }

#if !LUMETRA_CARRY_DFU_UTIL
    // The installed dfu-util may change under the program (a distribution
    // upgrade): --version and the self-test say so instead of misreading it.
    void installed_dfu_util_is_told_as_it_is_data()
    {
        QTest::addColumn<QStringList>("child");   // empty: the installed dfu-util itself
        QTest::addColumn<QString>("dfu_util_line"); // a pattern
        QTest::addColumn<bool>("self_test");
        const QString where = "the installed " + DFU::dfu_util::installed_path();
        const QString banner = DFU::dfu_util::expected_output_of_execution_test;
        QString other = banner;
        other.replace("dfu-util 0.11\n", "dfu-util 0.12\n");
        const auto exactly = [](const QString &text) {
            return "^" + QRegularExpression::escape(text) + "$";
        };
        QTest::newRow("installed") << QStringList()
            << exactly("dfu-util 0.11: " + where + ", the version this tool was built and tested with")
            << true;
        QTest::newRow("another version") << QStringList{"--out", other}
            << exactly("dfu-util 0.12: " + where + ", not the dfu-util 0.11 this tool was built and "
                       "tested with: its self-test fails") << false;
        QTest::newRow("fails") << QStringList{"--out", banner, "--exit", "1"}
            << exactly("dfu-util: " + where + " failed to run (exit code 1); this tool needs dfu-util 0.11")
            << false;
        // Why it could not start is the runner's to say.
        QTest::newRow("not there") << QStringList{"/nonexistent/dfu-util"}
            << "^" + QRegularExpression::escape("dfu-util: " + where + " failed to run (")
               + ".*/nonexistent/dfu-util.*" + QRegularExpression::escape("); this tool needs dfu-util 0.11") + "$"
            << false;
    }

    void installed_dfu_util_is_told_as_it_is()
    {
        QFETCH(QStringList, child);
        QFETCH(QString, dfu_util_line);
        QFETCH(bool, self_test);

        DFU::dfu_util::use_real_program();
        DFU::Command &command = DFU::commands[DFU::version];
        QCOMPARE(command.program, DFU::dfu_util::installed_path());
        if (child.size() == 1) {
            command.program = child.first();
        } else if (!child.isEmpty()) {
            command.program = QStringLiteral(FAKE_CHILD);
            command.args = child;
        }
        const QStringList report = DFU::dfu_util::origin_report();
        const bool passed = DFU::dfu_util::execution_test();
        DFU::dfu_util::use_real_program();
        command.args = QStringList{"-V"};

        QCOMPARE(report.size(), 2);
        QVERIFY2(QRegularExpression(dfu_util_line).match(report[0]).hasMatch(), qPrintable(report[0]));
        QCOMPARE(passed, self_test);
    }
#endif
};

QTEST_GUILESS_MAIN(TestDriverReal)
#include "tst_driver_real.moc"
