#pragma once
// dfu-util 0.11's command line as its getopt_long reads it.

#include <string>
#include <vector>

namespace standin {

enum class Mode { none, version, list, detach, upload, download, unsupported };

struct Options {
    Mode mode = Mode::none;
    std::string device, serial, path, devnum, cfg, intf, alt, transfer, address;
    std::string upload, download;
};

// Reads the options. A usage error (or -h) prints what dfu-util prints,
// naming the program by prog, and gives the exit code; otherwise -1.
int parse_options(const std::vector<std::string> &args, const std::string &prog, Options *o);

} // namespace standin
