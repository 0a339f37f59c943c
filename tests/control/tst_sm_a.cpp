// The device worker against the simulated unit, with short scan and poll
// periods: what it reports, in which order, and when it stops.

#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "helpers/test_platform.h"

#include <memory>

#include "control/sm_a.h"
#include "dfu/command.h"
#include "helpers/log_capture.h"
#include "helpers/within.h"
#include "sim_bench.h"
#include "worker_recorder.h"

namespace {

const int generous_ms = 30000;

// One worker with its recorder and log; the worker goes first when it ends.
struct Worker {
    LogCapture log;
    WorkerRecorder rec;
    std::unique_ptr<SM_A> sm;

    Worker(const SimBench &bench, int scan_delay_ms, int poll_period_ms)
        : sm(new SM_A(bench.firmware_dfu(), bench.firmware_bin(), bench.uploaded_bin()))
    {
        sm->scan_delay_ms = scan_delay_ms;
        sm->poll_period_ms = poll_period_ms;
        rec.attach(sm.get());
    }
    ~Worker() { sm.reset(); }

    QStringList reports(int from) const { return rec.names(from, true); }
    QString last_step() const
    {
        QStringList steps = rec.names().filter(QRegularExpression("^A[0-7]$"));
        return steps.isEmpty() ? QString() : steps.last();
    }
};

} // namespace

class TestSmA : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void first_pass_skips_the_wait();
    void unit_attached_read_and_polled();
    void unit_replaced_between_polls_data();
    void unit_replaced_between_polls();
    void failed_write_data();
    void failed_write();
    void write_refused_data();
    void write_refused();
    void second_unit_after_the_click();
    void scan_problems_data();
    void scan_problems();
    void failing_read_reported_once();
    void two_units_count_as_none();
    void download_and_return_data();
    void download_and_return();
    void filter_picks_one_unit_data();
    void filter_picks_one_unit();
    void upload_verdict_data();
    void upload_verdict();
    void commands_that_cannot_be_carried_out_data();
    void commands_that_cannot_be_carried_out();
    void debug_output_logs_polling_once();
    void stop_in_each_step_data();
    void stop_in_each_step();
    void stop_ends_a_sleep_data();
    void stop_ends_a_sleep();
    void command_ends_a_sleep_data();
    void command_ends_a_sleep();
    void first_scan_from_the_caller_data();
    void first_scan_from_the_caller();
    void stop_during_the_listing_before_a_command_data();
    void stop_during_the_listing_before_a_command();

private:
    SimBench bench;
};

void TestSmA::initTestCase()
{
    QVERIFY(bench.init());
}

void TestSmA::first_pass_skips_the_wait()
{
    QVERIFY(bench.plug("no_unit"));
    SM_A::first_pass_done = false;
    // Later cycles would sleep ten minutes, so whatever comes before the stop
    // shows which cycles slept, without measuring time.
    Worker w(bench, 600000, 100);
    w.sm->start();
    QTRY_VERIFY_WITH_TIMEOUT(w.rec.count("NoDevConn") >= 2, generous_ms);
    w.sm->do_stop();
    QVERIFY(w.sm->wait(generous_ms));

    // The first cycle scanned at once; the second went to sleep before its scan.
    QCOMPARE(w.rec.names(), (QStringList{"A0", "A1", "NoDevConn", "A2", "scanning",
                                         "A0", "A1", "NoDevConn"}));
    QVERIFY(SM_A::first_pass_done);
}

void TestSmA::unit_attached_read_and_polled()
{
    QVERIFY(bench.plug("older_revision"));
    Worker w(bench, 50, 100);
    w.sm->start();
    QTRY_VERIFY_WITH_TIMEOUT(w.rec.count("A4") >= 3, generous_ms);

    QCOMPARE(w.rec.names().mid(0, 12),
             (QStringList{"A0", "A1", "NoDevConn", "A2", "scanning", "readingInfo", "NoDevConn",
                          "DevConn", "A4", "A2", "scanning", "A4"}));
    const WorkerRecorder::Event conn = w.rec.last("DevConn");
    QCOMPARE(conn.text, QString(SimBench::serial_1));
    QVERIFY(conn.info.valid);
    QVERIFY(!conn.info.OTP_info.blank);
    QCOMPARE(int(conn.info.device_type), 4);
    QCOMPARE(conn.info.FW_revision, QString("C2"));
    QCOMPARE(w.rec.count("readingInfo"), 1);
    QCOMPARE(w.rec.count("DevConn"), 1);

    // Unplugged: a new cycle.
    const int mark = w.rec.size();
    QVERIFY(bench.plug("no_unit"));
    QTRY_VERIFY_WITH_TIMEOUT(w.rec.count("NoDevConn", mark) >= 2, generous_ms);
    const QStringList after = w.rec.names(mark);
    const int a0 = after.indexOf("A0");
    QVERIFY(a0 >= 0);
    QCOMPARE(after.mid(a0, 3), (QStringList{"A0", "A1", "NoDevConn"}));
    QCOMPARE(w.rec.count("readingInfo", mark), 0);
}

void TestSmA::unit_replaced_between_polls_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::addColumn<QString>("revision");
    QTest::addColumn<bool>("block_valid");
    QTest::addColumn<QString>("serial");

    const QString s2 = SimBench::serial_2;
    QTest::newRow("same product and revision")
        << "older_revision" << "older_revision_other_serial" << "C2" << true << s2;
    // The same text serial on the same path: another device number tells them apart.
    QTest::newRow("another unit with the same text serial")
        << "text_serial" << "text_serial_other_unit" << "C3" << true << "STM32FxSTM32";
    // Nothing of the unit replaced may show in the new one's record: an old
    // revision would be shown, or even judged as verified.
    QTest::newRow("erased firmware") << "desired_revision" << "erased_flash_other_serial" << ""
                                     << false << s2;
    QTest::newRow("foreign firmware") << "older_revision" << "foreign_firmware_other_serial" << ""
                                      << false << s2;
    QTest::newRow("unreadable firmware block")
        << "desired_revision" << "unreadable_block_other_serial" << "" << false << s2;
}

