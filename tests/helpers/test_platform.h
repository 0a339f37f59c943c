#pragma once
// What the tests need of the operating system beyond Qt, for POSIX systems
// (test_platform_posix.cpp) and Windows (test_platform_windows.cpp). A fault
// that a platform cannot make here says why, and its test row skips.

#include <QString>
#include <QtGlobal>

namespace test_platform {

// Ends the process at once, as SIGKILL does (TerminateProcess on Windows).
bool kill_now(qint64 pid);

// What a user's quit requests send a command-line program: Ctrl+C
// (SIGINT; on Windows CTRL_C_EVENT), a request to end (SIGTERM;
// CTRL_BREAK_EVENT) and its terminal closed (SIGHUP; CTRL_CLOSE_EVENT). On
// Windows the event is delivered as the console delivers it, by a thread of
// the process that runs its control handlers; Windows ends a program that
// returns from its handler of CTRL_CLOSE_EVENT, where Wine does not.
bool send_interrupt(qint64 pid);
// Any signal on POSIX systems; on Windows SIGINT and SIGTERM alone, as above.
bool send_signal(qint64 pid, int number);
bool send_terminate(qint64 pid);
bool send_hang_up(qint64 pid);

// A program's text output with the platform's line ends made "\n": Windows
// writes "\r\n" for each "\n" of a stream in text mode (the tool's messages
// and help, dfu-util's output); a bare "\r" (a redrawn line) stays.
QByteArray unix_lines(QByteArray text);
QString unix_lines(QString text);

// What the runner says of the simulated dfu-util's crash: killed by SIGKILL
// on POSIX systems, ended by an access violation on Windows.
QString crash_words();
// The system's words for a program that is not there.
QString missing_program_words();

// Whether the test runs as root (POSIX systems; false on Windows).
bool is_root();

// Until unlimit_file_size(): a file this process writes cannot grow past
// bytes (RLIMIT_FSIZE, SIGXFSZ ignored: the write fails with EFBIG, as on a
// full disk). Empty on success, else why it cannot be set.
QString limit_file_size(qint64 bytes);
void unlimit_file_size();

// Until unlimit_address_space(): the address space may grow by extra bytes
// at most (RLIMIT_AS), too little for a thread's stack. Empty on success,
// else why it cannot be set.
QString limit_address_space(qint64 extra);
void unlimit_address_space();

} // namespace test_platform
