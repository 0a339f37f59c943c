/*
 * Keeps one constant table of products and answers lookups by code or tag with a linear search.
 * The conversions build on those searches and replace a missing row with a fallback value, so
 * their callers never handle end(). They reach the table through catalogue(), which makes them
 * independent of when the products reference is bound.
 */
#include "device/product_catalogue.h"

#include <algorithm>

namespace Device {

const Products &catalogue()
{
    static const Products rows{
        {invalid, "invalid", "Invalid", "N/A", "N/A"},
        {undefined, "undefined", "Undefined", "?", "?"},
        {Orvane, "ORVN", "Orvane", "Vanta-6", "Vanta-6 Radiq"},
        {Talsum, "TLSM", "Talsum", "Vanta-7", "Lumetra Vanta-7"},
        {Brivex, "BRVX", "Brivex", "Q3", "Q3 Radiq"},
        {Q3w, "Q3W", "Q3w", "Q3 Workline", "Q3 Workline"},
        {Nuvolt, "NUVL", "Nuvolt", "C7Z", "Lumetra C7Z"},
        {Demora, "DMRA", "Demora", "C40", "Lumetra C40"},
        {Skelda, "SKLD", "Skelda", "M50", "Lumetra M50 Plus<br>Lumetra M50"},
        {unknown, "unknown", "Unknown", "unknown", "unknown"},
    };
    return rows;
}

const Products &products = catalogue();

Products::const_iterator Products::find(Type type) const
{
    return std::find_if(begin(), end(), [type](const Product &p) { return p.type == type; });
}

Products::const_iterator Products::find(std::uint8_t code) const
{
    // The cast selects the Type overload; without it this function would call itself. Type has a
    // fixed one-byte base, so every code is representable.
    return find(static_cast<Type>(code));
}

Products::const_iterator Products::find(const QString &tag) const
{
    return std::find_if(begin(), end(), [&tag](const Product &p) { return p.tag == tag; });
}

Type to_Type(std::uint8_t code)
{
    const Products &rows = catalogue();
    const auto it = rows.find(code);
    // Codes without a row collapse into one value: 0x05 and 0x06 both give unknown, so a caller
    // that needs the byte must keep it separately.
    return it == rows.end() ? unknown : it->type;
}

Type to_Type(const QString &tag)
{
    // Without this test an empty tag would match no row and come back as unknown.
    if (tag.isEmpty())
        return invalid;
    const Products &rows = catalogue();
    const auto it = rows.find(tag);
    return it == rows.end() ? unknown : it->type;
}

bool is_valid(Type type)
{
    return type != invalid && type != undefined;
}

bool is_known(Type type)
{
    return is_valid(type) && type != unknown;
}

QString to_QString(Type type)
{
    const Products &rows = catalogue();
    const auto it = rows.find(type);
    // Reached only by a Type filled from raw data, such as 0x05 cast directly; to_Type would have
    // turned that code into unknown.
    return it == rows.end() ? QStringLiteral("impossible type") : it->tag;
}

std::string to_string(Type type)
{
    return to_QString(type).toStdString();
}

std::ostream &operator<<(std::ostream &os, Type type)
{
    return os << to_string(type);
}

QDebug operator<<(QDebug dbg, Type type)
{
    QDebugStateSaver saver(dbg);
    dbg.noquote() << to_QString(type);
    return dbg;
}

} // namespace Device
