/*
 * Keeps the simulated units in files under a state directory, so that separate runs of the program
 * act on the same units. State::load checks the directory, sets up a default configuration if
 * there is no state file, then reads the units and brings back those whose return time has passed.
 * Later changes to a unit take its lock, read its file again, alter it and write it back, since
 * another process may have changed it meanwhile. load_config checks a whole configuration before
 * replacing the units' files and writes the common state file last. Errors on these paths end the
 * process through setup_error.
 */
#include "units.h"

#include "bootloader.h"
#include "output.h"
#include "platform.h"

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <vector>

namespace fs = std::filesystem;

namespace standin {

std::string me = "dfu-util_simulator.sh";
std::string data_dir = ".";

namespace {

// These serve both as defaults for a configuration and as the answer of State::serial when a
// unit's serial file is missing or empty.
const char default_serial[] = "315A28A0B956";
const char second_serial[] = "3267349C3131";

// The fault names a configuration may use. check_unit compares against this list, while read_unit
// takes a stored name as it is, so a new fault must be added here before a configuration can set
// it.
const char *const faults[] = {
    "none", "otp_read_fails", "fw_info_read_fails", "write_fails", "vanishes_during_write",
    "vanishes_during_readback", "readback_file_fails", "list_fails", "slow_write", "no_permission",
    "crash_listing", "crash_otp_read", "crash_fw_info_read", "crash_write", "crash_readback",
    "garbage_listing", "flood_listing", "cut_listing", "bad_version", "claim_fails", "file_id_mismatch",
    "leave_unconfirmed", "erase_fails", "write_stalls", "address_stalls", "vanishes_after_reading",
};

// allowed names the characters accepted besides ASCII letters and digits, and both length limits
// are inclusive. The ranges are spelled out so that the locale has no influence.
bool all_of(const std::string &s, const char *allowed, size_t min, size_t max)
{
    if (s.size() < min || s.size() > max)
        return false;
    for (char c : s) {
        const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!alnum && !std::strchr(allowed, c))
            return false;
    }
    return true;
}

// The length limit is what lets callers convert without an overflow: 18 digits fit a 64-bit
// integer, 7 fit a long. Empty text and a sign are refused, so "-1" is no number here.
bool digits(const std::string &s, size_t max)
{
    if (s.empty() || s.size() > max)
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// key=value lines: the key up to the first "=", a trailing CR dropped.
std::vector<std::pair<std::string, std::string>> key_values(const std::string &text)
{
    // A list rather than a map: order and duplicates survive, and since the callers assign in
    // turn, the last of two equal keys wins.
    std::vector<std::pair<std::string, std::string>> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const size_t eq = line.find('=');
        // Only the first "=" splits, so "a=b=c" gives key "a" and value "b=c". A line without one
        // becomes a key with an empty value, and a blank line an empty key.
        out.emplace_back(line.substr(0, eq), eq == std::string::npos ? std::string() : line.substr(eq + 1));
    }
    return out;
}

// A file that cannot be read and an empty first line both give an empty string; callers treat them
// alike.
std::string first_line(const std::string &path)
{
    std::string text;
    if (!read_file(path, &text))
        return {};
    text = text.substr(0, text.find('\n'));
    if (!text.empty() && text.back() == '\r')
        text.pop_back();
    return text;
}

// A variable that is set but empty counts as not set.
std::string carried_firmware()
{
    const char *v = std::getenv("DFU_UTIL_SIM_FIRMWARE");
    return v && *v ? std::string(v) : data_dir + "/firmware.bin";
}

std::string bytes_of(const std::vector<uint8_t> &v) { return std::string(v.begin(), v.end()); }

// One unit of a configuration.
struct UnitConfig {
    // Numbers stay text until check_unit has accepted them. load_config fills this struct by
    // position, so the order of the fields matters.
    std::string serial, otp, flash, fault = "none", chip, devnum, lines = "4", after = "intact";
};

// k is the suffix of the unit's keys, empty or "2", so that a message names the key as the
// configuration spells it, such as devnum2. Returning at all means the values can be converted
// without further checks.
void check_unit(const std::string &name, const std::string &k, const UnitConfig &u)
{
    if (!all_of(u.serial, "", 1, 1000))
        setup_error(name + ": bad serial" + k);
    if (!bootloader::is_chip(u.chip))
        setup_error(name + ": chip" + k + " must be f405, l4, f42x or f401");
    // digits must come first: std::stoi throws on text that is no number, and the short circuit
    // keeps such text from it.
    if (!digits(u.devnum, 3) || std::stoi(u.devnum) < 1 || std::stoi(u.devnum) > 127)
        setup_error(name + ": devnum" + k + " must be 1-127");
    if (u.lines != "3" && u.lines != "4")
        setup_error(name + ": lines" + k + " must be 3 or 4");
    bool known = false;
    for (const char *f : faults)
        known = known || u.fault == f;
    if (!known)
        setup_error(name + ": unknown fault" + k + " '" + u.fault + "'");
    // "revision:" is 9 characters long, so "revision:C2" leaves "C2" to be checked.
    if (u.after.compare(0, 9, "revision:") == 0) {
        if (!all_of(u.after.substr(9), "._-", 1, 31))
            setup_error(name + ": bad after_write" + k);
    } else if (u.after != "intact" && u.after != "corrupt" && u.after != "unreadable_block") {
        setup_error(name + ": after_write" + k + " must be intact, corrupt, unreadable_block or revision:TEXT");
    }
    if (u.otp != "blank" && (!digits(u.otp, 3) || std::stoi(u.otp) > 255))
        setup_error(name + ": otp" + k + " must be blank or a product code 0-255");
    const std::string flash_words = name + ": flash" + k + " must be erased, image or block:CODE:REVISION";
    if (u.flash == "image") {
        const std::string img = carried_firmware();
        std::error_code ec;
        if (!fs::is_regular_file(img, ec))
            setup_error(name + ": firmware image not found: " + img + " (set DFU_UTIL_SIM_FIRMWARE)");
        // If the size cannot be read, file_size returns the largest possible value, so that case
        // is refused here too.
        if (fs::file_size(img, ec) > bootloader::flash_size(u.chip))
            setup_error(name + ": firmware image larger than the flash");
    } else if (u.flash.compare(0, 6, "block:") == 0) {
        // The code starts after the 6 characters of "block:". In "block:4:C2" the next colon is at
        // 7, so the code is substr(6, 1) = "4" and the revision "C2". Without a second colon the
        // revision is empty and fails the minimum length of 1.
        const size_t colon = u.flash.find(':', 6);
        const std::string code = u.flash.substr(6, colon == std::string::npos ? std::string::npos : colon - 6);
        const std::string rev = colon == std::string::npos ? std::string() : u.flash.substr(colon + 1);
        if (!digits(code, 3) || std::stoi(code) > 255 || !all_of(rev, "._-", 1, 31))
            setup_error(flash_words);
    } else if (u.flash != "erased") {
        setup_error(flash_words);
    }
}

} // namespace

