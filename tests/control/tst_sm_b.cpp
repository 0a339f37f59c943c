// The upgrade state machine against a worker whose signals the test emits:
// guards, transitions, ignored signals, commands and the machine's own signals.

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryFile>
#include <QtTest>

#include <cstdio>
#include <unistd.h>

#include "control/sm_a.h"
#include "control/sm_b.h"
#include "frame/command_line.h"
#include "helpers/log_capture.h"

namespace {

// dev_conn() uses serial_1 when the caller names no serial, so drive_to() works with that unit as
// well. serial_2 serves wherever a test must tell which unit's serial the machine kept or sent
// along.
const QString serial_1 = QStringLiteral("315A28A0B956");
const QString serial_2 = QStringLiteral("2F4B19C0A7E3");

// These texts must equal the machine's objectName() values character for character, final full
// stops included, because Rig::state() returns those names and the tests compare whole strings.
// The first two characters also make the short row names in transitions_data().
const QString name_B1 = QStringLiteral("B1: No (DFU-SE) dev. conn.");
const QString name_B2 = QStringLiteral("B2: Conn. to (DFU-SE) dev. with diff. FW rev.");
const QString name_B3 = QStringLiteral("B3: Upgrading FW");
const QString name_B4 = QStringLiteral("B4: Uploading and verifying FW");
const QString name_B5 = QStringLiteral("B5: Waiting for (DFU-SE) dev. after FW upgrade");
const QString name_B6 = QStringLiteral("B6: FW in dev. matches");
const QString name_B7 = QStringLiteral("B7: FW in dev. differs");
const QString name_B8 = QStringLiteral("B8: Invalid (DFU-SE) dev. conn.");
const QString name_B9 = QStringLiteral("B9: Conn. to (DFU-SE) dev. with Empty OTP.");

// Builds the record that sig_DevConn carries. The type comes in as a plain number and is cast, so
// that a test can also pass values such as 0. Fields not set here, such as path, keep what
// DeviceInfo gives them; a test that needs a path sets it afterwards.
DFU::DeviceInfo unit(bool valid, bool blank, int type, const QString &revision)
{
    DFU::DeviceInfo info;
    info.valid = valid;
    info.OTP_info.blank = blank;
    info.device_type = static_cast<Device::Type>(type);
    info.FW_revision = revision;
    return info;
}

// Differs from desired_unit() in the revision alone. With a machine that wants "C3", this record
// leads from B1 to B2 and the other one to B4, so the pair isolates the revision check.
DFU::DeviceInfo older_unit() { return unit(true, false, 4, "C2"); }
DFU::DeviceInfo desired_unit() { return unit(true, false, 4, "C3"); }
// The "B7" here is a firmware revision and has nothing to do with the state of that name. Type 3
// already sends the unit to B8, whatever its revision.
DFU::DeviceInfo other_product_unit() { return unit(true, false, 3, "B7"); }
// The record is valid and blank at the same time, with type 0 and no revision. An invalid record
// that is not blank is another case: it leaves the machine in B1, while this one leads to B9.
DFU::DeviceInfo blank_unit() { return unit(true, true, 0, ""); }

// Standard output of the process while it lives (the guards print there).
class StdoutCapture {
public:
    StdoutCapture()
    {
        // Text still waiting in the stdio buffer belongs to the time before the capture. Without
        // this flush it would be written after the redirection and turn up in the captured text.
        std::fflush(stdout);
        // When the temporary file cannot be opened, saved stays -1: nothing is redirected and
        // stop() returns an empty string.
        if (!file.open())
            return;
        // The copy of the descriptor keeps the former output reachable while STDOUT_FILENO points
        // to the file. If another capture is already running, that former output is the outer
        // capture's file, so captures can nest as long as the inner one stops first.
        saved = ::dup(STDOUT_FILENO);
        ::dup2(file.handle(), STDOUT_FILENO);
    }
    // Puts standard output back when a scope is left without a call of stop(), for instance after
    // a failed comparison has returned early. The members are still alive here, so the file can
    // still be read.
    ~StdoutCapture() { stop(); }

    QString stop()
    {
        // saved doubles as the mark of a running capture. The first stop() restores the output and
        // sets it to -1; a later one, such as the destructor's, skips the block and cannot close
        // the descriptor twice.
        if (saved >= 0) {
            // The flush has to come before the descriptor is switched back. Otherwise the guards'
            // last buffered lines would go to the real output and be missing from the captured
            // text.
            std::fflush(stdout);
            ::dup2(saved, STDOUT_FILENO);
            ::close(saved);
            saved = -1;
            // A second QFile has its own read position and starts at the beginning. The descriptor
            // that took the output shares its position with standard output and stands behind the
            // last byte written.
            QFile reader(file.fileName());
            if (reader.open(QIODevice::ReadOnly))
                text = QString::fromUtf8(reader.readAll());
        }
        // The text stays in the object, so a repeated stop() gives the same answer as the first.
        return text;
    }

private:
    QTemporaryFile file;
    int saved = -1;
    QString text;
};

// A machine for the Vanta-7 at revision "C3", with a worker that is never
// started: the test emits the worker's signals itself.
struct Rig {
    // The order of the members matters. The log is built first and destroyed last, so it covers
    // construction and destruction of both worker and machine; the worker comes before the
    // machine, which is given its address.
    LogCapture log; // the log of the whole rig, kept off the test's output
    SM_A worker{"firmware.dfu", "firmware.bin", "uploaded_FW.bin"};
    SM_B machine{&worker, Device::Talsum, "C3"};
    // sig_AttemptEnded, sig_OtherUnitWhileWaiting and sig_Progress are not recorded here. The
    // tests that need them connect to them on their own, and the expected lists elsewhere stay
    // free of them.
    QStringList signals_seen; // the machine's own signals, in order
    QString printed;          // what the guards wrote to standard output

    Rig()
    {
        // The table takes the signals without parameters, which all have the same pointer type.
        // The three connected below it carry a number, which is added to the recorded text: reason
        // 4 becomes "UnitUnreachable 4".
        const struct {
            void (SM_B::*signal)();
            const char *name;
        } all[] = {
            {&SM_B::sig_UpgradeImpossible, "UpgradeImpossible"},
            {&SM_B::sig_UpgradePossible, "UpgradePossible"},
            {&SM_B::sig_DifferingRevision, "DifferingRevision"},
            {&SM_B::sig_DoDownload, "DoDownload"},
            {&SM_B::sig_UploadingVerifying, "UploadingVerifying"},
            {&SM_B::sig_FwMatches, "FwMatches"},
            {&SM_B::sig_FwDiffers, "FwDiffers"},
            {&SM_B::sig_DeviceConnected, "DeviceConnected"},
            {&SM_B::sig_InvalidProduct, "InvalidProduct"},
            {&SM_B::sig_FwWriteFailed, "FwWriteFailed"},
            {&SM_B::sig_FwVerifyFailed, "FwVerifyFailed"},
            {&SM_B::sig_Writing, "Writing"},
            {&SM_B::sig_WaitingForReturn, "WaitingForReturn"},
            {&SM_B::sig_ReturnOverdue, "ReturnOverdue"},
        };
        for (const auto &s : all) {
            const QString name = QString::fromLatin1(s.name);
            // The name is captured by value, since the loop variable is gone by the time the
            // signal comes. With the machine as context object, the connection ends together with
            // the machine.
            QObject::connect(&machine, s.signal, &machine, [this, name] { signals_seen << name; });
        }
        QObject::connect(&machine, &SM_B::sig_UnitUnreachable, &machine,
                         [this](int reason) { signals_seen << QString("UnitUnreachable %1").arg(reason); });
        QObject::connect(&machine, &SM_B::sig_UpgradeFailed, &machine,
                         [this](int outcome) { signals_seen << QString("UpgradeFailed %1").arg(outcome); });
        QObject::connect(&machine, &SM_B::sig_LastOutcome, &machine,
                         [this](int outcome) { signals_seen << QString("LastOutcome %1").arg(outcome); });
    }

