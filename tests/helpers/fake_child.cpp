// Stands in for a child process in the runner tests. Its arguments are
// actions carried out in order; any other argument is ignored, so the
// preset arguments of a command table entry can be passed through.
//   --out TEXT     write TEXT to standard output
//   --err TEXT     write TEXT to standard error
//   --out-nul      write one NUL byte to standard output
//   --sleep-ms N   sleep N milliseconds
//   --exit N       exit with code N
//   --crash        abort
// With FAKE_CHILD_ECHO_ARGS set in the environment, every argument is first
// written to standard output on a line of its own.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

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
        } else if (std::strcmp(action, "--sleep-ms") == 0 && has_value) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[++i])));
        } else if (std::strcmp(action, "--exit") == 0 && has_value) {
            return std::atoi(argv[++i]);
        } else if (std::strcmp(action, "--crash") == 0) {
            std::abort();
        }
    }
    return 0;
}
