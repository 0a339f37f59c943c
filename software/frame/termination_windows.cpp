#include "frame/termination.h"
#include "frame/termination_platform.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

// The console's control events stand for the signals (termination.h). The
// handler runs in a thread the system starts for each event, so it may wait
// and take locks, unlike a signal handler: during start-up it removes the
// working directory itself and ends the process, as a signal does; once the
// event loop runs it hands the event to the GUI thread.

namespace {

enum Phase : int { not_installed, starting, running };

std::atomic<int> phase{not_installed};
std::atomic<bool> ends_soon{false};
// What the program said it ends with after a closed console.
std::atomic<unsigned> said_exit_code{STATUS_CONTROL_C_EXIT};

// Written only with the Blocker held, read by the handler with it held.
wchar_t directory[4096] = {};

struct Record {
    DWORD event;
    long long at_ms;
};

// Never destroyed: the handler may run while static objects are destroyed.
std::mutex &pending_lock()
{
    static auto *made = new std::mutex;
    return *made;
}

std::deque<Record> &pending()
{
    static auto *made = new std::deque<Record>;
    return *made;
}

// Set once the program has said what it had to say after a closed console.
HANDLE said_event()
{
    static const HANDLE made = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return made;
}

long long monotonic_ms()
{
    return static_cast<long long>(::GetTickCount64());
}

// Windows gives a console program five seconds after a close; a little of
// it stays for the system.
constexpr DWORD said_within_ms = 4500;

// The directory holds plain files only (the extracted ones, what dfu-util
// wrote). The child that ran from it has ended first (its program file
// cannot be removed while it runs).
void remove_directory_now()
{
    if (directory[0] == L'\0')
        return;
    const std::wstring dir(directory);
    WIN32_FIND_DATAW entry;
    HANDLE search = ::FindFirstFileW((dir + L"\\*").c_str(), &entry);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            if (std::wcscmp(entry.cFileName, L".") == 0 || std::wcscmp(entry.cFileName, L"..") == 0)
                continue;
            const std::wstring file = dir + L"\\" + entry.cFileName;
            if (entry.dwFileAttributes & FILE_ATTRIBUTE_READONLY)
                ::SetFileAttributesW(file.c_str(), entry.dwFileAttributes & ~FILE_ATTRIBUTE_READONLY);
            ::DeleteFileW(file.c_str());
        } while (::FindNextFileW(search, &entry));
        ::FindClose(search);
    }
    ::RemoveDirectoryW(dir.c_str());
}

// The self-test's child, if one runs: ended, and waited for a moment.
void end_child_now()
{
    const running_child::Child child = running_child::current();
    if (child.pid <= 0)
        return;
    HANDLE process = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(child.pid));
    if (!process)
        return;
    ::TerminateProcess(process, STATUS_CONTROL_C_EXIT);
    ::WaitForSingleObject(process, 2000);
    ::CloseHandle(process);
}

const char *event_name(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
        return "CTRL_C_EVENT";
    case CTRL_BREAK_EVENT:
        return "CTRL_BREAK_EVENT";
    case CTRL_CLOSE_EVENT:
        return "CTRL_CLOSE_EVENT";
    case CTRL_LOGOFF_EVENT:
        return "CTRL_LOGOFF_EVENT";
    case CTRL_SHUTDOWN_EVENT:
        return "CTRL_SHUTDOWN_EVENT";
    default:
        return "a console event";
    }
}

// Ctrl+C and Ctrl+Break count as SIGINT does; the console gone, or the
// session ending, as SIGHUP.
termination::Request request_of(DWORD event)
{
    return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? termination::Request::interrupt
                                                              : termination::Request::hang_up;
}

BOOL WINAPI on_console_event(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT
        && event != CTRL_LOGOFF_EVENT && event != CTRL_SHUTDOWN_EVENT)
        return FALSE;
    const bool system_ends = event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT;
    if (phase.load() == running) {
        if (system_ends)
            ends_soon.store(true);
        {
            const std::lock_guard<std::mutex> hold(pending_lock());
            pending().push_back(Record{event, monotonic_ms()});
        }
        if (QCoreApplication *app = QCoreApplication::instance())
            QMetaObject::invokeMethod(app, [] { termination::platform::take_pending(true); },
                                      Qt::QueuedConnection);
        // After such an event Windows ends the program once the handler
        // returns: first the program says what it has to say, then it ends
        // (here, so that it ends the same way where a system would let it
        // go on). Nothing waits for a write: dfu-util runs on unobserved, and
        // the working directory stays while it runs from there.
        if (system_ends) {
            ::WaitForSingleObject(said_event(), said_within_ms);
            std::fflush(nullptr);
            ::TerminateProcess(::GetCurrentProcess(), said_exit_code.load());
        }
        return TRUE;
    }
    if (phase.load() == starting) {
        // The main thread may be making files in the directory: it lets go
        // of the Blocker first.
        {
            const quit_signals::Blocker held;
            end_child_now();
            remove_directory_now();
        }
        ::TerminateProcess(::GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
    }
    return FALSE;
}

} // namespace

void install_termination_handlers()
{
    int expected = not_installed;
    if (!phase.compare_exchange_strong(expected, starting))
        return;
    said_event();
    // A program started from a console whose Ctrl+C was turned off (a child
    // of a process group of its own) takes Ctrl+C again.
    ::SetConsoleCtrlHandler(nullptr, FALSE);
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

void quit_on_termination_signals(QCoreApplication *)
{
    install_termination_handlers();
    phase.store(running);
}

namespace termination {

long long now_ms()
{
    return monotonic_ms();
}

bool system_ends_program()
{
    return ends_soon.load();
}

void program_may_end(int exit_code)
{
    said_exit_code.store(static_cast<unsigned>(exit_code));
    ::SetEvent(said_event());
}

void set_directory(const char *path)
{
    if (path == nullptr) {
        directory[0] = L'\0';
        return;
    }
    const std::wstring wide = QString::fromLocal8Bit(path).replace(QLatin1Char('/'), QLatin1Char('\\'))
                                  .toStdWString();
    if (wide.size() >= sizeof directory / sizeof directory[0]) {
        directory[0] = L'\0';
        return;
    }
    std::wmemcpy(directory, wide.c_str(), wide.size() + 1);
}

namespace platform {

void take_pending(bool apply)
{
    for (;;) {
        Record record{};
        {
            const std::lock_guard<std::mutex> hold(pending_lock());
            if (pending().empty())
                return;
            record = pending().front();
            pending().pop_front();
        }
        signal_came(event_name(record.event), request_of(record.event), record.at_ms, apply);
    }
}

} // namespace platform

} // namespace termination
