#pragma once
// How far a write came, read from what dfu-util printed on standard output:
// whether the unit's flash was touched and whether all of the image was sent.

#include <QString>

namespace DFU {

enum class WriteStage : int {
    // No erase began (usage error, missing file, no unit, cannot open or
    // claim it, file ID mismatch): the unit keeps its old firmware.
    nothing_erased = 0,
    // Stopped during the erase or the download: the flash is partly erased.
    stopped_partway = 1,
    // Every block was written and the leave request sent, but dfu-util did not
    // see the unit confirm it (it may have restarted first): only a read-back tells.
    leave_unconfirmed = 2,
    completed = 3,
};

// "nothing_erased", "stopped_partway", "leave_unconfirmed", "completed"
QString write_stage_name(WriteStage stage);

// standard_output is the whole standard output of the "-D" run, exit_code its
// code (-1 for a crash or a program that did not start).
WriteStage write_stage(const QString &standard_output, int exit_code);

} // namespace DFU
