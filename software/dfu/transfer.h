#pragma once
// Writing the firmware image to the unit's flash, reading the flash back and
// comparing the read-back with the image.

#include <QString>

#include <functional>

#include "dfu/command.h"
#include "dfu/listing_parser.h"
#include "dfu/progress_reader.h"
#include "dfu/write_stage.h"

namespace DFU {

// Each call that touches the unit names it by its listing's path and serial
// (run_unit_command), so that dfu-util addresses that unit and no other.

using ProgressHandler = std::function<void(const ProgressStep &)>;

struct WriteResult {
    Result run;
    // How far the write came: completed when the run exited with 0.
    WriteStage stage = WriteStage::nothing_erased;
    // Empty on success; else dfu-util's own error (not its warnings), or how
    // the run ended when dfu-util said none (killed, not started).
    QString reason;
};

// Writes the raw image from 0x08000000 and sends the leave request; every
// progress step of the erase and the download goes to on_progress, in order,
// in the calling thread. on_silence: dfu-util has written nothing for
// silence_ms() (true), or writes again (false).
WriteResult download_FW_to_device(const QString &image, const DeviceItem &unit,
                                  const ProgressHandler &on_progress = {},
                                  const std::function<void(bool silent)> &on_silence = {});

struct CheckResult {
    bool matches = false;
    bool read_failed = false;   // the read-back run failed (the unit's side)
    // This computer's side: the carried image, or the read-back file (it could
    // not be created, written or read: a full disk, a missing or read-only
    // directory); `why` then names the directory and the reason.
    bool local_failure = false;
    QString why;                // for the log, when it does not match
};

// Reads the flash back into `uploaded` (an old file there is deleted first)
// over the length of `reference` and compares the two. A missing or empty
// reference fails without reading the unit. Upload steps go to on_progress.
CheckResult upload_and_compare_FW_bin(const QString &reference, const QString &uploaded, const DeviceItem &unit,
                                      const ProgressHandler &on_progress = {});

// Reads `length` bytes of flash from its start into `file` (an old file is
// deleted first). The dfu-util run's result.
Result upload_FW_from_device(const QString &file, int length, const DeviceItem &unit);

// Size of the file in bytes, or -1 if it cannot be opened for reading.
int size_of_binary_file(QString file);

// True if both files have the same non-zero size and the same bytes.
bool compare_FW_bin_files(QString first, QString second);

} // namespace DFU
