#include "output.h"

#include "platform.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <vector>

namespace standin {

void out(const std::string &text) { platform::write_stream(1, text); }
void err_raw(const std::string &text) { platform::write_stream(2, text); }
void err(const std::string &text) { platform::write_stream(2, "dfu-util: " + text + "\n"); }

std::string format(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, fmt, args);
    va_end(args);
    std::vector<char> buffer(n > 0 ? size_t(n) + 1 : 1);
    std::vsnprintf(buffer.data(), buffer.size(), fmt, again);
    va_end(again);
    return std::string(buffer.data(), n > 0 ? size_t(n) : 0);
}

const char banner_0_11[] = "dfu-util 0.11\n\n"
                           "Copyright 2005-2009 Weston Schmidt, Harald Welte and OpenMoko Inc.\n"
                           "Copyright 2010-2021 Tormod Volden and Stefan Schmidt\n"
                           "This program is Free Software and has ABSOLUTELY NO WARRANTY\n"
                           "Please report bugs to http://sourceforge.net/p/dfu-util/tickets/\n\n";

const char banner_0_9[] = "dfu-util 0.9\n\n"
                          "Copyright 2005-2009 Weston Schmidt, Harald Welte and OpenMoko Inc.\n"
                          "Copyright 2010-2016 Tormod Volden and Stefan Schmidt\n"
                          "This program is Free Software and has ABSOLUTELY NO WARRANTY\n"
                          "Please report bugs to http://sourceforge.net/p/dfu-util/tickets/\n\n";

void usage_text()
{
    err_raw("Usage: dfu-util [options] ...\n"
            "  -h --help\t\t\tPrint this help message\n"
            "  -V --version\t\t\tPrint the version number\n"
            "  -v --verbose\t\t\tPrint verbose debug statements\n"
            "  -l --list\t\t\tList currently attached DFU capable devices\n"
            "  -e --detach\t\t\tDetach currently attached DFU capable devices\n"
            "  -E --detach-delay seconds\tTime to wait before reopening a device after detach\n"
            "  -d --device <vendor>:<product>[,<vendor_dfu>:<product_dfu>]\n"
            "\t\t\t\tSpecify Vendor/Product ID(s) of DFU device\n"
            "  -n --devnum <dnum>\t\tMatch given device number (devnum from --list)\n"
            "  -p --path <bus-port. ... .port>\tSpecify path to DFU device\n"
            "  -c --cfg <config_nr>\t\tSpecify the Configuration of DFU device\n"
            "  -i --intf <intf_nr>\t\tSpecify the DFU Interface number\n"
            "  -S --serial <serial_string>[,<serial_string_dfu>]\n"
            "\t\t\t\tSpecify Serial String of DFU device\n"
            "  -a --alt <alt>\t\tSpecify the Altsetting of the DFU Interface\n"
            "\t\t\t\tby name or by number\n"
            "  -t --transfer-size <size>\tSpecify the number of bytes per USB Transfer\n"
            "  -U --upload <file>\t\tRead firmware from device into <file>\n"
            "  -Z --upload-size <bytes>\tSpecify the expected upload size in bytes\n"
            "  -D --download <file>\t\tWrite firmware from <file> into device\n"
            "  -R --reset\t\t\tIssue USB Reset signalling once we're finished\n"
            "  -w --wait\t\t\tWait for device to appear\n"
            "  -s --dfuse-address address<:...>\tST DfuSe mode string, specifying target\n"
            "\t\t\t\taddress for raw file download or upload (not\n"
            "\t\t\t\tapplicable for DfuSe file (.dfu) downloads).\n"
            "\t\t\t\tAdd more DfuSe options separated with ':'\n"
            "\t\tleave\t\tLeave DFU mode (jump to application)\n"
            "\t\tmass-erase\tErase the whole device (requires \"force\")\n"
            "\t\tunprotect\tErase read protected device (requires \"force\")\n"
            "\t\twill-reset\tExpect device to reset (e.g. option bytes write)\n"
            "\t\tforce\t\tYou really know what you are doing!\n"
            "\t\t<length>\tLength of firmware to upload from device\n");
}

bool Bar::step(const char *phase, long long current, long long total)
{
    if (total < current)
        total = current + 1;
    if (total == 0 && current == 0)
        total = 1;
    int progress = int(25 * current / total);
    if (progress > 25)
        progress = 25;
    const long long second = static_cast<long long>(std::time(nullptr));
    if (progress == last_progress && second == last_second)
        return false;
    last_progress = progress;
    last_second = second;
    if (!shown)
        return true;
    std::string line = format("\r%s\t[%s%s] %3lld%% %12lld bytes", phase, std::string(size_t(progress), '=').c_str(),
                              std::string(size_t(25 - progress), ' ').c_str(), 100 * current / total, current);
    if (progress == 25)
        line += format("\n%s done.\n", phase);
    out(line);
    return true;
}

} // namespace standin