    bool start()
    {
        // The spy must exist before start(), or an early signal would be lost. The count is looked
        // at first for the same reason: wait() reports only a signal that arrives during the wait,
        // so it would run into its ten seconds if the machine had already started.
        QSignalSpy started(&machine, &QStateMachine::started);
        machine.start();
        return started.count() > 0 || started.wait(10000);
    }

    QString state() const
    {
        // Collects all active states instead of returning the first. Should B2 and B3 ever be
        // active together, the result is both names joined by " + "; with none active it is empty.
        // Neither equals a single state name, so the comparison in the test fails.
        QStringList active;
        for (QState *s : {machine.B1, machine.B2, machine.B3, machine.B4, machine.B5, machine.B6,
                          machine.B7, machine.B8, machine.B9})
            if (s->active())
                active << s->objectName();
        return active.join(" + ");
    }

    void dev_conn(const DFU::DeviceInfo &info, const QString &serial = serial_1)
    {
        // The capture covers just the emission and the event processing that follows it, so
        // printed holds what the machine writes while judging a unit. Several calls add up in
        // printed.
        StdoutCapture capture;
        emit worker.sig_DevConn(info, serial);
        QCoreApplication::processEvents();
        printed += capture.stop();
    }

    // Takes the worker's signals that have no parameters. Those with arguments are emitted in the
    // tests directly, and the tests then call processEvents() themselves, so that whatever was
    // queued is delivered before anything is compared.
    void emit_worker(void (SM_A::*signal)())
    {
        (worker.*signal)();
        QCoreApplication::processEvents();
    }

    void click()
    {
        // Goes through the slot that the button would use, so the machine may refuse the click.
        // Emitting sig_DoDownload directly, as one stimulus of transitions() does, leaves that
        // check out.
        machine.do_download();
        QCoreApplication::processEvents();
    }

    // Brings a started machine from B1 into the named state.
    void drive_to(const QString &name)
    {
        // The conditions build on each other from top to bottom. For B5 three of them hold: the
        // older unit leads to B2, the click to B3 and sig_FwWritten to B5. For B1 none holds and
        // nothing happens. The blocks must keep this order, since each continues from the state
        // the one before has reached.
        if (name == name_B2 || name == name_B3 || name == name_B5)
            dev_conn(older_unit());
        if (name == name_B3 || name == name_B5)
            click();
        if (name == name_B5)
            emit_worker(&SM_A::sig_FwWritten);
        // The verdict states are reached without a write: a unit that already reports the desired
        // revision goes straight from B1 to B4, and the read-back result then decides between B6
        // and B7.
        if (name == name_B4 || name == name_B6 || name == name_B7)
            dev_conn(desired_unit());
        if (name == name_B6)
            emit_worker(&SM_A::sig_FwUploadedMatches);
        if (name == name_B7)
            emit_worker(&SM_A::sig_FwUploadedDiffers);
        if (name == name_B8)
            dev_conn(other_product_unit());
        if (name == name_B9)
            dev_conn(blank_unit());
    }
};

} // namespace

// Qt Test pairs a slot with the one of the same name ending in _data and runs it once per row.
// Each test builds its own Rig, so no state, command or recorded signal passes from one row to the
// next.
class TestSmB : public QObject {
    Q_OBJECT

private slots:
    void states_and_initial_state();
    void guards_data();
    void guards();
    void transitions_data();
    void transitions();
    void b7_reason_data();
    void b7_reason();
    void two_install_clicks();
    void upgrade_road();
    void debug_output();
    void failure_kept_until_a_unit_is_attached();
    void attempt_ends_data();
    void attempt_ends();
    void written_unit_alone_leaves_b5_data();
    void written_unit_alone_leaves_b5();
    void dropped_click_keeps_the_failure();
    void return_overdue_changes_only_the_words();
    void download_possible_data();
    void download_possible();
    void progress_latest_first_data();
    void progress_latest_first();
};

void TestSmB::states_and_initial_state()
{
    Rig rig;
    // Both lists are walked with the same index and must keep the same order. A swapped pair would
    // show as a wrong objectName().
    const QList<QState *> states = {rig.machine.B1, rig.machine.B2, rig.machine.B3,
                                    rig.machine.B4, rig.machine.B5, rig.machine.B6,
                                    rig.machine.B7, rig.machine.B8, rig.machine.B9};
    const QStringList names = {name_B1, name_B2, name_B3, name_B4, name_B5,
                               name_B6, name_B7, name_B8, name_B9};
    for (int i = 0; i < states.size(); ++i) {
        QCOMPARE(states[i]->objectName(), names[i]);
        // With the machine itself as parent, the states are its top-level states, and one of them
        // is active at a time. The cast gives both sides the same type, which QCOMPARE needs.
        QCOMPARE(states[i]->parentState(), static_cast<QState *>(&rig.machine));
    }
    QCOMPARE(rig.machine.initialState(), static_cast<QAbstractState *>(rig.machine.B1));
    // Both values are read through the class and not through the object: they are static, so
    // machines in one process share them.
    QCOMPARE(SM_B::desired_ID, Device::Talsum);
    QCOMPARE(SM_B::desired_revision, QString("C3"));

    QVERIFY(rig.start());
    QCOMPARE(rig.state(), name_B1);
    QCOMPARE(rig.signals_seen, QStringList{"UpgradeImpossible"});
    QCOMPARE(rig.worker.get_command(), SM_A::no_command);

    // Stopping (the quit path) is not leaving B1 for a unit.
    QSignalSpy stopped(&rig.machine, &QStateMachine::stopped);
    rig.machine.stop();
    QVERIFY(stopped.count() > 0 || stopped.wait(10000));
    QCOMPARE(rig.signals_seen, QStringList{"UpgradeImpossible"});
    // The machine logs this line when it takes over a unit's record, as upgrade_road() shows. An
    // empty result means that stopping did not pass for an attached unit.
    QVERIFY(rig.log.starting_with("Device connected with:").isEmpty());
}

