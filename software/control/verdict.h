#pragma once
// How an attempt ended, and every front end's words for it: the command
// line's result word, JSON key, exit status and line, the window's texts (by
// their ids in settings_GUI.json) and the help's exit table. One row per
// verdict; the window and the command line both read it.

#include <QString>

#include <vector>

namespace verdict {

enum class Verdict : int {
    verified,          // written, returned, read back equal
    already_current,   // the unit held the carried firmware (read back equal), nothing written
    listed,            // `list` ran
    no_unit,           // none attached (after --wait)
    several_units,     // more than one, and nothing picks one
    other_product,     // another product, or one the catalogue does not know
    no_product_record, // blank OTP record
    no_access,         // attached, but this account may not open it
    nothing_written,   // the write failed before the flash was touched
    not_started,       // the write was never begun (the unit was gone or replaced)
    unit_busy,         // the write was never begun: another process upgrades the unit
    partly_written,    // the write stopped part-way: the unit needs another write
    image_damaged,     // the image was refused as damaged
    check_failed,      // the read-back differs
    check_not_run,     // the read-back itself failed on the unit's side
    check_failed_here, // the read-back could not be stored on this computer
    returned_other,    // the unit came back with a revision other than the carried one
    not_back,          // the unit did not come back after the write
    unreadable,        // attached, but reading it failed
    dfu_util_failed,   // dfu-util could not run (did not start, crashed, failed listing)
    interrupted,       // a signal ended the program (after the write, if one ran)
    start_up_failed,   // the tool could not start (working directory, carried files)
    report_lost,       // the attempt's line could not be appended to --report
    usage,             // a usage error
};

struct Row {
    Verdict verdict;
    int exit_code;
    const char *key;  // the command line's result word, and its JSON "result"
    const char *line; // the command line's line after "SERIAL: "; %1 the revision before, %2 after
    // The state machine's reason for B7 (an SM_B::Outcome) that is this
    // verdict; 0 (none) for a verdict that is no such failure.
    int outcome;
    // The window's texts for that failure: while the unit is attached (B7)
    // and once it has gone (B1); empty where the window has none.
    const char *window_now;
    const char *window_kept;
    // The help's exit table: the line for exit_code, given once per code.
    const char *exit_help;
};

// Every row, in the order of the exit status table.
const std::vector<Row> &table();
const Row &row(Verdict verdict);

// The failure the machine keeps in B7 (an SM_B::Outcome, not none) as a
// verdict: a reason without a row of its own is a read-back that differs.
Verdict of_outcome(int outcome);

// Why no unit can be reached (an SM_B::Unreachable reason, given in B1 only:
// never while a written unit is awaited) as a verdict.
Verdict of_unreachable(int reason);

// The help's exit status table, one line per code, from the rows.
QString exit_table();

} // namespace verdict
