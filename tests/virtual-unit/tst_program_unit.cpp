// The whole program in real-device mode (offscreen, log window option)
// against the emulated unit, through its own extracted dfu-util: the install
// click is driven in-process by the program driver, which prints what the
// window shows on entering each state. Runs inside the guest only. With the
// chip's timing (scenarios *_timing) it prints what the window showed when,
// and how long the write, the read-back and the whole upgrade took, and it
// checks that the window's bar follows the unit's own erase, write and read:
// the unit logs each flash step and the driver each change of the bar, both
// with the guest's monotonic clock (see bar_follow.h). It also prints where
// the time from the click to "Done" goes, phase by phase, from the tool's log
// file, the unit's steps and the start and end of every dfu-util run
// (vunit_procwatch).
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QPair>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <time.h>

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

double monotonic_ms()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The tool's log file, each line at its own time ("hh:mm:ss.zzz text", the
// local time of day) put on the monotonic clock by the offset of the two
// clocks taken when the program started.
QList<Line> log_file_lines(const QString& dir, double offset_ms)
{
    QList<Line> lines;
    const QStringList files = QDir(dir).entryList({"lumetra-upgrade-*.txt"}, QDir::Files, QDir::Name);
    if (files.isEmpty())
        return lines;
    QFile f(dir + "/" + files.last());
    if (!f.open(QIODevice::ReadOnly))
        return lines;
    for (const QByteArray& raw : f.readAll().split('\n')) {
        const QString line = QString::fromUtf8(raw);
        const QTime at = QTime::fromString(line.left(12), "hh:mm:ss.zzz");
        if (at.isValid())
            lines.append({qint64(at.msecsSinceStartOfDay() - offset_ms), 'F', line.mid(13)});
    }
    return lines;
}

struct Run {
    double start = 0, end = -1;
    QString args;
};

QString run_kind(const QString& args)
{
    if (args.contains(" -l"))
        return "list";
    if (args.contains("0x1FFF7800:512"))
        return "OTP";
    if (args.contains(":leave"))
        return "write";
    if (args.contains("uploaded_FW.bin"))
        return "read-back";
    if (args.contains(":2048"))
        return "block";
    if (args.contains(" -V"))
        return "self-test";
    return "other";
}

QString ms_text(double ms)
{
    return ms >= 10000 ? QString::number(ms / 1000.0, 'f', 2) + " s" : QString::number(ms, 'f', 0) + " ms";
}

// The dfu-util runs in [from, to), with their durations and the tool's time between them.
QString runs_between(const QList<Run>& runs, double from, double to)
{
    QStringList parts;
    double busy = 0;
    for (const Run& r : runs) {
        if (r.start < from || r.start >= to || r.end < 0)
            continue;
        parts << run_kind(r.args) + " " + ms_text(r.end - r.start);
        busy += r.end - r.start;
    }
    return QString("%1 in %2 dfu-util runs (%3), %4 between")
        .arg(ms_text(busy))
        .arg(parts.size())
        .arg(parts.join(", "))
        .arg(ms_text(to - from - busy));
}

