#pragma once
// What an attempt came to: the one table from what the state machine reports
// to the exit status, the text line and the JSON result of the command line.

#include <QString>

#include <vector>

namespace cli {

enum class Result : int {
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
    report_lost,       // the attempt's line could not be appended to --report
    start_up_failed,   // the tool could not start (working directory, carried files)
    usage,             // a usage error
};

struct Row {
    Result result;
    int exit_code;
    const char *key;  // the JSON "result"
    const char *text; // the text line after "SERIAL: "; %1 the revision before, %2 after
};

// Every row, in the order of the exit status table.
const std::vector<Row> &table();
const Row &row(Result result);

// What the front end saw of the machine that ends an attempt.
enum class Seen {
    verified,       // B6 entered
    other_product,  // B8 entered
    no_record,      // B9 entered in a build that never writes it
    other_revision, // B2 entered after a write
    unreachable,    // B1 with an SM_B::Unreachable reason (detail)
    outcome,        // SM_B::sig_UpgradeFailed with an SM_B::Outcome (detail)
    return_overdue, // the unit did not come back within the bound
    not_started,    // B3 left without the write's run (the command was dropped)
};

struct Attempt {
    bool write_started = false;
    bool write_ended = false;  // the write's dfu-util run ended, well or not
    bool write_failed = false; // the write failed, or was refused before it began
};

Result classify(Seen seen, int detail, const Attempt &attempt);

} // namespace cli
