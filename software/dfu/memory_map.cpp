/*
 * Turns the text of an alternate setting's name into address ranges and answers questions about
 * them. make_MemoryMap() walks the UTF-8 bytes with one committed position, at, and tries each
 * piece on a copy, i, through small scanners that move their cursor only when they succeed, so a
 * piece that cannot be scanned leaves the walk where it was. Segments get consecutive addresses
 * from their block's start. find_segment() searches the result, and covers() hops through it from
 * segment to segment.
 */
#include "dfu/memory_map.h"

namespace DFU {

namespace {

// Plain comparisons rather than isspace(): a UTF-8 byte beyond ASCII may be a negative char, which
// here is simply no match.
bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// -1 for a byte that is no hexadecimal digit is what ends the digit loop of scan_hex().
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// As sscanf's "%d": spaces, a sign, at least one digit. Values beyond int are
// reported as out of range instead of wrapping.
bool scan_int(const QByteArray &s, int *at, qint64 *value, bool *in_range)
{
    int i = *at;
    while (i < s.size() && is_space(s[i]))
        ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        negative = s[i++] == '-';
    const int first = i;
    qint64 v = 0;
    *in_range = true;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        v = v * 10 + (s[i] - '0');
        if (v > 0x7fffffff) {
            *in_range = false;
            // Pinned at the limit, v stays small enough for v * 10 to fit in 64 bits however many
            // digits follow, and each further digit exceeds the limit again.
            v = 0x7fffffff;
        }
        ++i;
    }
    if (i == first)
        return false;
    *at = i;
    *value = negative ? -v : v;
    return true;
}

// As "%x" for an unsigned int: spaces, at least one hexadecimal digit.
bool scan_hex(const QByteArray &s, int *at, quint32 *value, bool *in_range)
{
    int i = *at;
    while (i < s.size() && is_space(s[i]))
        ++i;
    // The "0x" is the caller's to consume: left in, the scan would stop at the "x" with the value
    // 0.
    const int first = i;
    quint64 v = 0;
    *in_range = true;
    while (i < s.size() && hex_value(s[i]) >= 0) {
        v = v * 16 + static_cast<quint64>(hex_value(s[i]));
        if (v > 0xffffffffu) {
            *in_range = false;
            v = 0xffffffffu;
        }
        ++i;
    }
    if (i == first)
        return false;
    *at = i;
    *value = static_cast<quint32>(v);
    return true;
}

bool literal(const QByteArray &s, int *at, const char *text)
{
    int i = *at;
    for (const char *p = text; *p; ++p, ++i) {
        if (i >= s.size() || s[i] != *p)
            return false;
    }
    *at = i;
    return true;
}

QString quoted_char(char c)
{
    return QStringLiteral("'") + QString::fromLatin1(&c, 1) + QStringLiteral("'");
}

} // namespace

// Page size and count matter too: four pages of 16 KiB and one of 64 KiB at the same address are
// not equal.
bool operator==(const MemorySegment &a, const MemorySegment &b)
{
    return a.start == b.start && a.end == b.end && a.page_size == b.page_size && a.pages == b.pages
           && a.type == b.type;
}

