#pragma once
// The tool's place on the desktop: the name of its desktop entry, by which
// task bars and Wayland compositors match its windows, and the icon that
// every one of its windows carries.

#include <QIcon>
#include <QString>

namespace support {

extern const QString desktop_file_name; // "com.lumetra.upgrade"

// The icon at every size the program carries; null when none is there.
QIcon application_icon();

// Sets the desktop file name and the application's window icon. Call once
// the QApplication exists, before the first window is shown.
void setup_desktop_identity();

} // namespace support
