/*
 * Emulates a chip's DfuSe boot loader in memory. make_Scenario() reads a file into memory
 * contents, timing and one fault, and a Unit built from it answers DFU control requests through
 * request(). A download is only stored at first: the next GETSTATUS announces how long it will
 * take, and the one after that carries it out in execute_pending(). Flash steps gather in a list
 * until take_steps() empties it. Nothing here waits or disconnects; delays, stalls, restarts and
 * disappearances are only flagged in the Reply.
 */
#include "dfuse_unit.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace vunit {

namespace {

// Base 0 takes decimal, 0x for hexadecimal and a leading 0 for octal, so "010" is 8. The whole
// string must be a number: "12ms" is refused and `out` stays as it was.
bool to_int(const std::string& s, long* out)
{
    if (s.empty())
        return false;
    char* end = nullptr;
    const long v = std::strtol(s.c_str(), &end, 0);
    if (*end != '\0')
        return false;
    *out = v;
    return true;
}

// The carriage return is stripped as well, so files with CRLF line ends read the same.
std::string trim(const std::string& s)
{
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return {};
    const auto e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// Compares by subtraction, since address + length could wrap in 32 bits. With a base of 0x08000000
// and a size of 0x100000, address 0x080ffff0 leaves 0x10 bytes, so a length of 0x20 is refused.
bool in(uint32_t address, uint32_t length, uint32_t base, uint32_t size)
{
    return address >= base && address - base <= size && length <= size - (address - base);
}

} // namespace

// The times are in microseconds. An unknown name returns false and leaves `out` unchanged.
bool timing_profile(const std::string& name, Timing* out)
{
    // Sector erase 16K/64K/128K, mass erase, one word: the chip's flash at
    // 32-bit parallelism (supply 2.7 to 3.6 V), typical and maximum.
    if (name == "instant")
        *out = Timing{};
    else if (name == "typical")
        *out = Timing{name, 250000, 550000, 1000000, 8000000, 16, true};
    else if (name == "worst")
        *out = Timing{name, 500000, 1100000, 2000000, 16000000, 100, true};
    else
        return false;
    return true;
}

// Rounds up twice, first to whole packets of 64 bytes and then to whole microseconds at 13 packets
// per millisecond: 2048 bytes are 32 packets and take 2462 us.
uint32_t bus_time_us(uint32_t bytes)
{
    const uint32_t packets = (bytes + 63) / 64;
    return (packets * 1000 + 12) / 13;
}

// Starts from defaults and lets the file's lines override them in order, so the last of a repeated
// key wins. The first bad line returns with `error` set; `valid` becomes true only at the very
// end.
Scenario make_Scenario(const std::string& path, const std::string& firmware)
{
    Scenario sc;
    const auto slash = path.find_last_of('/');
    sc.name = path.substr(slash == std::string::npos ? 0 : slash + 1);
    // "dir/slow.conf" becomes "slow"; the size test keeps a file called just ".conf" from ending
    // up with an empty name.
    if (sc.name.size() > 5 && sc.name.compare(sc.name.size() - 5, 5, ".conf") == 0)
        sc.name.resize(sc.name.size() - 5);
    sc.otp = bootloader::otp_area(4);
    sc.flash.assign(flash_size, 0xff);
    // The image is kept apart from the flash until all lines are read, so a flash= line can
    // replace this default whole without leaving remains of it.
    std::vector<uint8_t> image = bootloader::block_image(4, "C2");

    std::ifstream in(path);
    if (!in) {
        sc.error = "cannot read " + path;
        return sc;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        line = trim(line);
        if (line.empty() || line[0] == '#')
            continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos) {
            sc.error = "line " + std::to_string(number) + ": no '='";
            return sc;
        }
        // Split at the first '=', so the value may contain more of them.
        const std::string key = trim(line.substr(0, eq));
        const std::string value = trim(line.substr(eq + 1));
        long n = 0;
        // Accepted and ignored; without this branch the text would reach the numeric keys below
        // and be refused.
        if (key == "description") {
        } else if (key == "serial") {
            sc.serial = value;
            sc.serial_readable = value != "UNKNOWN";
        } else if (key == "otp") {
            if (value == "blank")
                sc.otp.assign(otp_size, 0xff);
            else if (to_int(value, &n) && n >= 0 && n <= 255)
                sc.otp = bootloader::otp_area(static_cast<int>(n));
            else {
                sc.error = "otp must be blank or a product code";
                return sc;
            }
        } else if (key == "flash") {
            if (value == "erased") {
                image.clear();
            } else if (value == "image") {
                std::ifstream f(firmware, std::ios::binary);
                if (!f) {
                    sc.error = "flash=image needs the carried firmware: " + firmware;
                    return sc;
                }
                image.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
            } else if (value.compare(0, 6, "block:") == 0) {
                // In "block:4:C2" the search starts behind the six characters of "block:" and
                // finds the second colon at index 7, which gives code 4 and revision "C2".
                const auto colon = value.find(':', 6);
                if (colon == std::string::npos || !to_int(value.substr(6, colon - 6), &n) || n < 0 || n > 255) {
                    sc.error = "flash must be erased, image or block:CODE:REVISION";
                    return sc;
                }
                image = bootloader::block_image(static_cast<int>(n), value.substr(colon + 1));
            } else {
                sc.error = "flash must be erased, image or block:CODE:REVISION";
                return sc;
            }
        } else if (key == "timing") {
            if (!timing_profile(value, &sc.timing)) {
                sc.error = "timing must be instant, typical or worst";
                return sc;
            }
        } else if (key == "transfer_size") {
            // Compared as text, so stoi below cannot throw, and another spelling such as 0x100 is
            // refused.
            if (value != "256" && value != "2048") {
                sc.error = "transfer_size must be 256 or 2048";
                return sc;
            }
            sc.transfer_size = static_cast<uint16_t>(std::stoi(value));
        } else if (key == "fault") {
            if (value == "none") sc.fault = Fault::none;
            else if (value == "otp_read_fails") sc.fault = Fault::otp_read_fails;
            else if (value == "erase_fails") sc.fault = Fault::erase_fails;
            else if (value == "write_fails") sc.fault = Fault::write_fails;
            else if (value == "write_corrupts") sc.fault = Fault::write_corrupts;
            else if (value == "vanishes_during_readback") sc.fault = Fault::vanishes_during_readback;
            else if (value == "vanishes_during_write") sc.fault = Fault::vanishes_during_write;
            else if (value == "restarts_before_status") sc.fault = Fault::restarts_before_status;
            else {
                sc.error = "unknown fault " + value;
                return sc;
            }
        } else if (to_int(value, &n) && n >= 0) {
            // The remaining keys all take a number from 0 up. A known key with a bad number does
            // not get here but ends in the last branch, which is why that message names both
            // causes.
            if (key == "corrupt_offset") sc.corrupt_offset = static_cast<uint32_t>(n);
            else if (key == "vanish_offset") sc.vanish_offset = static_cast<uint32_t>(n);
            else if (key == "return_delay_ms") sc.return_delay_ms = static_cast<int>(n);
            else if (key == "poll_command_ms") sc.poll_command_ms = static_cast<int>(n);
            else if (key == "poll_erase_ms") sc.poll_erase_ms = static_cast<int>(n);
            else if (key == "poll_write_ms") sc.poll_write_ms = static_cast<int>(n);
            else {
                sc.error = "unknown key " + key;
                return sc;
            }
        } else {
            sc.error = "unknown key or bad value: " + line;
            return sc;
        }
    }
    // Must come before the copy, which would otherwise write past the end of the flash. A shorter
    // image leaves the rest at 0xff, as erased.
    if (image.size() > flash_size) {
        sc.error = "image larger than the flash";
        return sc;
    }
    std::copy(image.begin(), image.end(), sc.flash.begin());
    sc.valid = true;
    return sc;
}

