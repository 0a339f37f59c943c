// The real worker and the real state machine together against the simulated
// unit: the road of one upgrade, and units that go or are replaced while the
// machine waits for the worker to carry out its command.

#include <QtTest>

#include "helpers/test_platform.h"

#include <algorithm>
#include <memory>

#include "control/sm_a.h"
#include "control/sm_b.h"
#include "dfu/command.h"
#include "helpers/log_capture.h"
#include "sim_bench.h"
#include "worker_recorder.h"

namespace {

const int generous_ms = 30000;

// Worker and machine wired as the program wires them: the machine's start
// starts the worker. The carried firmware is Vanta-7 "C3".
struct Rig {
    LogCapture log;
    WorkerRecorder rec;
    std::unique_ptr<SM_A> worker;
    std::unique_ptr<SM_B> machine;
    QStringList entered; // "B1", "B2", ... in the order the machine entered them
    QStringList told;    // what the machine said beyond its states, in order
    int unreachable = -1; // the last reason of sig_UnitUnreachable
    int remembered = -1;  // the last outcome of sig_LastOutcome

    Rig(const SimBench &bench, int scan_delay_ms, int poll_period_ms)
        : worker(new SM_A(bench.firmware_dfu(), bench.firmware_bin(), bench.uploaded_bin()))
    {
        worker->scan_delay_ms = scan_delay_ms;
        worker->poll_period_ms = poll_period_ms;
        rec.attach(worker.get());
        machine.reset(new SM_B(worker.get(), Device::Talsum, "C3"));
        for (QState *s : states())
            QObject::connect(s, &QState::entered, s, [this, s] { entered << s->objectName().left(2); });
        QObject::connect(machine.get(), &SM_B::sig_FwWriteFailed, machine.get(),
                         [this] { told << "FwWriteFailed"; });
        QObject::connect(machine.get(), &SM_B::sig_FwVerifyFailed, machine.get(),
                         [this] { told << "FwVerifyFailed"; });
        QObject::connect(machine.get(), &SM_B::sig_FwDiffers, machine.get(),
                         [this] { told << "FwDiffers"; });
        QObject::connect(machine.get(), &SM_B::sig_UnitUnreachable, machine.get(),
                         [this](int reason) { unreachable = reason; });
        QObject::connect(machine.get(), &SM_B::sig_LastOutcome, machine.get(),
                         [this](int outcome) { remembered = outcome; });
        QObject::connect(machine.get(), &QStateMachine::started, machine.get(),
                         [this] { worker->start(); }, Qt::DirectConnection);
        machine->start();
    }

    ~Rig()
    {
        machine->stop();
        worker.reset();
        machine.reset();
    }

    QList<QState *> states() const
    {
        return {machine->B1, machine->B2, machine->B3, machine->B4, machine->B5,
                machine->B6, machine->B7, machine->B8, machine->B9};
    }

    QString state() const
    {
        QStringList active;
        for (QState *s : states())
            if (s->active())
                active << s->objectName().left(2);
        return active.join('+');
    }
};

} // namespace

class TestUpgradeControl : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void upgrade_road_data();
    void upgrade_road();
    void unit_changes_before_the_command_is_taken_data();
    void unit_changes_before_the_command_is_taken();
    void replacing_unit_data();
    void replacing_unit();
    void misbehaving_dfu_util_data();
    void misbehaving_dfu_util();
    void write_that_cannot_start();
    void hang_past_the_first_wait();

private:
    SimBench bench;
};

void TestUpgradeControl::initTestCase()
{
    QVERIFY(bench.init());
}

void TestUpgradeControl::upgrade_road_data()
{
    QTest::addColumn<QString>("config");
    QTest::addColumn<QString>("verdict_state");

    QTest::newRow("good write") << "older_revision" << "B6";
    QTest::newRow("corrupting write") << "write_corrupts" << "B7";
}

