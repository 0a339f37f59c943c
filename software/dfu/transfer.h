#pragma once
// Writing the firmware image to the unit's flash, reading the flash back and
// comparing the read-back with the image.

#include <QString>

#include "dfu/command.h"

namespace DFU {

// Each call that touches the unit names it by `serial`, the serial of its
// listing, so that dfu-util addresses that unit and no other.

// Code of the dfu-util run: 0 on success, its exit code otherwise, -1 on a crash.
// `run`, if given, receives the whole result (what dfu-util said on failure).
int download_FW_to_device(QString image, QString serial, Result *run = nullptr);

// Reads `length` bytes of flash from its start into `file` (an old file is
// deleted first). Returns the code of the dfu-util run.
int upload_FW_from_device(QString file, int length, QString serial);

// Size of the file in bytes, or -1 if it cannot be opened for reading.
int size_of_binary_file(QString file);

// True if the flash, read back into `uploaded` over the length of `reference`,
// equals `reference`. A missing or empty reference fails without reading the unit.
// `why`, if given, receives the reason of a false result for the log;
// `read_failed`, if given, whether the read-back itself failed.
bool upload_and_compare_FW_bin(QString reference, QString uploaded, QString serial,
                               QString *why = nullptr, bool *read_failed = nullptr);

// True if both files have the same non-zero size and the same bytes.
bool compare_FW_bin_files(QString first, QString second);

} // namespace DFU
