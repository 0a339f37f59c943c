// Stands in for a child process in the runner tests. Its arguments are
// actions carried out in order; any other argument is ignored, so the
// preset arguments of a command table entry can be passed through.
//   --out TEXT     write TEXT to standard output
//   --err TEXT     write TEXT to standard error
//   --out-nul      write one NUL byte to standard output
//   --close-out    close the pipe on standard output (/dev/null takes its place)
//   --close-err    close the pipe on standard error
//   --left-behind  end with 0; the actions after it are carried out by a
//                  process left behind, once this one has ended and been reaped
//   --sleep-ms N   sleep N milliseconds
//   --exit N       exit with code N
//   --crash        abort
//   --signal N     end by signal N
//   --wait-file F  wait (at most 10 s) until file F exists; write "late" if it never does
//   --grandchild-flood F
//                  leave a process behind (its pid written to file F) that
//                  writes to the inherited standard output without pause
//   --report       write what the child inherited, one "key=value" line each:
//                  pgid (own or inherited), sigint, sigterm, sighup, sigquit,
//                  sigchld, sigpipe (dfl, ign or handled), blocked (none or
//                  the numbers), fds (the open descriptors)
// With FAKE_CHILD_ECHO_ARGS set in the environment, every argument is first
// written to standard output on a line of its own.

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
    if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_DFL)
        return "dfl";
    if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN)
        return "ign";
    return "handled";
}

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
    sigprocmask(SIG_BLOCK, nullptr, &mask);
    std::string blocked;
    for (int s = 1; s < 32; ++s)
        if (sigismember(&mask, s))
            blocked += (blocked.empty() ? "" : ",") + std::to_string(s);
    std::printf("blocked=%s\n", blocked.empty() ? "none" : blocked.c_str());
    std::string fds;
    if (DIR *dir = opendir("/proc/self/fd")) {
        while (const dirent *entry = readdir(dir)) {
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
    _exit(0);
}

// The reader sees the end of that channel; the descriptor stays taken, so
// nothing opened later lands on it.
void close_pipe(int fd)
{
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, fd);
    close(null);
}

// False in the child, which is to end; true in the process it leaves
// behind, once the child has been reaped (at most 10 s later).
bool stay_behind()
{
    std::fflush(nullptr);
    const pid_t child = getpid();
    if (fork() != 0)
        return false;
    for (int waited = 0; ::kill(child, 0) == 0 && waited < 10000; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (std::getenv("FAKE_CHILD_ECHO_ARGS")) {
        for (int i = 1; i < argc; ++i)
            std::printf("%s\n", argv[i]);
        std::fflush(stdout);
    }
    for (int i = 1; i < argc; ++i) {
        const char *action = argv[i];
        const bool has_value = i + 1 < argc;
        if (std::strcmp(action, "--out") == 0 && has_value) {
            std::fputs(argv[++i], stdout);
            std::fflush(stdout);
        } else if (std::strcmp(action, "--err") == 0 && has_value) {
            std::fputs(argv[++i], stderr);
            std::fflush(stderr);
        } else if (std::strcmp(action, "--out-nul") == 0) {
            std::fputc('\0', stdout);
            std::fflush(stdout);
        } else if (std::strcmp(action, "--close-out") == 0) {
            close_pipe(1);
        } else if (std::strcmp(action, "--close-err") == 0) {
            close_pipe(2);
        } else if (std::strcmp(action, "--left-behind") == 0) {
            if (!stay_behind())
                return 0;
        } else if (std::strcmp(action, "--sleep-ms") == 0 && has_value) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[++i])));
        } else if (std::strcmp(action, "--exit") == 0 && has_value) {
            return std::atoi(argv[++i]);
        } else if (std::strcmp(action, "--crash") == 0) {
            std::abort();
        } else if (std::strcmp(action, "--signal") == 0 && has_value) {
            const int number = std::atoi(argv[++i]);
            std::signal(number, SIG_DFL);
            std::raise(number);
        } else if (std::strcmp(action, "--wait-file") == 0 && has_value) {
            const char *file = argv[++i];
            struct stat st;
            int waited = 0;
            while (stat(file, &st) != 0 && waited < 10000) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                waited += 5;
            }
            if (waited >= 10000) {
                std::fputs("late", stdout);
                std::fflush(stdout);
            }
        } else if (std::strcmp(action, "--grandchild-flood") == 0 && has_value) {
            flood_from_grandchild(argv[++i]);
        } else if (std::strcmp(action, "--report") == 0) {
            report();
        }
    }
    return 0;
}
