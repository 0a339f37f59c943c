#pragma once
// The facts of the firmware the tool carries, and the start-up check that the
// dfu-util it runs can be run and is the expected version.

#include <QString>

#include "device/fw_info.h"

namespace DFU {

// Decodes the information block of the carried raw image in the working
// directory, anew on every call.
Device::FW_Info read_FW_Info_from_desired_FW();

// The carried image's block, read on the first call only (even if that read
// gives an invalid block) and kept for the life of the program.
const Device::FW_Info &desired_FW_Info();

namespace dfu_util {

// The exact "-V" banner of the carried dfu-util.
extern const QString expected_output_of_execution_test;

// True when "dfu-util -V" exits with 0 and prints exactly the expected banner.
bool execution_test();

// Whether the last execution_test() failed (false until one has run), so that
// the window can say so instead of asking for a unit.
bool execution_test_failed();
// Why the last execution_test() failed where its dfu-util could not even be
// started ("Too many open files"); empty when it ran.
QString execution_test_start_error();

} // namespace dfu_util
} // namespace DFU
