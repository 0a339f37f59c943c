// The real worker and the real state machine together against the simulated
// unit: the road of one upgrade, and units that go or are replaced while the
// machine waits for the worker to carry out its command.

#include <QtTest>

#include <memory>

#include "control/sm_a.h"
#include "control/sm_b.h"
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

    Rig(const SimBench &bench, int scan_delay_ms, int poll_period_ms)
        : worker(new SM_A(bench.firmware_dfu(), bench.firmware_bin(), bench.uploaded_bin()))
    {
        worker->scan_delay_ms = scan_delay_ms;
        worker->poll_period_ms = poll_period_ms;
        rec.attach(worker.get());
        machine.reset(new SM_B(worker.get(), Device::Talsum, "C3"));
        for (QState *s : states())
            QObject::connect(s, &QState::entered, s, [this, s] { entered << s->objectName().left(2); });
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
        return {machine->B1, machine->B2, machine->B3, machine->B4,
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
    QCOMPARE(rig.entered, (QStringList{"B1", "B2", "B3", "B1", "B4", verdict_state}));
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

    QVERIFY(bench.plug(first));
    // A long poll period, so that the unit changes while the worker waits
    // between two polls with the command in its mailbox.
    Rig rig(bench, 100, 1500);
    if (waiting_in == "B3") {
        QTRY_COMPARE_WITH_TIMEOUT(rig.state(), QString("B2"), generous_ms);
        const int mark = rig.rec.size();
        QTRY_VERIFY_WITH_TIMEOUT(rig.rec.count("A4", mark) >= 1, generous_ms);
        rig.machine->do_download();
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(rig.state(), QString("B4"), generous_ms);
    }
    QCOMPARE(rig.state(), waiting_in);
    QVERIFY(rig.worker->get_command() != SM_A::no_command);

    const int before_change = rig.rec.size();
    if (gap) {
        QVERIFY(bench.plug("no_unit"));
        QTRY_VERIFY_WITH_TIMEOUT(rig.rec.count("NoDevConn", before_change) >= 1, generous_ms);
    }
    QVERIFY(bench.plug(second));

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

QTEST_GUILESS_MAIN(TestUpgradeControl)
#include "tst_upgrade_control.moc"
