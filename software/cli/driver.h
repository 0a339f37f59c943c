#pragma once
// Drives the shared state machine for `upgrade` and `bench` as the window
// does (it starts the write where the window offers its button) and turns
// what the machine reports into lines, JSON objects and report lines.

#include <QElapsedTimer>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QTimer>

#include "cli/options.h"
#include "control/sm_b.h"
#include "control/verdict.h"
#include "cli/output.h"
#include "device/fw_info.h"
#include "dfu/listing_parser.h"
#include "frame/session.h"
#include "frame/termination.h"

class QThread;

namespace cli {

struct Carried {
    QString revision;
    QString sha256;
    QString tool_version;
};

class Driver : public QObject {
    Q_OBJECT

public:
    Driver(const Options &options, Output *output, session::Machines machines, Carried carried);

    // upgrade: picks the unit (waiting up to --wait), then starts the machines.
    // bench: starts them at once.
    void start();

    // A signal's decision while the event loop runs (termination.h).
    void on_quit(const termination::Decision &decision);

    // After the event loop: until a look for the unit that still runs has
    // ended (a listing a signal ended, or one that is killed after 2 s).
    void wait_for_look();

signals:
    // The program ends with this code.
    void finished(int exit_code);

private:
    void look_for_unit();
    void unit_looked_for(const DFU::ScanResult &scan);
    void start_machines();
    // The tool cannot go on: the result line with the reason.
    void fail(verdict::Verdict result, const QString &why);
    void connect_machine();
    void connect_progress(SM_B *b);

    void unit_accepted(const QString &serial, const QString &path, const QString &product,
                       const QString &revision, bool returned);
    void attempt_ended(const SM_B::AttemptEnd &end);
    void finish(verdict::Verdict result);
    // The line for a result, with what this attempt knows: the revisions,
    // the device, the place, what an interrupt cut off.
    QString result_text(verdict::Verdict result) const;
    void new_attempt();
    void begin_phase(const QString &name, const char *key);

    Options options;
    Output *out;
    session::Machines machines;
    Carried carried;

    bool attempt_open = false;   // a unit was accepted and has no result yet
    bool write_started = false;  // the attempt's write began
    bool write_ended = false;    // and sent the whole image
    bool accepted = false;       // the machine accepted the attempt's unit
    bool done = false;           // the program's result is out
    bool awaiting_removal = false; // bench: the last unit has its result
    bool quit_pending = false;   // a signal came during a write
    bool said_waiting = false;   // upgrade --wait: the wait was announced
    bool other_unit_said = false; // B5: another unit was said to be attached
    int last_unreachable = -1;   // bench: the last reason said

    QString serial, path, product, revision_before, revision_after;
    QString device_names; // DFU-mode devices that are not units, for other_product
    QString no_unit_text; // no_unit said more exactly (--serial, --wait)
    QString failure_reason; // the machine's words for the failure (the lock's holder, the place)
    QDateTime started_at;
    QElapsedTimer attempt_timer;
    qint64 write_ms = -1, check_ms = -1;

    QElapsedTimer waited;        // upgrade: since the look for the unit began
    QThread *look = nullptr;     // upgrade: the listing that looks for the unit, while it runs
    DFU::ScanResult looked;      // what it found (written in its thread, read once it has ended)
    QTimer poll;                 // upgrade: the next look for the unit
    QTimer ticker;               // the elapsed-time progress
    QTimer return_timer;         // the unit's return after the write
    QTimer gone_timer;           // upgrade: the accepted unit went before the write
    int progress_phase = -1;     // the phase of the last progress report; -1: none yet in this phase
    int json_step = -1;          // its last tenth sent as JSON
};

} // namespace cli