void TestUpgradeControl::upgrade_road()
{
    QFETCH(QString, config);
    QFETCH(QString, verdict_state);

    QVERIFY(bench.plug(config));
    Rig rig(bench, 100, 200);
    QTRY_COMPARE_WITH_TIMEOUT(rig.state(), QString("B2"), generous_ms);
    QCOMPARE(rig.machine->device_info.FW_revision, QString("C2"));
    QCOMPARE(rig.machine->device_serial, QString(SimBench::serial_1));

    rig.machine->do_download();
    QCOMPARE(rig.state(), QString("B3"));
    QTRY_COMPARE_WITH_TIMEOUT(rig.state(), verdict_state, generous_ms);
    QCOMPARE(rig.entered, (QStringList{"B1", "B2", "B3", "B5", "B4", verdict_state}));
    // The unit came back with the carried firmware's block and was judged afresh.
    QCOMPARE(rig.machine->device_info.FW_revision, QString("C3"));
    QCOMPARE(rig.machine->device_serial, QString(SimBench::serial_1));
    QCOMPARE(rig.rec.count("FwDownloading"), 1);
    QCOMPARE(rig.rec.count("FwUploading"), 1);

    QVERIFY(bench.plug("no_unit"));
    QTRY_COMPARE_WITH_TIMEOUT(rig.state(), QString("B1"), generous_ms);
    QCOMPARE(rig.entered.last(), QString("B1"));
    QVERIFY(!rig.machine->device_info.valid);
    QVERIFY(rig.machine->device_serial.isEmpty());
    QCOMPARE(rig.rec.count("FwDownloading"), 1);
}

void TestUpgradeControl::unit_changes_before_the_command_is_taken_data()
{
    QTest::addColumn<QString>("first");       // configuration of the judged unit
    QTest::addColumn<QString>("waiting_in");  // B3 after a click, B4 on its own
    QTest::addColumn<bool>("gap");            // unplugged first, or replaced at once
    QTest::addColumn<QString>("second");      // configuration of the new unit
    QTest::addColumn<QStringList>("entered");
    QTest::addColumn<QString>("serial");      // of the unit judged last
    QTest::addColumn<QString>("revision");

    const QString s2 = SimBench::serial_2;
    const QString other = SimBench::serial_other;
    QTest::newRow("B3, unplugged, then another product")
        << "older_revision" << "B3" << true << "other_product_other_serial"
        << QStringList{"B1", "B2", "B3", "B1", "B8"} << other << "B7";
    QTest::newRow("B3, replaced by the same product")
        << "older_revision" << "B3" << false << "older_revision_other_serial"
        << QStringList{"B1", "B2", "B3", "B1", "B2"} << s2 << "C2";
    // A verification that cannot run counts as failed (B7), then the new unit
    // is judged from B1.
    QTest::newRow("B4, replaced by another product")
        << "desired_revision" << "B4" << false << "other_product_other_serial"
        << QStringList{"B1", "B4", "B7", "B1", "B8"} << other << "B7";
    QTest::newRow("B4, unplugged, then the same product")
        << "desired_revision" << "B4" << true << "desired_revision_other_serial"
        << QStringList{"B1", "B4", "B7", "B1", "B4", "B6"} << s2 << "C3";
}