namespace {

// Built on first use and then shared by the three sector functions below.
const std::vector<bootloader::Page>& pages()
{
    static const std::vector<bootloader::Page> p = bootloader::flash_pages("f405");
    return p;
}

} // namespace

// Finds the last page that starts at or before the offset, which needs pages in ascending order.
// With pages at 0, 16384 and 32768, offset 20000 gives 1. An offset beyond the flash gives the
// last sector, so callers check the range first.
int sector_of(uint32_t offset)
{
    int sector = 0;
    while (sector + 1 < static_cast<int>(pages().size()) && pages()[sector + 1].offset <= offset)
        ++sector;
    return sector;
}

// The sector must be a valid index, as sector_of() returns; it is not checked here or in
// sector_length().
uint32_t sector_start(int sector)
{
    return pages()[sector].offset;
}

uint32_t sector_length(int sector)
{
    return pages()[sector].size;
}

Unit::Unit(Scenario s)
    : sc_(std::move(s))
    , options_{0xaa, 0xef, 0x55, 0x10, 0xff, 0x0f, 0x00, 0xf0,
               0xff, 0xff, 0x00, 0x00, 0xff, 0xff, 0x00, 0x00}
    , otp_lock_(otp_lock_size, 0xff)
{
    // Brings both memories to their full size, padded as erased, because later range checks use
    // the constants and not the vectors' own sizes.
    sc_.otp.resize(otp_size, 0xff);
    sc_.flash.resize(flash_size, 0xff);
}