void TestSmA::unit_replaced_between_polls()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(QString, revision);
    QFETCH(bool, block_valid);
    QFETCH(QString, serial);

    QVERIFY(bench.plug(first));
    Worker w(bench, 50, 100);
    w.sm->start();
    QTRY_VERIFY_WITH_TIMEOUT(w.rec.count("A4") >= 2, generous_ms);
    QVERIFY(!w.rec.last("DevConn").info.FW_revision.isEmpty());

    const int mark = w.rec.size();
    QVERIFY(bench.plug(second));
    QTRY_VERIFY_WITH_TIMEOUT(w.rec.count("DevConn", mark) >= 1, generous_ms);

    // Read at once, without a cycle of no unit in between.
    QCOMPARE(w.reports(mark).mid(0, 3), (QStringList{"readingInfo", "NoDevConn", "DevConn"}));
    const QStringList steps = w.rec.names(mark);
    QVERIFY2(!steps.contains("A0") && !steps.contains("A1"), qPrintable(steps.join(' ')));
    const WorkerRecorder::Event conn = w.rec.last("DevConn");
    QCOMPARE(conn.text, serial);
    QVERIFY(conn.info.valid);
    QCOMPARE(conn.info.FW_revision, revision);
    QCOMPARE(conn.info.FW_info.valid, block_valid);
}

void TestSmA::failed_write_data()
{
    QTest::addColumn<QString>("config");
    QTest::addColumn<bool>("start_fails");
    QTest::addColumn<int>("failure");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("stays");

    const int nothing = SM_A::nothing_written;
    const int partly = SM_A::partly_written;
    QTest::newRow("interface busy") << "write_claim_fails" << false << nothing
                                    << "dfu-util: Cannot claim interface - LIBUSB_ERROR_BUSY" << true;
    QTest::newRow("file ID mismatch") << "write_file_id_mismatch" << false << nothing
                                      << "dfu-util: Error: File ID 1209:2444 does not match device "
                                         "(0483:df11 or 0483:df11)"
                                      << true;
    QTest::newRow("does not start") << "older_revision" << true << nothing
                                    << "the program could not be started: /nonexistent/dfu-util: "
                                           + test_platform::missing_program_words()
                                    << true;
    QTest::newRow("erase fails") << "erase_fails" << false << partly
                                 << "dfu-util: ERASE_PAGE not correctly executed" << true;
    QTest::newRow("block refused") << "write_fails" << false << partly
                                   << "dfu-util: Failed to write whole chunk: -1 of 2048 bytes" << true;
    QTest::newRow("crash") << "crash_write" << false << partly << test_platform::crash_words()
                           << true;
    QTest::newRow("unit vanishes") << "vanishes_during_write" << false << partly
                                   << "dfu-util: Error during download get_status" << false;
}

// A failed write is reported with how far it came and dfu-util's own error
// (not its warnings); the unit, left in its boot loader, stays known for
// another try and is read again.
void TestSmA::failed_write()
{
    QFETCH(QString, config);
    QFETCH(bool, start_fails);
    QFETCH(int, failure);
    QFETCH(QString, message);
    QFETCH(bool, stays);
    QVERIFY(bench.plug(config));
    const DFU::Command write = DFU::commands[DFU::download_FW];
    auto restore = qScopeGuard([write] { DFU::commands[DFU::download_FW] = write; });
    if (start_fails)
        DFU::commands[DFU::download_FW].program = "/nonexistent/dfu-util";

    Worker w(bench, 50, 100);
    w.sm->start();
    QTRY_VERIFY_WITH_TIMEOUT(w.rec.count("DevConn") == 1, generous_ms);
    const int mark = w.rec.size();
    w.sm->set_command(SM_A::download, SimBench::serial_1);
    QTRY_VERIFY_WITH_TIMEOUT(w.rec.count("FwDownloadFailed", mark) == 1, generous_ms);
    const WorkerRecorder::Event failed = w.rec.last("FwDownloadFailed");
    QCOMPARE(failed.code, failure);
    QCOMPARE(failed.text, message);
    const QString stage = failure == SM_A::nothing_written
                              ? "; nothing was erased: the unit keeps its old firmware"
                              : "; it stopped during the erase or the download: the unit has no working firmware";
    QCOMPARE(w.log.starting_with("SM_A: Firmware write failed"), QStringList{"SM_A: Firmware write failed, " + message + stage});
    QCOMPARE(w.reports(mark).mid(0, 4), (QStringList{"FwDownloading", "WriteStarted", "FwDownloaded", "FwDownloadFailed"}));
    QCOMPARE(w.rec.count("FwWritten", mark), 0);

    const int after = w.rec.size();
    if (stays) {
        QTRY_VERIFY_WITH_TIMEOUT(w.rec.count("A4", after) >= 2, generous_ms);
        QCOMPARE(w.reports(mark), (QStringList{"FwDownloading", "WriteStarted", "FwDownloaded", "FwDownloadFailed"}));
        QCOMPARE(w.rec.names(mark).filter(QRegularExpression("^A[01]$")), QStringList());
        // Read again, so that a retry compares the unit with its record as it is now.
        QCOMPARE(w.log.starting_with("SM_A: After the failed write the unit reads:").size(), 1);
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(w.rec.count("NoDevConn", after) >= 1, generous_ms);
    }
    QCOMPARE(w.rec.count("readingInfo", mark), 0);
}

