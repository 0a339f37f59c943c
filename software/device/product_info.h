#pragma once
// The product identity named by the four product bytes that both the OTP
// record and the firmware information block carry.

#include "device/product_catalogue.h"

#include <QDebug>
#include <QString>

#include <array>
#include <cstdint>

namespace Device {

using ExtBytes = std::array<std::uint8_t, 3>;

// The four bytes as they lie in a record (offsets 4 to 7).
struct ProductInfoRaw {
    std::uint8_t code = 0;
    ExtBytes ext{{0xFF, 0xFF, 0xFF}}; // 0xFF when not programmed
};

struct ProductInfo {
    Type type = invalid;              // catalogue type, unknown for a code without a row
    ExtBytes ext{{0xFF, 0xFF, 0xFF}};
    std::int32_t raw_code = 0;        // the stored code byte, kept when type is unknown/reset

    QString product_name() const;      // "" for a type without a row
    QString product_name_full() const; // "" for a type without a row
    operator QString() const;          // "ProductInfo: TLSM (4)", raw bytes appended when unusual
};

ProductInfo make_ProductInfo(ProductInfoRaw raw);

// Type and further bytes decide; raw_code takes no part.
bool operator==(const ProductInfo &a, const ProductInfo &b);
bool operator!=(const ProductInfo &a, const ProductInfo &b);

QDebug operator<<(QDebug dbg, const ProductInfo &info); // unquoted text form

} // namespace Device
