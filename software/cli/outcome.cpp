/*
 * Maps what ended an attempt to one Result, and each Result to its exit status, JSON key and text.
 * classify() combines the observation and its detail with the flags of the write, because the same
 * sight means one thing before a write and another after it. row() then finds the entry for that
 * Result in table(), the one place where statuses and wording are kept.
 */
#include "cli/outcome.h"

#include <algorithm>

#include "control/sm_b.h"
#include "frame/command_line.h"

namespace cli {


// Built on the first call and kept for the life of the program, so references to its rows stay
// valid. Several results share an exit status (7 stands for nothing_written, not_started and
// unit_busy); the key is what tells them apart.
const std::vector<Row> &table()
{
    static const std::vector<Row> rows{
        {Result::verified, 0, "verified", "upgraded from %1 to %2 and verified"},
        {Result::listed, 0, "listed", "listed"},
        {Result::start_up_failed, 1, "start_up_failed", "the tool cannot start"},
        {Result::already_current, 2, "already_current",
         "already holds the carried firmware %2 (verified, nothing written)"},
        {Result::no_unit, 3, "no_unit",
         "no unit attached: start the unit in its USB boot loader and connect it, or give --wait SECONDS"},
        {Result::several_units, 4, "several_units",
         "more than one unit attached: pick one with --serial or --port"},
        {Result::other_product, 5, "other_product", "not a Vanta-7: not written; this tool upgrades the Vanta-7 only"},
        {Result::no_product_record, 5, "no_product_record",
         "the unit has no product record: not written; Lumetra service can help"},
        {Result::no_access, 6, "no_access",
         "no access to the unit: give this account access with a udev rule and a group such as "
         "plugdev (see ACCESS in lumetra-upgrade-cli(1))"},
        {Result::nothing_written, 7, "nothing_written",
         "the write failed before anything was written: the unit keeps firmware %1; run upgrade again"},
        {Result::not_started, 7, "not_started",
         "the write did not start: the unit was gone or replaced; nothing written; connect the unit in its "
         "USB boot loader and run upgrade again"},
        {Result::unit_busy, 7, "unit_busy",
         "the write did not start: another upgrade of this unit is running; nothing written; let that upgrade "
         "end first"},
        {Result::partly_written, 8, "partly_written",
         "the write failed part-way: the unit has no working firmware, upgrade it again"},
        {Result::image_damaged, 8, "image_damaged",
         "the write was refused: the carried image is damaged; install the tool again"},
        {Result::check_failed, 9, "check_failed",
         "the check failed: the flash read back differs from the carried firmware; run upgrade again"},
        {Result::check_not_run, 9, "check_not_run",
         "the check failed: the flash could not be read back; keep the unit connected and run upgrade again"},
        {Result::check_failed_here, 9, "check_failed_here",
         "the check failed on this computer: the read-back could not be stored"},
        {Result::returned_other, 9, "returned_other",
         "the check failed: the unit came back with firmware %2; run upgrade again"},
        {Result::not_back, 9, "not_back",
         "the check failed: the unit did not come back after the write; start it in its USB boot loader "
         "again and run upgrade again to check it"},
        {Result::dfu_util_failed, 10, "dfu_util_failed",
         "dfu-util could not run: unplug the unit, plug it in again and run the command again (--verbose "
         "shows why)"},
        {Result::unreadable, 11, "unreadable",
         "the unit cannot be read: start it again in its USB boot loader, reconnect it and run the command "
         "again (--verbose shows why)"},
        {Result::report_lost, 12, "report_lost", "the attempt's line could not be appended to the report"},
        {Result::usage, usage_error_exit_code, "usage", "usage error"},
        {Result::interrupted, 130, "interrupted", "interrupted"},
    };
    return rows;
}

// Every Result must have its row: the search result is dereferenced without a test for the end.
const Row &row(Result result)
{
    const auto &rows = table();
    return *std::find_if(rows.begin(), rows.end(), [result](const Row &r) { return r.result == result; });
}

// detail is read only for unreachable and outcome, each with its own SM_B enumeration, so a value
// means nothing without seen.
Result classify(Seen seen, int detail, const Attempt &attempt)
{
    switch (seen) {
    case Seen::verified:
        // The read-back matched in both cases; only write_started tells an upgrade from a unit
        // that already held the firmware.
        return attempt.write_started ? Result::verified : Result::already_current;
    case Seen::other_product:
        // Before a write this is a foreign unit, exit 5; after one it is a failed check, exit 9.
        return attempt.write_ended ? Result::returned_other : Result::other_product;
    case Seen::no_record:
        return attempt.write_ended ? Result::returned_other : Result::no_product_record;
    case Seen::other_revision:
        return Result::returned_other;
    case Seen::return_overdue:
        return Result::not_back;
    case Seen::not_started:
        return Result::not_started;
    case Seen::unreachable:
        switch (detail) {
        case SM_B::listing_failed:
            return Result::dfu_util_failed;
        case SM_B::no_access:
            return Result::no_access;
        case SM_B::unreadable:
            // A unit that comes back and cannot be read has not passed its check.
            return attempt.write_ended && !attempt.write_failed ? Result::check_not_run
                                                                : Result::unreadable;
        case SM_B::several_units:
            return Result::several_units;
        // Unlike unreadable, this ignores the flags: the result is 11 even after a completed
        // write.
        case SM_B::unreadable_listing:
            return Result::unreadable;
        case SM_B::another_device:
            return attempt.write_ended ? Result::returned_other : Result::other_product;
        // Any other reason counts as an absent unit: exit 9 when a write went through, exit 3
        // before a write or after a failed one.
        default:
            return attempt.write_ended && !attempt.write_failed ? Result::not_back : Result::no_unit;
        }
    case Seen::outcome:
        switch (detail) {
        case SM_B::nothing_written:
            return Result::nothing_written;
        case SM_B::partly_written:
            return Result::partly_written;
        case SM_B::image_damaged:
            return Result::image_damaged;
        case SM_B::differs:
            return Result::check_failed;
        // The names cross here: SM_B::check_failed becomes Result::check_not_run, while
        // SM_B::differs above becomes Result::check_failed.
        case SM_B::check_failed:
            return Result::check_not_run;
        case SM_B::check_failed_here:
            return Result::check_failed_here;
        case SM_B::returned_other:
            return Result::returned_other;
        case SM_B::not_started:
            return Result::not_started;
        // Nothing was written, so this ends like several units found at the start, exit 4.
        case SM_B::not_started_several:
            return Result::several_units;
        case SM_B::unit_busy:
            return Result::unit_busy;
        // An outcome without a case of its own is treated as a failed check, exit 9, never as
        // success.
        default:
            return Result::check_failed;
        }
    }
    // Reached only when seen is none of the enumerators, as each case above returns.
    return Result::check_failed;
}

} // namespace cli
