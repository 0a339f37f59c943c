/*
 * Reads a command line from left to right, reducing long and short spellings to one option letter,
 * which take() stores in Options. Usage errors and -h leave the scan by throwing Failed, which
 * parse_options catches and turns into its return value. Arguments that belong to no option are
 * gathered on the way and judged only after the scan, so an option error or -h comes first. When
 * an option is repeated, the last one wins.
 */
#include "dfu_options.h"

#include "output.h"

#include <cstring>

namespace standin {

namespace {

// The EX_USAGE value of sysexits.h.
constexpr int ex_usage = 64;

// val is the equivalent short letter. Names that agree in both has_arg and val, such as "cfg" and
// "configuration", count as one option when a prefix is looked up.
struct LongOption {
    const char *name;
    bool has_arg;
    char val;
};

// dfu-util 0.11's table, in its order: the order of glibc's ambiguity list.
const LongOption long_options[] = {
    {"help", false, 'h'},         {"version", false, 'V'},       {"verbose", false, 'v'},
    {"list", false, 'l'},         {"detach", false, 'e'},        {"detach-delay", true, 'E'},
    {"device", true, 'd'},        {"path", true, 'p'},           {"configuration", true, 'c'},
    {"cfg", true, 'c'},           {"interface", true, 'i'},      {"intf", true, 'i'},
    {"altsetting", true, 'a'},    {"alt", true, 'a'},            {"serial", true, 'S'},
    {"transfer-size", true, 't'}, {"upload", true, 'U'},         {"upload-size", true, 'Z'},
    {"download", true, 'D'},      {"reset", false, 'R'},         {"dfuse-address", true, 's'},
    {"devnum", true, 'n'},        {"wait", false, 'w'},
};

// These two lists must agree with has_arg in the table above, or a letter and its long name would
// treat the next argument differently.
const char short_flags[] = "hVvleRw";
const char short_args[] = "EdnpciSatUZDs";

// Carries the exit code out of nested calls: 0 after -h, ex_usage after an error.
struct Failed {
    int code;
};

// One option with its argument; -h ends the run at once, as in dfu-util.
void take(char c, const std::string &v, Options *o)
{
    // The mode options share one field: "-l -D f" ends as a download, "-D f -l" as a list that
    // still has download filled in.
    switch (c) {
    case 'h': usage_text(); throw Failed{0};
    case 'V': o->mode = Mode::version; break;
    case 'l': o->mode = Mode::list; break;
    case 'e': o->mode = Mode::detach; break;
    case 'd': o->device = v; break;
    case 'n': o->devnum = v; break;
    case 'p': o->path = v; break;
    case 'c': o->cfg = v; break;
    case 'i': o->intf = v; break;
    case 'S': o->serial = v; break;
    case 'a': o->alt = v; break;
    case 't': o->transfer = v; break;
    case 'U': o->mode = Mode::upload; o->upload = v; break;
    case 'D': o->mode = Mode::download; o->download = v; break;
    case 'R':
    case 'w': o->mode = Mode::unsupported; break;
    case 's': o->address = v; break;
    default: break; // -v, -E, -Z: accepted, nothing to simulate
    }
}

} // namespace

// On failure *o may already hold the options read before the error. The caller must go on only
// after -1.
int parse_options(const std::vector<std::string> &args, const std::string &prog, Options *o)
{
    // Prints at once and returns the exception rather than throwing it, so that each use reads
    // "throw fail(...)" and visibly ends there.
    auto fail = [&prog](const std::string &message) {
        err_raw(prog + ": " + message + "\n");
        usage_text();
        return Failed{ex_usage};
    };
    std::vector<std::string> stray;
    try {
        for (size_t i = 0; i < args.size(); ++i) {
            const std::string &arg = args[i];
            if (arg == "--") {
                // Everything after "--" is stray, even if it starts with a dash.
                stray.insert(stray.end(), args.begin() + long(i) + 1, args.end());
                break;
            }
            if (arg.compare(0, 2, "--") == 0) {
                // getopt_long: an exact name, else a prefix of names that all
                // mean the same option; the message quotes what was given.
                const std::string text = arg.substr(2);
                // Splits at the first "=", so the value may contain more of them.
                const size_t eq = text.find('=');
                const std::string name = text.substr(0, eq);
                const LongOption *found = nullptr;
                // The exact pass has to come first: "upload" is also a prefix of "upload-size" and
                // would otherwise be ambiguous.
                for (const LongOption &l : long_options)
                    if (name == l.name) {
                        found = &l;
                        break;
                    }
                if (!found) {
                    std::vector<const LongOption *> ambiguous;
                    for (const LongOption &l : long_options) {
                        // "--c" fits "configuration" and "cfg", which mean the same, so the first
                        // is taken. "--dev" fits "device" and "devnum", which differ, so both are
                        // listed.
                        if (std::strncmp(l.name, name.c_str(), name.size()) != 0)
                            continue;
                        if (!found)
                            found = &l;
                        else if (found->has_arg != l.has_arg || found->val != l.val) {
                            // The first match joins the list only once a different one turns up,
                            // and so heads it.
                            if (ambiguous.empty())
                                ambiguous.push_back(found);
                            ambiguous.push_back(&l);
                        }
                    }
                    if (!ambiguous.empty()) {
                        std::string list;
                        for (const LongOption *l : ambiguous)
                            list += std::string(" '--") + l->name + "'";
                        throw fail("option '" + arg + "' is ambiguous; possibilities:" + list);
                    }
                }
                if (!found)
                    throw fail("unrecognized option '" + arg + "'");
                std::string value;
                if (eq != std::string::npos) {
                    if (!found->has_arg)
                        throw fail(std::string("option '--") + found->name + "' doesn't allow an argument");
                    // "--alt=" passes an empty value, which leaves the field as if the option had
                    // not been given.
                    value = text.substr(eq + 1);
                } else if (found->has_arg) {
                    if (i + 1 >= args.size())
                        throw fail(std::string("option '--") + found->name + "' requires an argument");
                    // The next argument is taken whatever it looks like, so "--alt -l" sets the
                    // value "-l". Advancing i keeps it from being read again as an option.
                    value = args[++i];
                }
                take(found->val, value, o);
                continue;
            }
            // A lone "-" and an empty argument are stray too.
            if (arg.size() < 2 || arg[0] != '-') {
                // Scanning goes on, so options after a stray argument still count: "x -h" prints
                // the help and returns 0.
                stray.push_back(arg);
                continue;
            }
            // Flags can be bundled, and the first letter that needs a value takes the rest: "-la0"
            // is -l followed by -a with "0".
            for (size_t k = 1; k < arg.size(); ++k) {
                const char c = arg[k];
                if (std::strchr(short_flags, c)) {
                    take(c, "", o);
                } else if (std::strchr(short_args, c)) {
                    std::string value;
                    if (k + 1 < arg.size()) {
                        value = arg.substr(k + 1);
                    } else {
                        if (i + 1 >= args.size())
                            throw fail(std::string("option requires an argument -- '") + c + "'");
                        value = args[++i];
                    }
                    take(c, value, o);
                    // The rest of this argument was used up as the value and must not be read as
                    // letters.
                    break;
                } else {
                    throw fail(std::string("invalid option -- '") + c + "'");
                }
            }
        }
    } catch (const Failed &f) {
        return f.code;
    }
    if (!stray.empty()) {
        // Only the first stray argument is named.
        err_raw("Error: Unexpected argument: " + stray.front() + "\n\n");
        usage_text();
        return ex_usage;
    }
    // Cannot be confused with an exit code, as those are 0 or ex_usage.
    return -1;
}

} // namespace standin