void TestSmB::guards_data()
{
    QTest::addColumn<DFU::DeviceInfo>("info");
    QTest::addColumn<QString>("state");
    // The expected output counts how often the product check was asked: never for a blank unit,
    // once for another product, twice for another revision, three times for the desired one. An
    // additional or moved guard can change this count while the resulting state stays the same.
    QTest::addColumn<QString>("stdout_text");
    QTest::addColumn<QStringList>("signals_seen");
    QTest::addColumn<int>("command");

    const QString line_valid_4 = "device_has_valid_type(4): valid 1, device_type: 4\n";
    // B9 is the one state here whose offer depends on the build: a service build may write a unit
    // with a blank OTP area, so it announces UpgradePossible, and other builds announce
    // UpgradeImpossible.
    const QStringList b9_signals = {"DeviceConnected",
                                    have_service_build() ? "UpgradePossible" : "UpgradeImpossible",
                                    "DifferingRevision"};

    // A blank OTP area wins even where everything else would match.
    QTest::newRow("blank OTP") << blank_unit() << name_B9 << "" << b9_signals
                               << int(SM_A::no_command);
    QTest::newRow("blank OTP, desired rest")
        << unit(true, true, 4, "C3") << name_B9 << "" << b9_signals << int(SM_A::no_command);
    QTest::newRow("other product")
        << other_product_unit() << name_B8 << "device_has_valid_type(4): valid 1, device_type: 3\n"
        << QStringList{"DeviceConnected", "UpgradeImpossible", "InvalidProduct"} << int(SM_A::no_command);
    QTest::newRow("other revision")
        << older_unit() << name_B2 << line_valid_4 + line_valid_4
        << QStringList{"DeviceConnected", "UpgradePossible", "DifferingRevision"}
        << int(SM_A::no_command);
    // A unit that reports no revision counts as differing and is offered the upgrade. It is not
    // treated as unknown or invalid.
    QTest::newRow("empty revision")
        << unit(true, false, 4, "") << name_B2 << line_valid_4 + line_valid_4
        << QStringList{"DeviceConnected", "UpgradePossible", "DifferingRevision"}
        << int(SM_A::no_command);
    // The comparison of revisions respects case: "c3" is not "C3", so the unit goes to B2 and not
    // to the check in B4.
    QTest::newRow("revision differs in case")
        << unit(true, false, 4, "c3") << name_B2 << line_valid_4 + line_valid_4
        << QStringList{"DeviceConnected", "UpgradePossible", "DifferingRevision"}
        << int(SM_A::no_command);
    // The one row that expects a command. B4 asks the worker at once to read the flash back,
    // because an equal revision number alone does not prove that the content is equal.
    QTest::newRow("desired revision")
        << desired_unit() << name_B4 << line_valid_4 + line_valid_4 + line_valid_4
        << QStringList{"DeviceConnected", "UpgradeImpossible", "UploadingVerifying"}
        << int(SM_A::upload_and_compare);
    // Neither valid nor blank: no guard holds, the machine stays where it is.
    QTest::newRow("invalid record")
        << unit(false, false, 0, "")
        << name_B1 << QString("device_has_valid_type(4): valid 0, device_type: 0\n").repeated(2)
        << QStringList{} << int(SM_A::no_command);
}

void TestSmB::guards()
{
    QFETCH(DFU::DeviceInfo, info);
    QFETCH(QString, state);
    QFETCH(QString, stdout_text);
    QFETCH(QStringList, signals_seen);
    QFETCH(int, command);

    Rig rig;
    QVERIFY(rig.start());
    // Removes the UpgradeImpossible that entering B1 has emitted, so the expected lists begin with
    // the reaction to the unit.
    rig.signals_seen.clear();
    // The worker's own record says something else: only the snapshot counts.
    rig.worker.device_info = unit(true, true, 4, "C3");

    rig.dev_conn(info, serial_1);
    const QString printed = rig.printed;

    QCOMPARE(rig.state(), state);
    QCOMPARE(printed, stdout_text);
    QCOMPARE(rig.signals_seen, signals_seen);
    QCOMPARE(int(rig.worker.get_command()), command);
    if (command != SM_A::no_command)
        QCOMPARE(rig.worker.get_command_serial(), serial_1);

    // No guard held, so nothing may have been copied: the machine still has its invalid record and
    // no serial, even though a signal with a serial arrived.
    if (state == name_B1) {
        QVERIFY(!rig.machine.device_info.valid);
        QVERIFY(rig.machine.device_serial.isEmpty());
    } else {
        // The copy taken on leaving B1 is the judged snapshot.
        QCOMPARE(rig.machine.device_info.valid, info.valid);
        QCOMPARE(rig.machine.device_info.OTP_info.blank, info.OTP_info.blank);
        QCOMPARE(int(rig.machine.device_info.device_type), int(info.device_type));
        QCOMPARE(rig.machine.device_info.FW_revision, info.FW_revision);
        QCOMPARE(rig.machine.device_serial, serial_1);
    }
}

namespace {

// The order is used twice: stimulus_name() takes the value as an index, and transitions_data()
// loops from the first to the last entry. A new entry needs its text at the same position in the
// name table, and it must stand before DoDownloadSignal or the loop will not reach it.
enum Stimulus {
    NoDevConn,
    DevConn,
    DoDownload,
    FwUploadedMatches,
    FwUploadedDiffers,
    DeviceError,
    scanning,
    readingInfo,
    FwDownloading,
    FwDownloaded,
    FwUploading,
    // One stimulus for eight signals: transitions() emits those of A0 to A7 one after another
    // within a single row.
    step_signals,
    FwDownloadFailed,
    ScanProblem,
    FwWritten,
    DownloadDropped,
    DoDownloadSignal, // the machine's own signal, emitted without the slot's check
};

const char *stimulus_name(int s)
{
    // Indexed by the Stimulus value without a range check. step_signals, for example, has the
    // value 11 and gives "A0..A7 entered".
    static const char *names[] = {"NoDevConn",    "DevConn",     "DoDownload",    "FwUploadedMatches",
                                  "FwUploadedDiffers", "DeviceError", "scanning", "readingInfo",
                                  "FwDownloading", "FwDownloaded", "FwUploading", "A0..A7 entered",
                                  "FwDownloadFailed", "ScanProblem", "FwWritten",
                                  "DownloadDropped", "sig_DoDownload"};
    return names[s];
}

} // namespace

void TestSmB::transitions_data()
{
    QTest::addColumn<QString>("from");
    QTest::addColumn<int>("stimulus");
    QTest::addColumn<QString>("to");

    // Every transition that is not guarded; any other signal in any state is ignored.
    QMap<QPair<QString, int>, QString> moves = {
        {{name_B1, DevConn}, name_B2}, // judged by the guards
        {{name_B2, DoDownload}, name_B3},
        {{name_B2, NoDevConn}, name_B1},
        {{name_B3, NoDevConn}, name_B1},
        {{name_B3, FwWritten}, name_B5},
        // Another unit while the written one is away is never offered: the
        // written one is still to be checked (written_unit_alone_leaves_b5).
        {{name_B4, FwUploadedMatches}, name_B6},
        {{name_B4, FwUploadedDiffers}, name_B7},
        {{name_B6, NoDevConn}, name_B1},
        {{name_B7, DoDownload}, name_B3},
        {{name_B7, NoDevConn}, name_B1},
        {{name_B8, NoDevConn}, name_B1},
        {{name_B9, NoDevConn}, name_B1},
        {{name_B3, FwDownloadFailed}, name_B7},
        {{name_B2, DoDownloadSignal}, name_B3},
        {{name_B7, DoDownloadSignal}, name_B3},
    };
    // A blank OTP area is written only by a service build.
    if (have_service_build()) {
        // The slot and the bare signal are both entered, because in a service build B9 accepts
        // either. In other builds the two pairs are missing from the map, so the rows expect B9 to
        // stay.
        moves.insert({name_B9, DoDownload}, name_B3);
        moves.insert({name_B9, DoDownloadSignal}, name_B3);
    }
    for (const QString &from : {name_B1, name_B2, name_B3, name_B4, name_B5, name_B6, name_B7, name_B8,
                                name_B9}) {
        for (int s = NoDevConn; s <= DoDownloadSignal; ++s) {
            // A pair that is not in the map gives back the starting state, which the test reads as
            // "ignored". {B4, NoDevConn} has no entry, so the row "B4 NoDevConn" expects B4. Nine
            // states with 17 stimuli make 153 rows, so a transition added to the machine by
            // mistake fails here without a row of its own.
            const QString to = moves.value({from, s}, from);
            QTest::addRow("%s %s", qPrintable(from.left(2)), stimulus_name(s)) << from << s << to;
        }
    }
}

