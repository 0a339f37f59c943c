#pragma once
// Whether a DFU-mode device is the unit's boot loader and not another STM32
// one: by the memory maps of its alternate settings, and the listing line
// that carries them.

#include <QString>
#include <QVector>
#include <QtGlobal>

namespace DFU {

// One "Found DFU: [%04x:%04x] ver=%04x, devnum=%u, cfg=%u, intf=%u,
// path="%s", alt=%u, name="%s", serial="%s"" line of a listing.
struct ListingLine {
    bool valid = false;
    quint16 vendor = 0;
    quint16 product = 0;
    quint16 version = 0;
    int devnum = 0;
    int cfg = 0;
    int intf = 0;
    QString path;
    int alt = 0;
    QString name;
    QString serial;
};

// A trailing "\r" is ignored.
ListingLine make_ListingLine(const QString &line);

struct AltSetting {
    int alt = 0;
    QString name;
};

// Setting 0 of the unit's chip as its boot loader prints it.
extern const QString unit_flash_map;
constexpr quint32 unit_flash_address = 0x08000000;
constexpr quint32 unit_OTP_address = 0x1FFF7800;
constexpr quint32 unit_OTP_size = 512;

struct IdentityCheck {
    bool is_unit = false;
    QString reason; // for the log when it is not: which setting differs, and its name
};

// The unit's boot loader: setting 2 holds a readable 512-byte segment that
// starts at 0x1FFF7800 (the OTP area), and setting 0 has flash from
// 0x08000000 that is readable, erasable and writable for image_size bytes
// without a gap. With exact_flash_map (a service build, which may write a unit
// that has no OTP record) setting 0's segments must also be those of
// unit_flash_map. Of settings with the same number the first counts.
IdentityCheck check_unit_identity(const QVector<AltSetting> &settings, qint64 image_size,
                                  bool exact_flash_map);

} // namespace DFU