// Puts only the protocol back to its start. The memories keep their contents, and flash steps not
// yet taken stay in the list.
void Unit::reset()
{
    state_ = dfuIDLE;
    status_ = OK;
    alt_ = 0;
    pointer_ = flash_base;
    pending_ = false;
    pending_data_.clear();
    leave_after_manifest_ = false;
}

// The error holds until CLRSTATUS or reset(), and the stored download is dropped.
void Unit::fail(Status s)
{
    status_ = s;
    state_ = dfuERROR;
    pending_ = false;
}

// The region that holds the first byte serves the whole read, which never runs on into a
// neighbour: 2048 bytes asked for 16 bytes before the end give 16. False means no region holds the
// address, and `out` is then untouched.
bool Unit::read(uint32_t address, uint32_t length, std::vector<uint8_t>* out) const
{
    // A read that runs past the end of a memory is cut there, as the chip sends a short block.
    struct Region { uint32_t base; const std::vector<uint8_t>* bytes; };
    const Region regions[] = {{flash_base, &sc_.flash}, {otp_base, &sc_.otp},
                              {otp_base + otp_size, &otp_lock_}, {option_base, &options_}};
    for (const Region& r : regions) {
        const uint32_t size = static_cast<uint32_t>(r.bytes->size());
        if (address >= r.base && address - r.base < size) {
            const uint32_t off = address - r.base;
            const uint32_t n = std::min(length, size - off);
            out->assign(r.bytes->begin() + off, r.bytes->begin() + off + n);
            return true;
        }
    }
    // The feature area has no storage behind it and reads as zeros.
    if (address >= feature_base && address - feature_base < feature_size) {
        out->assign(std::min<uint32_t>(length, feature_size - (address - feature_base)), 0x00);
        return true;
    }
    return false;
}

// The whole range must lie in one memory; a write that would cross an edge is refused with nothing
// changed.
Status Unit::program(uint32_t address, const std::vector<uint8_t>& bytes)
{
    const uint32_t n = static_cast<uint32_t>(bytes.size());
    if (in(address, n, flash_base, flash_size)) {
        if (sc_.fault == Fault::write_fails)
            return errWRITE;
        const uint32_t off = address - flash_base;
        for (uint32_t i = 0; i < n; ++i) {
            uint8_t b = bytes[i];
            // The flip comes before the AND, so the damaged byte still obeys the flash's rule:
            // 0xf0 written to erased flash is stored as 0xaa.
            if (sc_.fault == Fault::write_corrupts && off + i == sc_.corrupt_offset)
                b ^= 0x5a; // a weak cell
            // Programming only clears bits: without an erase the old zeros stay.
            sc_.flash[off + i] &= b;
        }
        return OK;
    }
    // Bits here only clear as well, and neither erase function touches this memory, so a write to
    // it is permanent.
    if (in(address, n, otp_base, otp_size)) {
        for (uint32_t i = 0; i < n; ++i)
            sc_.otp[address - otp_base + i] &= bytes[i];
        return OK;
    }
    // Option bytes are replaced outright, unlike the two memories above.
    if (in(address, n, option_base, option_size)) {
        std::copy(bytes.begin(), bytes.end(), options_.begin() + (address - option_base));
        return OK;
    }
    return errADDRESS;
}

