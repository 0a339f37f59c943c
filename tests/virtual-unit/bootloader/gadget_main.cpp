// The emulated boot loader on gadgetfs: presents the unit of a scenario file on
// the USB bus of dummy_hcd, answers its control requests, leaves the bus after
// a download with leave and comes back after the scenario's delay. With a
// timing profile it answers nothing while the chip's flash or the bus is busy.
//
//   vunit_bootloader SCENARIO.conf [--firmware firmware.bin] [--gadget /dev/gadget] [--steps]
//
// Prints one line per event on standard output: "ready" when the host has
// configured the unit, "left" when it has dropped off the bus, "gone" at exit.
// With --steps also one line per step of its flash work, once the chip has
// done it and answered the request that carried it out:
// "erased|programmed|read ADDRESS BYTES MS BUSY", ADDRESS in hex, BYTES of that
// sector or block, MS the time in milliseconds of CLOCK_MONOTONIC, which every
// process of the machine shares, so that a test can set these beside the
// times of another program, BUSY the milliseconds the chip was busy with it
// (it began that long before MS); and "bus ready MS", "bus left MS" beside
// "ready" and "left".
#include "dfuse_unit.h"

#include <linux/usb/ch9.h>
#include <linux/usb/gadgetfs.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

volatile sig_atomic_t stop_requested = 0;

void on_signal(int)
{
    stop_requested = 1;
}

void say(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

double monotonic_ms()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

void say_steps(const std::vector<vunit::FlashStep>& steps)
{
    for (const vunit::FlashStep& s : steps) {
        const char* kind = s.kind == vunit::FlashStep::erased       ? "erased"
                           : s.kind == vunit::FlashStep::programmed ? "programmed"
                                                                    : "read";
        std::printf("%s 0x%08x %u %.3f %.3f\n", kind, s.address, s.bytes, monotonic_ms(), s.busy_us / 1000.0);
    }
    // Not flushed: the lines carry their time, and a reader woken for each
    // block would take the guest's one CPU from dfu-util. They go out with
    // the next event, when the host leaves the unit idle, or when the buffer is full.
}

// An event of the bus with its time, for the same reader as the steps.
void say_bus(const char* event)
{
    std::printf("bus %s %.3f\n", event, monotonic_ms());
    std::fflush(stdout);
}

void put16(std::vector<uint8_t>* v, uint16_t x)
{
    v->push_back(static_cast<uint8_t>(x));
    v->push_back(static_cast<uint8_t>(x >> 8));
}

// Configuration descriptor: one interface, four alternate settings of the DFU
// class in DFU mode, the DfuSe functional descriptor after the last one.
std::vector<uint8_t> config_descriptor(uint16_t transfer_size)
{
    std::vector<uint8_t> c = {9, USB_DT_CONFIG, 0, 0, 1, 1, 0, 0xc0, 50};
    for (uint8_t alt = 0; alt < 4; ++alt)
        c.insert(c.end(), {9, USB_DT_INTERFACE, 0, alt, 0, 0xfe, 0x01, 0x02, static_cast<uint8_t>(4 + alt)});
    c.insert(c.end(), {9, 0x21, 0x0b});
    put16(&c, 255);                   // wDetachTimeOut
    put16(&c, transfer_size);         // wTransferSize
    put16(&c, 0x011a);                // bcdDFUVersion: DfuSe
    c[2] = static_cast<uint8_t>(c.size());
    c[3] = static_cast<uint8_t>(c.size() >> 8);
    return c;
}

std::vector<uint8_t> device_descriptor()
{
    std::vector<uint8_t> d = {18, USB_DT_DEVICE};
    put16(&d, 0x0200);
    d.insert(d.end(), {0, 0, 0, 64});
    put16(&d, 0x0483);
    put16(&d, 0xdf11);
    put16(&d, 0x2200);
    d.insert(d.end(), {1, 2, 3, 1});
    return d;
}

std::vector<uint8_t> string_descriptor(const std::string& ascii)
{
    std::vector<uint8_t> s = {static_cast<uint8_t>(2 + 2 * ascii.size()), USB_DT_STRING};
    for (char ch : ascii)
        put16(&s, static_cast<uint8_t>(ch));
    return s;
}

std::string read_line(const std::string& path)
{
    std::ifstream f(path);
    std::string s;
    std::getline(f, s);
    return s;
}

// The unit as the host sees it: present in sysfs, and with configured=true
// also its interface created.
bool host_sees_unit(bool configured)
{
    const std::string root = "/sys/bus/usb/devices/";
    DIR* dir = opendir(root.c_str());
    if (!dir)
        return false;
    bool found = false;
    while (dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name[0] == '.' || name.find(':') != std::string::npos || name.compare(0, 3, "usb") == 0)
            continue;
        const std::string p = root + name + "/";
        if (read_line(p + "idVendor") != "0483" || read_line(p + "idProduct") != "df11")
            continue;
        // Only the interface directory: reading bConfigurationValue takes the
        // device lock, which the host holds while it waits for our answer.
        if (!configured || access((p + name + ":1.0").c_str(), F_OK) == 0)
            found = true;
    }
    closedir(dir);
    return found;
}