// Before every write the carried files are compared and the unit is read
// again: a damaged image, or a unit that is not the one judged, is not written.
void TestSmA::write_refused_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<int>("failure");
    QTest::addColumn<QString>("log_line");
    QTest::addColumn<bool>("forgotten");

    QTest::newRow("raw image damaged") << "raw" << int(SM_A::image_damaged)
                                       << "SM_A: The carried firmware is damaged, nothing is written: the raw "
                                          "image differs from the DfuSe element at 0x08000000, first at byte 394000"
                                       << false;
    QTest::newRow("DfuSe file missing") << "dfuse" << int(SM_A::image_damaged)
                                        << "SM_A: The carried firmware is damaged, nothing is written: the carried "
                                           "DfuSe file "
                                        << false;
    // Same serial, path and device number, but the flash now holds the carried image.
    QTest::newRow("another revision since") << "flash" << int(SM_A::unit_changed)
                                            << "SM_A: The unit read again before the write is not the one judged "
                                               "(product 4, firmware revision \"C2\"; now product 4, firmware "
                                               "revision \"C3\"): nothing is written"
                                            << true;
}

void TestSmA::write_refused()
{
    QFETCH(QString, change);
    QFETCH(int, failure);
    QFETCH(QString, log_line);
    QFETCH(bool, forgotten);
    QVERIFY(bench.plug("older_revision"));
    const QString path = change == "raw" ? bench.firmware_bin() : bench.firmware_dfu();
    QFile original(path);
    QVERIFY(original.open(QIODevice::ReadOnly));
    const QByteArray carried = original.readAll();
    original.close();
    auto restore = qScopeGuard([path, carried] {
        QFile f(path);
        if (f.open(QIODevice::WriteOnly))
            f.write(carried);
    });

    Worker w(bench, 50, 100);
    w.sm->start();
    QTRY_VERIFY_WITH_TIMEOUT(w.rec.count("DevConn") == 1, generous_ms);
    if (change == "raw") {
        QByteArray damaged = carried;
        damaged[394000] = char(damaged[394000] ^ 0x5A);
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QCOMPARE(f.write(damaged), qint64(damaged.size()));
    } else if (change == "dfuse") {
        // Extracted read-only, which Windows would not remove.
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
        QVERIFY(QFile::remove(path));
    } else {
        QFile flash(bench.state_path() + "/flash.bin");
        QVERIFY(flash.open(QIODevice::ReadWrite));
        QFile image(bench.firmware_bin());
        QVERIFY(image.open(QIODevice::ReadOnly));
        QVERIFY(flash.write(image.readAll()) > 0);
    }
    const int mark = w.rec.size();
    w.sm->set_command(SM_A::download, SimBench::serial_1);
    QTRY_VERIFY_WITH_TIMEOUT(w.rec.count("FwDownloadFailed", mark) == 1, generous_ms);
    QCOMPARE(w.rec.last("FwDownloadFailed").code, failure);
    if (failure == SM_A::image_damaged)
        QCOMPARE(w.rec.last("FwDownloadFailed").text,
                 QString("The firmware carried by this tool is damaged. Reinstall the tool."));
    QVERIFY2(w.log.starting_with(log_line).size() == 1, qPrintable(w.log.lines().join('\n')));

    // Nothing ran.
    QCOMPARE(w.rec.count("FwDownloading", mark), 0);
    QCOMPARE(w.rec.count("WriteStarted", mark), 0);
    for (const QString &start : w.log.starting_with("Start "))
        QVERIFY2(!start.contains("download_FW"), qPrintable(start));
    const int after = w.rec.names().lastIndexOf("FwDownloadFailed") + 1;
    if (forgotten) {
        // Judged afresh: read again, with the revision it has now.
        QTRY_VERIFY_WITH_TIMEOUT(w.rec.count("DevConn", after) == 1, generous_ms);
        QCOMPARE(w.rec.names(after).mid(0, 3), (QStringList{"A0", "A1", "NoDevConn"}));
        QCOMPARE(w.rec.last("DevConn").info.FW_revision, QString("C3"));
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(w.rec.count("A4", after) >= 2, generous_ms);
        QCOMPARE(w.rec.names(after).filter(QRegularExpression("^A[01]$")), QStringList());
    }
}

// A second unit attached after the click: the write does not start, and the
// log says why.
void TestSmA::second_unit_after_the_click()
{
    QVERIFY(bench.plug("older_revision"));
    // A long poll period: the command and the second unit both arrive while
    // the worker waits in A4.
    Worker w(bench, 50, 3000);
    w.sm->start();
    QTRY_VERIFY_WITH_TIMEOUT(w.rec.count("A4") == 1, generous_ms);
    const int mark = w.rec.size();
    QVERIFY(bench.plug("plug_second_unit"));
    w.sm->set_command(SM_A::download, SimBench::serial_1);
    QTRY_VERIFY_WITH_TIMEOUT(w.rec.count("CommandDropped", mark) == 1, generous_ms);
    QCOMPARE(w.rec.last("CommandDropped").code, int(SM_A::several_units));
    QCOMPARE(w.rec.last("CommandDropped").text, QString::number(SM_A::download));
    QCOMPARE(w.log.starting_with("SM_A: Dropped command"),
             QStringList{"SM_A: Dropped command download for unit \"315A28A0B956\" because two units are "
                         "attached; the write did not start"});
    QTRY_VERIFY_WITH_TIMEOUT(w.rec.count("NoDevConn", mark) >= 1, generous_ms);
    QCOMPARE(w.rec.count("FwDownloading", mark), 0);
    QCOMPARE(w.rec.count("A5", mark), 0);
}

// A whole image sent, whether or not the unit confirmed its leave: the unit is
// forgotten, and read afresh when it comes back.
void TestSmA::download_and_return_data()
{
    QTest::addColumn<QString>("config");
    QTest::addColumn<QString>("log_line");
    QTest::newRow("completed") << "older_revision" << "";
    QTest::newRow("leave not confirmed")
        << "leave_unconfirmed"
        << "SM_A: The whole image was sent, but the unit did not confirm its leave request (dfu-util: Error "
           "during download get_status); the read-back decides";
}

