/*
 * Wraps the system calls the simulator needs behind functions whose Windows or POSIX branch is
 * chosen at compile time. Failures come back as return values rather than exceptions, and it is up
 * to the caller whether to stop. The signal functions share two variables: catch_cut_signals
 * resets them and installs the handler, the handler records a number, caught_signal lets the
 * caller poll it, and then either default_cut_signals undoes the catch or end_by_caught_signal
 * finishes the process. File replacement and locking keep no state outside their arguments and the
 * Lock object.
 */
#include "platform.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace platform {

namespace {

// Written inside a signal handler, so it must be a volatile sig_atomic_t; 0 means no signal so
// far.
volatile std::sig_atomic_t caught = 0;
// Remembers whether SIGTERM was caught too, so that default_cut_signals leaves its disposition
// alone otherwise, for instance when it is ignored.
bool term_caught = false;

extern "C" void note_signal(int sig) { caught = sig; }

// Unset and empty variables look the same to the callers.
std::string env(const char *name)
{
    const char *v = std::getenv(name);
    return v ? v : "";
}

// A name beside target that no other process picks at the same moment.
std::string temporary_beside(const std::string &target)
{
    // The process id separates processes and the counter separates calls within one, for example
    // "/a/.tmp.812.0.N" and then "/a/.tmp.812.1.N" for target "/a/state".
    static std::atomic<unsigned> counter{0};
    // The temporary file must share the target's directory, as a rename cannot cross file systems;
    // a bare name uses ".".
    const size_t slash = target.find_last_of("/\\");
    const std::string dir = slash == std::string::npos ? std::string(".") : target.substr(0, slash);
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    return dir + "/.tmp." + std::to_string(process_id()) + "." + std::to_string(counter++) + "." +
           std::to_string(static_cast<unsigned long long>(now) % 1000000007ULL);
}

bool usable_dir(const std::string &dir)
{
#ifdef _WIN32
    const DWORD a = GetFileAttributesA(dir.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
#else
    // stat follows links here, unlike the lstat in owned_by_user.
    struct stat st;
    return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && access(dir.c_str(), W_OK) == 0;
#endif
}

} // namespace

void init_process()
{
#ifdef _WIN32
    // No "\n" to "\r\n" translation: the output is compared byte for byte.
    _setmode(1, _O_BINARY);
    _setmode(2, _O_BINARY);
#else
    umask(077);
#endif
}

// A single write may take only part of the bytes, so the loop advances by what was accepted until
// nothing is left.
void write_stream(int fd, const std::string &bytes)
{
    const char *p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
#ifdef _WIN32
        const int n = _write(fd, p, static_cast<unsigned>(left > 65536 ? 65536 : left));
#else
        const ssize_t n = ::write(fd, p, left);
#endif
        // A signal arrived before any byte was written: nothing is lost by trying again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // a closed reader: dfu-util's output is lost the same way
        p += n;
        left -= static_cast<size_t>(n);
    }
}

long process_id()
{
#ifdef _WIN32
    return static_cast<long>(GetCurrentProcessId());
#else
    return static_cast<long>(getpid());
#endif
}

long parent_process_id()
{
#ifdef _WIN32
    return 0;
#else
    return static_cast<long>(getppid());
#endif
}

