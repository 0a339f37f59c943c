/*
 * Turns four raw product bytes into a catalogue type while keeping the original code beside it,
 * and derives names and log text from the matching row.
 */
#include "device/product_info.h"

#include <algorithm>

namespace Device {

namespace {

QString hex2(int byte)
{
    return QStringLiteral("%1").arg(byte, 2, 16, QLatin1Char('0'));
}

const Product *row_of(Type type)
{
    const Products &rows = catalogue();
    const auto it = rows.find(type);
    // The pointer stays usable because the catalogue is a constant static that is never resized.
    return it == rows.end() ? nullptr : &*it;
}

} // namespace

ProductInfo make_ProductInfo(ProductInfoRaw raw)
{
    ProductInfo info;
    info.type = to_Type(raw.code);
    info.ext = raw.ext;
    info.raw_code = raw.code;
    return info;
}

bool operator==(const ProductInfo &a, const ProductInfo &b)
{
    // Two different codes without a row both have type unknown, so they compare equal when their
    // further bytes match.
    return a.type == b.type && a.ext == b.ext;
}

bool operator!=(const ProductInfo &a, const ProductInfo &b)
{
    return !(a == b);
}

QString ProductInfo::product_name() const
{
    const Product *row = row_of(type);
    return row ? row->product_name : QString();
}

QString ProductInfo::product_name_full() const
{
    const Product *row = row_of(type);
    return row ? row->product_name_full : QString();
}

ProductInfo::operator QString() const
{
    // to_QString already yields "impossible type" for a value without a row.
    QString text = QStringLiteral("ProductInfo: %1 (%2)")
                       .arg(to_QString(type), QString::number(static_cast<int>(type)));
    const bool ext_programmed =
        std::any_of(ext.begin(), ext.end(), [](std::uint8_t b) { return b != 0xFF; });
    // Code 0x05 with unprogrammed further bytes prints "ProductInfo: unknown (254) [05 ff ff ff]".
    // Once the OTP decoder has reset such a type to invalid, the raw bytes appear only if a
    // further byte is programmed.
    if (type == unknown || ext_programmed) {
        text += QStringLiteral(" [%1 %2 %3 %4]")
                    .arg(hex2(raw_code), hex2(ext[0]), hex2(ext[1]), hex2(ext[2]));
    }
    return text;
}

QDebug operator<<(QDebug dbg, const ProductInfo &info)
{
    QDebugStateSaver saver(dbg);
    dbg.noquote() << QString(info);
    return dbg;
}

} // namespace Device