void TestSmA::download_and_return()
{
    QFETCH(QString, config);
    QFETCH(QString, log_line);
    QVERIFY(bench.plug(config));
    Worker w(bench, 50, 100);
    w.sm->start();
    QTRY_VERIFY_WITH_TIMEOUT(w.rec.count("DevConn") == 1, generous_ms);

    const int mark = w.rec.size();
    const int first_step = w.rec.steps_size();
    // Twice before the loop looks: still one write.
    w.sm->set_command(SM_A::download, SimBench::serial_1);
    w.sm->set_command(SM_A::download, SimBench::serial_1);
    QTRY_VERIFY_WITH_TIMEOUT(w.rec.count("DevConn", mark) >= 1, generous_ms);

    const QStringList steps = w.rec.names(mark);
    const int a5 = steps.indexOf("A5");
    QVERIFY(a5 >= 0);
    // The erase and the download each end before the write's end is reported.
    QCOMPARE(steps.mid(a5, 8), (QStringList{"A5", "FwDownloading", "WriteStarted", "PhaseEnded", "PhaseEnded",
                                            "FwDownloaded", "FwWritten", "A0"}));
    QCOMPARE(w.log.starting_with("SM_A: The whole image was sent"),
             log_line.isEmpty() ? QStringList() : QStringList{log_line});
    QCOMPARE(w.log.starting_with("SM_A: Firmware write failed"), QStringList());
    // Forgotten and read afresh when it is back, though the serial is the same.
    QStringList reports = w.reports(mark);
    QCOMPARE(reports.mid(0, 5), (QStringList{"FwDownloading", "WriteStarted", "FwDownloaded", "FwWritten", "NoDevConn"}));
    QCOMPARE(reports.mid(reports.size() - 3), (QStringList{"readingInfo", "NoDevConn", "DevConn"}));
    const WorkerRecorder::Event back = w.rec.last("DevConn");
    QCOMPARE(back.text, QString(SimBench::serial_1));
    QCOMPARE(back.info.FW_revision, QString("C3"));

    // Progress: erase, then download, never backwards, the last step the
    // download's end over the whole image.
    const QVector<WorkerRecorder::Step> progress = w.rec.steps().mid(first_step);
    QVERIFY(progress.size() >= 2);
    for (int i = 1; i < progress.size(); ++i) {
        QVERIFY(progress[i].phase >= progress[i - 1].phase);
        if (progress[i].phase == progress[i - 1].phase)
            QVERIFY(progress[i].done >= progress[i - 1].done);
    }
    QCOMPARE(progress.first().phase, int(DFU::Phase::erase));
    QCOMPARE(progress.last().phase, int(DFU::Phase::download));
    QVERIFY(progress.last().ended);
    QCOMPARE(progress.last().done, qint64(788000));
    QCOMPARE(progress.last().total, qint64(788000));

    const int polls = w.rec.size();
    QTRY_VERIFY_WITH_TIMEOUT(w.rec.count("A4", polls) >= 3, generous_ms);
    QCOMPARE(w.rec.count("FwDownloading"), 1);
    QCOMPARE(w.sm->get_command(), SM_A::no_command);
}

// A filter (the command line's --serial or --port) picks one unit of several;
// its commands name its path.
void TestSmA::filter_picks_one_unit_data()
{
    QTest::addColumn<QString>("serial");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("found");
    QTest::addColumn<QString>("found_path");
    QTest::newRow("by serial") << "3267349C3131" << "" << "3267349C3131" << "1-2";
    QTest::newRow("by path") << "" << "1-1" << "315A28A0B956" << "1-1";
}

void TestSmA::filter_picks_one_unit()
{
    QFETCH(QString, serial);
    QFETCH(QString, path);
    QFETCH(QString, found);
    QFETCH(QString, found_path);
    QVERIFY(bench.plug("two_units"));
    Worker w(bench, 50, 100);
    w.sm->set_filter({serial, path});
    w.sm->start();
    QTRY_VERIFY_WITH_TIMEOUT(w.rec.count("DevConn") == 1, generous_ms);
    QCOMPARE(w.rec.last("DevConn").text, found);
    QTRY_VERIFY_WITH_TIMEOUT(w.rec.count("A4") >= 3, generous_ms);
    QCOMPARE(w.rec.count("DevConn"), 1);
    const QStringList starts = w.log.starting_with("Start ");
    QCOMPARE(starts.size(), 2); // the OTP area and the firmware block
    for (const QString &start : starts)
        QVERIFY2(start.contains(QString("\"-p\", \"%1\", \"-S\", \"%2\"").arg(found_path, found)), qPrintable(start));

    // Once known, the unit is listed on its own port alone: a unit on another
    // port that now shows the same serial is neither opened nor counted.
    if (!serial.isEmpty()) {
        QFile other(bench.state_path() + "/serial"); // the unit on 1-1
        QVERIFY(other.open(QIODevice::WriteOnly));
        other.write(serial.toLatin1() + "\n");
        other.close();
        const int mark = w.rec.size();
        QTRY_VERIFY_WITH_TIMEOUT(w.rec.count("A4", mark) >= 4, generous_ms);
        QCOMPARE(w.rec.count("NoDevConn", mark), 0);
        QCOMPARE(w.rec.count("DevConn"), 1);
    }
}

