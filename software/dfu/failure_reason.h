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
QString failure_reason(const QString &standard_error, const QString &program = QString());

} // namespace DFU
