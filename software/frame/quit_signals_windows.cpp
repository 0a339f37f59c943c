#include "frame/quit_signals.h"

#include <windows.h>

namespace quit_signals {

namespace {

// Held by a Blocker, and by the console handler while it removes the
// working directory during start-up. Never destroyed: a Blocker may be made
// by the destructors of other static objects.
CRITICAL_SECTION &section()
{
    static CRITICAL_SECTION *made = [] {
        auto *s = new CRITICAL_SECTION;
        ::InitializeCriticalSection(s);
        return s;
    }();
    return *made;
}

} // namespace

Blocker::Blocker() : saved{}
{
    ::EnterCriticalSection(&section());
}

Blocker::~Blocker()
{
    ::LeaveCriticalSection(&section());
}

// A closed console leaves the tool seconds only: the write goes on unobserved.
const char *interrupted_help()
{
    return "ended by Ctrl+C or Ctrl+Break (a write is finished first), or by a closed console";
}

const char *end_text(bool)
{
    return "TerminateProcess";
}

// The exit code a child ended by the tool shows: the one Windows gives a
// console program that Ctrl+C ended.
void end_group(long long group, bool)
{
    if (group <= 1)
        return;
    HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(group));
    if (!process)
        return;
    ::TerminateProcess(process, STATUS_CONTROL_C_EXIT);
    ::CloseHandle(process);
}

} // namespace quit_signals