void TestSmB::transitions()
{
    QFETCH(QString, from);
    QFETCH(int, stimulus);
    QFETCH(QString, to);

    Rig rig;
    QVERIFY(rig.start());
    rig.drive_to(from);
    // Makes sure the starting state was reached. Without it, a row that expects "ignored" could
    // pass or fail for a reason that lies in drive_to().
    QCOMPARE(rig.state(), from);
    rig.signals_seen.clear();
    // The way here may have left a command behind: download after B3, upload_and_compare after B4.
    // Once it is cleared, a command found later can only come from the stimulus.
    rig.worker.set_command(SM_A::no_command, QString());
    const QString serial_before = rig.machine.device_serial;

    StdoutCapture capture;
    switch (stimulus) {
    case NoDevConn: rig.emit_worker(&SM_A::sig_NoDevConn); break;
    // A serial other than the one drive_to() used. If a state that should ignore the unit copied
    // it all the same, device_serial would change from serial_1 to serial_2 and the comparison
    // with serial_before would fail.
    case DevConn: rig.dev_conn(older_unit(), serial_2); break;
    case DoDownload: rig.click(); break;
    case FwUploadedMatches: rig.emit_worker(&SM_A::sig_FwUploadedMatches); break;
    case FwUploadedDiffers: rig.emit_worker(&SM_A::sig_FwUploadedDiffers); break;
    case DeviceError:
        emit rig.worker.sig_DeviceError("dfu-util: No DFU capable USB device available");
        QCoreApplication::processEvents();
        break;
    case scanning: rig.emit_worker(&SM_A::sig_scanning); break;
    case readingInfo: rig.emit_worker(&SM_A::sig_readingInfo); break;
    case FwDownloading: rig.emit_worker(&SM_A::sig_FwDownloading); break;
    case FwDownloaded: rig.emit_worker(&SM_A::sig_FwDownloaded); break;
    case FwUploading: rig.emit_worker(&SM_A::sig_FwUploading); break;
    case FwDownloadFailed:
        emit rig.worker.sig_FwDownloadFailed(SM_A::partly_written, "exit code 74: dfu-util: Error during download get_status");
        QCoreApplication::processEvents();
        break;
    case ScanProblem:
        emit rig.worker.sig_ScanProblem(SM_B::no_access);
        QCoreApplication::processEvents();
        break;
    case FwWritten: rig.emit_worker(&SM_A::sig_FwWritten); break;
    // A dropped download by itself moves no state, not even B3. It is the sig_NoDevConn after it
    // that leads back to B1, as dropped_click_keeps_the_failure() shows.
    case DownloadDropped:
        emit rig.worker.sig_CommandDropped(SM_A::download, SM_A::several_units);
        QCoreApplication::processEvents();
        break;
    case DoDownloadSignal:
        emit rig.machine.sig_DoDownload();
        QCoreApplication::processEvents();
        break;
    case step_signals:
        for (auto signal : {&SM_A::sig_A0_entered, &SM_A::sig_A1_entered, &SM_A::sig_A2_entered,
                            &SM_A::sig_A3_entered, &SM_A::sig_A4_entered, &SM_A::sig_A5_entered,
                            &SM_A::sig_A6_entered, &SM_A::sig_A7_entered})
            rig.emit_worker(signal);
        break;
    }
    // The guards judge sig_DevConn only; no other event reaches them.
    if (stimulus != DevConn)
        QCOMPARE(capture.stop(), QString());

    QCOMPARE(rig.state(), to);
    if (to == from) {
        // Ignored means ignored: nothing emitted (a click where no write may
        // start emits nothing either), no command, the copy kept. Only B1 says
        // why no unit can be offered.
        QStringList expected;
        // The numbers are the reasons as the signal carries them: no_access arrives as 2, and a
        // sig_DeviceError is passed on as 3. In the other eight states the same two stimuli must
        // leave the list empty.
        if (from == name_B1 && stimulus == ScanProblem)
            expected = QStringList{"UnitUnreachable 2"};
        if (from == name_B1 && stimulus == DeviceError)
            expected = QStringList{"UnitUnreachable 3"};
        // The test emits the machine's own signal, and the Rig is connected to it. The entry
        // therefore appears even in a state that does not react, and stands for the stimulus and
        // not for an answer.
        if (stimulus == DoDownloadSignal)
            expected = QStringList{"DoDownload"};
        QCOMPARE(rig.signals_seen, expected);
        QCOMPARE(rig.worker.get_command(), SM_A::no_command);
        QCOMPARE(rig.machine.device_serial, serial_before);
    }
    if (to == name_B1) {
        QVERIFY(!rig.machine.device_info.valid);
        QVERIFY(rig.machine.device_serial.isEmpty());
    }
    // Entering B3 gives the worker the download command together with the serial of the unit
    // judged earlier. The command thus names one unit, and the worker need not pick one itself.
    if (to == name_B3 && from != name_B3) {
        QCOMPARE(rig.worker.get_command(), SM_A::download);
        QCOMPARE(rig.worker.get_command_serial(), serial_before);
    }
}

// B7 says why the unit does not hold the carried firmware; a reason never
// outlives its visit of B7.
void TestSmB::b7_reason_data()
{
    QTest::addColumn<QStringList>("steps");
    // Holds the signals of the last step alone, since b7_reason() clears the record before each
    // step. For "write failed part way, the unit still there" that is just UpgradePossible,
    // although the failure was announced one step earlier.
    QTest::addColumn<QStringList>("signals_in_B7");

    const auto failed = [](SM_B::Outcome outcome) { return QString("UpgradeFailed %1").arg(int(outcome)); };
    QTest::newRow("read-back differs") << QStringList{"B4", "Differs"}
                                       << QStringList{"UpgradePossible", "FwDiffers", failed(SM_B::differs)};
    // sig_FwUploadFailed does not leave B4. The machine remembers it, and the Differs that follows
    // leads to B7, where the remembered cause turns the reason from differs into check_failed.
    QTest::newRow("read-back failed")
        << QStringList{"B4", "UploadFailed", "Differs"}
        << QStringList{"UpgradePossible", "FwVerifyFailed", failed(SM_B::check_failed)};
    QTest::newRow("read-back not stored here")
        << QStringList{"B4", "UploadFailedHere", "Differs"}
        << QStringList{"UpgradePossible", "FwVerifyFailed", failed(SM_B::check_failed_here)};
    QTest::newRow("check dropped")
        << QStringList{"B4", "CheckDropped", "Differs"}
        << QStringList{"UpgradePossible", "FwVerifyFailed", failed(SM_B::check_failed)};
    // After a failed write the click waits until the worker has seen the unit.
    QTest::newRow("write failed part way")
        << QStringList{"B3", "DownloadFailed"}
        << QStringList{"UpgradeImpossible", "FwWriteFailed", failed(SM_B::partly_written)};
    QTest::newRow("write failed part way, the unit still there")
        << QStringList{"B3", "DownloadFailed", "StillAttached"} << QStringList{"UpgradePossible"};
    QTest::newRow("write failed before the erase")
        << QStringList{"B3", "NothingWritten"}
        << QStringList{"UpgradeImpossible", "FwWriteFailed", failed(SM_B::nothing_written)};
    // The same damaged image would be refused again: no retry is offered.
    QTest::newRow("carried image damaged")
        << QStringList{"B3", "ImageDamaged"}
        << QStringList{"UpgradeImpossible", "FwWriteFailed", failed(SM_B::image_damaged)};
    QTest::newRow("back with another revision")
        << QStringList{"B5", "BackOlder"} << QStringList{"UpgradePossible", failed(SM_B::returned_other)};
    // The second visit of B7 must give the reason of the second attempt. If partly_written from
    // the first write were still remembered, the last entry would name the wrong failure.
    QTest::newRow("write failed, then a retry that writes and differs")
        << QStringList{"B3", "DownloadFailed", "StillAttached", "click", "Written", "BackDesired", "Differs"}
        << QStringList{"UpgradePossible", "FwDiffers", failed(SM_B::differs)};
    // The same rule without a write in between: unplugging ends the visit, and check_failed from
    // the first read-back must not colour the second verdict.
    QTest::newRow("read-back failed, then unplugged, then differs")
        << QStringList{"B4", "UploadFailed", "Differs", "NoDevConn", "B4", "Differs"}
        << QStringList{"UpgradePossible", "FwDiffers", failed(SM_B::differs)};
}

