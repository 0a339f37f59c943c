/*
 * Takes the last marked 16-byte record from the bytes and judges its product code against the
 * catalogue. Valid is set only when the record is well placed and the code names a known product;
 * otherwise the product and extra bytes already read stay in the result for logging.
 */
#include "device/otp_info.h"

#include <QFile>

#include <algorithm>

namespace Device {

namespace {

constexpr int slot_size = 16;
constexpr int last_slot = 496;
const char marker[] = "\x11\x47\x23\x01";

} // namespace

QString OTP_Info::product_name() const
{
    return product.product_name();
}

OTP_Info::operator QString() const
{
    return QStringLiteral("OTP info:\n")
           + QStringLiteral("Marker ") + (valid ? QStringLiteral("valid") : QStringLiteral("invalid"))
           + QLatin1Char('\n') + QStringLiteral("Product: ") + QString(product) + QLatin1Char('\n');
}

OTP_Info make_OTP_Info(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return OTP_Info{};
    return make_OTP_Info(file.readAll());
}

OTP_Info make_OTP_Info(const QByteArray &bytes)
{
    OTP_Info info;
    if (std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == '\xFF'; })) {
        info.blank = true; // also the empty array
        return info;
    }

    // Only the last record counts; a misplaced last marker is not worked around.
    const int at = bytes.lastIndexOf(QByteArray::fromRawData(marker, 4));
    // The record must start on a slot boundary and lie wholly inside the data. In a 512-byte area,
    // a marker at 32 is accepted and one at 40 is refused, even if an earlier record is well
    // placed.
    if (at < 0 || at % slot_size != 0 || at > last_slot || bytes.size() - at < slot_size)
        return info;

    const auto byte = [&bytes, at](int i) { return static_cast<std::uint8_t>(bytes[at + i]); };
    info.product = make_ProductInfo(ProductInfoRaw{byte(4), {{byte(5), byte(6), byte(7)}}});
    for (int i = 0; i < 8; ++i)
        info.extra[static_cast<std::size_t>(i)] = byte(8 + i);

    if (!is_valid(info.product.type)) {
        qInfo() << "Device not used, has invalid info in its OTP info.";
    } else if (!is_known(info.product.type)) {
        qInfo() << "Unknown device type according to OTP info, " << QString(info.product);
        // The type no longer tells an unknown code from an invalid one after this; raw_code still
        // holds the stored byte.
        info.product.type = invalid;
    } else {
        info.valid = true;
    }
    return info;
}

} // namespace Device
