#include "fake_child_platform.h"

#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <io.h>
#include <string>
#include <vector>

namespace fake_child {

void init(int &argc, char **&argv)
{
    ::_setmode(1, _O_BINARY);
    ::_setmode(2, _O_BINARY);
    int count = 0;
    wchar_t **wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (!wide)
        return;
    static std::vector<std::string> kept;
    static std::vector<char *> pointers;
    for (int i = 0; i < count; ++i) {
        const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
        std::string text(size > 0 ? size - 1 : 0, '\0');
        if (size > 1)
            ::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, &text[0], size, nullptr, nullptr);
        kept.push_back(text);
    }
    ::LocalFree(wide);
    for (std::string &text : kept)
        pointers.push_back(&text[0]);
    pointers.push_back(nullptr);
    argc = count;
    argv = pointers.data();
}

void crash()
{
    // No error dialog, no debugger: the process just ends by the exception.
    ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    *static_cast<volatile int *>(nullptr) = 1;
    std::abort();
}

void end_by_signal(int)
{
    std::exit(70);
}

// A console program started with CREATE_NO_WINDOW has a console of its own
// that shows no window; one that shares its parent's console would get that
// console's Ctrl+C and its window; one without any console has none.
void report()
{
    const char *console = ::GetConsoleCP() == 0 ? "none" : ::GetConsoleWindow() ? "shown" : "hidden";
    std::printf("console=%s\n", console);
    std::fflush(stdout);
}

void flood_from_grandchild(const char *)
{
    std::fputs("no grandchild flood on Windows\n", stderr);
}

void close_pipe(int fd)
{
    std::fflush(fd == 1 ? stdout : stderr);
    const int null = ::_open("NUL", _O_WRONLY);
    ::_dup2(null, fd);
    ::_close(null);
}

// No fork: nothing is left behind (the rows that need it are POSIX-only).
bool stay_behind()
{
    return false;
}

bool exists(const char *file)
{
    return ::GetFileAttributesA(file) != INVALID_FILE_ATTRIBUTES;
}

bool remove_file(const char *file)
{
    return std::remove(file) == 0;
}

// No exec on Windows: the program runs as a child with the same handles.
int run(const char *program, char **args)
{
    std::fflush(nullptr);
    std::string line;
    for (char **a = args; *a; ++a) {
        if (a != args)
            line += ' ';
        // Quoted as CommandLineToArgvW splits it (no argument here holds a quote).
        line += '"';
        line += *a;
        line += '"';
    }
    STARTUPINFOA start = {};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    start.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    start.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info = {};
    if (!::CreateProcessA(program, &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &start, &info))
        return 127;
    ::WaitForSingleObject(info.hProcess, INFINITE);
    DWORD code = 127;
    ::GetExitCodeProcess(info.hProcess, &code);
    ::CloseHandle(info.hThread);
    ::CloseHandle(info.hProcess);
    return static_cast<int>(code);
}

} // namespace fake_child
