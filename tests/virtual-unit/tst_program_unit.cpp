// The whole program in real-device mode (offscreen, log window option)
// against the emulated unit, through its own extracted dfu-util: the install
// click is driven in-process by the program driver, which prints what the
// window shows on entering each state. Runs inside the guest only. With the
// chip's timing (scenarios *_timing) it prints what the window showed when,
// and how long the write, the read-back and the whole upgrade took, and it
// checks that the window's bar follows the unit's own erase, write and read:
// the unit logs each flash step and the driver each change of the bar, both
// with the guest's monotonic clock (see bar_follow.h).
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

#include "frame/program/window_trace.h"
#include "virtual-unit/bar_follow.h"

namespace {

struct Line {
    qint64 ms;
    char from;   // 'U' the unit, 'W' the window (driver), 'L' the program's log
    QString text;
};

// Reads what a channel has, stamps each complete line and returns the text read.
QString take_lines(QProcess* p, QProcess::ProcessChannel channel, char from,
                   const QElapsedTimer& clock, QList<Line>* lines)
{
    p->setReadChannel(channel);
    QString text;
    while (p->canReadLine()) {
        const QString line = QString::fromUtf8(p->readLine());
        text += line;
        lines->append({clock.elapsed(), from, line.trimmed()});
    }
    return text;
}

// The first line from that source containing every one of the words, after line `after`.
int find(const QList<Line>& lines, char from, const QStringList& words, int after = -1)
{
    for (int i = after + 1; i < lines.size(); ++i) {
        if (lines[i].from != from)
            continue;
        bool all = true;
        for (const QString& w : words)
            all = all && lines[i].text.contains(w);
        if (all)
            return i;
    }
    return -1;
}

QString seconds(qint64 ms)
{
    return QString::number(ms / 1000.0, 'f', 1) + " s";
}

// What the window showed when, and the times of the write, the read-back and
// the whole upgrade, measured from the install click (entering B3).
void report_times(const QList<Line>& lines)
{
    const int click = find(lines, 'W', {"WINDOW|B3:"});
    if (click < 0)
        return;
    const qint64 t0 = lines[click].ms;
    for (const Line& l : lines) {
        if (l.from == 'W' && l.text.startsWith("WINDOW|") && l.ms >= t0) {
            const QStringList f = l.text.split('|');
            QString status = f.value(3).mid(7);
            status.remove(QRegularExpression("<[^>]*>"));
            qInfo().noquote() << "TIMING:" << "+" + seconds(l.ms - t0) << f.value(1).left(2) << f.value(2)
                              << f.value(4) << f.value(5) << f.value(6) << "status:" << status;
        }
    }
    const int write = find(lines, 'L', {"Start", "0x08000000:leave"}, click);
    const int left = find(lines, 'U', {"left"}, click);
    const int up = find(lines, 'L', {"Start", "uploaded_FW.bin\""}, click);
    const int matches = find(lines, 'L', {"Uploaded FW"}, up);
    const int done = find(lines, 'W', {"WINDOW|B6:"}, click);
    const int returned = find(lines, 'W', {"WINDOW|B4:"}, click);
    const int late = find(lines, 'L', {"is still running after"}, click);
    if (write >= 0 && left >= 0)
        qInfo().noquote() << "TIMING: write (dfu-util download, start to the unit leaving):"
                          << seconds(lines[left].ms - lines[write].ms);
    if (returned >= 0 && done >= 0)
        qInfo().noquote() << "TIMING: verification (B4 to B6):" << seconds(lines[done].ms - lines[returned].ms);
    if (up >= 0 && matches >= 0)
        qInfo().noquote() << "TIMING: read-back (dfu-util upload and comparison):"
                          << seconds(lines[matches].ms - lines[up].ms);
    if (done >= 0)
        qInfo().noquote() << "TIMING: click to \"Done\":" << seconds(lines[done].ms - t0);
    qInfo().noquote() << "TIMING: runner's first wait exceeded:"
                      << (late >= 0 ? "yes, at +" + seconds(lines[late].ms - t0) + ": " + lines[late].text.left(160)
                                    : QString("no"));
}

// The bar against the unit's steps: the figures of each phase, and what failed.
QStringList bar_follows_unit(const QList<Line>& lines)
{
    QList<bar_follow::UnitStep> steps;
    QList<bar_follow::BarStamp> stamps;
    for (const Line& l : lines) {
        bar_follow::UnitStep s;
        bar_follow::BarStamp b;
        if (l.from == 'U' && bar_follow::parse_unit_line(l.text, &s))
            steps.append(s);
        else if (l.from == 'W' && bar_follow::parse_bar_line(l.text, &b))
            stamps.append(b);
    }
    QStringList faults;
    const QList<bar_follow::PhaseResult> results = bar_follow::compare(steps, stamps);
    for (const bar_follow::PhaseResult& r : results) {
        qInfo().noquote() << "TIMING: bar," << bar_follow::describe(r);
        for (const QString& f : r.faults)
            faults << bar_follow::phase_name(r.phase) + ": " + f;
    }
    // How long after the unit each step reached the window (dfu-util, the
    // runner and the worker), apart from the bar's own part.
    for (const char* kind : {"EMITTED", "PROGRESS"})
    for (const bar_follow::PhaseResult& r : results) {
        const int phase = r.phase;
        QList<double> delays;
        qint64 last = -1;
        for (const Line& l : lines) {
            const QStringList f = l.text.split('|');
            if (l.from != 'W' || f.size() != 7 || f[0] != kind || f[2].toInt() != phase ||
                f[4].toLongLong() != r.unit_bytes) // not the small reads of the device information
                continue;
            // dfu-util repeats a step once a second: only the first time counts.
            if (f[3].toLongLong() == last)
                continue;
            last = f[3].toLongLong();
            const double at = bar_follow::unit_reached_ms(steps, phase, 100.0 * f[3].toDouble() / f[4].toDouble());
            if (at >= 0)
                delays << f[1].toDouble() - at;
        }
        if (delays.isEmpty())
            continue;
        std::sort(delays.begin(), delays.end());
        qInfo().noquote() << QString("TIMING: progress steps, %1: %2 %3 %4 ms (median) to %5 ms "
                                     "(largest) after the unit")
                                 .arg(bar_follow::phase_name(phase))
                                 .arg(delays.size())
                                 .arg(QString(kind) == "EMITTED" ? "left the worker" : "reached the window")
                                 .arg(delays[delays.size() / 2], 0, 'f', 0)
                                 .arg(delays.last(), 0, 'f', 0);
    }
    if (results.size() != bar_follow::phase_count)
        faults << QString("the unit's log has %1 of the three phases").arg(results.size());
    if (!faults.isEmpty()) {
        // What the bar showed, to see why.
        for (const Line& l : lines)
            if (l.from == 'W' && l.text.startsWith("BAR|"))
                qInfo().noquote() << "BAR:" << l.text;
    }
    return faults;
}

} // namespace

