/*
 * Locates a block by its begin and end markers, checks that the distance between them fits a fixed
 * header plus whole key/value pairs, and only then decodes the fields. The path overload reads the
 * file and hands its bytes to the other one, which returns an FW_Info with valid still false as
 * soon as a check fails.
 */
#include "device/fw_info.h"

#include <QFile>

#include <cstring>

namespace Device {

namespace {

constexpr int field_size = 32;
// The sum is 4 marker bytes, 4 product bytes and two 32-byte text fields, so pairs start at offset
// 72.
constexpr int header_size = 72; // markers, product bytes, name, revision
constexpr int pair_size = 2 * field_size;
constexpr int last_marker_index = 1948;
const char begin_marker[] = "\x12\x47\x23\x01";
const char end_marker[] = "\x13\x47\x23\x01";

} // namespace

int local_strlen(const char *p)
{
    const void *nul = std::memchr(p, '\0', field_size);
    return nul ? static_cast<int>(static_cast<const char *>(nul) - p) : -1;
}

QString get_string(const QByteArray &data, int start)
{
    // Subtracting on the size side avoids overflow in start + 32; data shorter than 32 bytes gives
    // a negative limit, which refuses every start.
    if (start < 0 || start > data.size() - field_size)
        return QString();
    const int len = local_strlen(data.constData() + start);
    return len > 0 ? QString::fromUtf8(data.constData() + start, len) : QString();
}

FW_Info make_FW_Info(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return FW_Info{};
    return make_FW_Info(file.readAll());
}

FW_Info make_FW_Info(const QByteArray &bytes)
{
    FW_Info info;
    // The length 4 leaves out the literal's closing NUL, which is not part of the marker.
    const int beg = bytes.indexOf(QByteArray::fromRawData(begin_marker, 4));
    const int end = bytes.indexOf(QByteArray::fromRawData(end_marker, 4));
    if (beg == -1 || end == -1) {
        qDebug() << "index_beg = " << beg << "index_end = " << end;
        return info;
    }
    if (beg > last_marker_index || end > last_marker_index)
        return info;
    const int pair_bytes = end - beg - header_size;
    // An end marker ahead of the begin marker gives a negative count. With beg 100 and end 300,
    // 128 bytes remain, which is two pairs; end 310 leaves 138 and is refused.
    if (pair_bytes < 0 || pair_bytes % pair_size != 0) {
        qDebug() << "index_beg = " << beg << "index_end = " << end
                 << "nr_of_pair_bytes =" << pair_bytes;
        return info;
    }

    // Every field lies before the end marker, so inside the data.
    const auto byte = [&bytes, beg](int i) { return static_cast<std::uint8_t>(bytes[beg + i]); };
    info.product = make_ProductInfo(ProductInfoRaw{byte(4), {{byte(5), byte(6), byte(7)}}});
    info.name = get_string(bytes, beg + 8);
    info.revision = get_string(bytes, beg + 40);
    for (int k = 0; k < pair_bytes / pair_size; ++k) {
        const int at = beg + header_size + pair_size * k;
        const QString key = get_string(bytes, at);
        const QString value = get_string(bytes, at + field_size);
        // An empty key or value ends the list but does not make the block invalid.
        if (key.isEmpty() || value.isEmpty())
            break;
        info.details.append(Detail(key, value));
    }
    info.valid = true;
    return info;
}

FW_Info::operator QString() const
{
    QString text = QStringLiteral("FW info:\n");
    if (!valid)
        return text + QStringLiteral("\tInvalid");
    text += QStringLiteral("  Type: %1\n").arg(QString(product));
    text += QStringLiteral("  Name: ") + name + QLatin1Char('\n');
    text += QStringLiteral("  Rev.: ") + revision + QLatin1Char('\n');
    text += QStringLiteral("  Details:");
    for (const Detail &d : details) {
        text += QStringLiteral("\n    ") + d.first.leftJustified(31, QLatin1Char(' '))
                + QStringLiteral(": ") + d.second.leftJustified(31, QLatin1Char(' '));
    }
    return text;
}

QDebug operator<<(QDebug dbg, const FW_Info &info)
{
    QDebugStateSaver saver(dbg);
    dbg.noquote() << QString(info);
    return dbg;
}

} // namespace Device
