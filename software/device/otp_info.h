#pragma once
// Decoder of the factory record in a unit's 512-byte OTP area, which says
// which product the unit is.

#include "device/product_info.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <cstdint>

namespace Device {

struct OTP_Info {
    ProductInfo product;                 // code 0 when no record was taken
    std::array<std::uint8_t, 8> extra{}; // record bytes 8 to 15, not interpreted
    bool valid = false;                  // record found and names a valid, known product
    bool blank = false;                  // area empty or every byte 0xFF

    QString product_name() const;
    operator QString() const; // three lines, each ended by '\n'
};

// An unreadable file gives the empty record with blank false.
OTP_Info make_OTP_Info(const QString &path);
OTP_Info make_OTP_Info(const QByteArray &bytes);

} // namespace Device