void TestSmB::b7_reason()
{
    QFETCH(QStringList, steps);
    QFETCH(QStringList, signals_in_B7);

    Rig rig;
    QVERIFY(rig.start());
    for (const QString &step : steps) {
        // Clearing at the start of each step, and not at the end, leaves the last step's signals
        // in place for the comparison below the loop.
        rig.signals_seen.clear();
        if (step == "B3")
            rig.drive_to(name_B3);
        else if (step == "B5")
            rig.drive_to(name_B5);
        else if (step == "Written")
            rig.emit_worker(&SM_A::sig_FwWritten);
        else if (step == "BackOlder")
            rig.dev_conn(older_unit());
        else if (step == "BackDesired")
            rig.dev_conn(desired_unit());
        else if (step == "UploadFailedHere")
            emit rig.worker.sig_FwUploadFailed("the read-back file could not be written", true);
        else if (step == "CheckDropped")
            emit rig.worker.sig_CommandDropped(SM_A::upload_and_compare, SM_A::unit_gone);
        else if (step == "NothingWritten")
            emit rig.worker.sig_FwDownloadFailed(SM_A::nothing_written, "dfu-util: Cannot claim interface");
        else if (step == "ImageDamaged")
            emit rig.worker.sig_FwDownloadFailed(SM_A::image_damaged, "the carried image differs");
        else if (step == "B4")
            rig.drive_to(name_B4);
        else if (step == "click")
            rig.click();
        else if (step == "StillAttached")
            emit rig.worker.sig_UnitAfterFailedWrite(true);
        else if (step == "NoDevConn")
            rig.emit_worker(&SM_A::sig_NoDevConn);
        else if (step == "Differs")
            rig.emit_worker(&SM_A::sig_FwUploadedDiffers);
        else if (step == "UploadFailed")
            emit rig.worker.sig_FwUploadFailed("reading the flash back failed: the program crashed", false);
        else if (step == "DownloadFailed")
            emit rig.worker.sig_FwDownloadFailed(SM_A::partly_written, "exit code 74: dfu-util: Error during download get_status");
        // Needed for the steps that emit a worker signal directly. The helpers of the Rig have
        // already processed their events, so for them the call changes nothing.
        QCoreApplication::processEvents();
    }
    QCOMPARE(rig.state(), name_B7);
    QCOMPARE(rig.signals_seen, signals_in_B7);
}

void TestSmB::two_install_clicks()
{
    Rig rig;
    QVERIFY(rig.start());
    // Uses serial_2, so the serial found in the command later can only have come from this unit
    // and not from the default of dev_conn().
    rig.dev_conn(older_unit(), serial_2);
    QCOMPARE(rig.state(), name_B2);
    rig.signals_seen.clear();

    rig.click();
    QCOMPARE(rig.state(), name_B3);
    QCOMPARE(rig.worker.get_command(), SM_A::download);
    QCOMPARE(rig.worker.get_command_serial(), serial_2);

    // The worker took the command; a second click must not give another one.
    rig.worker.set_command(SM_A::no_command, QString());
    rig.click();
    QCOMPARE(rig.state(), name_B3);
    QCOMPARE(rig.worker.get_command(), SM_A::no_command);
    // Three entries, all from the first click, show that the second one emitted nothing. The extra
    // parentheses are needed because the preprocessor would take the commas inside the braces as
    // separators of macro arguments.
    QCOMPARE(rig.signals_seen, (QStringList{"DoDownload", "UpgradeImpossible", "Writing"}));
}

// Start, a unit with the older revision, the click, the write, the unit back
// with the desired revision, the verdict, the unit gone.
void TestSmB::upgrade_road()
{
    Rig rig;
    QVERIFY(rig.start());

    rig.dev_conn(older_unit());
    QCOMPARE(rig.state(), name_B2);
    rig.click();
    QCOMPARE(rig.state(), name_B3);
    QCOMPARE(rig.worker.get_command(), SM_A::download);
    QCOMPARE(rig.worker.get_command_serial(), serial_1);
    rig.worker.set_command(SM_A::no_command, QString()); // taken by the worker
    rig.emit_worker(&SM_A::sig_FwDownloading);
    rig.emit_worker(&SM_A::sig_FwDownloaded);
    // The end of the transfer is not yet the end of the write: sig_FwDownloaded leaves the machine
    // in B3, and only sig_FwWritten leads to B5.
    QCOMPARE(rig.state(), name_B3);
    rig.emit_worker(&SM_A::sig_FwWritten);
    QCOMPARE(rig.state(), name_B5);
    // The unit leaves and is awaited: its absence is no reason to forget it.
    rig.emit_worker(&SM_A::sig_NoDevConn);
    rig.emit_worker(&SM_A::sig_readingInfo);
    QCOMPARE(rig.state(), name_B5);
    QCOMPARE(rig.machine.device_serial, serial_1);
    rig.dev_conn(desired_unit());
    QCOMPARE(rig.state(), name_B4);
    QCOMPARE(rig.worker.get_command(), SM_A::upload_and_compare);
    QCOMPARE(rig.worker.get_command_serial(), serial_1);
    rig.emit_worker(&SM_A::sig_NoDevConn); // no way out of B4 but a verdict
    QCOMPARE(rig.state(), name_B4);
    rig.emit_worker(&SM_A::sig_FwUploading);
    rig.emit_worker(&SM_A::sig_FwUploadedMatches);
    QCOMPARE(rig.state(), name_B6);
    // The record was replaced when the unit came back. It now shows "C3", whereas the record from
    // the first connection had "C2".
    QCOMPARE(rig.machine.device_info.FW_revision, QString("C3"));
    rig.emit_worker(&SM_A::sig_NoDevConn);
    QCOMPARE(rig.state(), name_B1);

    // The whole road in one list, grouped by the state entered. The return from B5 to B4 brings no
    // second DeviceConnected, and the sig_NoDevConn signals that came in B5 and B4 have left no
    // entry.
    QCOMPARE(rig.signals_seen,
             (QStringList{"UpgradeImpossible",
                          "DeviceConnected", "UpgradePossible", "DifferingRevision",
                          "DoDownload", "UpgradeImpossible", "Writing",
                          "UpgradeImpossible", "WaitingForReturn",
                          "UpgradeImpossible", "UploadingVerifying",
                          "UpgradeImpossible", "FwMatches",
                          "UpgradeImpossible"}));
    QCOMPARE(rig.machine.last_outcome(), SM_B::none);
    // Two records in the log: the first when B1 was left with revision C2, the second when the
    // awaited unit came back with C3.
    QCOMPARE(rig.log.starting_with("Device connected with:"),
             (QStringList{"Device connected with:\n DeviceInfo:\n\tDevice type:\t4\n\tFW_revision:\tC2\n",
                          "Device connected with:\n DeviceInfo:\n\tDevice type:\t4\n\tFW_revision:\tC3\n"}));
}

