/*
 * Parses a DfuSe file held in memory and compares its flash element with a raw image.
 * check_carried_files() loads both files and passes the bytes to check_carried_image(), which has
 * make_DfuseFile() parse the DfuSe side. The parser moves one offset from the prefix to the
 * suffix, tests each length against the bytes left before it uses it, and requires the parts to
 * meet without gaps. A broken structure ends the parse with an error, whereas a CRC mismatch is
 * only recorded and later reported as a difference.
 */
#include "dfu/dfuse_file.h"

#include <QFile>

#include <QStringList>

#include <array>

namespace DFU {

namespace {

// Sums of the packed fields: the prefix is 5 (signature) + 1 (version) + 4 (image size) + 1
// (target count) = 11, a target prefix 6 + 1 + 4 + 255 + 4 + 4 = 274, an element header 4
// (address) + 4 (size) = 8.
constexpr int prefix_size = 11;
constexpr int target_prefix_size = 274;
constexpr int element_header_size = 8;
constexpr int suffix_size = 16;
constexpr quint32 flash_address = 0x08000000;

// Little-endian: the bytes 00 00 00 08 give 0x08000000. The quint8 casts stop a char of 0x80 or
// more from being sign-extended over the other bytes. The caller must have checked that at + 3 is
// inside the array.
quint32 le32(const QByteArray &b, int at)
{
    return quint32(quint8(b[at])) | quint32(quint8(b[at + 1])) << 8 | quint32(quint8(b[at + 2])) << 16
           | quint32(quint8(b[at + 3])) << 24;
}

quint16 le16(const QByteArray &b, int at)
{
    return static_cast<quint16>(quint8(b[at]) | quint8(b[at + 1]) << 8);
}

// Built once, on first use, by eight shift steps for each byte value. For n = 128 seven plain
// shifts leave 1, and the eighth step gives 0xEDB88320.
const std::array<quint32, 256> &crc_table()
{
    static const std::array<quint32, 256> table = [] {
        std::array<quint32, 256> t{};
        for (quint32 n = 0; n < 256; ++n) {
            quint32 c = n;
            for (int k = 0; k < 8; ++k)
                c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    return table;
}

QString hex32(quint32 value)
{
    return QStringLiteral("0x") + QString::number(value, 16).toUpper().rightJustified(8, QLatin1Char('0'));
}

// Works on a copy and drops the targets parsed so far, so a half-read list is not handed out;
// header and suffix fields already read stay filled in.
DfuseFile invalid(DfuseFile file, const QString &error)
{
    file.valid = false;
    file.error = error;
    file.targets.clear();
    return file;
}

} // namespace

// "123456789" gives 0x340BC6D9, the complement of the usual CRC-32 value 0xCBF43926; an empty
// array gives 0xFFFFFFFF.
quint32 dfu_crc(const QByteArray &bytes)
{
    const std::array<quint32, 256> &table = crc_table();
    quint32 crc = 0xFFFFFFFFu;
    for (const char c : bytes)
        crc = table[(crc ^ quint8(c)) & 0xff] ^ (crc >> 8);
    return crc;
}

DfuseFile make_DfuseFile(const QByteArray &bytes)
{
    DfuseFile file;
    // At least 11 + 16 = 27 bytes, which keeps the fixed offsets read below, in the suffix and in
    // the prefix, inside the array.
    if (bytes.size() < prefix_size + suffix_size)
        return invalid(file, QStringLiteral("%1 bytes are too few for a DfuSe prefix and a DFU suffix")
                                 .arg(bytes.size()));

    // The suffix, read backwards from the end.
    const int suffix = bytes.size() - suffix_size;
    if (bytes.mid(suffix + 8, 3) != "UFD")
        return invalid(file, QStringLiteral("no DFU suffix (\"UFD\")"));
    if (quint8(bytes[suffix + 11]) != suffix_size)
        return invalid(file, QStringLiteral("a DFU suffix of %1 bytes, not 16").arg(quint8(bytes[suffix + 11])));
    file.device = le16(bytes, suffix);
    file.product = le16(bytes, suffix + 2);
    file.vendor = le16(bytes, suffix + 4);
    file.dfu_version = le16(bytes, suffix + 6);
    file.crc = le32(bytes, suffix + 12);
    file.computed_crc = dfu_crc(bytes.left(bytes.size() - 4));

    if (!bytes.startsWith("DfuSe"))
        return invalid(file, QStringLiteral("no DfuSe prefix"));
    file.version = quint8(bytes[5]);
    if (file.version != 1)
        return invalid(file, QStringLiteral("DfuSe version %1, not 1").arg(file.version));
    file.image_size = le32(bytes, 6);
    const int target_count = quint8(bytes[10]);

    int at = prefix_size;
    for (int t = 0; t < target_count; ++t) {
        // at never passes suffix, so the difference is not negative. With a target count of 0 the
        // loop is skipped, and only a file of exactly 27 bytes is then valid.
        if (suffix - at < target_prefix_size)
            return invalid(file, QStringLiteral("target %1 beyond the end of the file").arg(t));
        if (bytes.mid(at, 6) != "Target")
            return invalid(file, QStringLiteral("target %1 without its \"Target\" signature").arg(t));
        DfuseTarget target;
        target.alt = quint8(bytes[at + 6]);
        target.named = le32(bytes, at + 7) != 0;
        // The name field has a fixed 255 bytes: text ends at the first NUL, or fills the whole
        // field when there is none.
        const QByteArray name = bytes.mid(at + 11, 255);
        const int end = name.indexOf('\0');
        target.name = QString::fromLatin1(end < 0 ? name : name.left(end));
        const quint32 target_size = le32(bytes, at + 266);
        const quint32 element_count = le32(bytes, at + 270);
        at += target_prefix_size;
        // Compared as unsigned before the cast to int below, so a size over the int range is
        // rejected here and does not turn negative.
        if (target_size > quint32(suffix - at))
            return invalid(file, QStringLiteral("target %1: %2 bytes, beyond the end of the file")
                                     .arg(t)
                                     .arg(target_size));
        const int target_end = at + static_cast<int>(target_size);
        // The count needs no limit of its own, as each round uses at least 8 bytes: in a target of
        // 20 bytes the third element fails the header check at the latest, whatever the count
        // says.
        for (quint32 e = 0; e < element_count; ++e) {
            if (target_end - at < element_header_size)
                return invalid(file, QStringLiteral("target %1, element %2 beyond the end of its target")
                                         .arg(t)
                                         .arg(e));
            DfuseElement element;
            element.address = le32(bytes, at);
            const quint32 size = le32(bytes, at + 4);
            at += element_header_size;
            if (size > quint32(target_end - at))
                return invalid(file, QStringLiteral("target %1, element %2: %3 bytes, beyond the end of "
                                                    "its target")
                                         .arg(t)
                                         .arg(e)
                                         .arg(size));
            element.data = bytes.mid(at, static_cast<int>(size));
            at += static_cast<int>(size);
            target.elements.append(element);
        }
        // The checks above keep at from passing target_end, so this means unused bytes: with 10 of
        // 100 left, the message says 90 of 100.
        if (at != target_end)
            return invalid(file, QStringLiteral("target %1: its elements fill %2 of its %3 bytes")
                                     .arg(t)
                                     .arg(target_size - quint32(target_end - at))
                                     .arg(target_size));
        file.targets.append(target);
    }
    if (at != suffix)
        return invalid(file, QStringLiteral("%1 bytes between the last target and the DFU suffix")
                                 .arg(suffix - at));
    file.valid = true;
    return file;
}

CarriedImageCheck check_carried_image(const QByteArray &raw, const QByteArray &dfuse)
{
    CarriedImageCheck check;
    const DfuseFile file = make_DfuseFile(dfuse);
    if (!file.valid) {
        check.reason = QStringLiteral("the DfuSe file cannot be read: ") + file.error;
        return check;
    }
    // From here on findings are collected, not returned at once, so the log can name a bad CRC and
    // differing contents together.
    QStringList differences;
    if (!file.crc_holds())
        differences.append(QStringLiteral("the DfuSe file's suffix CRC does not hold (stored %1, computed %2)")
                               .arg(hex32(file.crc), hex32(file.computed_crc)));
    // The first element at the flash address wins, in file order. The pointer refers into
    // file.targets, which is const and outlives its use.
    const DfuseElement *element = nullptr;
    for (const DfuseTarget &target : file.targets) {
        for (const DfuseElement &e : target.elements) {
            if (!element && e.address == flash_address)
                element = &e;
        }
    }
    if (!element) {
        differences.append(QStringLiteral("the DfuSe file has no element at 0x08000000"));
    } else if (element->data.size() != raw.size()) {
        differences.append(QStringLiteral("the raw image has %1 bytes, the DfuSe element at 0x08000000 %2")
                               .arg(raw.size())
                               .arg(element->data.size()));
    } else if (element->data != raw) {
        // The sizes are equal and the contents are not, so a differing byte exists and the loop
        // needs no bound. It counts from 0: 01 02 03 against 01 02 04 reports byte 2.
        int first = 0;
        while (raw[first] == element->data[first])
            ++first;
        differences.append(QStringLiteral("the raw image differs from the DfuSe element at 0x08000000, "
                                          "first at byte %1")
                               .arg(first));
    }
    check.intact = differences.isEmpty();
    check.reason = differences.join(QStringLiteral("; "));
    return check;
}

CarriedImageCheck check_carried_files(const QString &raw_path, const QString &dfuse_path)
{
    // The three arrays share one order, raw image first, which is also the argument order of the
    // final call.
    QByteArray contents[2];
    const QString paths[2] = {raw_path, dfuse_path};
    const char *const kinds[2] = {"raw image", "DfuSe file"};
    for (int i = 0; i < 2; ++i) {
        QFile file(paths[i]);
        if (!file.open(QIODevice::ReadOnly))
            return CarriedImageCheck{false, QStringLiteral("the carried %1 %2 cannot be read: %3")
                                                .arg(QLatin1String(kinds[i]), paths[i], file.errorString())};
        contents[i] = file.readAll();
        // readAll() returns what it got before an error, so without this test a failed read would
        // be reported as a difference in contents.
        if (file.error() != QFileDevice::NoError)
            return CarriedImageCheck{false, QStringLiteral("the carried %1 %2 cannot be read: %3")
                                                .arg(QLatin1String(kinds[i]), paths[i], file.errorString())};
    }
    return check_carried_image(contents[0], contents[1]);
}

} // namespace DFU
