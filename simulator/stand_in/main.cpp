// Plays dfu-util 0.11 and up to two Vanta-7 units (or other STM32 boards) in
// their DFU boot loaders, so that the upgrade tool (and its tests) can run
// without hardware. See README.md beside the configurations for the command
// line, the state directory, the timing and the configurations.
//
//   dfu-util_simulator --dfu-util-command NAME [--fast-progress] [dfu-util options]
//
// For the dfu-util commands the options decide what happens, as they do for
// dfu-util; the name is kept for the tool's command table.

#include "bootloader.h"
#include "dfu_options.h"
#include "output.h"
#include "platform.h"
#include "units.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace standin {

namespace {

using Clock = std::chrono::steady_clock;

const char other_vendor[] = "1209";
const char other_product[] = "2444";
const char other_serial[] = "0001";

State st;
Options opt;
std::string prog;
bool fast = false;
bool no_bars = false;
bool ignore_term = false;

// ------------------------------------------------------------ time

// Sleeps until the given moment; a signal caught during a write ends the
// wait at once.
void sleep_until(Clock::time_point when)
{
    for (;;) {
        const auto now = Clock::now();
        if (now >= when || platform::caught_signal())
            return;
        std::this_thread::sleep_for(std::min<Clock::duration>(when - now, std::chrono::milliseconds(10)));
    }
}

Clock::time_point after_us(Clock::time_point from, int64_t us) { return from + std::chrono::microseconds(us); }

// Sleeps for the given milliseconds, or for at most 30 ms in fast mode.
void sim_sleep(long ms)
{
    if (fast && ms > 30)
        ms = 30;
    sleep_until(after_us(Clock::now(), int64_t(ms) * 1000));
}

// Writes this process's id into the state file `note`, then waits while the
// state file `hold` exists, at most 120 s.
void hold_here(const char *note, const char *hold)
{
    std::FILE *f = std::fopen((st.dir + "/" + note).c_str(), "w");
    if (f) {
        std::fprintf(f, "%ld\n", platform::process_id());
        std::fclose(f);
    }
    const auto until = Clock::now() + std::chrono::seconds(120);
    while (st.flag(hold) && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// bench/program_costs.sh tells the time spent in each dfu-util run from the
// time of the program that ran it by these lines: PID PPID S|E MICROSECONDS,
// the S line followed by what the run is ("list", "upload_FW:2048", ...),
// and within a write PID PPID M MICROSECONDS WHAT for its moments ("erased",
// "written", and "back" at the time the unit will be back).
void stamp(char what, const std::string &name = std::string(), int64_t at_us = -1)
{
    const char *path = std::getenv("CHILD_STAMPS");
    std::FILE *f = path && *path ? std::fopen(path, "a") : nullptr;
    if (!f)
        return;
    std::fprintf(f, "%ld %ld %c %lld%s%s\n", platform::process_id(), platform::parent_process_id(), what,
                 static_cast<long long>(at_us >= 0 ? at_us : now_us()), name.empty() ? "" : " ", name.c_str());
    std::fclose(f);
}

// "upload_FW:2048" for "--dfu-util-command upload_FW ... -s 0x08000000:2048 ...".
std::string run_name(int argc, char **argv)
{
    std::string name = argc > 2 ? argv[2] : "";
    for (int i = 3; i < argc; ++i) {
        const std::string a = argv[i];
        const size_t colon = a.find(':');
        if (a.compare(0, 2, "0x") == 0 && colon != std::string::npos)
            name += a.substr(colon);
    }
    return name;
}

// ------------------------------------------------------------ the bus

struct Device {
    int slot = 0; // 0: another maker's board
    std::string vendor, product, serial, path;
    int devnum = 0;
    std::vector<int> alts;
};

// The simulated bus: the units that are attached, then the other board
// (which stays when a unit leaves the bus).
std::vector<Device> bus()
{
    std::vector<Device> devices;
    for (int s = 1; s <= st.slots; ++s) {
        const Unit &u = st.units[s];
        if (!u.present)
            continue;
        Device d{s, "0483", "df11", st.serial(s), "1-" + std::to_string(s), u.devnum, {0, 1, 2}};
        if (u.lines == 4)
            d.alts.push_back(3);
        devices.push_back(d);
    }
    if (st.other_dfu)
        devices.push_back(Device{0, other_vendor, other_product, other_serial, "2-1", 9, {0}});
    return devices;
}

std::string alt_name(const Device &d, int alt)
{
    return d.slot == 0 ? std::string("Flash") : bootloader::alt_name(st.units[d.slot].chip, alt);
}

bool all_digits(const std::string &s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// One ID of a -d filter as dfu-util reads it: empty or "*" matches anything,
// otherwise a hexadecimal number ("-" matches nothing).
bool id_matches(const std::string &want, const std::string &have)
{
    if (want.empty() || want == "*")
        return true;
    std::string hex = want;
    if (hex.size() > 2 && hex[0] == '0' && (hex[1] == 'x' || hex[1] == 'X'))
        hex = hex.substr(2);
    if (hex.empty() || hex.size() > 4 ||
        !std::all_of(hex.begin(), hex.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
        return false;
    return std::stoul(hex, nullptr, 16) == std::stoul(have, nullptr, 16);
}

// What dfu-util checks first, from the bus alone: path and device number.
bool matches_path(const Device &d)
{
    if (!opt.path.empty() && opt.path != d.path)
        return false;
    if (!opt.devnum.empty() && (!all_digits(opt.devnum) || opt.devnum.size() > 9 || std::stoi(opt.devnum) != d.devnum))
        return false;
    return true;
}

// What it checks before opening a device: the DFU-mode vendor and product
// ("-d V:P" names a run-time device and leaves DFU mode open to any; only
// the part after a comma filters DFU mode), configuration and interface.
bool matches_unopened(const Device &d)
{
    const size_t comma = opt.device.find(',');
    if (comma != std::string::npos) {
        const std::string dfu = opt.device.substr(comma + 1);
        const size_t colon = dfu.find(':');
        const std::string v = dfu.substr(0, colon);
        const std::string p = colon == std::string::npos ? std::string() : dfu.substr(colon + 1);
        if (!id_matches(v, d.vendor) || !id_matches(p, d.product))
            return false;
    }
    return (opt.cfg.empty() || opt.cfg == "1") && (opt.intf.empty() || opt.intf == "0");
}

// Whether an alternate setting is the one -a names, by number or by name.
bool alt_selected(const Device &d, int alt)
{
    if (opt.alt.empty())
        return true;
    if (all_digits(opt.alt))
        return opt.alt.size() < 9 && std::stoi(opt.alt) == alt;
    return alt_name(d, alt) == opt.alt;
}

// What needs the device open: its serial (exact; one serial given to -S
// counts for both modes, an empty one matches any) and the setting.
bool matches_opened(const Device &d)
{
    const size_t comma = opt.serial.find(',');
    const std::string want = comma == std::string::npos ? opt.serial : opt.serial.substr(comma + 1);
    if (!want.empty() && want != d.serial)
        return false;
    return std::any_of(d.alts.begin(), d.alts.end(), [&d](int a) { return alt_selected(d, a); });
}

// The devices that the options select, with the errors dfu-util prints
// while it opens them.
std::vector<Device> select_devices()
{
    std::vector<Device> found;
    for (const Device &d : bus()) {
        if (!matches_path(d))
            continue;
        if (d.slot == 0) {
            // No DFU functional descriptor: said for every device looked at,
            // before the IDs are compared.
            out("Deducing device DFU version from functional descriptor length\n");
            err("Device has DFU interface, but has no DFU functional descriptor");
        }
        if (!matches_unopened(d))
            continue;
        if (d.slot != 0 && st.units[d.slot].fault == "no_permission") {
            err(format("Cannot open DFU device 0483:df11 found on devnum %d (LIBUSB_ERROR_ACCESS)", d.devnum));
            continue;
        }
        if (d.serial == "UNKNOWN")
            for (size_t i = 0; i < d.alts.size(); ++i)
                err("Failed to retrieve string descriptor 3");
        if (matches_opened(d))
            found.push_back(d);
    }
    return found;
}

// ------------------------------------------------------------ opening a unit

struct Opened {
    int slot = 0;
    int alt = 0;
    long xfer = 2048;
    bootloader::MemoryMap map;
    platform::Lock claim; // the interface, held until the process ends
};

// Fails like dfu-util unless the options select exactly one device.
int require_one_unit()
{
    const std::vector<Device> found = select_devices();
    if (found.empty()) {
        err("No DFU capable USB device available");
        std::exit(ex_ioerr);
    }
    if (found.size() > 1) {
        err("More than one DFU capable USB device found! Try `--list' and specify the serial number or "
            "disconnect all but one device");
        err_raw("\n");
        std::exit(ex_ioerr);
    }
    if (found.front().slot == 0) {
        err("simulator: only the memories of the 0483:df11 units are simulated");
        std::exit(ex_ioerr);
    }
    return found.front().slot;
}

// Opens the unit as dfu-util does up to the transfer: the open lines, the
// claim (another dfu-util that holds the interface makes it fail, as on a
// real bus), the alternate setting and the status.
void open_unit(int slot, Opened *u)
{
    u->slot = slot;
    out("Opening DFU capable USB device...\nDevice ID 0483:df11\nDevice DFU version 011a\n"
        "Claiming USB DFU Interface...\n");
    const Unit &unit = st.units[slot];
    if (!u->claim.acquire(st.claim_path(slot), false) ||
        (unit.fault == "claim_fails" && opt.mode == Mode::download)) {
        err("Cannot claim interface - LIBUSB_ERROR_BUSY");
        std::exit(ex_ioerr);
    }
    u->alt = 0;
    if (all_digits(opt.alt) && opt.alt.size() < 9)
        u->alt = std::stoi(opt.alt);
    else if (!opt.alt.empty())
        for (int a = 0; a < 4; ++a)
            if (bootloader::alt_name(unit.chip, a) == opt.alt)
                u->alt = a;
    if (all_digits(opt.transfer) && opt.transfer.size() <= 5 && std::stol(opt.transfer) > 0)
        u->xfer = std::stol(opt.transfer);
    out(format("Setting Alternate Interface #%d ...\nDetermining device status...\n"
               "DFU state(2) = dfuIDLE, status(0) = No error condition is present\n"
               "DFU mode device DFU version 011a\nDevice returned transfer size 2048\n",
               u->alt));
}

// Parses the setting's memory map and prints what dfu-util prints about it.
void load_layout(Opened *u)
{
    u->map = bootloader::parse_memory_map(bootloader::alt_name(st.units[u->slot].chip, u->alt));
    out("DfuSe interface name: \"" + u->map.name + "\"\n");
    for (const std::string &w : u->map.warnings)
        err(w);
}

// A number as strtoul(..., 0) reads these options: hexadecimal with 0x,
// otherwise decimal.
bool number(const std::string &s, int64_t *v)
{
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        const std::string hex = s.substr(2);
        if (hex.size() > 8 ||
            !std::all_of(hex.begin(), hex.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
            return false;
        *v = int64_t(std::stoull(hex, nullptr, 16));
        return true;
    }
    if (!all_digits(s) || s.size() > 10)
        return false;
    *v = int64_t(std::stoull(s));
    return true;
}

// The DfuSe option: ADDRESS[:LENGTH|:MODIFIER]...
struct Dfuse {
    bool has_address = false;
    int64_t address = 0;
    int64_t length = 0;
    bool leave = false;
};

Dfuse parse_dfuse()
{
    Dfuse d;
    const std::string &text = opt.address;
    const size_t colon = text.find(':');
    const std::string first = text.substr(0, colon);
    if (!first.empty()) {
        if (!number(first, &d.address)) {
            err("Invalid dfuse address: " + first);
            std::exit(ex_usage);
        }
        d.has_address = true;
    }
    std::string rest = colon == std::string::npos ? std::string() : text.substr(colon + 1);
    while (!rest.empty()) {
        const size_t next = rest.find(':');
        const std::string word = rest.substr(0, next);
        rest = next == std::string::npos ? std::string() : rest.substr(next + 1);
        if (word == "leave") {
            d.leave = true;
        } else if (word == "force" || word == "will-reset") {
        } else if (word == "mass-erase" || word == "unprotect") {
            err("simulator: " + word + " is not simulated");
            std::exit(ex_usage);
        } else if (!number(word, &d.length)) {
            err("Invalid dfuse modifier: " + word);
            std::exit(ex_usage);
        }
    }
    return d;
}

std::string hex32(int64_t v) { return format("0x%08x", unsigned(v)); }

// ------------------------------------------------------------ commands

[[noreturn]] void cmd_version()
{
    // Tests of the tool's start-up: "hold_version" holds the self-test
    // (announced by "version_held" with its process id) until the file goes,
    // or for at most 120 s: like a hung dfu-util, it does not notice the end
    // of the program that started it.
    if (st.flag("hold_version"))
        hold_here("version_held", "hold_version");
    out(st.units[1].fault == "bad_version" ? banner_0_9 : banner_0_11);
    std::exit(0);
}

// The listing lines of one unit, highest alternate setting first (only the
// selected one with -a).
std::string unit_listing(const Device &d)
{
    std::string text;
    for (auto a = d.alts.rbegin(); a != d.alts.rend(); ++a)
        if (alt_selected(d, *a))
            text += format("Found DFU: [0483:df11] ver=2200, devnum=%d, cfg=1, intf=0, path=\"%s\", alt=%d, "
                           "name=\"%s\", serial=\"%s\"\n",
                           d.devnum, d.path.c_str(), *a, alt_name(d, *a).c_str(), d.serial.c_str());
    return text;
}

// Whether this listing is to hang: "hang_list" holds every listing, or, when
// it holds a number N, lets N listings pass first (counting them down in it).
bool listing_hangs()
{
    if (!st.flag("hang_list"))
        return false;
    platform::Lock lock;
    lock.acquire(st.dir + "/.hang_list.lock", true);
    std::string text;
    read_file(st.dir + "/hang_list", &text);
    char *end = nullptr;
    const long pass = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || pass <= 0)
        return true;
    platform::replace_file(st.dir + "/hang_list", std::to_string(pass - 1) + "\n");
    return false;
}

[[noreturn]] void cmd_list()
{
    // Tests of quitting and of a unit changed meanwhile: "hang_list" hangs the
    // listing (announced by "list_held" with its process id) until the file
    // goes, at most 120 s. It then lists the bus as it is by then, as
    // dfu-util lists only after its banner.
    if (listing_hangs()) {
        hold_here("list_held", "hang_list");
        st.load();
    }
    sim_sleep(150);
    if (st.units[1].fault == "list_fails") {
        err("unable to initialize libusb: LIBUSB_ERROR_OTHER");
        std::exit(ex_ioerr);
    }
    for (const Device &d : select_devices()) {
        if (d.slot == 0) {
            out(format("Found DFU: [%s:%s] ver=0200, devnum=%d, cfg=1, intf=0, path=\"%s\", alt=0, name=\"Flash\", "
                       "serial=\"%s\"\n",
                       d.vendor.c_str(), d.product.c_str(), d.devnum, d.path.c_str(), d.serial.c_str()));
            continue;
        }
        const std::string &fault = st.units[d.slot].fault;
        if (fault == "crash_listing") {
            out(format("Found DFU: [0483:df11] ver=2200, devnum=%d, cfg=1, intf=0, path=\"%s\", alt=3, name=\"@Dev",
                       d.devnum, d.path.c_str()));
            platform::kill_self();
        }
        if (fault == "cut_listing") {
            // The last line ends in the middle, before its serial.
            const std::string lines = unit_listing(d);
            out(lines.substr(0, lines.size() > 48 ? lines.size() - 48 : 0));
            continue;
        }
        if (fault == "garbage_listing") {
            // Binary garbage (every byte value but NUL and line feed) before the lines.
            std::string garbage;
            for (int i = 1; i < 256; ++i)
                if (i != '\n')
                    garbage += char(i);
            out(garbage + "\n");
        } else if (fault == "flood_listing") {
            // About 40 MB of another device's lines before the unit's lines.
            const std::string line = "Found Runtime: [0a5c:21e8] ver=0112, devnum=3, cfg=1, intf=3, path=\"1-4\", "
                                     "alt=0, name=\"UNKNOWN\", serial=\"UNKNOWN\"\n";
            std::string chunk;
            for (int i = 0; i < 5000; ++i)
                chunk += line;
            for (int i = 0; i < 70; ++i)
                out(chunk);
        }
        out(unit_listing(d));
    }
    std::exit(0);
}

// A memory's bytes from offset: 0xFF past the end of its file (and for the
// option bytes and the device feature, which have none).
std::string memory_bytes(const std::string &memory, int64_t offset, int64_t count)
{
    std::string bytes;
    if (offset < int64_t(memory.size()))
        bytes = memory.substr(size_t(offset), size_t(count));
    bytes.resize(size_t(count), '\xff');
    return bytes;
}

[[noreturn]] void cmd_upload()
{
    Opened u;
    open_unit(require_one_unit(), &u);
    // Created once the unit is open, never over an existing file (O_EXCL).
    std::string reason;
    struct FileCloser {
        std::FILE *f;
        ~FileCloser()
        {
            if (f)
                std::fclose(f);
        }
    } file{platform::create_new_file(opt.upload, &reason)};
    if (!file.f) {
        err("Cannot open file " + opt.upload + " for writing: " + reason);
        std::exit(ex_cantcreat);
    }
    const Dfuse d = parse_dfuse();
    load_layout(&u);
    if (!d.has_address) {
        err("simulator: an upload needs an address (-s ADDRESS:LENGTH)");
        std::exit(ex_usage);
    }
    const bootloader::Segment *seg = u.map.find(uint64_t(d.address));
    if (!seg || !(seg->type & 1)) {
        err("Page at " + hex32(d.address) + " is not readable");
        std::exit(ex_usage);
    }
    int64_t limit = d.length;
    if (limit == 0) {
        limit = int64_t(seg->end()) - d.address;
        out(format("Limiting upload to end of memory segment, %lld bytes\n", static_cast<long long>(limit)));
    }
    // The unit sends no more than its memory holds.
    int64_t total = std::min<int64_t>(limit, int64_t(u.map.extent()) - d.address);
    if (total < 0)
        total = 0;
    std::string memory;
    if (u.alt == 0)
        read_file(st.flash_path(u.slot), &memory);
    else if (u.alt == 2)
        read_file(st.otp_path(u.slot), &memory);
    const int64_t offset = d.address - u.map.segments.front().address;

    // Where a fault stops the upload (bytes received before it), and how.
    const std::string &fault = st.units[u.slot].fault;
    const bool is_otp = u.alt == 2, is_block = u.alt == 0 && limit <= 2048, is_readback = u.alt == 0 && limit > 2048;
    int64_t stop = -1;
    std::string how;
    if ((fault == "otp_read_fails" && is_otp) || (fault == "fw_info_read_fails" && is_block))
        stop = 0, how = "pipe";
    else if ((fault == "crash_otp_read" && is_otp) || (fault == "crash_fw_info_read" && is_block))
        stop = 0, how = "crash";
    else if (fault == "crash_readback" && is_readback)
        stop = total / 2, how = "crash";
    else if (fault == "readback_file_fails" && is_readback)
        stop = total / 4, how = "disk_full";
    else if (fault == "vanishes_during_readback" && is_readback)
        stop = total * 2 / 5, how = "gone";

    // Paced over the simulated time: 150 ms and 3.2 ms per KB, a test's
    // readback_ms for a read-back, 30 ms at most in fast mode.
    long ms = long(150 + total / 320);
    if (fast && ms > 30)
        ms = 30;
    if (is_readback && st.setting(u.slot, "readback_ms") >= 0)
        ms = st.setting(u.slot, "readback_ms");
    int64_t done = 0, written = 0;
    auto flush = [&](int64_t upto) {
        if (upto <= written)
            return;
        const std::string bytes = memory_bytes(memory, offset + written, upto - written);
        std::fwrite(bytes.data(), 1, bytes.size(), file.f);
        std::fflush(file.f);
        written = upto;
    };
    Bar bar(!no_bars);
    const auto start = Clock::now();
    bar.step("Upload", 0, 1);
    for (;;) {
        const int64_t x = std::min<int64_t>(u.xfer, total - done);
        if (stop >= 0 && done >= stop)
            break;
        if (total > 0)
            sleep_until(after_us(start, int64_t(ms) * 1000 * (done + x) / total));
        done += x;
        if (x < u.xfer || done >= limit || done >= total)
            break;
        if (bar.step("Upload", done, limit))
            flush(done);
    }
    flush(done);
    if (how == "pipe") {
        err("dfuse_upload: libusb_control_transfer returned -9 (LIBUSB_ERROR_PIPE)");
        std::exit(ex_ioerr);
    }
    if (how == "gone") {
        st.unplug(u.slot);
        err("dfuse_upload: libusb_control_transfer returned -1 (LIBUSB_ERROR_IO)");
        std::exit(ex_ioerr);
    }
    if (how == "crash")
        platform::kill_self();
    if (how == "disk_full") {
        err(format("Could not write %ld bytes to file 3: No space left on device", u.xfer));
        std::exit(ex_ioerr);
    }
    bar.step("Upload", done, done);
    if (fault == "vanishes_after_reading" && is_block)
        st.unplug(u.slot); // once it was read: gone before a write can start
    std::exit(0);
}

// The flash after a write that programmed the first `count` bytes of the
// image into the erased pages; the rest kept.
void program_flash(int slot, const std::string &image, int64_t count, const std::string &after = "intact")
{
    if (count <= 0)
        return;
    std::string flash;
    read_file(st.flash_path(slot), &flash);
    if (int64_t(flash.size()) < count)
        flash.resize(size_t(count), '\xff');
    flash.replace(0, size_t(count), image, 0, size_t(count));
    // What the unit does with a whole image: a weak cell, another revision.
    if (after == "corrupt") {
        const int64_t at = count > 4096 ? count / 2 : count - 1;
        flash[size_t(at)] = char(flash[size_t(at)] ^ 0x5a);
    } else if (after.compare(0, 9, "revision:") == 0) {
        const std::vector<uint8_t> field = bootloader::text_field(after.substr(9));
        if (flash.size() >= bootloader::revision_at + field.size())
            flash.replace(bootloader::revision_at, field.size(), std::string(field.begin(), field.end()));
    }
    if (!platform::replace_file(st.flash_path(slot), flash)) {
        err("simulator: cannot write state");
        std::exit(ex_software);
    }
}

[[noreturn]] void cmd_download()
{
    // dfu-util reads the file before it looks for a device.
    std::string image;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(opt.download, ec) || !read_file(opt.download, &image)) {
        err("Could not open file " + opt.download + " for reading: No such file or directory");
        std::exit(ex_noinput);
    }
    const int64_t n = int64_t(image.size());
    // A raw image carries no DFU suffix ("UFD" 8 bytes before its end).
    auto without_nul = [](std::string s) {
        s.erase(std::remove(s.begin(), s.end(), '\0'), s.end());
        return s;
    };
    if (n < 16 || without_nul(image.substr(size_t(n - 8), 3)) != "UFD") {
        err("Warning: Invalid DFU suffix signature");
        err("A valid DFU suffix will be required in a future dfu-util release");
    }
    const bool dfuse_file = without_nul(image.substr(0, 5)) == "DfuSe";
    if (dfuse_file)
        out("Multiple alternate interfaces for DfuSe file\n");
    Opened u;
    open_unit(require_one_unit(), &u);
    const Unit unit = st.units[u.slot];
    if (unit.fault == "file_id_mismatch") {
        err(std::string("Error: File ID ") + other_vendor + ":" + other_product +
            " does not match device (0483:df11 or 0483:df11)");
        std::exit(ex_usage);
    }
    const Dfuse d = parse_dfuse();
    load_layout(&u);
    if (dfuse_file && d.has_address) {
        err("This is a DfuSe file, not meant for raw download");
        std::exit(ex_usage);
    }
    if (!d.has_address) {
        err("simulator: a download needs an address (-s ADDRESS:leave)");
        std::exit(ex_usage);
    }
    if (u.alt != 0) {
        err("simulator: only downloads to the internal flash are simulated");
        std::exit(ex_usage);
    }
    out(format("Downloading element to address = 0x%08x, size = %lld\n", unsigned(d.address),
               static_cast<long long>(n)));
    for (const int64_t at : {d.address + n - 1, d.address}) {
        const bootloader::Segment *seg = u.map.find(uint64_t(at));
        if (!seg || !(seg->type & 4)) {
            err((at == d.address ? "Page at " : "Last page at ") + hex32(at) + " is not writeable");
            std::exit(ex_usage);
        }
    }
    if (d.address != u.map.segments.front().address) {
        err("simulator: only downloads to the start of the flash are simulated");
        std::exit(ex_usage);
    }

    // The pages the image covers, and the time each takes to erase (about
    // 150 ms and 6.6 ms per KB, as the chip's sectors take).
    std::vector<bootloader::Page> pages;
    std::vector<int64_t> weights;
    int64_t page_end = 0, total_weight = 0;
    for (const bootloader::Page &p : bootloader::flash_pages(unit.chip)) {
        if (page_end >= n)
            break;
        pages.push_back(p);
        weights.push_back(150000 + int64_t(p.size) * 6600 / 1024);
        total_weight += weights.back();
        page_end = int64_t(p.offset) + p.size;
    }

    // Timing: 1.5 s of erase and 5 ms per KB of write, 30 ms each at most in
    // fast mode; a test's erase_ms and download_ms set them exactly.
    int64_t erase_ms = 1500, write_ms = n / 200;
    bool slow = false;
    if (fast) {
        erase_ms = std::min<int64_t>(erase_ms, 30);
        write_ms = std::min<int64_t>(write_ms, 30);
    }
    if (st.setting(u.slot, "erase_ms") >= 0)
        erase_ms = st.setting(u.slot, "erase_ms");
    if (st.setting(u.slot, "download_ms") >= 0)
        write_ms = st.setting(u.slot, "download_ms");
    const std::string &fault = unit.fault;
    if (fault == "slow_write") {
        // Outlives the tool's first wait of 30 s even in fast mode.
        slow = true;
        const long hang = st.setting(u.slot, "hang_ms") >= 0 ? st.setting(u.slot, "hang_ms") : 40000;
        if (hang < 40000)
            erase_ms = 0, write_ms = hang; // a test's short hang: all of it in the write
        else
            erase_ms = 5000, write_ms = 35000;
    }

    // Where a fault stops the download (bytes sent before it): the first
    // block that starts from 40 % on.
    int64_t stop = -1;
    if (fault == "write_fails")
        stop = 0;
    else if (fault == "crash_write" || fault == "vanishes_during_write" || fault == "write_stalls" ||
             fault == "address_stalls")
        stop = n * 2 / 5;

    Bar bar(!no_bars);
    bar.step("Erase   ", 0, 1);
    if (fault == "erase_fails") {
        // The first sector's erase fails: nothing is erased.
        sleep_until(after_us(Clock::now(), erase_ms * 1000 * weights.front() / total_weight));
        err("ERASE_PAGE not correctly executed");
        std::exit(ex_ioerr);
    }
    // Every page the image covers is erased before the first block: from here
    // on the old firmware is gone, also when the write fails or is cut off.
    {
        std::string flash;
        read_file(st.flash_path(u.slot), &flash);
        if (int64_t(flash.size()) < page_end)
            flash.resize(size_t(page_end));
        std::fill(flash.begin(), flash.begin() + page_end, '\xff');
        if (!platform::replace_file(st.flash_path(u.slot), flash)) {
            err("simulator: cannot write state");
            std::exit(ex_software);
        }
    }
    // The erase bar moves through the covered sectors: it stands still while
    // a sector is erased and jumps to the next one.
    auto start = Clock::now();
    int64_t due = 0;
    size_t k = 0;
    for (int64_t p = 0; p < n; p += u.xfer) {
        const int64_t x = std::min<int64_t>(u.xfer, n - p);
        while (k < pages.size() && int64_t(pages[k].offset) < p + x)
            due += erase_ms * 1000 * weights[k++] / total_weight;
        sleep_until(after_us(start, due));
        bar.step("Erase   ", p, n);
    }
    bar.step("Erase   ", n, n);
    stamp('M', "erased");

    // Download: one block after the other; a signal keeps what was programmed
    // up to that moment, then ends the run as it would have.
    platform::catch_cut_signals(!ignore_term);
    int64_t written = 0, x = 0;
    auto cut_off = [&] {
        platform::default_cut_signals();
        program_flash(u.slot, image, written);
        platform::end_by_caught_signal();
    };
    start = Clock::now();
    for (int64_t p = 0; p < n; p += u.xfer) {
        x = std::min<int64_t>(u.xfer, n - p);
        bar.step("Download", p, n);
        if (stop >= 0 && p >= stop)
            break;
        sleep_until(after_us(start, write_ms * 1000 * (p + x) / n));
        if (platform::caught_signal())
            cut_off();
        written = p + x;
    }
    if (platform::caught_signal())
        cut_off();
    if (stop >= 0) {
        platform::default_cut_signals();
        program_flash(u.slot, image, written);
        if (fault == "crash_write") {
            platform::kill_self();
        } else if (fault == "write_fails") {
            // The block's status is errWRITE.
            out(" failed!\n");
            err_raw("DFU state(10) = dfuERROR, status(3) = Device is unable to write memory\n");
            err(format("Failed to write whole chunk: -1 of %lld bytes", static_cast<long long>(x)));
        } else if (fault == "vanishes_during_write") {
            st.unplug(u.slot);
            err("Error during download get_status");
        } else if (fault == "write_stalls") {
            // The unit stalls a block's request.
            err("dfuse_download: libusb_control_transfer returned -9 (LIBUSB_ERROR_PIPE)");
            err("Error during download");
        } else if (fault == "address_stalls") {
            // The unit stalls the set-address command before a block.
            err("dfuse_download: libusb_control_transfer returned -9 (LIBUSB_ERROR_PIPE)");
            err("Error during special command \"SET_ADDRESS\" download");
        }
        std::exit(ex_ioerr);
    }
    bar.step("Download", n, n);
    stamp('M', "written");
    platform::default_cut_signals();
    program_flash(u.slot, image, n, unit.after);
    out("File downloaded successfully\n");
    if (!d.leave)
        std::exit(0);

    // The unit starts its firmware and leaves the bus; it returns in its boot
    // loader a little later, with the same serial and a new device number.
    out("Submitting leave request...\n");
    long back_ms = fast && !slow ? 300 : 3000;
    if (st.setting(u.slot, "return_ms") >= 0)
        back_ms = st.setting(u.slot, "return_ms");
    st.leave(u.slot, back_ms);
    stamp('M', "back", st.units[u.slot].return_at);
    if (fault == "leave_unconfirmed") {
        // The unit restarts before it answers the status request.
        err("Error during download get_status");
        std::exit(ex_ioerr);
    }
    out("Transitioning to dfuMANIFEST state\n");
    std::exit(0);
}

extern "C" void stamp_end() { stamp('E'); }

// The name the stand-in was started by (the wrapper passes its own).
std::string started_as(const char *argv0)
{
    const char *wrapper = std::getenv("DFU_UTIL_SIM_ARGV0");
    return wrapper && *wrapper ? wrapper : argv0 ? argv0 : "dfu-util_simulator";
}

} // namespace

int run(int argc, char **argv)
{
    platform::init_process();
    stamp('S', run_name(argc, argv));
    std::atexit(stamp_end);
    prog = started_as(argc > 0 ? argv[0] : nullptr);
    const size_t slash = prog.find_last_of("/\\");
    me = slash == std::string::npos ? prog : prog.substr(slash + 1);
    // The configurations and the carried image lie beside the entry the tool
    // runs: the wrapper, or (on Windows) this program.
    const char *wrapper = std::getenv("DFU_UTIL_SIM_ARGV0");
    if (wrapper && *wrapper)
        data_dir = slash == std::string::npos ? std::string(".") : prog.substr(0, slash);
    else
        data_dir = platform::executable_dir();

    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (args.size() < 2 || args[0] != "--dfu-util-command")
        setup_error("usage: " + me + " --dfu-util-command NAME [--fast-progress] [dfu-util options]");
    const std::string command = args[1];
    size_t first = 2;
    if (args.size() > first && args[first] == "--fast-progress") {
        fast = true;
        ++first;
    }
    const char *fast_env = std::getenv("DFU_UTIL_SIM_FAST");
    if (fast_env && std::string(fast_env) == "1")
        fast = true;
    const std::vector<std::string> rest(args.begin() + long(first), args.end());

    if (command == "setup_prepared_config") {
        if (rest.size() != 1)
            setup_error("usage: " + me + " --dfu-util-command setup_prepared_config NAME");
        st.open();
        st.load_config(rest.front(), false);
        return 0;
    }
    if (command == "show_state") {
        st.load();
        st.show(fast || st.flag("fast"));
        return 0;
    }
    if (command != "list" && command != "version" && command != "upload_OTP" && command != "upload_FW" &&
        command != "download_FW")
        setup_error("unknown command: " + command);

    // As dfu-util: the options first (a usage error prints no banner), then
    // the banner, then the mode's work.
    const int code = parse_options(rest, prog, &opt);
    if (code >= 0)
        return code;
    st.load();
    fast = fast || st.flag("fast");
    no_bars = st.flag("no_progress");
    // A dfu-util that only SIGKILL ends.
    ignore_term = st.flag("ignore_sigterm");
    if (ignore_term)
        platform::ignore_sigterm();

    if (opt.mode == Mode::version)
        cmd_version();
    out(banner_0_11);
    switch (opt.mode) {
    case Mode::list: cmd_list();
    case Mode::upload: cmd_upload();
    case Mode::download: cmd_download();
    case Mode::none:
        err_raw("You need to specify one of -D or -U\n");
        usage_text();
        return ex_usage;
    default:
        err("simulator: -e, -R and -w are not simulated");
        return ex_usage;
    }
}

} // namespace standin

int main(int argc, char **argv) { return standin::run(argc, argv); }
