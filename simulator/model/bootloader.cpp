/*
 * Describes the modelled boot loaders by one table of alternate-setting names and works out every
 * size and page from those names. alt_name looks a string up, parse_memory_map turns it into
 * segments, and flash_size, otp_size and flash_pages read their answers from that map, so a chip
 * is changed by editing its strings alone. An unknown chip yields an empty name, hence no
 * segments, a size of 0 and no pages. The last functions build image and OTP contents byte by
 * byte. There is no mutable shared state: each call computes its result afresh.
 */
#include "bootloader.h"

#include <cctype>
#include <cstring>

namespace bootloader {

namespace {

// One table row; find_chip compares id exactly, including case.
struct Chip {
    const char *id;
    // The index is the alternate setting's number. flash_size relies on the flash being at 0 and
    // otp_size on the OTP area being at 2, so the order must stay.
    const char *alts[4];
};

// The settings' names as the boot loaders report them (spaces included).
const Chip chips[] = {
    {"f405",
     {"@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg", "@Option Bytes  /0x1FFFC000/01*016 e",
      "@OTP Memory /0x1FFF7800/01*512 e,01*016 e", "@Device Feature/0xFFFF0000/01*004 e"}},
    // STM32L4: 2 KB pages, its OTP area (1 KB) at 0x1FFF7000.
    {"l4",
     {"@Internal Flash   /0x08000000/512*0002Kg", "@Option Bytes   /0x1FFF7800/01*040 e",
      "@OTP Memory   /0x1FFF7000/01*0001Ke", "@Device Feature   /0xFFFF0000/01*004 e"}},
    // STM32F42x: two banks of the F405's sectors, 2 MB.
    {"f42x",
     {"@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg,04*016Kg,01*064Kg,07*128Kg",
      "@Option Bytes  /0x1FFFC000/01*016 e/0x1FFEC000/01*016 e", "@OTP Memory /0x1FFF7800/01*512 e,01*016 e",
      "@Device Feature/0xFFFF0000/01*004 e"}},
    // STM32F401xE: 512 KB.
    {"f401",
     {"@Internal Flash  /0x08000000/04*016Kg,01*064Kg,03*128Kg", "@Option Bytes  /0x1FFFC000/01*016 e",
      "@OTP Memory /0x1FFF7800/01*512 e,01*016 e", "@Device Feature/0xFFFF0000/01*004 e"}},
};

// The result points into the static table, so it stays valid for the whole run and must not be
// freed.
const Chip *find_chip(const std::string &id)
{
    for (const Chip &c : chips)
        if (id == c.id)
            return &c;
    return nullptr;
}

// The cast matters: isxdigit is undefined for negative values, which a plain char above 0x7f can
// have.
bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Expects digits only, as split_segment delivers them. Too large a number wraps modulo 2^64
// instead of throwing.
uint64_t decimal(const std::string &digits)
{
    uint64_t v = 0;
    for (char c : digits)
        v = v * 10 + uint64_t(c - '0');
    return v;
}

// One "COUNT*SIZE" followed by a multiplier and a type letter, as the pattern
// ^([0-9]+)\*([0-9]+)(.)(.?) matches it (the size gives back a digit when
// nothing follows it).
bool split_segment(const std::string &seg, std::string *count, std::string *size, char *mult, char *type)
{
    size_t i = 0;
    while (i < seg.size() && is_digit(seg[i]))
        ++i;
    if (i == 0 || i >= seg.size() || seg[i] != '*')
        return false;
    *count = seg.substr(0, i);
    // Steps over the "*" and remembers where the size starts.
    const size_t from = ++i;
    while (i < seg.size() && is_digit(seg[i]))
        ++i;
    if (i == from)
        return false;
    // With nothing after the digits, the last digit becomes the multiplier: "04*016" gives size
    // "01" and multiplier "6". A single digit cannot be split that way, so "04*1" fails.
    if (i == seg.size()) {
        if (i - from < 2)
            return false;
        --i;
    }
    *size = seg.substr(from, i - from);
    *mult = seg[i];
    *type = i + 1 < seg.size() ? seg[i + 1] : '\0';
    return true;
}

} // namespace

const Segment *MemoryMap::find(uint64_t address) const
{
    // Segments are tried in map order, so the first one wins if two overlap.
    for (const Segment &s : segments)
        if (s.holds(address))
            return &s;
    return nullptr;
}

uint64_t MemoryMap::extent() const
{
    if (segments.empty())
        return 0;
    // Starting at the first segment's own address lets that segment pass the gap test below. For
    // "f405" the end then moves by 64, 64 and 896 KB, from 0x08000000 to 0x08100000.
    uint64_t end = segments.front().address;
    for (const Segment &s : segments) {
        if (s.address != end)
            break;
        end = s.end();
    }
    return end;
}

// The outer loop takes one address with its segment list per round, the inner loop one segment.
// Text that does not fit the pattern ends the reading, and the segments found before it are kept.
MemoryMap parse_memory_map(const std::string &alt_name)
{
    MemoryMap map;
    const size_t slash = alt_name.find('/');
    map.name = alt_name.substr(0, slash);
    if (!map.name.empty() && map.name[0] == '@')
        map.name.erase(0, 1);
    if (slash == std::string::npos)
        return map;
    std::string rest = alt_name.substr(slash + 1);
    for (;;) {
        // "0xADDRESS/SEGMENTS[/REST]"
        if (rest.size() < 3 || rest[0] != '0' || (rest[1] != 'x' && rest[1] != 'X') || !is_hex(rest[2]))
            break;
        size_t i = 2;
        while (i < rest.size() && is_hex(rest[i]))
            ++i;
        if (i >= rest.size() || rest[i] != '/')
            break;
        uint64_t address = std::stoull(rest.substr(2, i - 2), nullptr, 16);
        // A further "/" starts another address, as in the "f42x" option bytes, whose two areas
        // take two rounds. Without one, rest becomes empty and the check at the top ends the loop.
        const size_t end = rest.find('/', i + 1);
        const std::string segments = rest.substr(i + 1, end == std::string::npos ? std::string::npos : end - i - 1);
        rest = end == std::string::npos ? std::string() : rest.substr(end + 1);

        size_t from = 0;
        while (from < segments.size()) {
            size_t comma = segments.find(',', from);
            if (comma == std::string::npos)
                comma = segments.size();
            const std::string seg = segments.substr(from, comma - from);
            from = comma + 1;
            std::string count, size;
            char mult = 0, type = 0;
            // Gives up only this address's list; the outer loop still goes on with rest.
            if (!split_segment(seg, &count, &size, &mult, &type))
                break;
            // "04*016Kg" becomes a count of 4 and a page of 16 * 1024 = 16384 bytes. In "01*016 e"
            // the multiplier is the space, so the page stays at 16 bytes and a warning is
            // recorded.
            uint64_t page = decimal(size);
            switch (mult) {
            case 'B': break;
            case 'K': page *= 1024; break;
            case 'M': page *= 1048576; break;
            default: map.warnings.push_back(std::string("Non-valid multiplier '") + mult + "', assuming bytes");
            }
            if (type < 'a' || type > 'g') {
                map.warnings.push_back("No valid type for interval");
                // address is not advanced here, so the next segment starts where the skipped one
                // would have.
                continue;
            }
            Segment s;
            s.address = uint32_t(address);
            s.count = uint32_t(decimal(count));
            s.page_size = uint32_t(page);
            // Maps a-g to the bits 1-7: "a" is 1 (readable only), "e" is 5 (readable and
            // writeable), "g" is 7 (all three).
            s.type = type - 'a' + 1;
            map.segments.push_back(s);
            // Segments of one list lie back to back. The product is widened first so that it
            // cannot wrap at 32 bits.
            address += uint64_t(s.count) * s.page_size;
        }
    }
    return map;
}

bool is_chip(const std::string &chip) { return find_chip(chip) != nullptr; }

std::string alt_name(const std::string &chip, int alt)
{
    const Chip *c = find_chip(chip);
    return c && alt >= 0 && alt < 4 ? c->alts[alt] : "";
}

uint32_t flash_size(const std::string &chip)
{
    const MemoryMap map = parse_memory_map(alt_name(chip, 0));
    return map.segments.empty() ? 0 : uint32_t(map.extent() - map.segments.front().address);
}

// Later segments are left out: "01*512 e,01*016 e" counts as 512 bytes, not 528.
uint32_t otp_size(const std::string &chip)
{
    const MemoryMap map = parse_memory_map(alt_name(chip, 2));
    return map.segments.empty() ? 0 : map.segments.front().count * map.segments.front().page_size;
}

// Expands each segment into its single pages. "f405" gives 4 + 1 + 7 = 12 pages; the fifth starts
// at offset 65536 and is 65536 bytes long.
std::vector<Page> flash_pages(const std::string &chip)
{
    const MemoryMap map = parse_memory_map(alt_name(chip, 0));
    std::vector<Page> pages;
    if (map.segments.empty())
        return pages;
    const uint32_t base = map.segments.front().address;
    for (const Segment &s : map.segments)
        for (uint32_t j = 0; j < s.count; ++j)
            pages.push_back({s.address - base + j * s.page_size, s.page_size});
    return pages;
}

std::vector<uint8_t> text_field(const std::string &text)
{
    // Cutting at 31 keeps the last of the 32 bytes NUL, so the field is terminated even for a long
    // text.
    const std::string t = text.substr(0, 31);
    std::vector<uint8_t> v(t.begin(), t.end());
    v.resize(32, 0);
    return v;
}

std::vector<uint8_t> block_image(int code, const std::string &revision)
{
    std::vector<uint8_t> v;
    // Appends the low byte first: 0x080001c1 becomes c1 01 00 08.
    auto put_u32 = [&v](uint32_t x) {
        for (int i = 0; i < 4; ++i)
            v.push_back(static_cast<uint8_t>(x >> (8 * i)));
    };
    auto put_text = [&v](const std::string &text) {
        const std::vector<uint8_t> f = text_field(text);
        v.insert(v.end(), f.begin(), f.end());
    };
    put_u32(0x20020000);
    // 106 words after the first make 107 * 4 = 428 bytes, which is block_at. Changing the count
    // moves the block away from that constant.
    for (int i = 1; i < 107; ++i)
        put_u32(0x080001c1);
    // These 8 bytes and the 32-byte name put the revision at 40 bytes into the block, as
    // revision_at expects. Only the low 8 bits of code are stored.
    v.insert(v.end(), {0x12, 0x47, 0x23, 0x01, static_cast<uint8_t>(code), 0xff, 0xff, 0xff});
    const std::string name = code == 3 ? "Vanta-6" : code == 4 ? "Vanta-7" : "Lumetra " + std::to_string(code);
    put_text(name);
    put_text(revision);
    put_text("Creation date");
    put_text("2022-11-03");
    put_text("Version tag");
    // The prefix takes 7 of the 31 characters, so a revision longer than 24 is cut here though its
    // own field may still hold it.
    put_text("v3.1.4-" + revision);
    put_text("Compiler version");
    put_text("arm-none-eabi-gcc 10.3.1");
    v.insert(v.end(), {0x13, 0x47, 0x23, 0x01});
    static const uint8_t filler[16] = {0x70, 0xb5, 0x04, 0x46, 0x0d, 0x46, 0x16, 0x46,
                                       0x00, 0xf0, 0x12, 0xf8, 0x20, 0x46, 0x70, 0xbd};
    for (int i = 0; i < 256; ++i)
        v.insert(v.end(), filler, filler + sizeof filler);
    return v;
}

// The record takes 16 bytes and the rest is filled with 0xff.
std::vector<uint8_t> otp_area(int code, uint32_t size)
{
    std::vector<uint8_t> v = {0x11, 0x47, 0x23, 0x01, static_cast<uint8_t>(code), 0xff, 0xff, 0xff};
    v.insert(v.end(), 8, 0x00);
    // Only grows the area: a size below 16 still returns the whole record.
    if (size > v.size())
        v.resize(size, 0xff);
    return v;
}

} // namespace bootloader
