#include "helpers/test_platform.h"

#include <csignal>
#include <windows.h>

namespace test_platform {

bool kill_now(qint64 pid)
{
    HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
    if (!process)
        return false;
    // The code QProcess::kill() uses, which QProcess reports as a crash.
    const bool ended = ::TerminateProcess(process, 0xf291) != 0;
    ::CloseHandle(process);
    return ended;
}

namespace {

// The console calls the process's handlers through this routine, in a new
// thread of the process (kernelbase.dll on Windows 8 and later, kernel32.dll
// before; mapped at the same address in every process).
bool console_event(qint64 pid, DWORD event)
{
    HMODULE module = ::GetModuleHandleW(L"kernelbase.dll");
    FARPROC routine = module ? ::GetProcAddress(module, "CtrlRoutine") : nullptr;
    if (!routine) {
        module = ::GetModuleHandleW(L"kernel32.dll");
        routine = module ? ::GetProcAddress(module, "CtrlRoutine") : nullptr;
    }
    if (!routine)
        return false;
    HANDLE process = ::OpenProcess(PROCESS_CREATE_THREAD | PROCESS_QUERY_INFORMATION | PROCESS_VM_OPERATION
                                       | PROCESS_VM_WRITE | PROCESS_VM_READ,
                                   FALSE, static_cast<DWORD>(pid));
    if (!process)
        return false;
    // FARPROC stands for any function: through void* to the routine it is.
    HANDLE thread = ::CreateRemoteThread(process, nullptr, 0,
                                         reinterpret_cast<LPTHREAD_START_ROUTINE>(reinterpret_cast<void *>(routine)),
                                         reinterpret_cast<void *>(static_cast<ULONG_PTR>(event)), 0, nullptr);
    ::CloseHandle(process);
    if (!thread)
        return false;
    ::CloseHandle(thread);
    return true;
}

} // namespace

bool send_interrupt(qint64 pid)
{
    return console_event(pid, CTRL_C_EVENT);
}

bool send_signal(qint64 pid, int number)
{
    if (number == SIGINT)
        return send_interrupt(pid);
    if (number == SIGTERM)
        return send_terminate(pid);
    return false;
}

bool send_terminate(qint64 pid)
{
    return console_event(pid, CTRL_BREAK_EVENT);
}

bool send_hang_up(qint64 pid)
{
    return console_event(pid, CTRL_CLOSE_EVENT);
}

QByteArray unix_lines(QByteArray text)
{
    return text.replace("\r\n", "\n");
}

QString unix_lines(QString text)
{
    return text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
}

QString crash_words()
{
    return QStringLiteral("the program was ended by exception 0xC0000005 (an access violation)");
}

QString missing_program_words()
{
    return qt_error_string(ERROR_FILE_NOT_FOUND);
}

bool is_root()
{
    return false;
}

QString limit_file_size(qint64)
{
    return QStringLiteral("Windows has no limit on the size of a process's files");
}

void unlimit_file_size() {}

QString limit_address_space(qint64)
{
    return QStringLiteral("Windows limits a process's memory only through a job object, which this test does not make");
}

void unlimit_address_space() {}

} // namespace test_platform
