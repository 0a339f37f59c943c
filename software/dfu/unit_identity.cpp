/*
 * Judges a device purely from listing text. A listing line is split into fields, and the memory
 * maps inside the alternate settings' names are parsed by make_MemoryMap and compared with the
 * unit's addresses. The check looks at the OTP area, then the flash, then optionally the exact
 * sector layout; it returns at the first mismatch with its reason filled in. No state is kept
 * between calls.
 */
#include "dfu/unit_identity.h"

#include "dfu/memory_map.h"

#include <QRegularExpression>

namespace DFU {

// The sectors add up to 4*16 + 1*64 + 7*128 = 1024 KiB.
const QString unit_flash_map = QStringLiteral("@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg");

// The pattern is anchored at both ends, so a line that deviates anywhere yields a default result
// with valid false, never a half-filled one.
ListingLine make_ListingLine(const QString &line)
{
    // The name and the serial are printed raw between quotes; the serial is
    // the last field, so a quote inside the name does not end it.
    static const QRegularExpression pattern(QStringLiteral(
        "^Found DFU: \\[([0-9a-f]{4}):([0-9a-f]{4})\\] ver=([0-9a-f]{4}), devnum=([0-9]{1,9}), "
        "cfg=([0-9]{1,9}), intf=([0-9]{1,9}), path=\"([^\"]*)\", alt=([0-9]{1,9}), "
        "name=\"(.*)\", serial=\"([^\"]*)\"\\r?$"));
    ListingLine result;
    const QRegularExpressionMatch m = pattern.match(line);
    if (!m.hasMatch())
        return result;
    result.vendor = static_cast<quint16>(m.captured(1).toUInt(nullptr, 16));
    result.product = static_cast<quint16>(m.captured(2).toUInt(nullptr, 16));
    result.version = static_cast<quint16>(m.captured(3).toUInt(nullptr, 16));
    // The pattern admits at most nine digits, so the largest value, 999999999, fits an int and
    // toInt cannot overflow.
    result.devnum = m.captured(4).toInt();
    result.cfg = m.captured(5).toInt();
    result.intf = m.captured(6).toInt();
    result.path = m.captured(7);
    result.alt = m.captured(8).toInt();
    result.name = m.captured(9);
    result.serial = m.captured(10);
    result.valid = true;
    return result;
}

namespace {

// The pointer refers into the caller's vector and holds only while that vector is unchanged; null
// means no such setting.
const AltSetting *setting(const QVector<AltSetting> &settings, int alt)
{
    for (const AltSetting &s : settings) {
        if (s.alt == alt)
            return &s;
    }
    return nullptr;
}

QString named(const AltSetting &s)
{
    return QStringLiteral("alternate setting %1 (\"%2\")").arg(s.alt).arg(s.name);
}

} // namespace

IdentityCheck check_unit_identity(const QVector<AltSetting> &settings, qint64 image_size,
                                  bool exact_flash_map)
{
    IdentityCheck check;
    const AltSetting *otp = setting(settings, 2);
    if (!otp) {
        check.reason = QStringLiteral("no alternate setting 2 (the OTP area)");
        return check;
    }
    const MemoryMap otp_map = make_MemoryMap(otp->name);
    const MemorySegment *area = find_segment(otp_map, unit_OTP_address);
    // Start and size must both match exactly: a segment of 528 bytes, or one that begins earlier
    // and merely contains the address, is refused.
    if (!area || area->start != unit_OTP_address || area->size() != unit_OTP_size || !area->readable()) {
        check.reason = named(*otp) + QStringLiteral(" has no readable 512-byte area at 0x1FFF7800");
        return check;
    }
    const AltSetting *flash = setting(settings, 0);
    if (!flash) {
        check.reason = QStringLiteral("no alternate setting 0 (the flash)");
        return check;
    }
    const MemoryMap flash_map = make_MemoryMap(flash->name);
    // A zero or negative size becomes 1, so flash is still demanded at the start address; the
    // reason then speaks of 1 byte.
    const quint64 length = image_size > 0 ? quint64(image_size) : 1;
    if (!covers(flash_map, unit_flash_address, length, 1 | 2 | 4)) {
        check.reason = named(*flash)
                       + QStringLiteral(" has no readable, erasable and writable flash for %1 bytes "
                                        "from 0x08000000")
                             .arg(length);
        return check;
    }
    // A chip with more flash, or other sector sizes, can pass the coverage test above but fails
    // here. Parsed segments are compared, not the names' text.
    if (exact_flash_map && flash_map.segments != make_MemoryMap(unit_flash_map).segments) {
        check.reason = named(*flash) + QStringLiteral(" is not the flash of the unit's chip (\"%1\")")
                                           .arg(unit_flash_map);
        return check;
    }
    check.is_unit = true;
    return check;
}

} // namespace DFU