class TestProgramUnit : public QObject {
    Q_OBJECT

    const QString vu = qEnvironmentVariable("VU_DIR");

private slots:
    void initTestCase()
    {
        if (vu.isEmpty())
            QSKIP("runs inside the virtual-unit guest (VU_DIR)");
    }

    void upgrade_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QString>("script");
        QTest::addColumn<QStringList>("road");
        QTest::addColumn<bool>("button");
        QTest::addColumn<QString>("format");

        QTest::newRow("older revision is upgraded and verified")
            << "older_revision" << "B2>click;B6>key:Q"
            << QStringList{"B1", "B2", "B3", "B5", "B4", "B6"} << false
            << "Done. Disconnect USB cable.";
        QTest::newRow("corrupting write ends in B7, upgrade possible again")
            << "write_corrupts" << "B2>click;B7>key:Q"
            << QStringList{"B1", "B2", "B3", "B5", "B4", "B7"} << true << "";
        QTest::newRow("typical chip timing")
            << "typical_timing" << "B2>click;B6>key:Q"
            << QStringList{"B1", "B2", "B3", "B5", "B4", "B6"} << false
            << "Done. Disconnect USB cable.";
        // About a minute of writing: only when asked (run_guest.sh --worst).
        if (qEnvironmentVariableIsSet("VU_WORST"))
            QTest::newRow("worst chip timing")
                << "worst_timing" << "B2>click;B6>key:Q"
                << QStringList{"B1", "B2", "B3", "B5", "B4", "B6"} << false
                << "Done. Disconnect USB cable.";
    }

    void upgrade()
    {
        QFETCH(QString, scenario);
        QFETCH(QString, script);
        QFETCH(QStringList, road);
        QFETCH(bool, button);
        QFETCH(QString, format);

        // Every line of the unit and the program with the time it came.
        QElapsedTimer clock;
        clock.start();
        QList<Line> lines;
        QProcess unit;
        unit.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // The unit's events ("ready", "left"), apart from its many flash steps.
        QStringList events;
        auto count = [&](const QString& event) {
            for (const QString& line : take_lines(&unit, QProcess::StandardOutput, 'U', clock, &lines).split('\n'))
                if (!line.contains(' '))
                    events << line;
            return events.count(event);
        };
        connect(&unit, &QProcess::readyReadStandardOutput, this, [&] { count(QString()); });
        unit.start(vu + "/bin/vunit_bootloader",
                   {vu + "/scenarios/" + scenario + ".conf", "--firmware", vu + "/firmware.bin", "--steps"});
        QTRY_VERIFY_WITH_TIMEOUT(count("ready") == 1, 30000);

        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        QProcess program;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("LUMETRA_DRIVE", script);
        env.insert("TMPDIR", tmp.path());
        program.setProcessEnvironment(env);
        QString out, err;
        connect(&program, &QProcess::readyReadStandardOutput, this,
                [&] { out += take_lines(&program, QProcess::StandardOutput, 'W', clock, &lines); });
        connect(&program, &QProcess::readyReadStandardError, this,
                [&] { err += take_lines(&program, QProcess::StandardError, 'L', clock, &lines); });
        program.start(vu + "/bin/program_driver", {"-S", "-l"});
        QVERIFY(program.waitForStarted());
        // With the event loop running, so that the unit's events are read meanwhile.
        const bool ended = QTest::qWaitFor([&] { return program.state() == QProcess::NotRunning; }, 240000);
        if (!ended) {
            program.kill();
            program.waitForFinished();
        }
        out += take_lines(&program, QProcess::StandardOutput, 'W', clock, &lines);
        err += take_lines(&program, QProcess::StandardError, 'L', clock, &lines);
        const int left = count("left"), ready = count("ready");
        unit.terminate();
        unit.waitForFinished(15000);
        count(QString()); // the steps it had not yet flushed

        QStringList bar_faults;
        if (scenario.endsWith("_timing")) {
            report_times(lines);
            bar_faults = bar_follows_unit(lines);
        }
        const QList<WindowState> states = window_states(out);
        if (names(states) != road)
            qWarning().noquote() << "--- program output:\n" << out << "\n--- log:\n" << err;
        QCOMPARE(names(states), road);
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 0);

        // The write went through the extracted dfu-util, and the unit really
        // left the bus and came back in its boot loader.
        // (With the unit's bus path, where the program names it.)
        QVERIFY(err.contains(QRegularExpression("/dfu-util\" \\(\"-d\", \",0483:df11\", (\"-p\", \"[^\"]+\", )?"
                                                "\"-S\", \"315A28A0B956\", \"-a\", \"0\", \"-s\", "
                                                "\"0x08000000:leave\", \"-D\", ")));
        QVERIFY(err.contains("Info: Result of execution test: status was ok and output: \"as expected\""));
        QCOMPARE(left, 1);
        QCOMPARE(ready, 2);

        QCOMPARE(states[1].status, status_text("Connected to a Vanta-7 with firmware version C2"));
        QVERIFY(states[1].button);
        QCOMPARE(states[2].format, QString("Upgrading firmware"));
        const WindowState& last = states.last();
        // A failed verification says so instead of naming the revision.
        if (road.last() == "B7")
            QCOMPARE(last.status,
                     QString("<span style=\"color:#B00000; font-size:9pt\"><b>The firmware on the Vanta-7 "
                             "differs from the firmware of this tool.</b><br>\\nThe upgrade did not "
                             "succeed: click the button above to run it again.</span>"));
        else
            QCOMPARE(last.status, status_text("Connected to a Vanta-7 with firmware version C3"));
        QCOMPARE(last.button, button);
        QCOMPARE(last.bar, !format.isEmpty());
        if (!format.isEmpty()) {
            QCOMPARE(last.format, format);
            QCOMPARE(last.value, 100);
        }
        // With the chip's times the bar shows how far the unit has come.
        QVERIFY2(bar_faults.isEmpty(), qPrintable(bar_faults.join("\n")));
        // The working directory went away with the program.
        const QStringList leftovers =
            QDir(tmp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
        QVERIFY2(leftovers.isEmpty(), qPrintable(leftovers.join(", ")));
    }
};

QTEST_GUILESS_MAIN(TestProgramUnit)
#include "tst_program_unit.moc"