void TestUpgradeControl::unit_changes_before_the_command_is_taken()
{
    QFETCH(QString, first);
    QFETCH(QString, waiting_in);
    QFETCH(bool, gap);
    QFETCH(QString, second);
    QFETCH(QStringList, entered);
    QFETCH(QString, serial);
    QFETCH(QString, revision);

    // A command reaches the worker at once, so the worker is held in a
    // listing while the unit changes: the one listing that finds the unit
    // passes, the next one hangs until the change is made, and then lists
    // the units as they are. In B3 that is the poll's listing, and the click
    // waits in the mailbox; in B4 the command came with the unit's report
    // and the worker holds it for the listing that confirms the unit.
    const QString hang = bench.state_path() + "/hang_list";
    const QString held = bench.state_path() + "/list_held";
    QFile::remove(held);
    {
        QFile f(hang);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("1\n");
    }
    QVERIFY(bench.plug(first));
    Rig rig(bench, 100, 200);
    // Before the rig ends, which waits for a held listing.
    auto release = qScopeGuard([&hang] { QFile::remove(hang); });
    if (waiting_in == "B3") {
        QTRY_COMPARE_WITH_TIMEOUT(rig.state(), QString("B2"), generous_ms);
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(held), generous_ms);
        rig.machine->do_download();
        QCOMPARE(rig.state(), QString("B3"));
        QCOMPARE(rig.worker->get_command(), SM_A::download);
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(rig.state(), QString("B4"), generous_ms);
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(held), generous_ms);
    }
    QCOMPARE(rig.state(), waiting_in);
    // Nothing has run for the command yet.
    QCOMPARE(rig.rec.count("FwDownloading") + rig.rec.count("A6"), 0);

    const int before_change = rig.rec.size();
    if (gap) {
        QVERIFY(bench.plug("no_unit"));
        QVERIFY(QFile::remove(hang));
        QTRY_VERIFY_WITH_TIMEOUT(rig.rec.count("NoDevConn", before_change) >= 1, generous_ms);
    }
    QVERIFY(bench.plug(second));
    QFile::remove(hang);

    QTRY_VERIFY_WITH_TIMEOUT(rig.machine->device_serial == serial
                                 && rig.state() == entered.last(),
                             generous_ms);
    QCOMPARE(rig.entered, entered);
    QCOMPARE(rig.machine->device_info.FW_revision, revision);
    QVERIFY(!rig.log.starting_with("SM_A: Dropped command").isEmpty());

    // No write at all: the one asked for was meant for the unit that went.
    QCOMPARE(rig.rec.count("FwDownloading"), 0);
    // A verdict only for the unit the machine judged: a read-back runs only
    // after the new unit's own report.
    const QVector<WorkerRecorder::Event> events = rig.rec.events();
    int judged = -1;
    for (int i = 0; i < events.size(); ++i) {
        if (events[i].name == "DevConn" && events[i].text == serial && judged < 0)
            judged = i;
        if (events[i].name == "A6")
            QVERIFY2(judged >= 0 && i > judged, "read-back before the new unit was judged");
    }
    QCOMPARE(rig.rec.count("FwUploadedMatches"), entered.last() == "B6" ? 1 : 0);
    if (entered.last() != "B6")
        QCOMPARE(rig.worker->get_command(), SM_A::no_command);
}

void TestUpgradeControl::replacing_unit_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("judged");  // the state the first unit is judged into
    QTest::addColumn<QString>("second");
    QTest::addColumn<QStringList>("entered");

    // A verified unit replaced by one with erased firmware must not be taken
    // for verified: it is offered an upgrade, of unknown revision.
    QTest::newRow("verified, then erased firmware")
        << "desired_revision" << "B6" << "erased_flash_other_serial"
        << QStringList{"B1", "B4", "B6", "B1", "B2"};
    QTest::newRow("older revision, then foreign firmware")
        << "older_revision" << "B2" << "foreign_firmware_other_serial"
        << QStringList{"B1", "B2", "B1", "B2"};
    QTest::newRow("verified, then an unreadable firmware block")
        << "desired_revision" << "B6" << "unreadable_block_other_serial"
        << QStringList{"B1", "B4", "B6", "B1", "B2"};
}

void TestUpgradeControl::replacing_unit()
{
    QFETCH(QString, first);
    QFETCH(QString, judged);
    QFETCH(QString, second);
    QFETCH(QStringList, entered);

    QVERIFY(bench.plug(first));
    Rig rig(bench, 100, 200);
    QTRY_COMPARE_WITH_TIMEOUT(rig.state(), judged, generous_ms);
    QVERIFY(!rig.machine->device_info.FW_revision.isEmpty());
    QVERIFY(bench.plug(second));
    QTRY_COMPARE_WITH_TIMEOUT(rig.machine->device_serial, QString(SimBench::serial_2), generous_ms);
    QTRY_COMPARE_WITH_TIMEOUT(rig.entered, entered, generous_ms);
    QCOMPARE(rig.machine->device_info.FW_revision, QString());
    QCOMPARE(rig.rec.count("FwUploading"), first == "desired_revision" ? 1 : 0);
}

