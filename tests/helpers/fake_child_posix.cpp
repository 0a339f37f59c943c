/*
 * Does the process-level work behind main's actions with fork, exec, signals and descriptors. The
 * functions share no variables; what links them is the process itself, so a closed descriptor or a
 * changed signal disposition lasts into the actions after it. Because stdio buffers are copied by
 * fork and lost by exec, the functions that fork or exec flush first.
 */
#include "fake_child_platform.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char *disposition(int number)
{
    struct sigaction current = {};
    sigaction(number, nullptr, &current);
    // With SA_SIGINFO set the handler is in sa_sigaction, which may share storage with sa_handler,
    // so the flag is tested before the comparison.
    if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_DFL)
        return "dfl";
    if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN)
        return "ign";
    return "handled";
}

} // namespace

namespace fake_child {

void report()
{
    std::printf("pgid=%s\n", getpgrp() == getpid() ? "own" : "inherited");
    const struct {
        const char *name;
        int number;
    } watched[] = {{"sigint", SIGINT},   {"sigterm", SIGTERM}, {"sighup", SIGHUP},
                   {"sigquit", SIGQUIT}, {"sigchld", SIGCHLD}, {"sigpipe", SIGPIPE}};
    for (const auto &w : watched)
        std::printf("%s=%s\n", w.name, disposition(w.number));
    sigset_t mask;
    // With a null set the mask is only read, and SIG_BLOCK has no effect.
    sigprocmask(SIG_BLOCK, nullptr, &mask);
    std::string blocked;
    for (int s = 1; s < 32; ++s)
        if (sigismember(&mask, s))
            blocked += (blocked.empty() ? "" : ",") + std::to_string(s);
    std::printf("blocked=%s\n", blocked.empty() ? "none" : blocked.c_str());
    std::string fds;
    if (DIR *dir = opendir("/proc/self/fd")) {
        while (const dirent *entry = readdir(dir)) {
            // Skips "." and ".." and the descriptor that opendir itself holds for this listing.
            if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == dirfd(dir))
                continue;
            fds += (fds.empty() ? "" : ",") + std::string(entry->d_name);
        }
        closedir(dir);
    }
    std::printf("fds=%s\n", fds.c_str());
    std::fflush(stdout);
}

void flood_from_grandchild(const char *pid_file)
{
    std::fflush(stdout);
    const pid_t grandchild = fork();
    if (grandchild != 0) {
        if (FILE *f = std::fopen(pid_file, "w")) {
            std::fprintf(f, "%d\n", static_cast<int>(grandchild));
            std::fclose(f);
        }
        return;
    }
    // Until the reader closes the pipe (SIGPIPE at its default), or 60 s.
    static char block[65536];
    std::memset(block, 'x', sizeof block);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
        if (write(1, block, sizeof block) < 0)
            _exit(0);
    }
    // _exit keeps the copy from returning into main's loop or running exit handlers.
    _exit(0);
}

void init(int &, char **&) {}

// The reader sees the end of that channel; the descriptor stays taken, so
// nothing opened later lands on it.
void close_pipe(int fd)
{
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, fd);
    close(null);
}

bool stay_behind()
{
    std::fflush(nullptr);
    // Taken before the fork, since getppid() in the new process changes once its parent has ended.
    const pid_t child = getpid();
    if (fork() != 0)
        return false;
    // Signal 0 only probes: an ended but unreaped process still counts as existing. After 10000
    // polls of 1 ms the wait is given up and the actions go on.
    for (int waited = 0; ::kill(child, 0) == 0 && waited < 10000; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

void crash()
{
    std::abort();
}

void end_by_signal(int number)
{
    // An ignored disposition survives exec, and raise would then do nothing.
    std::signal(number, SIG_DFL);
    std::raise(number);
}

bool exists(const char *file)
{
    struct stat st;
    return stat(file, &st) == 0;
}

bool remove_file(const char *file)
{
    return std::remove(file) == 0;
}

int run(const char *program, char **args)
{
    std::fflush(nullptr);
    ::execv(program, args);
    // Reached only when execv fails; on success the program's own exit code takes its place.
    return 127;
}

} // namespace fake_child