void TestSmA::scan_problems_data()
{
    QTest::addColumn<QString>("config");
    QTest::addColumn<int>("problem");
    QTest::addColumn<QString>("log_line");

    QTest::newRow("no unit") << "no_unit" << int(DFU::ScanProblem::none) << "";
    QTest::newRow("two units") << "two_units" << int(DFU::ScanProblem::several_units)
                               << "SM_A: The listing found no usable unit: 2 units are attached: serial \"315A28A0B956\" on path 1-1, serial \"3267349C3131\" on path 1-2";
    // A boot loader whose line is cut may be the unit: said once, never taken for none.
    QTest::newRow("cut listing line")
        << "cut_listing" << int(DFU::ScanProblem::unreadable_line)
        << "SM_A: The listing found no usable unit: a listing line cannot be read: Found DFU: [0483:df11] "
           "ver=2200, devnum=5, cfg=1, intf=0, path=\"1-1\", alt=0, name=\"@Internal Flash  /0x08000000/04*";
    QTest::newRow("listing fails")
        << "list_fails" << int(DFU::ScanProblem::listing_failed)
        << "SM_A: The listing found no usable unit: exit code 74: dfu-util: unable to initialize "
           "libusb: LIBUSB_ERROR_OTHER";
    QTest::newRow("listing crashes") << "crash_listing" << int(DFU::ScanProblem::listing_failed)
                                     << "SM_A: The listing found no usable unit: " + test_platform::crash_words();
    QTest::newRow("serial unreadable")
        << "serial_unknown" << int(DFU::ScanProblem::unreadable_serial)
        << "SM_A: The listing found no usable unit: the serial number of the unit cannot be read, "
           "so it cannot be addressed alone: Found DFU: [0483:df11] ver=2200, devnum=5, cfg=1, "
           "intf=0, path=\"1-1\", alt=3, name=\"@Device Feature/0xFFFF0000/01*004 e\", serial=\"UNKNOWN\"";
    QTest::newRow("no permission")
        << "no_permission" << int(DFU::ScanProblem::no_access)
        << "SM_A: The listing found no usable unit: dfu-util: Cannot open DFU device 0483:df11 "
           "found on devnum 5 (LIBUSB_ERROR_ACCESS)";
}

// Why no unit can be used is reported after every scan, and logged once.
void TestSmA::scan_problems()
{
    QFETCH(QString, config);
    QFETCH(int, problem);
    QFETCH(QString, log_line);

    QVERIFY(bench.plug(config));
    Worker w(bench, 50, 100);
    QSignalSpy reported(w.sm.get(), &SM_A::sig_ScanProblem);
    w.sm->start();
    QTRY_VERIFY_WITH_TIMEOUT(reported.count() >= 3, generous_ms);
    for (const QList<QVariant> &args : reported)
        QCOMPARE(args.first().toInt(), problem);
    QCOMPARE(w.rec.count("readingInfo"), 0);
    const QStringList warnings = w.log.starting_with("SM_A: The listing found no usable unit");
    QCOMPARE(warnings, log_line.isEmpty() ? QStringList() : QStringList{log_line});

    // The unit becomes usable: reports stop, and the log says so once.
    QVERIFY(bench.plug("older_revision"));
    QTRY_VERIFY_WITH_TIMEOUT(w.rec.count("DevConn") == 1, generous_ms);
    const int seen = reported.count();
    QTRY_VERIFY_WITH_TIMEOUT(w.rec.count("A4") >= 3, generous_ms);
    QCOMPARE(reported.count(), seen);
    QCOMPARE(w.log.starting_with("SM_A: The listing works again").size(), log_line.isEmpty() ? 0 : 1);
}

void TestSmA::failing_read_reported_once()
{
    QVERIFY(bench.plug("otp_read_fails"));
    Worker w(bench, 50, 100);
    w.sm->start();
    QTRY_VERIFY_WITH_TIMEOUT(w.rec.count("A7") >= 1, generous_ms);
    const int read = w.rec.names().indexOf("readingInfo");
    QVERIFY(read >= 0);
    QTRY_COMPARE_WITH_TIMEOUT(w.rec.names().mid(read),
                              (QStringList{"readingInfo", "NoDevConn", "DeviceError", "A7", "scanning"}),
                              generous_ms);
    const QStringList names = w.rec.names();
    QVERIFY(!w.rec.last("DeviceError").text.isEmpty());

    // Quiet while it stays attached: the worker keeps listing but says nothing.
    QSignalSpy anything(w.sm.get(), &SM_A::sig_scanning);
    QVERIFY(!anything.wait(1500));
    QCOMPARE(w.rec.names(), names);

    const int mark = w.rec.size();
    QVERIFY(bench.plug("no_unit"));
    QTRY_VERIFY_WITH_TIMEOUT(w.rec.count("NoDevConn", mark) >= 1, generous_ms);
    QCOMPARE(w.rec.names(mark).mid(0, 3), (QStringList{"A0", "A1", "NoDevConn"}));
    QCOMPARE(w.rec.count("DeviceError"), 1);
}

void TestSmA::two_units_count_as_none()
{
    QVERIFY(bench.plug("two_units"));
    Worker w(bench, 50, 100);
    w.sm->start();
    QTRY_VERIFY_WITH_TIMEOUT(w.rec.count("NoDevConn") >= 4, generous_ms);
    QCOMPARE(w.rec.count("readingInfo"), 0);
    QCOMPARE(w.rec.count("DevConn"), 0);
    QCOMPARE(w.rec.count("DeviceError"), 0);
}