std::string executable_dir()
{
    std::string path;
#ifdef _WIN32
    char buffer[MAX_PATH * 4];
    const DWORD n = GetModuleFileNameA(nullptr, buffer, sizeof buffer);
    // A result equal to the buffer size means the path was cut; it is dropped and the function
    // falls back to ".".
    if (n > 0 && n < sizeof buffer)
        path.assign(buffer, n);
#else
    char buffer[4096];
    // readlink adds no terminator and cuts silently, so a completely filled buffer is treated as a
    // cut path.
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
    if (n > 0 && static_cast<size_t>(n) < sizeof buffer)
        path.assign(buffer, static_cast<size_t>(n));
#endif
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string default_state_dir()
{
    const std::string runtime = env("XDG_RUNTIME_DIR");
    if (!runtime.empty() && usable_dir(runtime))
        return runtime + "/dfu-util-simulator";
#ifdef _WIN32
    std::string base = env("LOCALAPPDATA");
    if (base.empty())
        base = env("TEMP");
    if (base.empty())
        base = ".";
    return base + "/dfu-util-simulator";
#else
    std::string tmp = env("TMPDIR");
    if (tmp.empty())
        tmp = "/tmp";
    // The user id keeps the directories of several users apart in a shared temporary directory.
    return tmp + "/dfu-util-simulator-" + std::to_string(static_cast<unsigned long>(geteuid()));
#endif
}

bool owned_by_user(const std::string &dir)
{
#ifdef _WIN32
    const DWORD a = GetFileAttributesA(dir.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) && !(a & FILE_ATTRIBUTE_REPARSE_POINT);
#else
    struct stat st;
    // lstat judges a link itself, so a link to a directory fails S_ISDIR even when its target
    // belongs to this user.
    return lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid();
#endif
}

bool replace_file(const std::string &target, const std::string &bytes)
{
    const std::string tmp = temporary_beside(target);
#ifdef _WIN32
    const int fd = _open(tmp.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
#endif
    if (fd < 0)
        return false;
    const char *p = bytes.data();
    size_t left = bytes.size();
    bool ok = true;
    while (left > 0) {
#ifdef _WIN32
        const int n = _write(fd, p, static_cast<unsigned>(left > (1u << 20) ? (1u << 20) : left));
#else
        const ssize_t n = ::write(fd, p, left);
#endif
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
#ifdef _WIN32
    ok = _close(fd) == 0 && ok;
    ok = ok && MoveFileExA(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
    if (!ok)
        _unlink(tmp.c_str());
#else
    // The close comes first in the expression so that it runs even after a failed write; its own
    // failure also prevents the rename.
    ok = ::close(fd) == 0 && ok;
    ok = ok && std::rename(tmp.c_str(), target.c_str()) == 0;
    // On failure the target still has its old content and only the temporary file is removed.
    if (!ok)
        ::unlink(tmp.c_str());
#endif
    return ok;
}

std::FILE *create_new_file(const std::string &path, std::string *reason)
{
#ifdef _WIN32
    const int fd = _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
    // After init_process the umask 077 narrows 0666 to 0600.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
#endif
    if (fd < 0) {
        *reason = std::strerror(errno);
        return nullptr;
    }
#ifdef _WIN32
    std::FILE *f = _fdopen(fd, "wb");
#else
    std::FILE *f = fdopen(fd, "wb");
#endif
    if (!f)
        *reason = std::strerror(errno);
    return f;
}

bool Lock::acquire(const std::string &path, bool wait)
{
    // flock belongs to the open file, so taking the same path again while still holding it would
    // block on this object's own lock.
    release();
#ifdef _WIN32
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    OVERLAPPED at = {};
    const DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
    // Locks one byte at offset 0, which Windows allows even in an empty file.
    if (!LockFileEx(h, flags, 0, 1, 0, &at)) {
        CloseHandle(h);
        return false;
    }
    handle = h;
#else
    // O_CLOEXEC keeps a program started from here from inheriting the descriptor and so prolonging
    // the lock.
    const int f = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (f < 0)
        return false;
    int rc;
    do
        rc = flock(f, LOCK_EX | (wait ? 0 : LOCK_NB));
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        ::close(f);
        return false;
    }
    fd = f;
#endif
    return true;
}

void Lock::release()
{
#ifdef _WIN32
    if (handle) {
        CloseHandle(static_cast<HANDLE>(handle)); // closing the handle drops its lock
        handle = nullptr;
    }
#else
    // 0 is a valid descriptor, hence -1 for none. The lock file itself stays, so that later
    // processes lock the same file.
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
#endif
}

void catch_cut_signals(bool term)
{
    // Cleared before the handlers go in, so a signal arriving right after is not wiped out.
    caught = 0;
    term_caught = term;
#ifdef _WIN32
    std::signal(SIGINT, note_signal);
    if (term)
        std::signal(SIGTERM, note_signal);
#else
    struct sigaction sa;
    // Zeroed flags mean no SA_RESTART: blocking calls can return EINTR, which the write and flock
    // loops here retry.
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = note_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    if (term)
        sigaction(SIGTERM, &sa, nullptr);
#endif
}

void default_cut_signals()
{
    std::signal(SIGINT, SIG_DFL);
#ifndef _WIN32
    std::signal(SIGHUP, SIG_DFL);
#endif
    if (term_caught)
        std::signal(SIGTERM, SIG_DFL);
    term_caught = false;
}

int caught_signal() { return caught; }

// Call only when caught_signal() is not 0. The default action is restored and the signal unblocked
// before it is raised, so that the parent sees a death by signal.
void end_by_caught_signal()
{
    const int sig = caught;
    std::signal(sig, SIG_DFL);
#ifdef _WIN32
    TerminateProcess(GetCurrentProcess(), 3);
#else
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    std::raise(sig);
#endif
    // Reached only if the signal did not end the process; SIGINT (2) then gives 130.
    std::_Exit(128 + sig);
}

void ignore_sigterm() { std::signal(SIGTERM, SIG_IGN); }

void kill_self()
{
#ifdef _WIN32
    // A crashed dfu-util.exe ends by its exception: the tool sees a crash.
    TerminateProcess(GetCurrentProcess(), 0xC0000005u);
#else
    ::kill(getpid(), SIGKILL);
#endif
    // 137 is 128 + 9, the shell's code for SIGKILL, should the kill return.
    std::_Exit(137);
}

} // namespace platform
