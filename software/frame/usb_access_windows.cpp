#include "frame/usb_access.h"

namespace usb_access {

// Without WinUSB bound to 0483:df11, dfu-util says "Cannot open DFU device
// 0483:df11" (or lists nothing). Device Manager binds the inbox WinUSB by
// hand where no signed driver package is installed.
const char *no_access_text()
{
    return "no access to the unit: Windows has no WinUSB driver for its boot loader (USB 0483:df11), which "
           "dfu-util needs; install the driver (the installer's \"USB driver for the unit\", or in Device "
           "Manager: STM32 BOOTLOADER, Update driver, Browse my computer, Let me pick, Universal Serial Bus "
           "devices, WinUsb Device), then unplug and reconnect the unit";
}

const char *no_access_help()
{
    return "no access to the unit (Windows: its WinUSB driver is missing)";
}

const char *no_access_hint()
{
    return " (no access: Windows has no WinUSB driver for it)";
}

const char *no_access_layout_id()
{
    return "status_noAccessWindows";
}

} // namespace usb_access
