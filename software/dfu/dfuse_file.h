#pragma once
// Reads a DfuSe file (prefix, targets, elements, DFU suffix) and checks the
// carried raw image against the DfuSe file made from it.

#include <QByteArray>
#include <QString>
#include <QVector>
#include <QtGlobal>

namespace DFU {

struct DfuseElement {
    quint32 address = 0;
    QByteArray data;
};

struct DfuseTarget {
    int alt = 0;
    bool named = false;
    QString name;
    QVector<DfuseElement> elements;
};

struct DfuseFile {
    bool valid = false;
    QString error;             // why it is not valid
    int version = 0;           // of the prefix: 1
    quint32 image_size = 0;    // as the prefix says
    QVector<DfuseTarget> targets;
    // The 16-byte DFU suffix.
    quint16 device = 0;
    quint16 product = 0;
    quint16 vendor = 0;
    quint16 dfu_version = 0;   // 0x011A for DfuSe
    quint32 crc = 0;           // as stored
    quint32 computed_crc = 0;  // over every byte before the stored CRC

    bool crc_holds() const { return crc == computed_crc; }
};

// The suffix's CRC as dfu-util and dfu-suffix compute it: CRC-32 (the
// reflected polynomial 0xEDB88320) from 0xFFFFFFFF, not inverted at the end.
quint32 dfu_crc(const QByteArray &bytes);

// A file that is not a whole DfuSe file (a wrong prefix or version, a target
// or element beyond the end, no "UFD" suffix of 16 bytes) is not valid. A
// CRC that does not hold leaves it valid, as dfu-util only warns about it.
DfuseFile make_DfuseFile(const QByteArray &bytes);

struct CarriedImageCheck {
    bool intact = false;
    QString reason; // for the log when not: what differed
};

// Whether raw equals the DfuSe file's element at 0x08000000 and the DfuSe
// file's suffix CRC holds.
CarriedImageCheck check_carried_image(const QByteArray &raw, const QByteArray &dfuse);

// Reads both carried files and checks them as check_carried_image does; not
// intact, with the reason, when either cannot be read.
CarriedImageCheck check_carried_files(const QString &raw_path, const QString &dfuse_path);

} // namespace DFU