void TestSmA::upload_verdict_data()
{
    QTest::addColumn<QString>("config");
    QTest::addColumn<QString>("verdict");
    QTest::addColumn<QString>("log_line");
    QTest::addColumn<bool>("stays_known");
    QTest::addColumn<int>("failed");      // sig_FwUploadFailed: -1 none, 0 the unit's side, 1 this computer's
    QTest::addColumn<QString>("message"); // its message, %1 the read-back file's directory

    QTest::newRow("matches") << "desired_revision" << "FwUploadedMatches"
                             << "Uploaded FW matches" << true << -1 << "";
    QTest::newRow("differs") << "older_revision" << "FwUploadedDiffers"
                             << "Uploaded FW does not match" << true << -1 << "";
    QTest::newRow("unit vanishes during the read-back")
        << "vanishes_during_readback" << "FwUploadedDiffers" << "Uploaded FW does not match" << false << 0
        << "reading the flash back failed: exit code 74: dfu-util: dfuse_upload: libusb_control_transfer "
           "returned -1 (LIBUSB_ERROR_IO)";
    QTest::newRow("disk full") << "readback_file_fails" << "FwUploadedDiffers" << "Uploaded FW does not match"
                               << true << 1
                               << "the read-back file cannot be written in %1: dfu-util: Could not write 2048 "
                                  "bytes to file 3: No space left on device";
}

void TestSmA::upload_verdict()
{
    QFETCH(QString, config);
    QFETCH(QString, verdict);
    QFETCH(QString, log_line);
    QFETCH(bool, stays_known);
    QFETCH(int, failed);
    QFETCH(QString, message);

    QVERIFY(bench.plug(config));
    Worker w(bench, 50, 100);
    w.sm->start();
    QTRY_VERIFY_WITH_TIMEOUT(w.rec.count("DevConn") == 1, generous_ms);

    const int mark = w.rec.size();
    w.sm->set_command(SM_A::upload_and_compare, SimBench::serial_1);
    QTRY_VERIFY_WITH_TIMEOUT(w.rec.count(verdict, mark) == 1, generous_ms);
    const QStringList steps = w.rec.names(mark);
    const int a6 = steps.indexOf("A6");
    QVERIFY(a6 >= 0);
    const QStringList told = failed < 0 ? QStringList{"FwUploading", verdict}
                                        : QStringList{"FwUploading", "FwUploadFailed", verdict};
    QCOMPARE(steps.mid(a6, 1), QStringList{"A6"});
    QCOMPARE(w.reports(mark).mid(0, told.size()), told);
    QVERIFY(w.log.lines(QtDebugMsg).contains(log_line));
    if (failed >= 0) {
        const WorkerRecorder::Event event = w.rec.last("FwUploadFailed");
        QCOMPARE(event.code, failed);
        QCOMPARE(event.text, message.contains("%1") ? message.arg(QFileInfo(bench.uploaded_bin()).absolutePath())
                                                    : message);
    }

    const int after = w.rec.size();
    if (stays_known) {
        QTRY_VERIFY_WITH_TIMEOUT(w.rec.count("A4", after) >= 2, generous_ms);
        QCOMPARE(w.reports(mark), told);
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(w.rec.count("NoDevConn", after) >= 1, generous_ms);
    }
    QCOMPARE(w.rec.count("FwUploadedMatches", mark) + w.rec.count("FwUploadedDiffers", mark), 1);
}

void TestSmA::commands_that_cannot_be_carried_out_data()
{
    QTest::addColumn<QString>("config");
    QTest::addColumn<QString>("ready");   // the event after which the command is set
    QTest::addColumn<int>("command");
    QTest::addColumn<QString>("serial");
    QTest::addColumn<QStringList>("reports");
    QTest::addColumn<QString>("log_line");
    QTest::addColumn<int>("reason");

    const QString s1 = SimBench::serial_1;
    const QString s2 = SimBench::serial_2;
    // A verification that cannot run is a failed one (so the machine leaves
    // B4); then the machine is made to judge afresh.
    QTest::newRow("upload for another unit")
        << "older_revision" << "DevConn" << int(SM_A::upload_and_compare) << s2
        << QStringList{"CommandDropped", "FwUploadedDiffers", "NoDevConn", "DevConn"}
        << "SM_A: Dropped command upload_and_compare for unit \"2F4B19C0A7E3\" because another unit is known"
        << int(SM_A::another_unit);
    QTest::newRow("download for another unit")
        << "older_revision" << "DevConn" << int(SM_A::download) << s2
        << QStringList{"CommandDropped", "NoDevConn", "DevConn"}
        << "SM_A: Dropped command download for unit \"2F4B19C0A7E3\" because another unit is known"
        << int(SM_A::another_unit);
    QTest::newRow("upload while no unit")
        << "no_unit" << "NoDevConn" << int(SM_A::upload_and_compare) << s1
        << QStringList{"CommandDropped", "FwUploadedDiffers", "NoDevConn"}
        << "SM_A: Dropped command upload_and_compare for unit \"315A28A0B956\" because no unit is known"
        << int(SM_A::unit_gone);
    QTest::newRow("download while no unit")
        << "no_unit" << "NoDevConn" << int(SM_A::download) << s1 << QStringList{"CommandDropped", "NoDevConn"}
        << "SM_A: Dropped command download for unit \"315A28A0B956\" because no unit is known"
        << int(SM_A::unit_gone);
    QTest::newRow("upload while the unit cannot be read")
        << "otp_read_fails" << "A7" << int(SM_A::upload_and_compare) << s1
        << QStringList{"CommandDropped", "FwUploadedDiffers", "NoDevConn"}
        << "SM_A: Dropped command upload_and_compare for unit \"315A28A0B956\" because the attached unit could not be read"
        << int(SM_A::unit_unreadable);
    QTest::newRow("download while the unit cannot be read")
        << "otp_read_fails" << "A7" << int(SM_A::download) << s1 << QStringList{"CommandDropped", "NoDevConn"}
        << "SM_A: Dropped command download for unit \"315A28A0B956\" because the attached unit could not be read"
        << int(SM_A::unit_unreadable);
}

