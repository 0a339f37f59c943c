#include "cli/driver.h"

#include <QCoreApplication>
#include <QDebug>
#include <QJsonObject>
#include <QThread>

#include "cli/listing.h"
#include "cli/report.h"
#include "control/sm_a.h"
#include "control/sm_b.h"
#include "dfu/listing_parser.h"
#include "dfu/transfer.h"
#include "frame/command_line.h"
#include "frame/running_child.h"

namespace cli {

namespace {

// The unit's return after a write takes seconds; far longer means it is not coming.
constexpr int return_bound_ms = 120000;
// The picked unit must be read (or be back after it went) within this bound.
constexpr int gone_bound_ms = 30000;
// Pause between two scans while waiting for a unit: a wait of 10 s allows about 20 scans, fewer
// when the scans themselves are slow.
constexpr int poll_ms = 500;

const char *phase_label(int phase)
{
    switch (phase) {
    case 0:
        return "Erasing";
    case 1:
        return "Writing";
    default:
        return "Reading";
    }
}

} // namespace

Driver::Driver(const Options &options, Output *output, session::Machines machines, Carried carried)
    : options(options), out(output), machines(machines), carried(std::move(carried))
{
    poll.setSingleShot(true);
    connect(&poll, &QTimer::timeout, this, &Driver::look_for_unit);
    ticker.setInterval(1000);
    connect(&ticker, &QTimer::timeout, this, [this] {
        if (progress_phase < 0) // no progress reported in this phase
            out->elapsed();
    });
    return_timer.setSingleShot(true);
    return_timer.setInterval(return_bound_ms);
    connect(&return_timer, &QTimer::timeout, this, [this] { finish(verdict::Verdict::not_back); });
    gone_timer.setSingleShot(true);
    gone_timer.setInterval(gone_bound_ms);
    connect(&gone_timer, &QTimer::timeout, this, [this] { finish(verdict::Verdict::no_unit); });
}

void Driver::start()
{
    // Bench does no scan of its own: the machines wait for units within the given filter, and
    // unit_seen learns the path of each.
    if (options.command == Options::bench) {
        out->line(QStringLiteral("Waiting for a unit in its USB boot loader (Ctrl+C ends the bench)"));
        machines.a->set_filter({options.serial, options.port});
        start_machines();
        return;
    }
    // Started before the first scan, so the time a scan takes counts towards the wait.
    waited.start();
    look_for_unit();
}

// Before the worker runs: the front end picks the one unit it is to upgrade,
// and from then on every command names that unit's path. The listing runs in
// a thread of its own, so that a signal is taken while it hangs.
void Driver::look_for_unit()
{
    if (done || look)
        return;
    // The worker's own rule picks the unit: the same memory maps and serials
    // the window goes by, narrowed by --serial and --port.
    const qint64 image_size = DFU::size_of_binary_file(machines.a->desired_FW_path_bin);
    const DFU::ScanFilter filter{options.serial, options.port};
    look = QThread::create([this, image_size, filter] { looked = DFU::make_scan(image_size, filter); });
    // Owned by the driver too, for a look that ends after the event loop.
    look->setParent(this);
    connect(look, &QThread::finished, this, [this] {
        look->deleteLater();
        look = nullptr;
        if (!done)
            unit_looked_for(looked);
    });
    QString why;
    if (!session::start_thread(look, &why)) {
        delete look;
        look = nullptr;
        fail(verdict::Verdict::start_up_failed, QStringLiteral("Cannot start: %1").arg(why));
    }
}

void Driver::unit_looked_for(const DFU::ScanResult &scan)
{
    if (scan.code == 0) {
        new_attempt();
        path = scan.devices.first().path;
        serial = scan.devices.first().serial;
        // From here on the worker addresses this unit alone, and begins with
        // this listing instead of making the same one again.
        machines.a->set_filter({serial, path});
        machines.a->set_first_scan(scan);
        start_machines();
        return;
    }
    if (waited.elapsed() < qint64(options.wait_seconds) * 1000) {
        if (!said_waiting) {
            said_waiting = true;
            out->line(QStringLiteral("Waiting up to %1 s for a unit in its USB boot loader").arg(options.wait_seconds));
        }
        poll.start(poll_ms);
        return;
    }
    if (!scan.detail.isEmpty())
        qInfo().noquote() << "No unit to upgrade:" << scan.detail;
    // What the line names: the devices that are not units, the serials
    // attached when none has the one asked for, the time waited.
    if (scan.problem == DFU::ScanProblem::another_device)
        device_names = scan.other_devices.join(QStringLiteral(", "));
    if (scan.problem == DFU::ScanProblem::none && !options.serial.isEmpty() && !scan.serials_left_out.isEmpty())
        no_unit_text = QStringLiteral("no unit has the serial %1 (attached: %2): pick one of them with --serial")
                           .arg(options.serial, scan.serials_left_out.join(QStringLiteral(", ")));
    else if (scan.problem == DFU::ScanProblem::none && options.wait_seconds > 0)
        no_unit_text = QStringLiteral("no unit attached in the %1 s waited: start the unit in its USB boot loader "
                                      "and connect it")
                           .arg(options.wait_seconds);
    // A scan's problem is the machine's reason for B1 (sm_b.h).
    finish(verdict::of_unreachable(static_cast<int>(scan.problem)));
}

void Driver::wait_for_look()
{
    if (look)
        session::wait_for_thread(look, QStringLiteral("the listing"));
}

void Driver::fail(verdict::Verdict result, const QString &why)
{
    if (done)
        return;
    const verdict::Row &r = verdict::row(result);
    out->line(why);
    out->json({{"event", "result"}, {"result", r.key}, {"exit_code", r.exit_code}, {"text", why}});
    done = true;
    emit finished(r.exit_code);
}

void Driver::start_machines()
{
    connect_machine();
    session::start(machines, [this](const QString &why) { fail(verdict::Verdict::start_up_failed, why); });
}

void Driver::connect_progress(SM_B *b)
{
    connect(b, &SM_B::sig_Progress, this, [this](int phase, qint64 done, qint64 total, int percent, bool) {
            if (phase != progress_phase) {
                progress_phase = phase;
                json_step = -1;
                out->phase(QLatin1String(phase_label(phase)), false);
            }
            out->progress(done, total, percent);
            if (percent / 10 != json_step) {
                json_step = percent / 10;
                out->json({{"event", "progress"}, {"phase", DFU::phase_name(static_cast<DFU::Phase>(phase))}, {"done", double(done)},
                           {"total", double(total)}, {"percent", percent}});
            }
        });
}

// The machine tells what it knows: the unit it accepted, how far the attempt
// has come, and its verdict; the front end adds its bounds of time and
// what the user asked for.
void Driver::connect_machine()
{
    SM_B *b = machines.b;
    connect_progress(b);

    connect(b, &SM_B::sig_UnitAccepted, this,
            [this](const QString &s, const QString &p, const QString &name, const QString &revision, bool returned) {
                unit_accepted(s, p, name, revision, returned);
            });
    connect(b, &SM_B::sig_WriteSilent, this, [this](bool silent) {
        if (!silent) {
            out->line(QStringLiteral("dfu-util writes again"));
            return;
        }
        out->line(QStringLiteral("dfu-util has written nothing for %1 s: it has stopped answering. Keep the unit "
                                 "connected: the write may still end by itself. Ctrl+C up to %2 more times ends "
                                 "it; the unit must then be upgraded again.")
                      .arg(DFU::silence_ms() / 1000)
                      .arg(termination::signals_to_end_protected_child()));
    });
    connect(b, &SM_B::sig_OtherUnitWhileWaiting, this, [this](bool attached) {
        if (attached != other_unit_said) {
            other_unit_said = attached;
            out->line(attached ? QStringLiteral("%1: waiting for it to come back for its check; another unit is "
                                                "attached: disconnect that one")
                                     .arg(serial)
                               : QStringLiteral("%1: the other unit is gone; waiting for this one").arg(serial));
        }
    });
    connect(b, &SM_B::sig_ReturnOverdue, this, [this] {
        out->line(QStringLiteral("%1: not back yet; if the unit stays dark, restart it in its boot loader")
                      .arg(serial));
    });
    // Where a click starts the write, the command line makes it, once per attempt.
    connect(b, &SM_B::sig_UpgradePossible, this, [this, b] {
        if (attempt_open && accepted && !write_started && !done)
            QTimer::singleShot(0, b, &SM_B::do_download);
    });
    connect(b, &SM_B::sig_WriteBegan, this, [this] {
        write_started = true;
        begin_phase(QStringLiteral("Writing"), "write");
    });
    connect(b, &SM_B::sig_WaitingForReturn, this, [this] {
        write_ended = true;
        begin_phase(QStringLiteral("Waiting"), "wait_for_return");
        return_timer.start();
    });
    connect(b, &SM_B::sig_UploadingVerifying, this, [this] {
        gone_timer.stop();
        return_timer.stop();
        begin_phase(QStringLiteral("Checking"), "check");
    });
    connect(b, &SM_B::sig_AttemptEnded, this, [this](const SM_B::AttemptEnd &end) { attempt_ended(end); });
    connect(b, &SM_B::sig_NoUnit, this, [this] {
        if (!attempt_open) {
            if (awaiting_removal) {
                // The unit of the last attempt is gone: ready for the next.
                awaiting_removal = false;
                out->line(QStringLiteral("Waiting for the next unit"));
            }
            return;
        }
        if (write_started)
            return;
        if (options.command == Options::upgrade) {
            gone_timer.start();
        } else if (accepted) {
            out->line(QStringLiteral("%1: removed before the write").arg(serial));
            attempt_open = false;
        }
    });
    connect(b, &SM_B::sig_UnitUnreachable, this, [this](int reason) {
        if (reason == SM_B::reachable)
            return; // no unit: the timers decide
        const verdict::Verdict why = verdict::of_unreachable(reason);
        if (options.command == Options::bench && !attempt_open) {
            if (reason != last_unreachable) {
                last_unreachable = reason;
                const verdict::Row &r = verdict::row(why);
                out->line(QString::fromUtf8(r.line));
                out->json({{"event", "status"}, {"result", r.key}});
            }
            return;
        }
        if (attempt_open || options.command == Options::upgrade)
            finish(why);
    });

    // A quit that waited for the write (or read-back) ends with the worker.
    connect(b, &SM_B::sig_WorkerFinished, this, [this] {
        if (running_child::quitting() || quit_pending)
            finish(verdict::Verdict::interrupted);
    });
}

void Driver::unit_accepted(const QString &unit_serial, const QString &unit_path, const QString &name,
                           const QString &revision, bool returned)
{
    last_unreachable = -1;
    if (returned) {
        revision_after = revision;
        out->json({{"event", "returned"}, {"serial", unit_serial}, {"revision", revision_after}});
        return;
    }
    if (!attempt_open)
        new_attempt();
    gone_timer.stop();
    if (accepted)
        return;
    accepted = true;
    serial = unit_serial;
    path = unit_path; // where the worker read it (bench: not known before)
    product = name;
    revision_before = revision;
    QString text = QStringLiteral("%1: %2").arg(serial, product.isEmpty() ? QStringLiteral("unknown product")
                                                                         : product);
    text += revision_before.isEmpty() ? QStringLiteral(", firmware unknown")
                                      : QStringLiteral(", firmware %1").arg(revision_before);
    out->line(text);
    out->json({{"event", "unit"}, {"serial", serial}, {"path", path}, {"product", product},
               {"revision", revision_before}});
}

void Driver::attempt_ended(const SM_B::AttemptEnd &end)
{
    if (!attempt_open && options.command == Options::bench)
        return;
    revision_after = end.revision_after;
    write_ms = end.write_ms;
    check_ms = end.check_ms;
    failure_reason = end.reason;
    finish(end.verdict);
}

void Driver::new_attempt()
{
    attempt_open = true;
    accepted = false;
    write_started = write_ended = false;
    progress_phase = -1;
    write_ms = check_ms = -1;
    serial.clear();
    product.clear();
    revision_before.clear();
    revision_after.clear();
    device_names.clear();
    failure_reason.clear();
    started_at = QDateTime::currentDateTimeUtc();
    attempt_timer.start();
}

// Setting the phase to -1 lets the ticker show elapsed time again, and restarting the ticker puts
// its first tick a full second after the phase begins.
void Driver::begin_phase(const QString &name, const char *key)
{
    progress_phase = -1;
    out->phase(name);
    out->json({{"event", "phase"}, {"phase", key}});
    ticker.start();
}

void Driver::finish(verdict::Verdict result)
{
    if (done)
        return;
    ticker.stop();
    return_timer.stop();
    gone_timer.stop();
    poll.stop();
    if (result == verdict::Verdict::verified)
        revision_after = carried.revision;
    if (result == verdict::Verdict::already_current)
        revision_after = revision_before;

    // An interrupt while no unit is being upgraded concerns none; one during
    // an attempt reports how long its write (and check) ran.
    if (result == verdict::Verdict::interrupted && !attempt_open) {
        write_started = write_ended = false;
        serial.clear();
    } else if (result == verdict::Verdict::interrupted && write_started) {
        write_ms = machines.b->attempt_so_far().write_ms;
        check_ms = machines.b->attempt_so_far().check_ms;
    }
    const verdict::Row &r = verdict::row(result);
    int exit_code = r.exit_code;
    const QString text = result_text(result);
    const QString line = serial.isEmpty() ? text : serial + QStringLiteral(": ") + text;
    out->line(line);

    QJsonObject object{{"event", "result"}, {"result", r.key}, {"exit_code", r.exit_code}};
    if (!serial.isEmpty()) {
        object.insert("serial", serial);
        object.insert("path", path);
        object.insert("product", product);
        object.insert("revision_before", revision_before);
        object.insert("revision_after", revision_after);
    }
    object.insert("text", line);
    out->json(object);

    // Every run of `upgrade` is an attempt; in `bench` every accepted unit.
    if (!options.report.isEmpty() && (options.command == Options::upgrade || attempt_open)) {
        const auto seconds = [](qint64 ms) { return ms < 0 ? QJsonValue() : QJsonValue(ms / 1000.0); };
        QJsonObject entry{
            {"time", started_at.isValid() ? started_at.toString(Qt::ISODateWithMs)
                                          : QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs)},
            {"tool_version", carried.tool_version},
            {"firmware_revision", carried.revision},
            {"firmware_sha256", carried.sha256},
            {"serial", serial},
            {"path", path},
            {"product", product},
            {"revision_before", revision_before},
            {"revision_after", revision_after},
            {"result", r.key},
            {"exit_code", r.exit_code},
            {"duration_s", seconds(attempt_timer.isValid() ? attempt_timer.elapsed() : -1)},
            {"write_s", seconds(write_ms)},
            {"check_s", seconds(check_ms)},
        };
        QString error;
        if (!append_report_line(options.report, entry, &error)) {
            const QString lost =
                QStringLiteral("Cannot append to the report \"%1\": %2").arg(options.report, error);
            out->line(lost);
            // A unit's own failure says more than the lost line; success does not.
            if (r.exit_code == 0 || r.exit_code == 2) {
                const verdict::Row &report = verdict::row(verdict::Verdict::report_lost);
                exit_code = report.exit_code;
                out->json({{"event", "result"}, {"result", report.key}, {"exit_code", report.exit_code},
                           {"text", lost}});
            }
        }
    }

