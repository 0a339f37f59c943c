#pragma once
// The unit in its DfuSe boot loader as the simulated dfu-util and the virtual
// unit both model it: the chips' alternate settings and the memory maps in
// their names (read as dfu-util 0.11 reads them), the flash's pages, and the
// memory contents of the prepared units. Standard library only.

#include <cstdint>
#include <string>
#include <vector>

namespace bootloader {

// One "COUNT*SIZE[BKM]TYPE" segment of a memory map.
struct Segment {
    uint32_t address = 0;
    uint32_t count = 0;
    uint32_t page_size = 0;
    int type = 0; // 1 readable, 2 erasable, 4 writeable

    uint64_t end() const { return uint64_t(address) + uint64_t(count) * page_size; }
    bool holds(uint64_t a) const { return a >= address && a < end(); }
};

struct MemoryMap {
    std::string name; // up to the first "/", "@" dropped, spaces kept
    std::vector<Segment> segments;
    std::vector<std::string> warnings; // what dfu-util warns about while reading it

    // The segment that holds an address, or nullptr.
    const Segment *find(uint64_t address) const;
    // End (exclusive) of the run of contiguous segments that starts with the first.
    uint64_t extent() const;
};

// "@NAME/0xADDRESS/COUNT*SIZE[BKM]TYPE,.../0xADDRESS/...", as dfu-util 0.11
// reads it: an unknown multiplier counts as bytes (with a warning), a segment
// without a type letter a-g is skipped (with a warning).
MemoryMap parse_memory_map(const std::string &alt_name);

// The chips whose boot loaders are modelled: "f405" (the unit's), "l4",
// "f42x", "f401". Four alternate settings each.
bool is_chip(const std::string &chip);
// The name of an alternate setting 0-3 of a chip's boot loader, "" if none.
std::string alt_name(const std::string &chip, int alt);
// Flash size (setting 0) and OTP area size (first segment of setting 2).
uint32_t flash_size(const std::string &chip);
uint32_t otp_size(const std::string &chip);

// A page (sector) of the flash, as an offset from the flash's start.
struct Page {
    uint32_t offset = 0;
    uint32_t size = 0;
};
// The pages of a chip's flash, in order.
std::vector<Page> flash_pages(const std::string &chip);

// A 32-byte text field of the firmware information block: the text (at most
// 31 characters), NUL-padded.
std::vector<uint8_t> text_field(const std::string &text);

// Where the firmware information block sits in an image, and its revision field.
constexpr uint32_t block_at = 428;
constexpr uint32_t revision_at = block_at + 40;

// A small firmware image for product CODE with REVISION: a vector table, the
// information block at block_at and some code-like filler.
std::vector<uint8_t> block_image(int code, const std::string &revision);
// An OTP area of SIZE bytes with one record for product CODE in slot 0.
std::vector<uint8_t> otp_area(int code, uint32_t size = 512);

} // namespace bootloader