void TestSmB::debug_output()
{
    Rig rig;
    // Drops what was logged while the Rig was built. The debug output is switched on before the
    // start, so that the first entry into B1 is already in the list.
    rig.log.clear();
    rig.machine.enable_debug_output();
    QVERIFY(rig.start());
    rig.dev_conn(blank_unit()); // B9 has no entered line of its own
    rig.emit_worker(&SM_A::sig_NoDevConn);
    rig.dev_conn(older_unit());
    rig.click();
    QCOMPARE(rig.state(), name_B3);

    const QString b9_first = have_service_build() ? "\"SM_B: /sig_UpgradePossible\""
                                                  : "\"SM_B: /sig_UpgradeImpossible\"";
    QStringList lines = rig.log.lines();
    // The record of the unit is logged as well, over several lines. upgrade_road() compares its
    // wording, so it is taken out here and the list keeps the debug lines alone.
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [](const QString &l) { return l.startsWith("Device connected with:"); }),
                lines.end());
    // The inner quotation marks come from QDebug, which puts them around a QString but not around
    // a plain character string; hence the first line has none. A state's signals come before its
    // "entered" line, and this order is part of the comparison.
    QCOMPARE(lines, (QStringList{
                        "SM_B: Add connections to show emitted signals",
                        "\"SM_B: /sig_UpgradeImpossible\"",
                        "\"SM_B: entered B1: No (DFU-SE) dev. conn.\"",
                        "\"SM_B: /sig_DeviceConnected\"",
                        b9_first,
                        "\"SM_B: /sig_DifferingRevision\"",
                        "\"SM_B: /sig_UpgradeImpossible\"",
                        "\"SM_B: entered B1: No (DFU-SE) dev. conn.\"",
                        "\"SM_B: /sig_DeviceConnected\"",
                        "\"SM_B: /sig_UpgradePossible\"",
                        "\"SM_B: /sig_DifferingRevision\"",
                        "\"SM_B: entered B2: Conn. to (DFU-SE) dev. with diff. FW rev.\"",
                        "\"SM_B: /sig_DoDownload\"",
                        "\"SM_B: /sig_UpgradeImpossible\"",
                        "\"SM_B: /sig_Writing\"",
                        "\"SM_B: entered B3: Upgrading FW\"",
                    }));
}

// A unit left without working firmware is not forgotten on screen when it
// goes: B1 keeps the failure until a unit is attached again.
void TestSmB::failure_kept_until_a_unit_is_attached()
{
    Rig rig;
    QVERIFY(rig.start());
    rig.drive_to(name_B3);
    emit rig.worker.sig_FwDownloadFailed(SM_A::partly_written, "exit code 74");
    QCoreApplication::processEvents();
    QCOMPARE(rig.state(), name_B7);
    rig.signals_seen.clear();

    rig.emit_worker(&SM_A::sig_NoDevConn);
    QCOMPARE(rig.state(), name_B1);
    const QString kept = QString("LastOutcome %1").arg(int(SM_B::partly_written));
    // Entering B1 first withdraws the offer and then repeats the failure, so a window that shows
    // the latest message ends up with the failure.
    QCOMPARE(rig.signals_seen, (QStringList{"UpgradeImpossible", kept}));
    // Each scan with nothing attached says it again; a real problem wins.
    rig.signals_seen.clear();
    emit rig.worker.sig_ScanProblem(SM_B::reachable);
    emit rig.worker.sig_ScanProblem(SM_B::several_units);
    QCoreApplication::processEvents();
    // With a failure kept, a scan result of reachable is answered with LastOutcome in place of
    // UnitUnreachable. several_units is a problem of its own and passes through as 4.
    QCOMPARE(rig.signals_seen, (QStringList{kept, "UnitUnreachable 4"}));

    rig.dev_conn(older_unit());
    QCOMPARE(rig.state(), name_B2);
    // Attaching a unit clears the kept failure. After the next unplugging the same scan result,
    // reachable, is therefore reported as the plain "UnitUnreachable 0".
    QCOMPARE(rig.machine.last_outcome(), SM_B::none);
    rig.emit_worker(&SM_A::sig_NoDevConn);
    rig.signals_seen.clear();
    emit rig.worker.sig_ScanProblem(SM_B::reachable);
    QCoreApplication::processEvents();
    QCOMPARE(rig.signals_seen, QStringList{"UnitUnreachable 0"});
}

// The machine tells each attempt's end once, with what both front ends say
// of it: the verdict, how far the write came, the revision at the end.
void TestSmB::attempt_ends_data()
{
    using verdict::Verdict;
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<int>("verdict");
    // The two flags follow sig_FwDownloading and sig_FwDownloaded. In the row where the write
    // stops part-way both signals come before the failure, so both flags are true although the
    // verdict is partly_written.
    QTest::addColumn<bool>("write_began");
    QTest::addColumn<bool>("write_ended");
    QTest::addColumn<QString>("revision_after");

    QTest::newRow("written, back, read back equal")
        << QStringList{"Older", "click", "Downloading", "Downloaded", "Written", "BackDesired", "Matches"}
        << int(Verdict::verified) << true << true << "C3";
    // No click and no write: the unit has the desired revision already and the read-back confirms
    // it. Both flags stay false, and the verdict differs from verified, which needs a write first.
    QTest::newRow("already current: checked, nothing written")
        << QStringList{"Desired", "Matches"} << int(Verdict::already_current) << false << false << "C3";
    QTest::newRow("back with another revision")
        << QStringList{"Older", "click", "Downloading", "Downloaded", "Written", "BackOlder"}
        << int(Verdict::returned_other) << true << true << "C2";
    QTest::newRow("the write stops part-way")
        << QStringList{"Older", "click", "Downloading", "Downloaded", "DownloadFailed"}
        << int(Verdict::partly_written) << true << true << "";
    // revision_after is what the unit reported when it came back, not a judgement of its flash. It
    // reads "C3" even though the read-back differed and the verdict is check_failed.
    QTest::newRow("the read-back differs")
        << QStringList{"Older", "click", "Downloading", "Downloaded", "Written", "BackDesired", "Differs"}
        << int(Verdict::check_failed) << true << true << "C3";
    // The drop and the sig_NoDevConn after it belong to one attempt. The test expects a single
    // sig_AttemptEnded for both, and no revision, since the unit was not seen again.
    QTest::newRow("the command is dropped: the unit went")
        << QStringList{"Older", "click", "DroppedGone", "NoDevConn"} << int(Verdict::not_started) << false << false
        << "";
    QTest::newRow("the command is dropped: a second unit")
        << QStringList{"Older", "click", "DroppedSeveral", "NoDevConn"} << int(Verdict::several_units) << false
        << false << "";
    QTest::newRow("another product") << QStringList{"OtherProduct"} << int(Verdict::other_product) << false
                                     << false << "";
    // A service build may write a blank unit, so attaching one does not end an attempt there. In
    // other builds nothing more can follow, and the end is told at once.
    if (!have_service_build())
        QTest::newRow("no product record") << QStringList{"Blank"} << int(Verdict::no_product_record) << false
                                           << false << "";
}

