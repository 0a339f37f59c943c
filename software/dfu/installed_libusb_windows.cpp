#include "dfu/installed_libusb.h"

namespace DFU::installed_libusb {

// A Windows build always carries its dfu-util (cmake/dfu_util.cmake).
QString line()
{
    return QStringLiteral("libusb: the one the installed dfu-util loads");
}

} // namespace DFU::installed_libusb