MemoryMap make_MemoryMap(const QString &alt_name)
{
    MemoryMap map;
    const QByteArray s = alt_name.toUtf8();
    // "@%[^/]": at least one character before the first "/".
    if (s.isEmpty() || s[0] != '@')
        return map;
    int at = 1;
    while (at < s.size() && s[at] != '/')
        ++at;
    if (at == 1)
        return map;
    map.name = QString::fromUtf8(s.mid(1, at - 1));
    // Set before any block is read: a name such as "@Foo" is valid with no segments, so valid
    // alone does not promise a memory range.
    map.valid = true;
    // dfu-util gives the STM32F4's feature area a type its name lacks.
    const bool device_feature = map.name == QLatin1String("Device Feature");

    // Numbers the segments for the warnings across all blocks, including those that are then not
    // taken.
    int count = 0;
    bool in_range = true;
    quint32 address = 0;
    // One "/0xADDRESS/" block after another.
    for (;;) {
        // The "/" that ended the last segment's type is still unread and is the first character of
        // the next "/0x". Other text here ends the map with the segments taken so far.
        int i = at;
        if (!literal(s, &i, "/0x") || !scan_hex(s, &i, &address, &in_range) || !in_range
            || !literal(s, &i, "/"))
            break;
        at = i;
        // Segments "%d*%d%c%[^,/]" separated by ",".
        for (;;) {
            qint64 pages = 0, size = 0;
            bool pages_in_range = true, size_in_range = true;
            // Both numbers are decimal even with leading zeros, so "016" is 16.
            i = at;
            if (!scan_int(s, &i, &pages, &pages_in_range) || !literal(s, &i, "*")
                || !scan_int(s, &i, &size, &size_in_range) || i >= s.size())
                break;
            const char multiplier = s[i++];
            const int type_start = i;
            while (i < s.size() && s[i] != ',' && s[i] != '/')
                ++i;
            const QByteArray type_string = s.mid(type_start, i - type_start);
            // Committed before the type is judged. at now rests on the separator or the end, and
            // only an accepted segment steps over a comma, so after a continue the next scan_int()
            // fails and the block ends.
            at = i;
            ++count;

            char type = 0;
            if (!type_string.isEmpty()) {
                if (type_string.size() != 1) {
                    map.warnings.append(QStringLiteral("Parsing type identifier '%1' failed for segment %2")
                                            .arg(QString::fromUtf8(type_string))
                                            .arg(count));
                    continue;
                }
                type = type_string[0];
            }
            // Replaces a type that the name does give, too.
            if (device_feature)
                type = 'e';

            switch (multiplier) {
            case 'B':
                break;
            case 'K':
                size *= 1024;
                break;
            case 'M':
                size *= 1024 * 1024;
                break;
            // In "1*512g" the "g" lands in the multiplier's place and type_string is empty: the
            // letter becomes the type and the size stays 512 bytes. Once a type is known, the same
            // letter is just an unknown multiplier.
            case 'a':
            case 'b':
            case 'c':
            case 'd':
            case 'e':
            case 'f':
            case 'g':
                if (!type) {
                    map.warnings.append(QStringLiteral("Non-valid multiplier %1, interpreted as type "
                                                       "identifier instead")
                                            .arg(quoted_char(multiplier)));
                    type = multiplier;
                    break;
                }
                Q_FALLTHROUGH();
            default:
                map.warnings.append(
                    QStringLiteral("Non-valid multiplier %1, assuming bytes").arg(quoted_char(multiplier)));
            }

            if (!type) {
                map.warnings.append(QStringLiteral("No valid type for segment %1").arg(count));
                continue;
            }
            // Only used after the count and size checks in the condition below have passed; with
            // pages below 2^31 and size below 2^32 the product fits in 64 bits.
            const quint64 length = quint64(pages) * quint64(size);
            if (!pages_in_range || !size_in_range || pages < 1 || size < 1 || size > 0xffffffffLL
                || quint64(address) + length - 1 > 0xffffffffu) {
                map.warnings.append(QStringLiteral("Segment %1 is empty or beyond 4 GiB").arg(count));
                // Leaves the block, since the addresses of its later segments would build on this
                // length. A "/0x" block that follows directly has its own start and is still read.
                break;
            }
            MemorySegment segment;
            // For "/0x08000000/04*016Kg,01*064Kg", 4 pages of 16 * 1024 = 16384 bytes give a
            // length of 65536: the first segment runs from 0x08000000 to 0x0800FFFF, and the
            // second starts at 0x08010000.
            segment.start = address;
            segment.end = static_cast<quint32>(address + length - 1);
            segment.page_size = static_cast<quint32>(size);
            segment.pages = static_cast<int>(pages);
            // The letters' ASCII codes carry the bits: "a" (0x61) gives 1, "e" (0x65) gives 5,
            // readable and writable, and "g" (0x67) gives 7.
            segment.type = type & 7;
            map.segments.append(segment);
            address = static_cast<quint32>(quint64(address) + length); // wraps only past the last byte

            if (at < s.size() && s[at] == ',')
                ++at;
            else
                break;
        }
    }
    return map;
}

// If blocks overlap, the first segment in the name's order wins. The pointer goes into
// map.segments, so it holds only while the map lives and its segments stay unchanged.
const MemorySegment *find_segment(const MemoryMap &map, quint32 address)
{
    for (const MemorySegment &segment : map.segments) {
        if (address >= segment.start && address <= segment.end)
            return &segment;
    }
    return nullptr;
}

bool covers(const MemoryMap &map, quint32 start, quint64 length, int mask)
{
    // 64 bits wide so that the byte after a segment ending at 0xFFFFFFFF is 0x100000000 and not 0.
    // A length of 0 gives true without looking at the map.
    quint64 next = start;
    const quint64 stop = quint64(start) + length;
    while (next < stop) {
        if (next > 0xffffffffu)
            return false;
        const MemorySegment *segment = find_segment(map, static_cast<quint32>(next));
        if (!segment || (segment->type & mask) != mask)
            return false;
        // With the segments of 64 KiB each from 0x08000000 and 0x08010000, a length of 0x12000
        // takes two rounds: next becomes 0x08010000, still below stop at 0x08012000, then
        // 0x08020000, which ends the loop.
        next = quint64(segment->end) + 1;
    }
    return true;
}

} // namespace DFU