void TestSmB::attempt_ends()
{
    QFETCH(QStringList, steps);
    QFETCH(int, verdict);
    QFETCH(bool, write_began);
    QFETCH(bool, write_ended);
    QFETCH(QString, revision_after);

    Rig rig;
    QVERIFY(rig.start());
    QSignalSpy ended(&rig.machine, &SM_B::sig_AttemptEnded);
    for (const QString &step : steps) {
        // Some steps do the same under two names. "Older" and "BackOlder" both attach
        // older_unit(); what it means depends on the state, the start of an attempt in B1 and the
        // wrong revision after a write in B5.
        if (step == "Older")
            rig.dev_conn(older_unit());
        else if (step == "Desired" || step == "BackDesired")
            rig.dev_conn(desired_unit());
        else if (step == "BackOlder")
            rig.dev_conn(older_unit());
        else if (step == "OtherProduct")
            rig.dev_conn(other_product_unit());
        else if (step == "Blank")
            rig.dev_conn(blank_unit());
        else if (step == "click")
            rig.click();
        else if (step == "Downloading")
            rig.emit_worker(&SM_A::sig_FwDownloading);
        else if (step == "Downloaded")
            rig.emit_worker(&SM_A::sig_FwDownloaded);
        else if (step == "Written")
            rig.emit_worker(&SM_A::sig_FwWritten);
        else if (step == "Matches")
            rig.emit_worker(&SM_A::sig_FwUploadedMatches);
        else if (step == "Differs")
            rig.emit_worker(&SM_A::sig_FwUploadedDiffers);
        else if (step == "NoDevConn")
            rig.emit_worker(&SM_A::sig_NoDevConn);
        else if (step == "DownloadFailed")
            emit rig.worker.sig_FwDownloadFailed(SM_A::partly_written, "exit code 74");
        else if (step == "DroppedGone" || step == "DroppedSeveral")
            emit rig.worker.sig_CommandDropped(SM_A::download,
                                               step == "DroppedGone" ? SM_A::unit_gone : SM_A::several_units);
        QCoreApplication::processEvents();
    }
    // Neither zero nor two: a missing end would leave a front end without a result, and a repeated
    // one would report the same attempt again. The exact count also makes the access to the first
    // entry below valid.
    QCOMPARE(ended.count(), 1);
    const SM_B::AttemptEnd end = ended.first().first().value<SM_B::AttemptEnd>();
    QCOMPARE(int(end.verdict), verdict);
    QCOMPARE(end.write_began, write_began);
    QCOMPARE(end.write_ended, write_ended);
    QCOMPARE(end.revision_after, revision_after);
    // Holds even for the rows that end with sig_NoDevConn, which empties device_serial on the way
    // to B1. The report has to carry its own copy of the serial.
    QCOMPARE(end.serial, serial_1);
}

void TestSmB::written_unit_alone_leaves_b5_data()
{
    QTest::addColumn<QString>("written");  // serial of the unit written, on path 1-1
    QTest::addColumn<QString>("other");    // serial of another unit, on path 1-2
    QTest::newRow("another serial") << serial_1 << serial_2;
    // A text serial is shared by units of one batch: the port tells them apart.
    QTest::newRow("the same text serial") << "STM32FxSTM32" << "STM32FxSTM32";
}

// While the written unit restarts, another unit attached is never offered
// (no B2, no click): the window says to disconnect it, and the written one
// is checked once it is back.
void TestSmB::written_unit_alone_leaves_b5()
{
    QFETCH(QString, written);
    QFETCH(QString, other);
    Rig rig;
    QVERIFY(rig.start());
    DFU::DeviceInfo older = older_unit();
    // The path is what separates the units in the row with equal serials. It must be set before
    // the first dev_conn(), since the machine compares the later units with the record it keeps
    // from here.
    older.path = "1-1";
    rig.dev_conn(older, written);
    rig.click();
    rig.emit_worker(&SM_A::sig_FwWritten);
    QCOMPARE(rig.state(), name_B5);
    QSignalSpy other_said(&rig.machine, &SM_B::sig_OtherUnitWhileWaiting);
    rig.signals_seen.clear();

    DFU::DeviceInfo second = older_unit();
    second.path = "1-2";
    rig.dev_conn(second, other);
    QCOMPARE(rig.state(), name_B5);
    QVERIFY(!rig.machine.download_possible());
    QVERIFY(!rig.signals_seen.contains("UpgradePossible"));
    emit rig.worker.sig_ScanProblem(SM_B::several_units);
    emit rig.worker.sig_ScanProblem(SM_B::reachable);
    QCoreApplication::processEvents();
    // One answer for each of the three events: the second unit attached gives true, several_units
    // gives true again, and reachable gives false, because the other unit is no longer in the way.
    QCOMPARE(other_said.count(), 3);
    QCOMPARE(other_said.at(0).at(0).toBool(), true);
    QCOMPARE(other_said.at(1).at(0).toBool(), true);
    QCOMPARE(other_said.at(2).at(0).toBool(), false);

    DFU::DeviceInfo back = desired_unit();
    // Same path and same serial as the unit written, so B5 accepts it and goes to B4, where the
    // check starts with upload_and_compare.
    back.path = "1-1";
    rig.dev_conn(back, written);
    QCOMPARE(rig.state(), name_B4);
    QCOMPARE(rig.worker.get_command(), SM_A::upload_and_compare);
}

// A click that comes when the unit has gone is dropped; the failure that
// the last write left is what the window keeps saying.
void TestSmB::dropped_click_keeps_the_failure()
{
    Rig rig;
    QVERIFY(rig.start());
    rig.drive_to(name_B3);
    emit rig.worker.sig_FwDownloadFailed(SM_A::partly_written, "exit code 74");
    // Without this signal the click below would be refused: after a failed write, B7 offers no
    // download until the worker has reported the unit as still attached.
    emit rig.worker.sig_UnitAfterFailedWrite(true);
    QCoreApplication::processEvents();
    QCOMPARE(rig.state(), name_B7);
    rig.click();
    QCOMPARE(rig.state(), name_B3);
    emit rig.worker.sig_CommandDropped(SM_A::download, SM_A::unit_gone);
    rig.emit_worker(&SM_A::sig_NoDevConn);
    QCOMPARE(rig.state(), name_B1);
    // The dropped command wrote nothing, so it must not replace the earlier result. The unit still
    // holds the partly written firmware from the first attempt, and the outcome goes on saying so.
    QCOMPARE(rig.machine.last_outcome(), SM_B::partly_written);
}