void TestUpgradeControl::misbehaving_dfu_util_data()
{
    QTest::addColumn<QString>("config");
    QTest::addColumn<bool>("click");          // asks for the write once the unit is offered
    QTest::addColumn<QStringList>("entered"); // the states the machine goes through
    QTest::addColumn<QString>("told");        // why it is in B7, if it went there
    // What B1 says at the end (-1: not in B1); 100 + an Outcome: the failure
    // it keeps on screen after the unit went.
    QTest::addColumn<int>("unreachable");
    QTest::addColumn<QString>("log_line");    // the start of a line that says what happened

    QTest::newRow("crash during the listing")
        << "crash_listing" << false << QStringList{"B1"} << "" << int(SM_B::listing_failed)
        << "SM_A: The listing found no usable unit: " + test_platform::crash_words();
    QTest::newRow("crash during the OTP read")
        << "crash_otp_read" << false << QStringList{"B1"} << "" << int(SM_B::unreadable)
        << "Exit with -1 from";
    // Nothing is known of the firmware: the unit is offered, of unknown revision.
    QTest::newRow("crash during the firmware-block read")
        << "crash_fw_info_read" << false << QStringList{"B1", "B2"} << "" << -1
        << "The firmware information block could not be read: " + test_platform::crash_words();
    QTest::newRow("crash during the write")
        << "crash_write" << true << QStringList{"B1", "B2", "B3", "B7"} << "FwWriteFailed" << -1
        << "SM_A: Firmware write failed, " + test_platform::crash_words();
    QTest::newRow("crash during the read-back")
        << "crash_readback" << true << QStringList{"B1", "B2", "B3", "B5", "B4", "B7"}
        << "FwVerifyFailed" << -1
        << "SM_A: Verification failed: reading the flash back failed: " + test_platform::crash_words();
    QTest::newRow("binary garbage in the listing")
        << "garbage_listing" << false << QStringList{"B1", "B2"} << "" << -1 << "";
    QTest::newRow("tens of MB of listing")
        << "flood_listing" << false << QStringList{"B1", "B2"} << "" << -1 << "";
    QTest::newRow("listing line cut in the middle")
        << "cut_listing" << false << QStringList{"B1"} << "" << int(SM_B::unreadable_listing) << "";
    QTest::newRow("unit vanishes during the write")
        << "vanishes_during_write" << true << QStringList{"B1", "B2", "B3", "B7", "B1"}
        << "FwWriteFailed" << 100 + int(SM_B::partly_written)
        << "SM_A: Firmware write failed, dfu-util: Error during download get_status; it stopped during the "
           "erase or the download";
    QTest::newRow("unit vanishes during the read-back")
        << "vanishes_during_readback" << true << QStringList{"B1", "B2", "B3", "B5", "B4", "B7", "B1"}
        << "FwVerifyFailed" << 100 + int(SM_B::check_failed)
        << "SM_A: Verification failed: reading the flash back failed: exit code 74: dfu-util: "
           "dfuse_upload: libusb_control_transfer returned -1 (LIBUSB_ERROR_IO)";
    QTest::newRow("read-back file cannot be written")
        << "readback_file_fails" << true << QStringList{"B1", "B2", "B3", "B5", "B4", "B7"}
        << "FwVerifyFailed" << -1
        << "SM_A: Verification failed: the read-back file cannot be written in " + bench.work_path()
               + ": dfu-util: Could not write 2048 bytes to file 3: No space left on device";
}

// dfu-util misbehaving never hangs the tool or makes it lie: each case ends in
// a state that says what happened, the worker still runs, and the only write
// is the one asked for, to the unit the machine judged.
void TestUpgradeControl::misbehaving_dfu_util()
{
    QFETCH(QString, config);
    QFETCH(bool, click);
    QFETCH(QStringList, entered);
    QFETCH(QString, told);
    QFETCH(int, unreachable);
    QFETCH(QString, log_line);

    QVERIFY(bench.plug(config));
    Rig rig(bench, 100, 200);
    if (click) {
        QTRY_COMPARE_WITH_TIMEOUT(rig.state(), QString("B2"), generous_ms);
        rig.machine->do_download();
    }
    QTRY_COMPARE_WITH_TIMEOUT(rig.entered, entered, generous_ms);
    if (unreachable >= 100) {
        QTRY_COMPARE_WITH_TIMEOUT(rig.remembered, unreachable - 100, generous_ms);
        QCOMPARE(rig.unreachable, -1);
    } else if (unreachable >= 0) {
        QTRY_COMPARE_WITH_TIMEOUT(rig.unreachable, unreachable, generous_ms);
    }
    // Still running: it goes on scanning, and stays where it is.
    const int mark = rig.rec.size();
    QTRY_VERIFY_WITH_TIMEOUT(rig.rec.count("scanning", mark) >= 2 || rig.rec.count("A7", 0) == 1,
                             generous_ms);
    QVERIFY(rig.worker->isRunning());
    QCOMPARE(rig.entered, entered);
    QCOMPARE(rig.told, told.isEmpty() ? QStringList() : QStringList{told});
    if (!log_line.isEmpty()) {
        const QStringList lines = rig.log.lines();
        QVERIFY2(std::any_of(lines.begin(), lines.end(),
                             [&](const QString &line) { return line.contains(log_line); }),
                 qPrintable(log_line));
    }

    QCOMPARE(rig.rec.count("FwDownloading"), click ? 1 : 0);
    const QVector<WorkerRecorder::Event> events = rig.rec.events();
    bool judged = false;
    for (const WorkerRecorder::Event &e : events) {
        if (e.name == "DevConn" && e.text == SimBench::serial_1)
            judged = true;
        if (e.name == "FwDownloading")
            QVERIFY(judged);
    }
}