Status Unit::erase_sector(uint32_t address)
{
    // Checked first because sector_of() would map an address beyond the flash to the last sector
    // and erase that.
    if (!in(address, 1, flash_base, flash_size))
        return errTARGET;
    if (sc_.fault == Fault::erase_fails)
        return errERASE;
    const int s = sector_of(address - flash_base);
    std::fill_n(sc_.flash.begin() + sector_start(s), sector_length(s), 0xff);
    return OK;
}

void Unit::mass_erase()
{
    std::fill(sc_.flash.begin(), sc_.flash.end(), 0xff);
}

// Carries out the stored download. Block 0 holds a command, block 1 is refused, and blocks from 2
// on are data placed relative to the pointer.
Status Unit::execute_pending()
{
    pending_ = false;
    const std::vector<uint8_t>& d = pending_data_;
    const uint32_t busy = sc_.timing.name != "instant" ? pending_time_us() : 0;
    if (pending_block_ == 0) {
        // The address follows the command byte, lowest byte first: 21 00 40 00 08 sets 0x08004000.
        // It reads d[1] to d[4], so it may be called only after the size is known to be 5.
        auto addr = [&d] {
            return static_cast<uint32_t>(d[1]) | static_cast<uint32_t>(d[2]) << 8 |
                   static_cast<uint32_t>(d[3]) << 16 | static_cast<uint32_t>(d[4]) << 24;
        };
        if (d.size() == 5 && d[0] == 0x21) {
            pointer_ = addr();
            return OK;
        }
        if (d.size() == 5 && d[0] == 0x41) {
            const Status s = erase_sector(addr());
            if (s == OK) {
                const int sector = sector_of(addr() - flash_base);
                // Logs the whole sector that was erased, not the address asked for, which may lie
                // anywhere inside it.
                steps_.push_back({FlashStep::erased, flash_base + sector_start(sector), sector_length(sector), busy});
            }
            return s;
        }
        if (d.size() == 1 && d[0] == 0x41) {
            if (sc_.fault == Fault::erase_fails)
                return errERASE;
            mass_erase();
            steps_.push_back({FlashStep::erased, flash_base, flash_size, busy});
            return OK;
        }
        return errTARGET;
    }
    if (pending_block_ == 1)
        return errTARGET;
    // Block 2 lands on the pointer itself. With a transfer size of 2048, block 5 goes to the
    // pointer plus 6144.
    const uint32_t address = pointer_ + (pending_block_ - 2u) * sc_.transfer_size;
    const Status s = program(address, d);
    // Writes to other memories succeed too but leave no step, as the log is about flash only.
    if (s == OK && in(address, static_cast<uint32_t>(d.size()), flash_base, flash_size))
        steps_.push_back({FlashStep::programmed, address, static_cast<uint32_t>(d.size()), busy});
    return s;
}

// The swap leaves the member list empty, so each step is handed out once.
std::vector<FlashStep> Unit::take_steps()
{
    std::vector<FlashStep> taken;
    taken.swap(steps_);
    return taken;
}