void TestSmA::commands_that_cannot_be_carried_out()
{
    QFETCH(QString, config);
    QFETCH(QString, ready);
    QFETCH(int, command);
    QFETCH(QString, serial);
    QFETCH(QStringList, reports);
    QFETCH(QString, log_line);
    QFETCH(int, reason);

    QVERIFY(bench.plug(config));
    Worker w(bench, 50, 100);
    w.sm->start();
    QTRY_VERIFY_WITH_TIMEOUT(w.rec.count(ready) >= 1, generous_ms);

    const int mark = w.rec.size();
    w.sm->set_command(static_cast<SM_A::Command>(command), serial);
    // It is dropped at the next poll: a worker that carries it out instead
    // fails the row in seconds, not the whole test at its time-out.
    QVERIFY2(within(10000, [&] { return w.log.lines().contains(log_line); }),
             qPrintable("not dropped within 10 s: " + log_line));
    // While no unit is known, the cycle's own reports of no unit may come first.
    auto reported = [&] {
        QStringList got = w.reports(mark);
        while (!got.isEmpty() && got.first() == "NoDevConn" && reports.first() != "NoDevConn")
            got.removeFirst();
        return got.mid(0, reports.size());
    };
    QTRY_COMPARE_WITH_TIMEOUT(reported(), reports, generous_ms);
    if (reports.contains("DevConn"))
        QCOMPARE(w.rec.last("DevConn").text, QString(SimBench::serial_1));
    QCOMPARE(w.rec.last("CommandDropped").code, reason);
    QCOMPARE(w.rec.last("CommandDropped").text, QString::number(command));

    // Nothing was written or read back, and the loop goes on as before.
    if (config != "otp_read_fails") {
        const int after = w.rec.size();
        QTRY_VERIFY_WITH_TIMEOUT(w.rec.count("scanning", after) >= 2, generous_ms);
    }
    for (const char *name : {"A5", "A6", "FwDownloading", "FwUploading", "FwUploadedMatches"})
        QCOMPARE(w.rec.count(name, mark), 0);
    QCOMPARE(w.rec.count("readingInfo", mark), 0);
    QCOMPARE(w.sm->get_command(), SM_A::no_command);
}

void TestSmA::debug_output_logs_polling_once()
{
    QVERIFY(bench.plug("no_unit"));
    Worker w(bench, 50, 100);
    w.sm->enable_debug_output();
    w.sm->start();
    QTRY_VERIFY_WITH_TIMEOUT(w.rec.count("NoDevConn") >= 3, generous_ms);
    QVERIFY(bench.plug("older_revision"));
    QTRY_VERIFY_WITH_TIMEOUT(w.rec.count("DevConn") == 1, generous_ms);
    const int mark = w.rec.size();
    QTRY_VERIFY_WITH_TIMEOUT(w.rec.count("scanning", mark) >= 3, generous_ms);

    QVERIFY(w.log.lines(QtDebugMsg).contains("SM_A created"));
    QVERIFY(w.log.lines(QtInfoMsg).contains("SM_A: Adding connections to show debug output (state transitions)"));
    // The pairs of an idle loop are logged once, and again only after some
    // other signal.
    QCOMPARE(w.log.starting_with("\"SM_A: /sig_"),
             (QStringList{"\"SM_A: /sig_NoDevConn\"", "\"SM_A: /sig_readingInfo\"",
                          "\"SM_A: /sig_NoDevConn\"", "\"SM_A: /sig_DevConn\"",
                          "\"SM_A: /sig_scanning\""}));
}

void TestSmA::stop_in_each_step_data()
{
    QTest::addColumn<QString>("config");
    QTest::addColumn<QString>("step");
    QTest::addColumn<bool>("by_destructor");

    QTest::newRow("A1, no unit") << "no_unit" << "A1" << false;
    QTest::newRow("A4, a known unit") << "older_revision" << "A4" << false;
    QTest::newRow("A7, a unit that cannot be read") << "otp_read_fails" << "A7" << false;
    QTest::newRow("destructor, a known unit") << "older_revision" << "A4" << true;
}

void TestSmA::stop_in_each_step()
{
    QFETCH(QString, config);
    QFETCH(QString, step);
    QFETCH(bool, by_destructor);

    QVERIFY(bench.plug(config));
    Worker w(bench, 100, 100);
    w.sm->start();
    QTRY_VERIFY_WITH_TIMEOUT(w.rec.count(step) >= (step == "A7" ? 1 : 2), generous_ms);

    if (by_destructor) {
        w.sm.reset(); // waits for the loop to end
        QVERIFY(w.log.lines(QtDebugMsg).contains("SM_A: Waiting in dtor"));
    } else {
        w.sm->do_stop();
        QVERIFY(w.sm->is_stopping());
        QTRY_VERIFY_WITH_TIMEOUT(w.sm->isFinished(), generous_ms);
    }
    // It ended at the stop check of the step it was in.
    QCOMPARE(w.last_step(), step);
    QCOMPARE(w.rec.count("DeviceError"), step == "A7" ? 1 : 0);
}

void TestSmA::stop_ends_a_sleep_data()
{
    QTest::addColumn<QString>("config");
    QTest::addColumn<QString>("step");

    QTest::newRow("A1, no unit") << "no_unit" << "A1";
    QTest::newRow("A4, a known unit") << "older_revision" << "A4";
    QTest::newRow("A7, a unit that cannot be read") << "otp_read_fails" << "A7";
}

// Quitting waits 1000 ms for the thread before ending it by force, so a stop
// must not wait out a poll period: with periods of ten minutes the thread
// still ends at once, and no command is taken after the stop.
void TestSmA::stop_ends_a_sleep()
{
    QFETCH(QString, config);
    QFETCH(QString, step);

    QVERIFY(bench.plug(config));
    SM_A::first_pass_done = false; // only the first cycle scans without sleeping
    Worker w(bench, 600000, 600000);
    w.sm->start();
    QTRY_VERIFY_WITH_TIMEOUT(w.rec.count(step) >= (step == "A1" ? 2 : 1), generous_ms);
    if (step != "A1")
        w.sm->set_command(SM_A::download, w.sm->current_device.serial);
    w.sm->do_stop();
    QVERIFY(w.sm->wait(generous_ms));
    QCOMPARE(w.rec.count("FwDownloading"), 0);
}

