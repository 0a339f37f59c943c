#pragma once
// Product type codes of the flash unit family and the catalogue that turns a
// code into tags and names for logs and the window.

#include <QDebug>
#include <QString>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace Device {

// One byte as stored in a unit's records. A variable may hold any byte value
// (filled from raw data); every operation below copes with values without a row.
enum Type : std::uint8_t {
    invalid = 0x00,
    Orvane = 0x03,
    Talsum = 0x04,
    Q3w = 0x0B,
    Demora = 0x1E,
    Brivex = 0x2B,
    Nuvolt = 0x84,
    Skelda = 0x8C,
    unknown = 0xFE,
    undefined = 0xFF,
};

struct Product {
    Type type;
    QString tag;
    QString code_name;
    QString product_name;
    QString product_name_full; // may hold "<br>": shown in a rich-text label
};

// The catalogue rows in table order; "not found" is end().
struct Products : std::vector<Product> {
    using std::vector<Product>::vector;

    const_iterator find(Type type) const;
    const_iterator find(std::uint8_t code) const;
    const_iterator find(const QString &tag) const; // exact, case-sensitive
};

// The one catalogue. It is built on first use, so catalogue() and every
// function below are safe during static initialisation of other files;
// the reference `products` itself is only bound once this file is initialised.
const Products &catalogue();
extern const Products &products;

Type to_Type(std::uint8_t code);   // unknown when no row has the code
Type to_Type(const QString &tag);  // invalid for "", unknown when no row has the tag

bool is_valid(Type type); // neither 0 nor 255
bool is_known(Type type); // valid and not 254

QString to_QString(Type type);  // the tag, or "impossible type"
std::string to_string(Type type); // the same, UTF-8

std::ostream &operator<<(std::ostream &os, Type type);
QDebug operator<<(QDebug dbg, Type type); // unquoted tag

} // namespace Device
