// The emulated boot loader's behaviour, apart from any USB stack: its memory
// (flash, OTP area, option bytes), its scenario and the DFU/DfuSe state machine.
#pragma once

#include "bootloader.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vunit {

constexpr uint32_t flash_base = 0x08000000;
constexpr uint32_t flash_size = 1024 * 1024;
constexpr uint32_t otp_base = 0x1FFF7800;
constexpr uint32_t otp_size = 512;
constexpr uint32_t otp_lock_size = 16;
constexpr uint32_t option_base = 0x1FFFC000;
constexpr uint32_t option_size = 16;
constexpr uint32_t feature_base = 0xFFFF0000;
constexpr uint32_t feature_size = 4;
constexpr uint16_t chip_transfer_size = 2048; // the real boot loader's wTransferSize

// How long the chip's flash takes, in microseconds. instant answers at once
// (with the scenario's poll_*_ms); typical and worst are the chip's typical and
// maximum figures at 32-bit programming parallelism (see the README).
struct Timing {
    std::string name = "instant";
    uint32_t erase_16k_us = 0;
    uint32_t erase_64k_us = 0;
    uint32_t erase_128k_us = 0;
    uint32_t mass_erase_us = 0;
    uint32_t program_word_us = 0;  // one 32-bit word
    bool bus_bound = false;        // data stages no faster than full-speed USB
};
// The profile of that name; false for an unknown name.
bool timing_profile(const std::string& name, Timing* out);

// The shortest time full-speed USB needs for a control data stage of that many
// bytes: 64-byte packets, at most 13 of them in a 1 ms frame.
uint32_t bus_time_us(uint32_t bytes);

enum class Fault {
    none,
    otp_read_fails,            // every upload from the OTP area stalls
    erase_fails,               // every sector erase reports errERASE
    write_fails,               // every data block reports errWRITE
    write_corrupts,            // one flash cell programs with flipped bits
    vanishes_during_readback,  // the unit drops off the bus during a long upload
    vanishes_during_write,     // the unit drops off the bus during a download
    restarts_before_status,    // the leave goes unanswered: off the bus, back as after a leave
};

struct Scenario {
    std::string name;
    std::string serial = "315A28A0B956";
    bool serial_readable = true;       // serial=UNKNOWN: the string request stalls
    std::vector<uint8_t> otp;          // otp_size bytes
    std::vector<uint8_t> flash;        // flash_size bytes
    Fault fault = Fault::none;
    uint32_t corrupt_offset = 394000;  // flash offset of the weak cell
    uint32_t vanish_offset = 315200;   // flash offset at which the unit drops off (read or write)
    int return_delay_ms = 1000;        // the user holding the button again
    int poll_command_ms = 1;
    int poll_erase_ms = 5;
    int poll_write_ms = 0;
    uint16_t transfer_size = chip_transfer_size;
    Timing timing;                     // instant unless the scenario says otherwise
    bool valid = false;
    std::string error;
};

// Reads a scenario file (key=value lines, '#' comments). Keys: serial, otp
// (blank or a product code), flash (erased, image, block:CODE:REVISION), fault,
// corrupt_offset, vanish_offset, return_delay_ms, poll_*_ms, transfer_size
// (256 or 2048), timing (instant, typical, worst), description.
// firmware is the carried raw image that flash=image puts into the flash.
Scenario make_Scenario(const std::string& path, const std::string& firmware);

// DFU 1.1 states and status codes.
enum State : uint8_t {
    appIDLE = 0, appDETACH, dfuIDLE, dfuDNLOAD_SYNC, dfuDNBUSY, dfuDNLOAD_IDLE,
    dfuMANIFEST_SYNC, dfuMANIFEST, dfuMANIFEST_WAIT_RESET, dfuUPLOAD_IDLE, dfuERROR
};
enum Status : uint8_t {
    OK = 0, errTARGET, errFILE, errWRITE, errERASE, errCHECK_ERASED, errPROG,
    errVERIFY, errADDRESS, errNOTDONE, errFIRMWARE, errVENDOR, errUSBR, errPOR,
    errUNKNOWN, errSTALLEDPKT
};
enum Request : uint8_t {
    DETACH = 0, DNLOAD, UPLOAD, GETSTATUS, CLRSTATUS, GETSTATE, ABORT
};

// What the USB side must do after a request.
struct Reply {
    bool stall = false;
    std::vector<uint8_t> data;   // IN data stage
    bool leave = false;          // drop off the bus once this reply is sent
    bool vanish = false;         // drop off the bus instead of replying
    bool restart = false;        // drop off instead of replying, return as after a leave
    uint32_t busy_us = 0;        // the chip answers nothing for this long afterwards
};

// A step of the chip's flash work, as the chip has carried it out: a sector
// (or the whole flash) erased, a block programmed into the flash, a block of
// the flash read. The test compares the program's progress bar with these.
struct FlashStep {
    enum Kind : char { erased = 'E', programmed = 'P', read = 'R' };
    Kind kind;
    uint32_t address;
    uint32_t bytes;
    // How long the chip was busy with it (its timing's figure; 0 for a read
    // and with instant timing): the step began that long before it ended.
    uint32_t busy_us = 0;
};

class Unit {
public:
    explicit Unit(Scenario s);

    // A DFU class request to the interface. data is the OUT data stage.
    Reply request(uint8_t bRequest, uint16_t wValue, uint16_t wLength,
                  const std::vector<uint8_t>& data);
    // A new enumeration: the boot loader starts afresh, memory kept.
    void reset();
    void set_alt(int alt) { alt_ = alt; }
    int alt() const { return alt_; }
    State state() const { return state_; }
    const Scenario& scenario() const { return sc_; }
    const std::vector<uint8_t>& flash() const { return sc_.flash; }

    // Memory operations, also used directly by tests of this model.
    bool read(uint32_t address, uint32_t length, std::vector<uint8_t>* out) const;
    Status program(uint32_t address, const std::vector<uint8_t>& bytes);
    Status erase_sector(uint32_t address);
    void mass_erase();
    // Into dfuERROR with that status; the pending download is dropped.
    void fail(Status s);
    // The flash steps carried out since the last call.
    std::vector<FlashStep> take_steps();

private:
    Status execute_pending();
    // How long the pending download keeps the chip's flash busy.
    uint32_t pending_time_us() const;

    Scenario sc_;
    std::vector<uint8_t> options_;
    std::vector<uint8_t> otp_lock_;
    State state_ = dfuIDLE;
    Status status_ = OK;
    int alt_ = 0;
    uint32_t pointer_ = flash_base;
    // The download received, carried out on the GETSTATUS that follows.
    bool pending_ = false;
    uint16_t pending_block_ = 0;
    std::vector<uint8_t> pending_data_;
    int poll_ms_ = 0;
    bool leave_after_manifest_ = false;
    std::vector<FlashStep> steps_;
};

// Sector of the flash that holds an offset: the unit's pages (4 x 16K, 1 x
// 64K, 7 x 128K), as its boot loader's memory map names them.
int sector_of(uint32_t offset);
uint32_t sector_start(int sector);
uint32_t sector_length(int sector);

} // namespace vunit