void TestSmA::command_ends_a_sleep_data()
{
    QTest::addColumn<QString>("config");
    QTest::addColumn<int>("command");
    QTest::addColumn<QString>("carried_out"); // the report that the command ran

    QTest::newRow("download") << "older_revision" << int(SM_A::download) << "FwDownloading";
    QTest::newRow("upload_and_compare") << "desired_revision" << int(SM_A::upload_and_compare)
                                        << "FwUploadedMatches";
}

// A click must not wait for the next poll: with periods of ten minutes the
// command set while the worker sleeps is still carried out, after the
// listing that confirms the unit.
void TestSmA::command_ends_a_sleep()
{
    QFETCH(QString, config);
    QFETCH(int, command);
    QFETCH(QString, carried_out);

    QVERIFY(bench.plug(config));
    SM_A::first_pass_done = false;
    Worker w(bench, 600000, 600000);
    w.sm->start();
    QTRY_VERIFY_WITH_TIMEOUT(w.rec.count("A4") == 1, generous_ms);
    const int mark = w.rec.size();
    w.sm->set_command(static_cast<SM_A::Command>(command), SimBench::serial_1);
    QTRY_VERIFY_WITH_TIMEOUT(w.rec.count(carried_out, mark) == 1, generous_ms);
    // Straight from the poll to the command: no second poll in between.
    const QStringList after = w.rec.names(mark);
    const QStringList before_it = after.mid(0, after.indexOf(carried_out));
    QVERIFY2(!before_it.contains("A4") && !before_it.contains("A2"), qPrintable(before_it.join(' ')));
    w.sm->do_stop();
    QVERIFY(w.sm->wait(generous_ms));
}

void TestSmA::first_scan_from_the_caller_data()
{
    QTest::addColumn<bool>("handed");

    QTest::newRow("a listing of the unit is handed over") << true;
    QTest::newRow("none: the worker lists") << false;
}

// The command line lists the unit it picks just before the worker starts:
// the worker begins with that listing rather than a second one. Every
// listing the simulator starts hangs here, so the unit is read only when no
// listing of its own was needed.
void TestSmA::first_scan_from_the_caller()
{
    QFETCH(bool, handed);

    QVERIFY(bench.plug("older_revision"));
    const QString hang = bench.state_path() + "/hang_list";
    const QString held = bench.state_path() + "/list_held";
    QFile::remove(held);
    const DFU::ScanResult picked = handed ? DFU::make_scan(788000, {}) : DFU::ScanResult();
    QCOMPARE(picked.code, handed ? 0 : 1);
    {
        QFile f(hang);
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    Worker w(bench, 50, 100);
    // Before the worker ends, which waits for a held listing.
    auto release = qScopeGuard([&hang] { QFile::remove(hang); });
    w.sm->set_first_scan(picked);
    w.sm->start();
    if (handed) {
        QTRY_VERIFY_WITH_TIMEOUT(w.rec.count("DevConn") == 1, generous_ms);
        QCOMPARE(w.sm->current_device.serial, QString(SimBench::serial_1));
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(held), generous_ms);
        QCOMPARE(w.rec.count("DevConn"), 0);
    }
    QFile::remove(hang);
    w.sm->do_stop();
    QVERIFY(w.sm->wait(generous_ms));
}

void TestSmA::stop_during_the_listing_before_a_command_data()
{
    QTest::addColumn<int>("command");

    QTest::newRow("download") << int(SM_A::download);
    QTest::newRow("upload_and_compare") << int(SM_A::upload_and_compare);
}

// After taking a command the worker lists once more to see that the unit is
// still there. A stop that comes during that listing must end the loop before
// the write or the read-back starts, which quitting would cut off by force.
void TestSmA::stop_during_the_listing_before_a_command()
{
    QFETCH(int, command);

    QVERIFY(bench.plug("older_revision"));
    // A listing that, once armed, holds on until it is released.
    QTemporaryDir gate;
    QVERIFY(gate.isValid());
    const DFU::Command listing = DFU::commands[DFU::list];
    auto restore = qScopeGuard([listing] { DFU::commands[DFU::list] = listing; });
    DFU::commands[DFU::list].program = FAKE_CHILD;
    DFU::commands[DFU::list].args = QStringList{"--gate", gate.path(), "--exec", listing.program} + listing.args;
    const auto touch = [&gate](const char *name) {
        QFile file(gate.filePath(QLatin1String(name)));
        return file.open(QIODevice::WriteOnly);
    };

    Worker w(bench, 50, 100);
    auto release = qScopeGuard([&touch] { touch("go"); }); // before the worker ends
    // At the first poll of the unit: the next listing is the one after the
    // command is taken.
    bool armed = false; // worker thread only
    QObject::connect(w.sm.get(), &SM_A::sig_A4_entered, w.sm.get(), [&] {
        if (armed)
            return;
        armed = true;
        touch("arm");
        w.sm->set_command(static_cast<SM_A::Command>(command), SimBench::serial_1);
    }, Qt::DirectConnection);
    w.sm->start();
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(gate.filePath("held")), generous_ms);
    w.sm->do_stop();
    QVERIFY(touch("go"));
    QVERIFY(w.sm->wait(generous_ms));

    QCOMPARE(w.last_step(), QString("A4"));
    for (const char *name : {"A5", "A6", "FwDownloading", "FwUploading"})
        QCOMPARE(w.rec.count(name), 0);
}

QTEST_GUILESS_MAIN(TestSmA)
#include "tst_sm_a.moc"
