#pragma once
// The libusb that the installed dfu-util loads, as the system's loader finds
// it, for --version of the build that runs the installed dfu-util.

#include <QString>

namespace DFU::installed_libusb {

// "libusb 1.0.26: the installed /usr/lib/.../libusb-1.0.so.0, which dfu-util
// loads", or why it is not there.
QString line();

} // namespace DFU::installed_libusb