// std::exit does not unwind the stack, so a Lock held by a caller is not released by its
// destructor but by the system when the process ends.
void setup_error(const std::string &message)
{
    err_raw(me + ": " + message + "\n");
    std::exit(ex_setup);
}

// Asks about the entry itself without following a link, so a link to nowhere also counts as
// existing.
bool file_exists(const std::string &path)
{
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// bytes stays untouched when the file cannot be opened.
bool read_file(const std::string &path, std::string *bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

void write_state_file(const std::string &path, const std::string &bytes)
{
    if (!platform::replace_file(path, bytes))
        setup_error("cannot write " + path);
}

int64_t now_us()
{
    using namespace std::chrono;
    // The wall clock, because return_at is stored in a file and compared by later processes; a
    // steady clock has no epoch that is sure to hold across a restart of the machine.
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

void State::open()
{
    const char *v = std::getenv("DFU_UTIL_SIM_STATE");
    dir = v && *v ? std::string(v) : platform::default_state_dir();
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        // An error for the parents is not looked at here: creating the directory itself then fails
        // and is reported.
        fs::create_directories(fs::path(dir).parent_path(), ec);
        // create_directory also returns false when another process has just made the directory, so
        // only its absence afterwards is an error.
        if (!fs::create_directory(dir, ec) && !fs::is_directory(dir, ec))
            setup_error("cannot create state directory " + dir);
    }
    // A shared temporary directory: refuse a directory (or link) planted by someone else.
    if (!platform::owned_by_user(dir))
        setup_error("state directory " + dir + " is not owned by this user");
}

std::string State::unit_dir(int slot) const { return slot == 1 ? dir : dir + "/unit" + std::to_string(slot); }

void State::read_state()
{
    // Defaults first, so that a missing file or key does not leave values from an earlier read.
    config.clear();
    slots = 1;
    other_dfu = false;
    std::string text;
    if (!read_file(dir + "/state", &text))
        return;
    // Unknown keys are skipped. Any slots value but "2" becomes 1, which keeps later indexes
    // within units.
    for (const auto &kv : key_values(text)) {
        if (kv.first == "config")
            config = kv.second;
        else if (kv.first == "slots")
            slots = kv.second == "2" ? 2 : 1;
        else if (kv.first == "other_dfu")
            other_dfu = kv.second == "1";
    }
}

void State::write_state() const
{
    write_state_file(dir + "/state", "config=" + config + "\nslots=" + std::to_string(slots) +
                                         "\nother_dfu=" + (other_dfu ? "1" : "0") + "\n");
}

void State::read_unit(int slot)
{
    // Starts from a fresh Unit, so a key missing from the file means its default and not the value
    // held before. The second unit gets its own device number to differ from the first.
    Unit u;
    u.devnum = slot == 1 ? 5 : 6;
    std::string text;
    // A state directory of an older simulator kept these keys in "state".
    if (read_file(unit_dir(slot) + "/unit", &text) || (slot == 1 && read_file(dir + "/state", &text))) {
        // Malformed values fall back to a default instead of stopping the program. An empty
        // return_at, as write_unit stores it for -1, fails digits and becomes -1 again.
        for (const auto &kv : key_values(text)) {
            const std::string &value = kv.second;
            if (kv.first == "present")
                u.present = value == "1";
            else if (kv.first == "return_at")
                u.return_at = digits(value, 18) ? std::stoll(value) : -1;
            else if (kv.first == "devnum")
                u.devnum = digits(value, 3) ? std::stoi(value) : 5;
            else if (kv.first == "chip")
                u.chip = bootloader::is_chip(value) ? value : "f405";
            else if (kv.first == "lines")
                u.lines = value == "3" ? 3 : 4;
            else if (kv.first == "fault")
                u.fault = value;
            else if (kv.first == "after_write")
                u.after = value;
        }
    }
    units[slot] = u;
}

// Takes no lock itself: the callers here hold the unit's lock around it.
void State::write_unit(int slot) const
{
    const Unit &u = units[slot];
    write_state_file(unit_dir(slot) + "/unit",
                     std::string("present=") + (u.present ? "1" : "0") + "\nreturn_at=" +
                         (u.return_at >= 0 ? std::to_string(u.return_at) : std::string()) +
                         "\ndevnum=" + std::to_string(u.devnum) + "\nchip=" + u.chip +
                         "\nlines=" + std::to_string(u.lines) + "\nfault=" + u.fault +
                         "\nafter_write=" + u.after + "\n");
}

std::string State::serial(int slot) const
{
    const std::string s = first_line(unit_dir(slot) + "/serial");
    return s.empty() ? (slot == 1 ? default_serial : second_serial) : s;
}

// The unit's own file wins over the common one by merely existing: if its content is not a number
// the result is -1, without a look at the common file. For slot 1 both paths name the same file.
long State::setting(int slot, const std::string &name) const
{
    std::string path = unit_dir(slot) + "/" + name;
    if (!file_exists(path))
        path = dir + "/" + name;
    const std::string want = first_line(path);
    return digits(want, 7) ? std::stol(want) : -1;
}

// A unit that left the bus after a write comes back in its boot loader once
// its return time has passed (the user holds the button while powering up),
// with the next device number, as a re-enumerated device gets.
void State::settle(int slot)
{
    // A first look at the copy already read, so that the lock is taken only when a return seems
    // due.
    if (units[slot].present || units[slot].return_at < 0 || now_us() < units[slot].return_at)
        return;
    platform::Lock lock;
    if (!lock.acquire(lock_path(slot), true))
        setup_error("cannot lock " + unit_dir(slot));
    // Another process may have brought the unit back or unplugged it before the lock was granted.
    // Reading and testing again keeps the device number from advancing twice for one return.
    read_unit(slot);
    Unit &u = units[slot];
    if (!u.present && u.return_at >= 0 && now_us() >= u.return_at) {
        u.present = true;
        u.return_at = -1;
        // 5 becomes 7; 127 becomes 129 and wraps to 9. Both steps are even, so an odd number stays
        // odd and the default numbers 5 and 6 never meet.
        u.devnum += 2;
        if (u.devnum > 127)
            u.devnum -= 120;
        write_unit(slot);
    }
}

void State::load()
{
    open();
    // The state file marks a directory that has been set up; load_config creates it.
    if (!file_exists(dir + "/state"))
        load_config("older_revision", true);
    read_state();
    for (int s = 1; s <= slots; ++s) {
        // settle judges the values read here, so this order matters.
        read_unit(s);
        settle(s);
    }
}

void State::unplug(int slot)
{
    platform::Lock lock;
    if (!lock.acquire(lock_path(slot), true))
        setup_error("cannot lock " + unit_dir(slot));
    // Refreshes the unit under the lock, so that writing it back keeps what other processes
    // changed in its other fields.
    read_unit(slot);
    units[slot].present = false;
    // Without a return time settle never brings the unit back by itself.
    units[slot].return_at = -1;
    write_unit(slot);
}

void State::leave(int slot, long back_ms)
{
    platform::Lock lock;
    if (!lock.acquire(lock_path(slot), true))
        setup_error("cannot lock " + unit_dir(slot));
    read_unit(slot);
    Unit &u = units[slot];
    u.present = false;
    // Widened before the multiplication, as long has 32 bits on Windows. A back_ms of 1500 adds
    // 1500000 microseconds.
    u.return_at = now_us() + int64_t(back_ms) * 1000;
    if (u.after == "unreadable_block") {
        // It comes back with an information block that cannot be read.
        u.fault = "fw_info_read_fails";
        // Used up: the next write is not affected again, while the fault set above stays until a
        // new set-up.
        u.after = "intact";
    }
    write_unit(slot);
}

void State::load_config(const std::string &name, bool quiet)
{
    // The name becomes part of a path: checked before it is used.
    if (!all_of(name, "_", 1, 1000))
        setup_error("invalid configuration name: '" + name + "'");
    const std::string configs = data_dir + "/configs";
    std::string text;
    std::error_code ec;
    if (!fs::is_regular_file(configs + "/" + name + ".conf", ec) || !read_file(configs + "/" + name + ".conf", &text))
        setup_error("unknown configuration: " + name + " (see " + configs + ")");

    std::string units_ = "1", other = "0", keep = "0";
    // Positional: serial, otp, flash, fault, chip, devnum, lines, after. In the second unit the
    // empty otp, flash and chip mean "not given" and are filled from the first below.
    UnitConfig a{default_serial, "4", "block:4:C2", "none", "f405", "5", "4", "intact"};
    UnitConfig b{second_serial, "", "", "none", "", "6", "4", "intact"};
    // Maps each accepted key to the string it sets, so "devnum2=9" lands in b.devnum. A key that
    // is not listed ends the set-up, which catches misspellings.
    const std::map<std::string, std::string *> keys = {
        {"units", &units_},     {"other_dfu", &other},    {"keep_first", &keep},     {"serial", &a.serial},
        {"otp", &a.otp},        {"flash", &a.flash},      {"fault", &a.fault},       {"chip", &a.chip},
        {"devnum", &a.devnum},  {"lines", &a.lines},      {"after_write", &a.after}, {"serial2", &b.serial},
        {"otp2", &b.otp},       {"flash2", &b.flash},     {"fault2", &b.fault},      {"chip2", &b.chip},
        {"devnum2", &b.devnum}, {"lines2", &b.lines},     {"after_write2", &b.after},
    };
    for (const auto &kv : key_values(text)) {
        if (kv.first.empty() || kv.first[0] == '#' || kv.first == "description")
            continue;
        const auto it = keys.find(kv.first);
        if (it == keys.end())
            setup_error(name + ": unknown key '" + kv.first + "'");
        *it->second = kv.second;
    }
    // The second unit is like the first unless the configuration says otherwise.
    if (b.otp.empty())
        b.otp = a.otp;
    // Only otp, flash and chip are taken over from the first unit; fault, lines, devnum and
    // after_write of the second keep their own defaults.
    if (b.flash.empty())
        b.flash = a.flash;
    if (b.chip.empty())
        b.chip = a.chip;

    // Everything is checked before the first state file changes.
    if (units_ != "0" && units_ != "1" && units_ != "2")
        setup_error(name + ": units must be 0, 1 or 2");
    if (other != "0" && other != "1")
        setup_error(name + ": other_dfu must be 0 or 1");
    if (keep != "0" && keep != "1")
        setup_error(name + ": keep_first must be 0 or 1");
    if (keep == "1" && units_ != "2")
        setup_error(name + ": keep_first needs units=2");
    // With keep_first the values in a are not used, so they are not checked either.
    if (keep == "0")
        check_unit(name, "", a);
    if (units_ == "2")
        check_unit(name, "2", b);

    // The nested call writes the first unit's files and a state file; the common values it sets
    // are replaced at the end of this call.
    if (keep == "1" && !file_exists(dir + "/state"))
        load_config("older_revision", true); // nothing to keep yet: the first unit is the default one

    // Writes one unit's files under its lock. The directory has to come first because the lock
    // file lies in it.
    auto write_config = [this](int slot, const UnitConfig &u, bool present) {
        const std::string udir = unit_dir(slot);
        std::error_code e;
        // The result is ignored, since for slot 1 or a repeated set-up the directory exists
        // already; the check that follows decides.
        fs::create_directory(udir, e);
        if (!fs::is_directory(udir, e))
            setup_error("cannot create " + udir);
        platform::Lock lock;
        if (!lock.acquire(lock_path(slot), true))
            setup_error("cannot lock " + udir);
        const uint32_t otp = bootloader::otp_size(u.chip);
        // A blank area is all 0xFF over the chip's full OTP size.
        write_state_file(otp_path(slot), u.otp == "blank" ? std::string(otp, '\xff')
                                                          : bytes_of(bootloader::otp_area(std::stoi(u.otp), otp)));
        std::string flash;
        if (u.flash == "image") {
            if (!read_file(carried_firmware(), &flash))
                setup_error("cannot read " + carried_firmware());
        } else if (u.flash != "erased") {
            const size_t colon = u.flash.find(':', 6);
            // check_unit has already made sure of the second colon and a numeric code, so neither
            // substr nor stoi can fail here.
            flash = bytes_of(bootloader::block_image(std::stoi(u.flash.substr(6, colon - 6)), u.flash.substr(colon + 1)));
        }
        // Fills the rest of the flash with 0xFF. For "erased" the string is still empty, so the
        // whole flash becomes 0xFF.
        flash.resize(bootloader::flash_size(u.chip), '\xff');
        write_state_file(flash_path(slot), flash);
        write_state_file(udir + "/serial", u.serial + "\n");
        Unit &unit = units[slot];
        // Drops everything from the former configuration, including a pending return time that
        // settle would otherwise act on.
        unit = Unit{};
        unit.present = present;
        unit.devnum = std::stoi(u.devnum);
        unit.chip = u.chip;
        unit.lines = std::stoi(u.lines);
        unit.fault = u.fault;
        unit.after = u.after;
        write_unit(slot);
    };
    // units=0 still writes the first unit's files, only marked as not attached, and slots remains
    // 1.
    if (keep == "0")
        write_config(1, a, units_ != "0");
    if (units_ == "2")
        write_config(2, b, true);
    slots = units_ == "2" ? 2 : 1;
    config = name;
    other_dfu = other == "1";
    // Last on purpose: if a first set-up is cut short, no state file exists yet and the next load
    // starts it again.
    write_state();
    if (!quiet)
        out("Simulated unit: " + name + "\n");
}

// Prints the units as held in memory, but serial() reads its file at this moment.
void State::show(bool fast) const
{
    std::string text = "state directory: " + dir + "\nconfiguration:   " + config +
                       "\nfast:            " + (fast ? "yes" : "no") + "\n";
    for (int s = 1; s <= slots; ++s) {
        const Unit &u = units[s];
        text += format("unit %d:          path 1-%d, devnum %d, %s, serial %s, chip %s, fault %s\n", s, s, u.devnum,
                       u.present ? "attached" : "not attached", serial(s).c_str(), u.chip.c_str(), u.fault.c_str());
    }
    out(text);
}

} // namespace standin
