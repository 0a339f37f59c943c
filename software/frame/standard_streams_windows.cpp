#include "frame/standard_streams.h"

#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace standard_streams {

namespace {

// The C runtime says -2 for a descriptor without a stream (a program without
// a console), -1 for one that is not open.
bool is_open(int fd)
{
    const intptr_t handle = ::_get_osfhandle(fd);
    return handle != -1 && handle != -2;
}

void not_inherited(int fd)
{
    if (is_open(fd))
        ::SetHandleInformation(reinterpret_cast<HANDLE>(::_get_osfhandle(fd)), HANDLE_FLAG_INHERIT, 0);
}

} // namespace

// A program started without a console (the window), or with a handle
// closed, gets the null device there, as on other systems.
void guard()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (is_open(fd))
            continue;
        std::FILE *stream = fd == 0 ? stdin : fd == 1 ? stdout : stderr;
        [[maybe_unused]] std::FILE *reopened = std::freopen("NUL", fd == 0 ? "r" : "w", stream);
    }
    // CreateProcess hands every inheritable handle to the child: dfu-util
    // would hold this program's output open after it has ended.
    for (int fd = 0; fd <= 2; ++fd)
        not_inherited(fd);
}

int take_standard_output(bool json, bool verbose)
{
    std::fflush(stdout);
    int json_fd = -1;
    if (json) {
        json_fd = ::_dup(1);
        if (json_fd >= 0) {
            not_inherited(json_fd);
            ::_setmode(json_fd, _O_BINARY);
        }
    }
    const int sink = verbose ? ::_dup(2) : ::_open("NUL", _O_WRONLY | _O_NOINHERIT);
    if (sink >= 0) {
        ::_dup2(sink, 1);
        if (sink != 1)
            ::_close(sink);
        not_inherited(1);
    }
    return json_fd;
}

bool write_all(int fd, const QByteArray &bytes)
{
    const char *at = bytes.constData();
    qint64 left = bytes.size();
    while (left > 0) {
        const int n = ::_write(fd, at, static_cast<unsigned>(left));
        if (n <= 0)
            return false;
        at += n;
        left -= n;
    }
    return true;
}

bool is_terminal(int fd)
{
    return ::_isatty(fd) != 0;
}

} // namespace standard_streams
