#pragma once
// Picks dfu-util's own error out of its standard error, past its warnings.

#include <QString>

namespace DFU {

// The last line of standard_error that begins with the program's name and ": "
// and is not a warning, as it stands (prefix included); empty when there is
// none. dfu-util prefixes its messages with "dfu-util: " and its option errors
// with the path it was started by; program is that path (the simulator's
// script, say), and "dfu-util" is always taken too. Warnings: "Warning: ...",
// the DFU suffix notice, "Non-valid multiplier ...", and the probe's
// "Failed to retrieve string descriptor ..." and "Device has DFU interface,
// but has no DFU functional descriptor". Lines without the prefix (the usage
// text, "DFU state(...) = ...", an empty line) are never the reason. A
// transfer warning such as "dfuse_upload: libusb_control_transfer returned
// -9 (LIBUSB_ERROR_PIPE)" counts as an error: a failed upload prints nothing else.
//
// dfu-util built for Windows (MinGW, which has no err.h) prints its errors
// and warnings bare ("No DFU capable USB device available", an errno text
// first: "No such file or directory: Could not open file ..."), its option
// errors with the path it was started by in native form. With
// Messages::also_bare a line without a prefix counts too, unless it is a
// warning, libusb's own ("libusb: ..."), or the usage text (from "Usage:"
// on, and any indented line); lines end in "\r\n" there.
enum class Messages { prefixed, also_bare };
QString failure_reason(const QString &standard_error, const QString &program = QString(),
                       Messages messages = Messages::prefixed);

} // namespace DFU