    attempt_open = false;
    if (options.command == Options::bench && result != verdict::Verdict::interrupted) {
        // The machine stays in its verdict until the unit is unplugged.
        awaiting_removal = true;
        out->line(QStringLiteral("Disconnect the unit"));
        return;
    }
    done = true;
    emit finished(exit_code);
}

QString Driver::result_text(verdict::Verdict result) const
{
    QString text = QString::fromUtf8(verdict::row(result).line);
    if (text.contains(QLatin1String("%1")))
        text = text.arg(revision_before.isEmpty() ? QStringLiteral("unknown") : revision_before);
    if (text.contains(QLatin1String("%2")))
        text = text.arg(revision_after.isEmpty() ? QStringLiteral("unknown") : revision_after);
    switch (result) {
    case verdict::Verdict::interrupted:
        // A unit that holds the carried firmware is read back by the next
        // upgrade; one cut off during its write needs the write again.
        if (!attempt_open)
            return text + QStringLiteral(" while waiting for a unit: nothing was being written");
        if (!write_started)
            return text + QStringLiteral(" before the write: nothing written");
        if (write_ended)
            return text + QStringLiteral(" after the write: the unit was not checked; run upgrade again to check it");
        // Windows ends the tool in seconds; dfu-util finishes the write unobserved.
        if (termination::system_ends_program())
            return text + QStringLiteral(" during the write: the console was closed");
        return text + QStringLiteral(" during the write: upgrade the unit again");
    case verdict::Verdict::partly_written:
        if (termination::protected_child_cut())
            return QStringLiteral("the write was cut off by the interrupt (a second Ctrl+C or signal): the unit has "
                                  "no working firmware, upgrade it again");
        return text;
    case verdict::Verdict::unit_busy:
        if (!failure_reason.isEmpty())
            return text.replace(QStringLiteral("is running;"), QStringLiteral("is running (process %1 holds its lock);")
                                                                    .arg(failure_reason));
        return text;
    case verdict::Verdict::other_product: {
        // The device it is, by its USB id and port.
        const QString which = !device_names.isEmpty() ? device_names
                              : !path.isEmpty()       ? QStringLiteral("0483:df11 on path %1").arg(path)
                                                      : QString();
        return which.isEmpty() ? text : text.replace(QStringLiteral("not a Vanta-7:"),
                                                     QStringLiteral("not a Vanta-7 (%1):").arg(which));
    }
    case verdict::Verdict::check_failed_here: {
        // The place and the reason only ("... in DIR: No space left on device").
        const QString &why = failure_reason;
        const int place = why.indexOf(QLatin1String(" in "));
        const int place_end = place < 0 ? -1 : why.indexOf(QLatin1String(": "), place);
        const int reason = why.lastIndexOf(QLatin1String(": "));
        if (place_end < 0)
            return text + QStringLiteral("; free space on this computer and run upgrade again");
        return text + why.mid(place, place_end - place) + why.mid(reason)
               + QStringLiteral("; free space there and run upgrade again");
    }
    case verdict::Verdict::no_unit:
        return no_unit_text.isEmpty() ? text : no_unit_text;
    default:
        return text;
    }
}

void Driver::on_quit(const termination::Decision &decision)
{
    // A closed console (Windows): the system ends the tool in a few seconds,
    // so what the attempt came to is said now, whatever runs.
    if (termination::system_ends_program()) {
        finish(verdict::Verdict::interrupted);
        termination::program_may_end(verdict::row(verdict::Verdict::interrupted).exit_code);
        return;
    }
    switch (decision.next) {
    case termination::Next::quit_now:
        finish(verdict::Verdict::interrupted);
        break;
    case termination::Next::quit_after_child:
        quit_pending = true;
        out->line(decision.child.command == DFU::upload_FW
                      ? QStringLiteral("Quitting when the read-back has ended (Ctrl+C again cuts it off)")
                      : QStringLiteral("Quitting when the write has ended (Ctrl+C again cuts it off)"));
        machines.a->do_stop();
        if (machines.a->isFinished())
            finish(verdict::Verdict::interrupted);
        break;
    case termination::Next::already_quitting:
        break;
    }
}

} // namespace cli
