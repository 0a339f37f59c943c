// Stands in for a child process in the runner tests. Its arguments are
// actions carried out in order; any other argument is ignored, so the
// preset arguments of a command table entry can be passed through.
//   --out TEXT     write TEXT to standard output
//   --err TEXT     write TEXT to standard error
//   --out-fill N   write N bytes "x" to standard output (--err-fill: standard error)
//   --out-nul      write one NUL byte to standard output
//   --close-out    close the pipe on standard output (the null device takes its place)
//   --close-err    close the pipe on standard error
//   --left-behind  end with 0; the actions after it are carried out by a
//                  process left behind, once this one has ended and been
//                  reaped (POSIX systems; on Windows it just ends)
//   --out-env NAME write the environment variable NAME to standard output
//   --zeros-to-last N
//                  write N zero bytes to the file named by the last argument
//   --gate DIR     if DIR/arm exists: remove it, make DIR/held and wait
//                  (without limit) until DIR/go exists
//   --exec PROGRAM ARGS...
//                  run PROGRAM with the remaining arguments and end with its
//                  exit code (exec where there is one)
//   --when-args A B
//                  go on only if A followed by B is among all the arguments
//                  (the caller's come last), else exit with 0
//   --sleep-ms N   sleep N milliseconds
//   --exit N       exit with code N
//   --crash        crash: abort() on POSIX systems, an access violation on
//                  Windows (where abort() is a plain exit with code 3)
//   --signal N     end by signal N (POSIX systems)
//   --wait-file F  wait (at most 10 s) until file F exists; write "late" if it never does
//   --grandchild-flood F
//                  leave a process behind (its pid written to file F) that
//                  writes to the inherited standard output without pause
//   --report       write what the child inherited, one "key=value" line each:
//                  pgid (own or inherited), sigint, sigterm, sighup, sigquit,
//                  sigchld, sigpipe (dfl, ign or handled), blocked (none or
//                  the numbers), fds (the open descriptors); on Windows
//                  console (none, hidden: its own without a window, shown)
// With FAKE_CHILD_ECHO_ARGS set in the environment, every argument is first
// written to standard output on a line of its own.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "fake_child_platform.h"

int main(int argc, char **argv)
{
    fake_child::init(argc, argv);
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
        } else if ((std::strcmp(action, "--out-fill") == 0 || std::strcmp(action, "--err-fill") == 0)
                   && has_value) {
            // Long output without a long command line (Windows keeps those short).
            const std::string fill(std::strtoul(argv[++i], nullptr, 10), 'x');
            std::FILE *stream = action[2] == 'o' ? stdout : stderr;
            std::fwrite(fill.data(), 1, fill.size(), stream);
            std::fflush(stream);
        } else if (std::strcmp(action, "--zeros-to-last") == 0 && has_value) {
            const std::string zeros(std::strtoul(argv[++i], nullptr, 10), '\0');
            std::FILE *f = std::fopen(argv[argc - 1], "wb");
            if (!f)
                return 73;
            std::fwrite(zeros.data(), 1, zeros.size(), f);
            std::fclose(f);
        } else if (std::strcmp(action, "--gate") == 0 && has_value) {
            const std::string dir = argv[++i];
            if (fake_child::remove_file((dir + "/arm").c_str())) {
                if (std::FILE *held = std::fopen((dir + "/held").c_str(), "w"))
                    std::fclose(held);
                while (!fake_child::exists((dir + "/go").c_str()))
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        } else if (std::strcmp(action, "--exec") == 0 && has_value) {
            return fake_child::run(argv[i + 1], argv + i + 1);
        } else if (std::strcmp(action, "--close-out") == 0) {
            fake_child::close_pipe(1);
        } else if (std::strcmp(action, "--close-err") == 0) {
            fake_child::close_pipe(2);
        } else if (std::strcmp(action, "--left-behind") == 0) {
            if (!fake_child::stay_behind())
                return 0;
        } else if (std::strcmp(action, "--out-env") == 0 && has_value) {
            const char *value = std::getenv(argv[++i]);
            std::fputs(value ? value : "", stdout);
            std::fflush(stdout);
        } else if (std::strcmp(action, "--when-args") == 0 && i + 2 < argc) {
            const char *first = argv[++i], *second = argv[++i];
            bool found = false;
            for (int a = 1; a + 1 < argc && !found; ++a)
                found = a + 1 != i && std::strcmp(argv[a], first) == 0 && std::strcmp(argv[a + 1], second) == 0;
            if (!found)
                return 0;
        } else if (std::strcmp(action, "--out-nul") == 0) {
            std::fputc('\0', stdout);
            std::fflush(stdout);
        } else if (std::strcmp(action, "--sleep-ms") == 0 && has_value) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[++i])));
        } else if (std::strcmp(action, "--exit") == 0 && has_value) {
            return std::atoi(argv[++i]);
        } else if (std::strcmp(action, "--crash") == 0) {
            fake_child::crash();
        } else if (std::strcmp(action, "--signal") == 0 && has_value) {
            fake_child::end_by_signal(std::atoi(argv[++i]));
        } else if (std::strcmp(action, "--wait-file") == 0 && has_value) {
            const char *file = argv[++i];
            int waited = 0;
            while (!fake_child::exists(file) && waited < 10000) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                waited += 5;
            }
            if (waited >= 10000) {
                std::fputs("late", stdout);
                std::fflush(stdout);
            }
        } else if (std::strcmp(action, "--grandchild-flood") == 0 && has_value) {
            fake_child::flood_from_grandchild(argv[++i]);
        } else if (std::strcmp(action, "--report") == 0) {
            fake_child::report();
        }
    }
    return 0;
}