// A write whose dfu-util cannot even be started fails like any other.
void TestUpgradeControl::write_that_cannot_start()
{
    const DFU::Command write = DFU::commands[DFU::download_FW];
    auto restore = qScopeGuard([write] { DFU::commands[DFU::download_FW] = write; });
    DFU::commands[DFU::download_FW].program = "/nonexistent/dfu-util";

    QVERIFY(bench.plug("older_revision"));
    Rig rig(bench, 100, 200);
    QTRY_COMPARE_WITH_TIMEOUT(rig.state(), QString("B2"), generous_ms);
    rig.machine->do_download();
    QTRY_COMPARE_WITH_TIMEOUT(rig.state(), QString("B7"), generous_ms);
    QCOMPARE(rig.told, QStringList{"FwWriteFailed"});
    QVERIFY(!rig.log.starting_with("SM_A: Firmware write failed, the program could not be started").isEmpty());

    // Another try from B7 is another write to the same unit, once the worker
    // has seen that it is still attached.
    restore.dismiss();
    DFU::commands[DFU::download_FW] = write;
    QTRY_VERIFY_WITH_TIMEOUT(rig.machine->download_possible(), generous_ms);
    rig.machine->do_download();
    QTRY_COMPARE_WITH_TIMEOUT(rig.state(), QString("B6"), generous_ms);
    QCOMPARE(rig.entered, (QStringList{"B1", "B2", "B3", "B7", "B3", "B5", "B4", "B6"}));
    QCOMPARE(rig.rec.count("FwDownloading"), 2);
}

// A write that outlasts the runner's first wait is waited for, never cut off,
// and the upgrade ends as usual. The first wait is shortened for the test.
void TestUpgradeControl::hang_past_the_first_wait()
{
    QCOMPARE(DFU::testing::first_wait_ms(), 30000); // the product's
    DFU::testing::set_first_wait_ms(300);
    auto restore = qScopeGuard([] { DFU::testing::set_first_wait_ms(30000); });
    QVERIFY(bench.plug("slow_write"));
    QFile hang(bench.state_path() + "/hang_ms");
    QVERIFY(hang.open(QIODevice::WriteOnly));
    hang.write("1500\n");
    hang.close();
    auto no_hang = qScopeGuard([&hang] { hang.remove(); });

    Rig rig(bench, 100, 200);
    QTRY_COMPARE_WITH_TIMEOUT(rig.state(), QString("B2"), generous_ms);
    rig.machine->do_download();
    QTRY_COMPARE_WITH_TIMEOUT(rig.state(), QString("B6"), generous_ms);
    QCOMPARE(rig.entered, (QStringList{"B1", "B2", "B3", "B5", "B4", "B6"}));
    // Only the write is meant to outlast the wait (a slow machine may let
    // another run outlast 0.3 s too).
    QStringList waits = rig.log.starting_with("dfu-util (pid ");
    waits = waits.filter(", download_FW)");
    QCOMPARE(waits.size(), 1);
    QVERIFY(waits.first().contains("is still running after 0.3 s"));
    QVERIFY(rig.log.starting_with("SM_A: Firmware write failed").isEmpty());
}

QTEST_GUILESS_MAIN(TestUpgradeControl)
#include "tst_upgrade_control.moc"
