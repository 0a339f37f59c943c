// Reading a unit in a service build, where a unit with a blank OTP area may
// carry firmware of any product.

#include "dfu/device_info.h"
#include "driver_sim_unit.h"
#include "frame/command_line.h"
#include "frame/files.h"
#include "helpers/log_capture.h"
#include "sim/simulator.h"

#include <QtTest>

// Reads simulated units through DFU::read_device_info and checks the result, the returned text and
// the log. Blank units must keep their firmware information whatever its product; a programmed
// unit must still have a mismatch refused.
class TestDriverServiceBuild : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // The expectations hold for a service build only; in another build this stops the run
        // before any test.
        QVERIFY(have_service_build());
        // Made now, so that its log line is not among those a test compares.
        QVERIFY(Files::external_dir.isValid());
        simulator::setup_for_simulated_dfu_util(simulator::normal);
    }

    void blank_unit_takes_any_firmware_data()
    {
        QTest::addColumn<QString>("config");
        QTest::addColumn<QString>("revision");
        QTest::addColumn<bool>("fw_valid");

        // These configurations set the flash contents; the test itself blanks the OTP area for
        // each of them.
        QTest::newRow("Vanta-7 firmware") << "blank_otp" << "C2" << true;
        QTest::newRow("product-3 firmware") << "foreign_firmware" << "B7" << true;
        // The missing block keeps its own validity: still not valid.
        QTest::newRow("erased flash") << "erased_flash" << "" << false;
    }

    void blank_unit_takes_any_firmware()
    {
        QFETCH(QString, config);
        QFETCH(QString, revision);
        QFETCH(bool, fw_valid);
        SimUnit unit(config);
        QCOMPARE(unit.setup_code, 0);
        // Must follow the unit's setup and come before the read: 512 bytes of 0xff are what the
        // driver takes for a blank OTP area.
        QVERIFY(unit.write_state_file("otp.bin", QByteArray(512, '\xff')));

        LogCapture log;
        DFU::DeviceItem item{"315A28A0B956"};
        DFU::DeviceInfo info;
        const DFU::Result r = DFU::read_device_info(&item, &info);

        QCOMPARE(r.code, 0);
        QVERIFY(!r.text.contains("FW assumed invalid"));
        QVERIFY(info.valid);
        QVERIFY(info.OTP_info.blank);
        // A blank area names no product, so the type stays 0 even where the firmware block is
        // valid and names one.
        QCOMPARE(int(info.device_type), 0);
        QCOMPARE(info.FW_info.valid, fw_valid);
        QCOMPARE(info.FW_info.revision, revision);
        QCOMPARE(info.FW_revision, revision);
        QCOMPARE(driver_lines(log),
                 QStringList({r.text + " OTP is blank.\n",
                              "\"OTP info:\\nMarker invalid\\nProduct: ProductInfo: invalid (0)\\n\"",
                              "DeviceInfo:\n\tDevice type:\t0\n\tFW_revision:\t" + revision + "\n",
                              QString(info.FW_info)}));
    }

    void programmed_unit_still_checks_the_product()
    {
        // The same firmware as in the product-3 row above, but the OTP area is left programmed, so
        // the two products can be compared and differ.
        SimUnit unit("foreign_firmware");
        QCOMPARE(unit.setup_code, 0);
        DFU::DeviceItem item{"315A28A0B956"};
        DFU::DeviceInfo info;
        const DFU::Result r = DFU::read_device_info(&item, &info);
        QCOMPARE(r.code, 0);
        QVERIFY(r.text.contains("FW assumed invalid because of product type mismatch."));
        QVERIFY(!info.FW_info.valid);
        QCOMPARE(info.FW_revision, QString());
    }
};

QTEST_GUILESS_MAIN(TestDriverServiceBuild)
#include "tst_driver_service_build.moc"
