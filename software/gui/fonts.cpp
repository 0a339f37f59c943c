#include "gui/fonts.h"

#include <QDebug>
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QResource>
#include <QStringList>

namespace support {

QString lumetra_font_name;

namespace {
bool fonts_loaded = false;
} // namespace

QString load_font(const QString &path)
{
    // A carried font is handed over where it lies in the program rather
    // than copied into memory of its own (half a MiB for the two faces); Qt
    // keeps the data for as long as the font is registered, and the
    // program's resources live as long as the program.
    const QResource carried(path);
    const int id = carried.isValid() && carried.compressionAlgorithm() == QResource::NoCompression
                       ? QFontDatabase::addApplicationFontFromData(QByteArray::fromRawData(
                             reinterpret_cast<const char *>(carried.data()), static_cast<int>(carried.size())))
                       : QFontDatabase::addApplicationFont(path);
    if (id < 0)
        qWarning() << "Unable to load font from " << path;
    const QStringList families = QFontDatabase::applicationFontFamilies(id);
    return families.isEmpty() ? QString() : families.first();
}

QString load_lumetra_fonts()
{
    if (!fonts_loaded) {
        // Set first: a failed attempt is not repeated.
        fonts_loaded = true;
        lumetra_font_name = load_font(QStringLiteral(LUMETRA_FONT_REGULAR));
        load_font(QStringLiteral(LUMETRA_FONT_BOLD));
    }
    return lumetra_font_name;
}

void set_default_font(const QString &family)
{
    if (family.isEmpty())
        return;
    // 11 points, with -1 selecting the default weight, and not italic.
    QGuiApplication::setFont(QFont(family, 11, -1, false));
}

void setup_fonts()
{
    lumetra_font_name = load_lumetra_fonts();
    if (!lumetra_font_name.isEmpty()) {
        set_default_font(lumetra_font_name);
        qInfo() << "Load/set default font:" << lumetra_font_name;
    } else {
        qWarning() << "Unable to load/set the Lumetra font as default";
    }
}

} // namespace support