bool wait_until(bool want_present, bool configured, int timeout_ms)
{
    for (int waited = 0; waited < timeout_ms; waited += 10) {
        if (host_sees_unit(configured) == want_present)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::string find_ep0(const std::string& gadget_dir)
{
    DIR* dir = opendir(gadget_dir.c_str());
    if (!dir)
        return {};
    std::string found;
    while (dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name[0] != '.' && name.compare(0, 2, "ep") != 0)
            found = gadget_dir + "/" + name;
    }
    closedir(dir);
    return found;
}

class Gadget {
public:
    Gadget(vunit::Unit* unit, std::string ep0, bool steps)
        : unit(unit), ep0_path(std::move(ep0)), print_steps(steps)
    {
    }

    bool attach()
    {
        fd = open(ep0_path.c_str(), O_RDWR);
        if (fd < 0) {
            std::perror(ep0_path.c_str());
            return false;
        }
        std::vector<uint8_t> buf = {0, 0, 0, 0};  // tag 0: full speed, high speed, device
        const std::vector<uint8_t> cfg = config_descriptor(unit->scenario().transfer_size);
        buf.insert(buf.end(), cfg.begin(), cfg.end());
        buf.insert(buf.end(), cfg.begin(), cfg.end());
        const std::vector<uint8_t> dev = device_descriptor();
        buf.insert(buf.end(), dev.begin(), dev.end());
        if (write(fd, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) {
            std::perror("gadgetfs configuration");
            close(fd);
            fd = -1;
            return false;
        }
        unit->reset();
        announced = false;
        ready_at = {};  // a unit coming back answers its enumeration at once
        return true;
    }

    void detach()
    {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }

    // One round of the event loop. Returns "leave", "restart" or "vanish" when the unit
    // has to drop off the bus, otherwise an empty text.
    std::string step(int timeout_ms)
    {
        pollfd p = {fd, POLLIN, 0};
        const int n = poll(&p, 1, timeout_ms);
        if (n == 0)
            std::fflush(stdout);
        if (n == 0 && !announced && host_sees_unit(true)) {
            announced = true;
            say("ready");
            if (print_steps)
                say_bus("ready");
        }
        if (n <= 0 || !(p.revents & POLLIN))
            return {};
        usb_gadgetfs_event ev;
        const ssize_t got = read(fd, &ev, sizeof ev);
        if (got != static_cast<ssize_t>(sizeof ev))
            return {};
        if (ev.type != GADGETFS_SETUP)
            return {};
        const std::string what = setup(ev.u.setup);
        // After the reply: the host can know of the step from now on.
        const std::vector<vunit::FlashStep> done = unit->take_steps();
        if (print_steps)
            say_steps(done);
        return what;
    }

private:
    void ack() { (void)!read(fd, nullptr, 0); }
    void stall_in() { (void)!read(fd, nullptr, 0); }
    void stall_out() { (void)!write(fd, nullptr, 0); }
    void send(const std::vector<uint8_t>& d, uint16_t wLength)
    {
        const size_t n = std::min<size_t>(d.size(), wLength);
        (void)!write(fd, d.data(), n);
    }

    std::string setup(const usb_ctrlrequest& c)
    {
        const bool is_in = c.bRequestType & USB_DIR_IN;
        const uint16_t wValue = c.wValue, wLength = c.wLength;
        auto stall = [&] { is_in ? stall_in() : stall_out(); };

        if ((c.bRequestType & USB_TYPE_MASK) == USB_TYPE_STANDARD) {
            std::this_thread::sleep_until(ready_at);
            switch (c.bRequest) {
            case USB_REQ_GET_DESCRIPTOR:
                if ((wValue >> 8) == USB_DT_STRING) {
                    const int index = wValue & 0xff;
                    if (index == 0)
                        send({4, USB_DT_STRING, 0x09, 0x04}, wLength);
                    else if (index == 1)
                        send(string_descriptor("STMicroelectronics"), wLength);
                    else if (index == 2)
                        send(string_descriptor("STM32  BOOTLOADER"), wLength);
                    else if (index == 3 && unit->scenario().serial_readable)
                        send(string_descriptor(unit->scenario().serial), wLength);
                    else if (index >= 4 && index < 8)
                        send(string_descriptor(bootloader::alt_name("f405", index - 4).c_str()), wLength);
                    else
                        stall_in();
                    return {};
                }
                stall();
                return {};
            case USB_REQ_SET_CONFIGURATION:
                unit->reset();
                ack();
                return {};
            case USB_REQ_SET_INTERFACE:
                if (wValue < 4) {
                    unit->set_alt(wValue);
                    ack();
                } else {
                    stall_out();
                }
                return {};
            case USB_REQ_GET_INTERFACE:
                send({static_cast<uint8_t>(unit->alt())}, wLength);
                return {};
            case USB_REQ_GET_STATUS:
                send({0, 0}, wLength);
                return {};
            default:
                if (is_in)
                    stall_in();
                else
                    ack();
                return {};
            }
        }
        if ((c.bRequestType & USB_TYPE_MASK) != USB_TYPE_CLASS) {
            stall();
            return {};
        }

        std::vector<uint8_t> data;
        if (!is_in && wLength > 0) {
            data.resize(wLength);
            const ssize_t got = read(fd, data.data(), data.size());
            if (got != static_cast<ssize_t>(wLength)) {
                // The host's next request came before the data was read (gadgetfs
                // acknowledges OUT data itself). Fail the request, as the chip
                // would fail a block it did not receive, instead of using garbage.
                std::fprintf(stderr, "vunit_bootloader: lost the data of request %u (%zd of %u bytes)\n",
                             c.bRequest, got, wLength);
                unit->fail(vunit::errSTALLEDPKT);
                return {};
            }
        }
        // Still busy with the flash or the bus: the chip would NAK until then.
        // (After reading the OUT data, which the next request would overwrite.)
        std::this_thread::sleep_until(ready_at);
        const vunit::Reply r = unit->request(c.bRequest, wValue, wLength, data);
        ready_at = std::chrono::steady_clock::now() + std::chrono::microseconds(r.busy_us);
        if (unit->scenario().timing.bus_bound && wLength > 0)
            ready_at += std::chrono::microseconds(vunit::bus_time_us(is_in ? static_cast<uint32_t>(r.data.size())
                                                                             : wLength));
        if (r.vanish)
            return "vanish";
        if (r.restart)
            return "restart";
        if (is_in) {
            if (r.stall)
                stall_in();
            else
                send(r.data, wLength);
        } else if (wLength == 0) {
            if (r.stall)
                stall_out();
            else
                ack();
        }
        // An OUT request with data cannot be stalled here; the error shows in GETSTATUS.
        return r.leave ? "leave" : "";
    }

    vunit::Unit* unit;
    std::string ep0_path;
    bool print_steps = false;
    int fd = -1;
    bool announced = false;
    std::chrono::steady_clock::time_point ready_at{};
};

} // namespace

int main(int argc, char** argv)
{
    std::string scenario_path, firmware = "firmware.bin", gadget_dir = "/dev/gadget";
    bool steps = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--steps")
            steps = true;
        else if (a == "--firmware" && i + 1 < argc)
            firmware = argv[++i];
        else if (a == "--gadget" && i + 1 < argc)
            gadget_dir = argv[++i];
        else if (scenario_path.empty())
            scenario_path = a;
        else {
            std::fprintf(stderr, "usage: %s SCENARIO.conf [--firmware FILE] [--gadget DIR] [--steps]\n", argv[0]);
            return 2;
        }
    }
    const vunit::Scenario sc = vunit::make_Scenario(scenario_path, firmware);
    if (!sc.valid) {
        std::fprintf(stderr, "vunit_bootloader: %s: %s\n", scenario_path.c_str(), sc.error.c_str());
        return 2;
    }
    const std::string ep0 = find_ep0(gadget_dir);
    if (ep0.empty()) {
        std::fprintf(stderr, "vunit_bootloader: no UDC file in %s (gadgetfs mounted?)\n", gadget_dir.c_str());
        return 1;
    }
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    // gadgetfs acknowledges an OUT data stage before user space has read it,
    // and the next request would overwrite the data: run ahead of dfu-util.
    sched_param prio{};
    prio.sched_priority = 50;
    if (sched_setscheduler(0, SCHED_FIFO, &prio) != 0)
        std::perror("vunit_bootloader: real-time priority (continuing without)");

    vunit::Unit unit(sc);
    Gadget gadget(&unit, ep0, steps);
    // A unit left over from an earlier run must be gone before this one attaches.
    wait_until(false, false, 5000);
    if (!gadget.attach())
        return 1;
    bool vanished = false;
    while (!stop_requested) {
        if (vanished) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        const std::string what = gadget.step(20);
        if (what.empty())
            continue;
        if (what == "leave") {
            // Let the status stage of the last request finish before dropping off.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        gadget.detach();
        wait_until(false, false, 5000);
        say("left");
        if (steps)
            say_bus("left");
        if (what == "vanish") {
            vanished = true;
            continue;
        }
        for (int waited = 0; waited < sc.return_delay_ms && !stop_requested; waited += 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (stop_requested || !gadget.attach())
            break;
    }
    gadget.detach();
    wait_until(false, false, 5000);
    say("gone");
    return 0;
}
