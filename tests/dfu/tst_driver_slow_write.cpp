// A download that outlasts the runner's first wait is waited for to its end,
// and the firmware it wrote verifies.

#include "dfu/command.h"
#include "dfu/listing_parser.h"
#include "dfu/transfer.h"
#include "driver_sim_unit.h"
#include "frame/files.h"
#include "helpers/log_capture.h"
#include "sim/simulator.h"

#include <QtTest>

class TestDriverSlowWrite : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        simulator::setup_for_simulated_dfu_util(simulator::normal);
        QVERIFY(Files::extract_resources({Files::desired_FW_bin}, true));
    }

    void cleanupTestCase() { DFU::testing::set_first_wait_ms(30000); }

    void slow_download_is_waited_for()
    {
        SimUnit unit("slow_write");
        QCOMPARE(unit.setup_code, 0);
        // The write takes about 40 s; a shorter first wait keeps the test short
        // of the 30 s the product waits, and the outcome is the same.
        DFU::testing::set_first_wait_ms(5000);
        const QString image = working_file(Files::desired_FW_fileName_bin);

        LogCapture log;
        QCOMPARE(DFU::download_FW_to_device(image, DFU::DeviceItem(QStringLiteral("315A28A0B956"))).run.code, 0);
        const QStringList timeout = log.starting_with("dfu-util (pid ");
        QCOMPARE(timeout.size(), 1);
        QVERIFY2(timeout.first().endsWith(", download_FW) is still running after 5 s; the tool keeps "
                                          "waiting for it to end"),
                 qPrintable(timeout.first()));
        QVERIFY(log.starting_with("Exit with").isEmpty());

        DFU::testing::set_first_wait_ms(30000);
        QTRY_COMPARE_WITH_TIMEOUT(DFU::make_scan(carried_image_size).code, 0, 30000);
        QVERIFY(DFU::upload_and_compare_FW_bin(
            image, working_file(Files::uploaded_FW_fileName_bin), DFU::DeviceItem(QStringLiteral("315A28A0B956"))).matches);
    }
};

QTEST_GUILESS_MAIN(TestDriverSlowWrite)
#include "tst_driver_slow_write.moc"
