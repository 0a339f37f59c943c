#pragma once
// What the stand-in prints, as dfu-util 0.11 prints it: unbuffered standard
// output and error, the banner, the usage text and the progress bar.

#include <string>

namespace standin {

void out(const std::string &text);
// Standard error without a prefix.
void err_raw(const std::string &text);
// "dfu-util: TEXT\n" on standard error.
void err(const std::string &text);

// printf into a std::string.
std::string format(const char *fmt, ...)
#ifdef __GNUC__
    __attribute__((format(printf, 1, 2)))
#endif
    ;

extern const char banner_0_11[];
extern const char banner_0_9[];
// The usage text (on standard error).
void usage_text();

// dfu-util's progress bar: a line when the bar moves a step or the second
// changes, "<phase> done." when it is full.
class Bar {
public:
    explicit Bar(bool shown) : shown(shown) {}
    // True when a line was due (printed unless the bars are off).
    bool step(const char *phase, long long current, long long total);

private:
    bool shown;
    int last_progress = -1;
    long long last_second = -1;
};

} // namespace standin
