#pragma once
// What stands between the user and a unit that is attached but cannot be
// opened, in the platform's terms: on Linux the device node's permissions
// (a udev rule), on Windows the driver (libusb opens the unit's DFU boot
// loader only when WinUSB is bound to it, which the boot loader does not ask
// Windows for). The texts name the cause and the next step.

namespace usb_access {

// The command line's line for exit 6, after "SERIAL: ".
const char *no_access_text();
// Its words in the exit status table of --help.
const char *no_access_help();
// `list`, after "cannot be opened" for the unit's boot loader.
const char *no_access_hint();
// The layout text (settings_GUI.json) the window shows.
const char *no_access_layout_id();

} // namespace usb_access
