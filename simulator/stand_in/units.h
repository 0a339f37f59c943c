#pragma once
// The simulated units' state: the state directory, each unit's files (its
// state, serial, OTP area and flash), the locks, the return after a write and
// the prepared configurations that set them up.

#include <cstdint>
#include <string>

namespace standin {

// Exit codes of dfu-util (sysexits.h), and the stand-in's own for a refused
// set-up or state directory.
constexpr int ex_usage = 64;
constexpr int ex_noinput = 66;
constexpr int ex_software = 70;
constexpr int ex_cantcreat = 73;
constexpr int ex_ioerr = 74;
constexpr int ex_setup = 2;

// The stand-in's own name for its messages, and where its configurations and
// the carried image lie.
extern std::string me;
extern std::string data_dir;

// "ME: MESSAGE" on standard error, exit 2.
[[noreturn]] void setup_error(const std::string &message);

bool file_exists(const std::string &path);
// A whole file; false when it cannot be read.
bool read_file(const std::string &path, std::string *bytes);
// Writes a state file in one step (see platform::replace_file); exits with
// the stand-in's error when that fails.
void write_state_file(const std::string &path, const std::string &bytes);

struct Unit {
    bool present = false;
    int64_t return_at = -1; // microseconds since the epoch; -1: not on its way back
    int devnum = 5;
    std::string chip = "f405";
    int lines = 4;
    std::string fault = "none";
    std::string after = "intact";
};

struct State {
    std::string dir;
    std::string config;
    int slots = 1;
    bool other_dfu = false;
    Unit units[3]; // slots 1 and 2

    // DFU_UTIL_SIM_STATE, or the default place; created (700) when missing,
    // refused unless it is this user's own directory.
    void open();
    // open(), the default configuration for an empty directory, then the
    // units, each settled (a unit whose return time has passed is back).
    void load();

    // The first unit's files lie in the directory itself, the second's in unit2/.
    std::string unit_dir(int slot) const;
    std::string lock_path(int slot) const { return unit_dir(slot) + "/.lock"; }
    std::string claim_path(int slot) const { return unit_dir(slot) + "/.claim"; }
    std::string flash_path(int slot) const { return unit_dir(slot) + "/flash.bin"; }
    std::string otp_path(int slot) const { return unit_dir(slot) + "/otp.bin"; }

    void read_unit(int slot);
    void write_unit(int slot) const;
    std::string serial(int slot) const;
    // A number (at most 7 digits) from a file a test writes into the unit's
    // directory or, for every unit, into the state directory; -1 if none.
    long setting(int slot, const std::string &name) const;
    bool flag(const std::string &name) const { return file_exists(dir + "/" + name); }

    // The unit leaves the bus until the next set-up (unplugged, or gone).
    void unplug(int slot);
    // The unit leaves the bus after a write and comes back after back_ms;
    // unreadable_block: it comes back with a block that cannot be read.
    void leave(int slot, long back_ms);

    // Loads configs/NAME.conf; prints "Simulated unit: NAME" unless quiet.
    void load_config(const std::string &name, bool quiet);
    // For people: the directory, the configuration and each unit.
    void show(bool fast) const;

private:
    void read_state();
    void write_state() const;
    void settle(int slot);
};

int64_t now_us();

} // namespace standin
