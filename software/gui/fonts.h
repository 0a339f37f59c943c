#pragma once
// The product typeface, carried as two resource files (or, in a package, the
// same two files installed by the distribution), registered with the font
// database and made the application's default font.

#include <QString>

namespace support {

extern QString lumetra_font_name; // family of the loaded regular face, "" until loaded

void setup_fonts();
QString load_lumetra_fonts(); // loads on the first call only
QString load_font(const QString &path);
void set_default_font(const QString &family);

} // namespace support
