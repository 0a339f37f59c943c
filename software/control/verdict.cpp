/*
 * Ties each way an attempt or run can end to a process exit code, a short name, the words shown
 * for it and, where there is one, the state machine's Outcome. One constant table holds all of
 * this, and the functions below it are lookups into it or a printout of it. SM_B calls
 * of_outcome() on entering B7 to turn its failure reason into the verdict it reports. Scan reasons
 * have no column in the table, so of_unreachable() maps them with a switch of its own.
 */
#include "control/verdict.h"

#include <algorithm>

#include "control/sm_b.h"
#include "frame/command_line.h"
#include "frame/quit_signals.h"
#include "frame/usb_access.h"

namespace verdict {

// Row order matters twice: exit_table() prints the rows in this order, and of_outcome() takes the
// first row that matches. In the texts %1 is the firmware revision before the write and %2 the one
// after it or carried. Some texts hold %2 alone, and QString::arg() fills the lowest-numbered
// marker present, so a plain first arg() would land there.
const std::vector<Row> &table()
{
    using V = Verdict;
    // Built once, on the first call, so the usb_access and quit_signals texts are asked for only
    // then. The help column is kept as a bare pointer, so what it points to must live as long as
    // the table.
    static const std::vector<Row> rows{
        {V::verified, 0, "verified", "upgraded from %1 to %2 and verified", SM_B::none, "", "",
         "upgraded and verified (list: the listing ran)"},
        {V::listed, 0, "listed", "listed", SM_B::none, "", "", ""},
        {V::start_up_failed, 1, "start_up_failed", "the tool cannot start", SM_B::none, "", "",
         "the tool cannot start (working directory, carried files)"},
        {V::already_current, 2, "already_current", "already holds the carried firmware %2 (verified, nothing written)",
         SM_B::none, "", "", "the unit already holds the carried firmware (verified, not written)"},
        {V::no_unit, 3, "no_unit",
         "no unit attached: start the unit in its USB boot loader and connect it, or give --wait SECONDS",
         SM_B::none, "", "", "no unit attached (after --wait)"},
        {V::several_units, 4, "several_units", "more than one unit attached: pick one with --serial or --port",
         SM_B::not_started_several, "status_severalUnitsDropped", "status_severalUnitsDropped",
         "more than one unit attached and no --serial or --port"},
        {V::other_product, 5, "other_product", "not a Vanta-7: not written; this tool upgrades the Vanta-7 only",
         SM_B::none, "", "", "not a Vanta-7, or a unit without product record: not written"},
        {V::no_product_record, 5, "no_product_record",
         "the unit has no product record: not written; Lumetra service can help", SM_B::none, "", "", ""},
        // What blocks access is the platform's: a udev rule, or Windows' WinUSB driver.
        {V::no_access, 6, "no_access", usb_access::no_access_text(), SM_B::none, "", "",
         usb_access::no_access_help()},
        {V::nothing_written, 7, "nothing_written",
         "the write failed before anything was written: the unit keeps firmware %1; run upgrade again",
         SM_B::nothing_written, "status_nothingWritten", "last_nothingWritten",
         "the write failed or did not start: nothing written"},
        {V::not_started, 7, "not_started",
         "the write did not start: the unit was gone or replaced; nothing written; connect the unit in its "
         "USB boot loader and run upgrade again",
         SM_B::not_started, "status_notStarted", "status_notStarted", ""},
        {V::unit_busy, 7, "unit_busy",
         "the write did not start: another upgrade of this unit is running; nothing written; let that upgrade "
         "end first",
         SM_B::unit_busy, "status_unitBusy", "status_unitBusy", ""},
        {V::partly_written, 8, "partly_written",
         "the write failed part-way: the unit has no working firmware, upgrade it again", SM_B::partly_written,
         "status_writeFailed", "last_partlyWritten", "the write failed part-way: upgrade the unit again"},
        {V::image_damaged, 8, "image_damaged",
         "the write was refused: the carried image is damaged; install the tool again", SM_B::image_damaged,
         "status_imageDamaged", "status_imageDamaged", ""},
        // The read-back did not match: say so, not the revision the unit claims.
        {V::check_failed, 9, "check_failed",
         "the check failed: the flash read back differs from the carried firmware; run upgrade again",
         SM_B::differs, "status_fwDiffers", "last_differs",
         "the check failed (read-back differs or could not run, unit not back\n"
         "       or back with another firmware)"},
        {V::check_not_run, 9, "check_not_run",
         "the check failed: the flash could not be read back; keep the unit connected and run upgrade again",
         SM_B::check_failed, "status_verifyFailed", "last_notChecked", ""},
        {V::check_failed_here, 9, "check_failed_here",
         "the check failed on this computer: the read-back could not be stored", SM_B::check_failed_here,
         "status_verifyFailedHere", "last_notChecked", ""},
        {V::returned_other, 9, "returned_other", "the check failed: the unit came back with firmware %2; run upgrade again",
         SM_B::returned_other, "status_returnedOther", "last_differs", ""},
        {V::not_back, 9, "not_back",
         "the check failed: the unit did not come back after the write; start it in its USB boot loader "
         "again and run upgrade again to check it",
         SM_B::none, "", "", ""},
        {V::dfu_util_failed, 10, "dfu_util_failed",
         "dfu-util could not run: unplug the unit, plug it in again and run the command again (--verbose "
         "shows why)",
         SM_B::none, "", "", "dfu-util could not run"},
        {V::unreadable, 11, "unreadable",
         "the unit cannot be read: start it again in its USB boot loader, reconnect it and run the command "
         "again (--verbose shows why)",
         SM_B::none, "", "", "the unit cannot be read"},
        {V::report_lost, 12, "report_lost", "the attempt's line could not be appended to the report", SM_B::none,
         "", "", "the attempt's line could not be added to --report (instead of 0 or 2)"},
        {V::usage, usage_error_exit_code, "usage", "usage error", SM_B::none, "", "", "usage error"},
        {V::interrupted, 130, "interrupted", "interrupted", SM_B::none, "", "", quit_signals::interrupted_help()},
    };
    return rows;
}

// The verdict must have a row: the search result is dereferenced without a test for the end, so a
// new Verdict value needs its row in table() too. The reference stays valid for the rest of the
// run because the table is static.
const Row &row(Verdict verdict)
{
    const auto &rows = table();
    return *std::find_if(rows.begin(), rows.end(), [verdict](const Row &r) { return r.verdict == verdict; });
}

// The names cross over here: SM_B::differs gives check_failed, while SM_B::check_failed gives
// check_not_run.
Verdict of_outcome(int outcome)
{
    // Rows without an outcome hold none, so none must not be compared: it would match the first
    // row, and a failure would come out as verified with exit code 0.
    for (const Row &r : table())
        if (outcome != SM_B::none && r.outcome == outcome)
            return r.verdict;
    // Reached for none and for an Outcome that no row carries: such an end counts as a failed
    // check, exit code 9, not as a success.
    return Verdict::check_failed;
}

// Takes an SM_B::Unreachable value, as sig_UnitUnreachable carries it.
Verdict of_unreachable(int reason)
{
    switch (reason) {
    case SM_B::listing_failed:
        return Verdict::dfu_util_failed;
    case SM_B::no_access:
        return Verdict::no_access;
    case SM_B::unreadable:
    case SM_B::unreadable_listing:
        return Verdict::unreadable;
    case SM_B::several_units:
        return Verdict::several_units;
    case SM_B::another_device:
        return Verdict::other_product;
    // Includes reachable, which means that nothing is wrong but no unit is attached.
    default:
        return Verdict::no_unit;
    }
}

QString exit_table()
{
    QString text = QStringLiteral("\nExit status:\n");
    for (const Row &r : table()) {
        // Rows that share an exit code leave the help empty in all but one, so a code is listed
        // once: of the five rows with code 9, only check_failed prints.
        if (*r.exit_help == '\0')
            continue;
        // The code is padded on the right to five characters after two spaces, so help starts at
        // column seven; a line break inside a help text needs seven spaces after it to line up.
        // The help goes in last, so a percent sign in it is not taken for a marker.
        text += QStringLiteral("  %1%2\n").arg(r.exit_code, -5).arg(QLatin1String(r.exit_help));
    }
    return text;
}

} // namespace verdict