void TestSmB::return_overdue_changes_only_the_words()
{
    Rig rig;
    // Shortens the wait to 50 ms and is set before the machine starts, so it is in force when B5
    // is entered. The 10000 in wait() below is just an upper limit for slow machines.
    rig.machine.return_overdue_ms = 50;
    QVERIFY(rig.start());
    rig.drive_to(name_B5);
    QSignalSpy overdue(&rig.machine, &SM_B::sig_ReturnOverdue);
    QVERIFY(overdue.wait(10000));
    // The overdue signal is a notice, not a transition. The unit may still come back late, and the
    // next lines show that B5 then takes it to B4 as usual.
    QCOMPARE(rig.state(), name_B5);
    rig.dev_conn(desired_unit());
    QCOMPARE(rig.state(), name_B4);
}

void TestSmB::download_possible_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<bool>("possible");

    QTest::newRow("B1") << QStringList{} << false;
    QTest::newRow("B2") << QStringList{"B2"} << true;
    QTest::newRow("B3") << QStringList{"B3"} << false;
    QTest::newRow("B5") << QStringList{"B5"} << false;
    QTest::newRow("B4") << QStringList{"B4"} << false;
    QTest::newRow("B6") << QStringList{"B6"} << false;
    // drive_to() reaches B7 through a read-back that differs, not through a failed write. The unit
    // is known to be attached, so a click is allowed at once, unlike in the rows below that begin
    // in B3.
    QTest::newRow("B7") << QStringList{"B7"} << true;
    QTest::newRow("B7, image damaged") << QStringList{"B3", "ImageDamaged"} << false;
    // After a failed write the unit may be gone: no click until it is seen.
    QTest::newRow("B7 after a failed write, the unit not looked for yet")
        << QStringList{"B3", "WriteFailed"} << false;
    QTest::newRow("B7 after a failed write, the unit still attached")
        << QStringList{"B3", "WriteFailed", "StillAttached"} << true;
    QTest::newRow("B7 after a failed write, the unit gone") << QStringList{"B3", "WriteFailed", "Gone"} << false;
    QTest::newRow("B8") << QStringList{"B8"} << false;
    QTest::newRow("B9") << QStringList{"B9"} << have_service_build();
}

void TestSmB::download_possible()
{
    QFETCH(QStringList, steps);
    QFETCH(bool, possible);

    Rig rig;
    QVERIFY(rig.start());
    for (const QString &step : steps) {
        if (step == "ImageDamaged") {
            emit rig.worker.sig_FwDownloadFailed(SM_A::image_damaged, "the carried image differs");
            QCoreApplication::processEvents();
        } else if (step == "WriteFailed") {
            emit rig.worker.sig_FwDownloadFailed(SM_A::partly_written, "exit code 74");
            QCoreApplication::processEvents();
        } else if (step == "StillAttached" || step == "Gone") {
            emit rig.worker.sig_UnitAfterFailedWrite(step == "StillAttached");
            QCoreApplication::processEvents();
        } else {
            // Turns a short name into the full one by its number: "B4" gives 4 - 1 = 3, the fourth
            // entry of the list. The list must therefore stay in the order B1 to B9.
            rig.drive_to("B" == step.left(1) ? QStringList{name_B1, name_B2, name_B3, name_B4, name_B5,
                                                           name_B6, name_B7, name_B8, name_B9}
                                                   .at(step.mid(1).toInt() - 1)
                                             : step);
        }
    }
    QCOMPARE(rig.machine.download_possible(), possible);
    // The steps may have left a command, for example download in the row "B3", whose way includes
    // a click. Without clearing it, that row would look as if the second click had started a
    // write.
    rig.worker.set_command(SM_A::no_command, QString());
    rig.click();
    // Compares the answer of download_possible() with what a click really does. The two must agree
    // in each row, or a front end would show a button that does nothing or hide one that works.
    QCOMPARE(rig.worker.get_command() == SM_A::download, possible);
}

// Steps as "e10" (erase at 10 %), "E" (erase ended), "d"/"D" download,
// "u"/"U" upload; "|" lets the machine's thread take what waits.
void TestSmB::progress_latest_first_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<QStringList>("from_worker");
    QTest::addColumn<QStringList>("passed_on");

    // All three steps are emitted before the machine's events are processed. Just e30 is passed
    // on; the older values are out of date by then and are dropped.
    QTest::newRow("steps that piled up: the latest")
        << name_B3 << QStringList{"e10", "e20", "e30"} << QStringList{"e30"};
    // A step is replaced by a newer one of its phase or by that phase's end, so e10 gives way to E
    // and d10 to d40. E itself survives the download steps that follow it.
    QTest::newRow("each phase's end is passed on")
        << name_B3 << QStringList{"e10", "E", "d10", "d40"} << QStringList{"E", "d40"};
    // u90 gives way to U, but u5 comes after an end and opens a new run. Both are passed on in
    // their order, so the first run's end is not lost.
    QTest::newRow("an end is not replaced by a later run's step")
        << name_B4 << QStringList{"u90", "U", "u5"} << QStringList{"U", "u5"};
    QTest::newRow("taken as they come")
        << name_B3 << QStringList{"e10", "|", "e20", "|", "E", "|", "d5"} << QStringList{"e10", "e20", "E", "d5"};
    // In B2 and B5 no transfer is under way from the machine's point of view, so late or early
    // steps are swallowed and not kept for the next state.
    QTest::newRow("none before the write") << name_B2 << QStringList{"e10"} << QStringList{};
    QTest::newRow("none while the unit is awaited") << name_B5 << QStringList{"d10"} << QStringList{};
}

void TestSmB::progress_latest_first()
{
    QFETCH(QString, state);
    QFETCH(QStringList, from_worker);
    QFETCH(QStringList, passed_on);

    Rig rig;
    QVERIFY(rig.start());
    rig.drive_to(state);
    QCOMPARE(rig.state(), state);
    QStringList seen;
    QObject::connect(&rig.machine, &SM_B::sig_Progress, &rig.machine,
                     [&seen](int phase, qint64 done, qint64 total, int percent, bool ended) {
                         // A failed comparison inside the lambda marks the test as failed but
                         // leaves only the lambda; the test function itself runs on.
                         QCOMPARE(total, qint64(100000));
                         QCOMPARE(done, qint64(percent) * 1000);
                         // Reverses the coding used below: phase 0 is "e", 1 is "d" and 2 is "u",
                         // in capitals for an end. An end carries no number in the text, so seen
                         // can be compared directly with the column.
                         const QString letter = QString("edu").at(phase);
                         seen << (ended ? letter.toUpper() : letter + QString::number(percent));
                     });
    for (const QString &step : from_worker) {
        if (step == "|") {
            QCoreApplication::processEvents();
            continue;
        }
        const int phase = QString("edu").indexOf(step.at(0).toLower());
        const bool ended = step.at(0).isUpper();
        // An end counts as 100 %. For "d40" the worker's signal carries phase 1, 40000 of 100000,
        // 40 % and false; for "D" it would be 100000 of 100000, 100 % and true.
        const int percent = ended ? 100 : step.mid(1).toInt();
        emit rig.worker.sig_Progress(phase, percent * 1000, 100000, percent, ended);
    }
    // Delivers what is still waiting after the last step. In the rows without "|" this is the
    // first processing since the emissions began, which is what makes the steps pile up.
    QCoreApplication::processEvents();
    QCOMPARE(seen, passed_on);
}

// Builds a main() with a QCoreApplication and no GUI, which is enough for the state machine and
// its timers. The .moc file is included below because the class with Q_OBJECT is defined in this
// source file and not in a header.
QTEST_GUILESS_MAIN(TestSmB)
#include "tst_sm_b.moc"
