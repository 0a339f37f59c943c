#include "frame/standard_streams.h"

#include <cstdio>
#include <io.h>

namespace standard_streams {

// A program started without a console, or with a handle closed, gets the
// null device there, as on other systems.
void guard()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (::_get_osfhandle(fd) != -1)
            continue;
        std::FILE *stream = fd == 0 ? stdin : fd == 1 ? stdout : stderr;
        [[maybe_unused]] std::FILE *reopened = std::freopen("NUL", fd == 0 ? "r" : "w", stream);
    }
}

} // namespace standard_streams