// Works from the stored download alone and changes nothing, so GETSTATUS can announce the time
// before the step is carried out.
uint32_t Unit::pending_time_us() const
{
    const Timing& t = sc_.timing;
    const std::vector<uint8_t>& d = pending_data_;
    // A started word costs a full one. At 16 us per word, 2048 bytes are 512 words and take 8192
    // us.
    if (pending_block_ >= 2)
        return static_cast<uint32_t>((d.size() + 3) / 4) * t.program_word_us;
    if (d.size() == 5 && d[0] == 0x41) {
        const uint32_t address = static_cast<uint32_t>(d[1]) | static_cast<uint32_t>(d[2]) << 8 |
                                 static_cast<uint32_t>(d[3]) << 16 | static_cast<uint32_t>(d[4]) << 24;
        // An address outside the flash costs no time; the erase itself then fails in
        // execute_pending().
        if (!in(address, 1, flash_base, flash_size))
            return 0;
        const uint32_t length = sector_length(sector_of(address - flash_base));
        return length == 16384 ? t.erase_16k_us : length == 65536 ? t.erase_64k_us : t.erase_128k_us;
    }
    if (d.size() == 1 && (d[0] == 0x41 || d[0] == 0x92))
        return t.mass_erase_us;
    return 0;
}

// Each request is checked against the current state. One that comes out of turn stalls and puts
// the unit in dfuERROR, where DNLOAD, UPLOAD and ABORT are refused until CLRSTATUS.
Reply Unit::request(uint8_t bRequest, uint16_t wValue, uint16_t wLength,
                    const std::vector<uint8_t>& data)
{
    Reply r;
    // Builds the six status bytes, with the poll time in three bytes, lowest first: 1000 ms is e8
    // 03 00. It takes status_ as it stands, so fail() has to run before it.
    auto status_reply = [this, &r](State shown, int poll_ms) {
        const uint32_t p = static_cast<uint32_t>(poll_ms);
        r.data = {status_, static_cast<uint8_t>(p), static_cast<uint8_t>(p >> 8),
                  static_cast<uint8_t>(p >> 16), shown, 0};
    };
    auto refuse = [this, &r] {
        fail(errSTALLEDPKT);
        r.stall = true;
    };

    switch (bRequest) {
    case DNLOAD:
        if (state_ != dfuIDLE && state_ != dfuDNLOAD_IDLE) {
            refuse();
            break;
        }
        if (wLength == 0) {
            // The leave request: dfu-util sends it with block 2 after setting the pointer.
            if (state_ != dfuDNLOAD_IDLE) {
                refuse();
                break;
            }
            state_ = dfuMANIFEST_SYNC;
            break;
        }
        // The unit goes away at the first data block that starts at or past the offset, and that
        // block is not stored. Testing for block 2 first spares the commands and keeps the
        // subtraction from going below zero.
        if (sc_.fault == Fault::vanishes_during_write && wValue >= 2 &&
            pointer_ + (wValue - 2u) * sc_.transfer_size >= flash_base + sc_.vanish_offset) {
            r.vanish = true;
            break;
        }
        pending_ = true;
        pending_block_ = wValue;
        pending_data_ = data;
        state_ = dfuDNLOAD_SYNC;
        break;

    case GETSTATUS:
        if (state_ == dfuDNLOAD_SYNC) {
            // The step starts now: the reply names its time, and the chip,
            // busy with its flash, answers nothing until it is done.
            const uint32_t busy = pending_time_us();
            const bool timed = sc_.timing.name != "instant";
            // Handled here and not in execute_pending(), which would refuse this command: the unit
            // leaves with this reply, so no second GETSTATUS is awaited.
            if (pending_block_ == 0 && !pending_data_.empty() && pending_data_[0] == 0x92) {
                // Read unprotect: the chip erases its flash and resets.
                mass_erase();
                status_reply(dfuDNBUSY, timed ? static_cast<int>((busy + 999) / 1000) : sc_.poll_erase_ms);
                r.busy_us = busy;
                r.leave = true;
                break;
            }
            const bool erase = pending_block_ == 0 && !pending_data_.empty() && pending_data_[0] == 0x41;
            // Microseconds round up to whole milliseconds so that the host does not poll early:
            // 8192 us is announced as 9 ms. Steps without flash time, such as setting the pointer,
            // and the instant profile use the scenario's own poll times.
            if (timed && busy > 0)
                poll_ms_ = static_cast<int>((busy + 999) / 1000);
            else
                poll_ms_ = pending_block_ >= 2 ? sc_.poll_write_ms : erase ? sc_.poll_erase_ms : sc_.poll_command_ms;
            state_ = dfuDNBUSY;
            status_reply(dfuDNBUSY, poll_ms_);
            r.busy_us = busy;
            break;
        }
        // The second GETSTATUS does the work, so a failed erase or write first shows in this
        // reply.
        if (state_ == dfuDNBUSY) {
            const Status s = execute_pending();
            if (s == OK) {
                state_ = dfuDNLOAD_IDLE;
            } else {
                fail(s);
            }
            status_reply(state_, 0);
            break;
        }
        if (state_ == dfuMANIFEST_SYNC) {
            state_ = dfuMANIFEST;
            // The reply carries no data in this case; the restart flag stands in for the status.
            if (sc_.fault == Fault::restarts_before_status) {
                // Some boards start the new firmware before they answer.
                r.restart = true;
                break;
            }
            status_reply(dfuMANIFEST, sc_.poll_command_ms);
            r.leave = true;
            break;
        }
        // In any other state the status is reported unchanged, dfuERROR included, which is how the
        // host learns why a request stalled.
        status_reply(state_, 0);
        break;

    case CLRSTATUS:
        if (state_ != dfuERROR) {
            refuse();
            break;
        }
        state_ = dfuIDLE;
        status_ = OK;
        break;

    case GETSTATE:
        r.data = {state_};
        break;

    // The pointer survives an abort. That matters because setting it ends in dfuDNLOAD_IDLE, from
    // which UPLOAD is refused: the host aborts to idle and then reads from the address it set.
    case ABORT:
        if (state_ == dfuIDLE || state_ == dfuDNLOAD_SYNC || state_ == dfuDNLOAD_IDLE ||
            state_ == dfuMANIFEST_SYNC || state_ == dfuUPLOAD_IDLE) {
            state_ = dfuIDLE;
            pending_ = false;
        } else {
            refuse();
        }
        break;

    case UPLOAD: {
        if (state_ != dfuIDLE && state_ != dfuUPLOAD_IDLE) {
            refuse();
            break;
        }
        // Block 0 returns the list of commands and no memory, cut to the length asked for.
        if (wValue == 0) {
            r.data = {0x00, 0x21, 0x41, 0x92};
            r.data.resize(std::min<size_t>(r.data.size(), wLength));
            state_ = dfuUPLOAD_IDLE;
            break;
        }
        // Block 1 stands for no address, and the subtraction below would go negative for it.
        if (wValue == 1 || wLength > sc_.transfer_size) {
            refuse();
            break;
        }
        const uint32_t address = pointer_ + (wValue - 2u) * sc_.transfer_size;
        if (sc_.fault == Fault::otp_read_fails && address >= otp_base && address < otp_base + otp_size) {
            fail(errTARGET);
            r.stall = true;
            break;
        }
        // Tested on the block's first address and before reading, so the host gets nothing of this
        // block and no step is logged.
        if (sc_.fault == Fault::vanishes_during_readback && address >= flash_base &&
            address - flash_base >= sc_.vanish_offset && address - flash_base < flash_size) {
            r.vanish = true;
            break;
        }
        if (!read(address, wLength, &r.data)) {
            fail(errADDRESS);
            r.stall = true;
            break;
        }
        // Logs the bytes really returned, which are fewer than asked for at the end of the flash.
        if (address >= flash_base && address - flash_base < flash_size)
            steps_.push_back({FlashStep::read, address, static_cast<uint32_t>(r.data.size())});
        // A short block ends the upload.
        state_ = r.data.size() < wLength ? dfuIDLE : dfuUPLOAD_IDLE;
        break;
    }

    // Detaching is refused just like an unknown request.
    case DETACH:
    default:
        refuse();
        break;
    }
    return r;
}

} // namespace vunit