// Where the time from the click to the verdict goes: the tool's part (its
// runs of dfu-util and what it does between them) and the unit's own (erase,
// write, restart, read-back, from its steps and bus events).
void report_breakdown(const QList<Line>& lines, const QList<Line>& log)
{
    auto logged = [&](const QString& text, double after) {
        for (const Line& l : log)
            if (l.ms >= after && l.text.contains(text))
                return double(l.ms);
        return -1.0;
    };
    QList<Run> runs;
    QMap<QString, int> by_pid;
    QList<bar_follow::UnitStep> steps;
    QList<QPair<double, QString>> bus;
    for (const Line& l : lines) {
        const QStringList f = l.text.split(' ');
        if (l.from == 'P' && f.size() >= 3 && f[0] == "exec") {
            by_pid[f[2]] = runs.size();
            runs.append({f[1].toDouble(), -1, QStringList(f.mid(3)).join(' ')});
        } else if (l.from == 'P' && f.size() == 4 && f[0] == "exit" && by_pid.contains(f[2])) {
            runs[by_pid.take(f[2])].end = f[1].toDouble();
        } else if (l.from == 'U' && f.size() == 3 && f[0] == "bus") {
            bus.append({f[2].toDouble(), f[1]});
        } else if (l.from == 'U') {
            bar_follow::UnitStep s;
            if (bar_follow::parse_unit_line(l.text, &s))
                steps.append(s);
        }
    }
    const double click = logged("Install clicked", 0);
    if (click < 0)
        return;
    auto first_run = [&](double after, const QString& kind) {
        for (const Run& r : runs)
            if (r.start >= after && (kind.isEmpty() || run_kind(r.args) == kind))
                return r;
        return Run{-1, -1, QString()};
    };
    auto bus_event = [&](const QString& what, double after) {
        for (const auto& b : bus)
            if (b.first >= after && b.second == what)
                return b.first;
        return -1.0;
    };
    // A phase of the unit: from the start of its first step to the end of its last.
    auto unit_phase = [&](char kind, double from, double to, double* first, double* last) {
        *first = *last = -1;
        for (const bar_follow::UnitStep& s : steps) {
            if (s.kind != kind || s.ms < from || s.ms > to)
                continue;
            if (*first < 0)
                *first = s.ms - s.busy_ms;
            *last = s.ms;
        }
        return *last - *first;
    };
    const Run first = first_run(click, QString());
    const Run write = first_run(click, "write");
    const double left = bus_event("left", write.start);
    const double back = bus_event("ready", left);
    const Run readback = first_run(back, "read-back");
    const double compared = logged("Uploaded FW", readback.end);
    const double done = std::max(logged("entered B6", compared), logged("entered B7", compared));
    if (first.start < 0 || write.start < 0 || left < 0 || back < 0 || readback.end < 0 || compared < 0 || done < 0) {
        qInfo().noquote() << "TIMING: breakdown: incomplete (click, runs, bus events or verdict missing)";
        return;
    }
    double e0, e1, p0, p1, r0, r1;
    const double erase_unit = unit_phase('E', write.start, left, &e0, &e1);
    const double write_unit = unit_phase('P', e1, left, &p0, &p1);
    const double read_unit = unit_phase('R', readback.start, readback.end, &r0, &r1);
    const double restart_unit = back - left;
    const double total = done - click;
    const double unit = erase_unit + write_unit + restart_unit + read_unit;
    const auto row = [](const QString& name, double ms, const QString& detail) {
        qInfo().noquote() << "TIMING: breakdown," << name + ":" << ms_text(ms) + (detail.isEmpty() ? "" : "; " + detail);
    };
    // B3's entry hands the command over; its log line comes right after.
    const double asked = logged("entered B3", click);
    row("click to the first dfu-util run", first.start - click,
        run_kind(first.args) + (asked >= 0 ? ", B3 entered after " + ms_text(asked - click) : QString()));
    row("preparation (first run to the write's start)", write.start - first.start,
        runs_between(runs, first.start, write.start));
    row("erase (the write's start to its last sector)", e1 - write.start,
        "unit " + ms_text(erase_unit) + ", dfu-util before it " + ms_text(e0 - write.start));
    row("write (to its last block)", p1 - e1, "unit " + ms_text(write_unit));
    row("leave to re-enumeration", back - p1,
        "the write's end " + ms_text(write.end - p1) + " after its last block, the unit's restart (off the bus) " +
            ms_text(restart_unit));
    // The listing that found the unit back: the first one followed by a read of it.
    QString noticed;
    for (int i = 0; i + 1 < runs.size(); ++i) {
        if (runs[i].start < write.end || run_kind(runs[i].args) != "list" || run_kind(runs[i + 1].args) != "OTP")
            continue;
        noticed = "the listing that found it started " + ms_text(runs[i].start - back) + " after it";
        if (i > 0 && run_kind(runs[i - 1].args) == "list")
            noticed += ", the one before at " + ms_text(runs[i - 1].start - back) + " (" +
                       ms_text(runs[i - 1].end - runs[i - 1].start) + ")";
        noticed += "; ";
        break;
    }
    row("re-enumeration to the read-back's start", readback.start - back,
        noticed + runs_between(runs, back, readback.start));
    row("read-back (its dfu-util run)", readback.end - readback.start, "unit " + ms_text(read_unit));
    row("compare (to its verdict in the log)", compared - readback.end, QString());
    row("verdict to the state", done - compared, QString());
    row("click to the verdict", total,
        "the unit's own " + ms_text(unit) + " (erase, write, restart, read-back), the tool's " + ms_text(total - unit));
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

        // Every dfu-util run, from the kernel's process events.
        QProcess watch;
        watch.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        connect(&watch, &QProcess::readyReadStandardOutput, this,
                [&] { take_lines(&watch, QProcess::StandardOutput, 'P', clock, &lines); });
        watch.start(vu + "/bin/vunit_procwatch", {"dfu-util"});
        QTRY_VERIFY_WITH_TIMEOUT(find(lines, 'P', {"ready"}) >= 0, 30000);

        QTemporaryDir tmp, state;
        QVERIFY(tmp.isValid() && state.isValid());
        QProcess program;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("LUMETRA_DRIVE", script);
        env.insert("TMPDIR", tmp.path());
        env.insert("XDG_STATE_HOME", state.path());
        program.setProcessEnvironment(env);
        // The log file's time of day, put on the monotonic clock.
        const double clock_offset = QTime::currentTime().msecsSinceStartOfDay() - monotonic_ms();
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
        watch.terminate();
        watch.waitForFinished(15000);
        take_lines(&watch, QProcess::StandardOutput, 'P', clock, &lines);

        QStringList bar_faults;
        if (scenario.endsWith("_timing")) {
            report_times(lines);
            report_breakdown(lines, log_file_lines(state.path() + "/lumetra-upgrade", clock_offset));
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
