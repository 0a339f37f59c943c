#pragma once
// Small file, text and build-platform helpers shared by start-up, the
// dfu-util driver and the window.

#include <QChar>
#include <QDebug>
#include <QString>

namespace support_misc {

enum Platform : int {
    Linux = 0,
    macOS = 1,
    windows = 2,
    unknown = 3,
};

#ifdef DEBUG
constexpr bool compiled_w_DEBUG = true;
#else
constexpr bool compiled_w_DEBUG = false;
#endif

// The platform this program is built for.
Platform compiled_for_platform();
bool compiled_for_platform(Platform platform);

// Writes the platform's name unquoted; a value outside the enumeration
// writes an empty text.
QDebug operator<<(QDebug debug, Platform platform);

// Removes a regular file at path; a directory or a missing path is left alone.
void ensure_file_is_deleted(const QString &path);

// Adds u+x, g+x and o+x; false when the file is missing or the change failed.
bool mark_file_executable(const QString &path);

// The one place where a resource path could be exchanged for a file on disk.
QString maybe_use_file_instead_of_resource(const QString &path);

// The whole file as UTF-8 text, cut at the first NUL byte.
// Throws a QString "Couldn't open file: <path>" when it cannot be opened.
QString load_text_file(const QString &path);

QString remove_carriage_returns(QString text, QChar character);

// Logs the path of every entry under ":resources" (diagnostics).
void show_resources();

} // namespace support_misc
