/*
 * Supplies the permission-related wording for a unit that cannot be opened, as string literals
 * that callers may keep but must not free.
 */
#include "frame/usb_access.h"

namespace usb_access {

const char *no_access_text()
{
    return "no access to the unit: give this account access with a udev rule and a group such as "
           "plugdev (see ACCESS in lumetra-upgrade-cli(1))";
}

const char *no_access_help()
{
    return "no access to the unit (udev: see lumetra-upgrade-cli(1))";
}

const char *no_access_hint()
{
    // The leading space separates this from the words it follows.
    return " (no access: see ACCESS in lumetra-upgrade-cli(1))";
}

const char *no_access_layout_id()
{
    return "status_noAccess";
}

} // namespace usb_access
