// Runs one program with its standard output and standard error on two pipes,
// as the tool's runner reads them, and keeps both byte for byte together with
// the time at which each chunk arrived. Runs inside the guest.
//
//   vunit_capture STDOUT_FILE STDERR_FILE STAMPS_FILE PROGRAM [ARG]...
//
// PROGRAM is started by the path given (it becomes argv[0]). STAMPS_FILE gets
// one line per chunk read: seconds since the start, "out" or "err", and the
// number of bytes. Exits with the program's exit code, or 128 + its signal.
#include <poll.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

double seconds_since(const timespec &start)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) / 1e9;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s STDOUT_FILE STDERR_FILE STAMPS_FILE PROGRAM [ARG]...\n", argv[0]);
        return 2;
    }
    std::FILE *files[2] = {std::fopen(argv[1], "wb"), std::fopen(argv[2], "wb")};
    std::FILE *stamps = std::fopen(argv[3], "w");
    if (!files[0] || !files[1] || !stamps) {
        std::perror("vunit_capture: output file");
        return 2;
    }
    int pipes[2][2];
    if (pipe(pipes[0]) != 0 || pipe(pipes[1]) != 0) {
        std::perror("vunit_capture: pipe");
        return 2;
    }
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("vunit_capture: fork");
        return 2;
    }
    if (pid == 0) {
        dup2(pipes[0][1], STDOUT_FILENO);
        dup2(pipes[1][1], STDERR_FILENO);
        for (auto &p : pipes) {
            close(p[0]);
            close(p[1]);
        }
        execv(argv[4], argv + 4);
        std::fprintf(stderr, "vunit_capture: cannot run %s: %s\n", argv[4], std::strerror(errno));
        _exit(127);
    }
    close(pipes[0][1]);
    close(pipes[1][1]);
    pollfd fds[2] = {{pipes[0][0], POLLIN, 0}, {pipes[1][0], POLLIN, 0}};
    const char *names[2] = {"out", "err"};
    int open_channels = 2;
    char buffer[65536];
    while (open_channels > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            std::perror("vunit_capture: poll");
            return 2;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_channels;
                continue;
            }
            std::fprintf(stamps, "%.6f %s %zd\n", seconds_since(start), names[i], n);
            std::fwrite(buffer, 1, static_cast<size_t>(n), files[i]);
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::fclose(files[0]);
    std::fclose(files[1]);
    std::fclose(stamps);
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 2;
}
