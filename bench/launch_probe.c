/* Starts a program and reports, on standard output:
 *   pid PID T0          once the program is forked (T0: wall clock, microseconds)
 *   mapped WINDOW T MS  when the first top-level window is mapped (MS since T0)
 *   exit STATUS         when the program has ended
 * With --log FILE, every line the program writes to standard output or
 * standard error goes to FILE prefixed with the wall-clock time (microseconds)
 * at which it arrived, so that a caller can time the program's own log lines.
 *
 *   launch_probe [--log FILE] -- PROGRAM [ARGS...]
 *
 * Needs an X server in DISPLAY without a window manager (Xvfb): top-level
 * windows are then children of the root window, and their MapNotify events
 * arrive here as soon as the server has mapped them. Build: cc -O2 launch_probe.c -lxcb
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <xcb/xcb.h>

static long long now_us(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

static FILE *log_file;
static char line[65536];
static size_t line_len;

static void take_output(const char *data, ssize_t n)
{
    const long long t = now_us();
    for (ssize_t i = 0; i < n; ++i) {
        if (data[i] == '\n' || line_len == sizeof line - 1) {
            fprintf(log_file, "%lld %.*s\n", t, (int)line_len, line);
            fflush(log_file);
            line_len = 0;
        } else {
            line[line_len++] = data[i];
        }
    }
}

int main(int argc, char **argv)
{
    const char *log_path = NULL;
    int i = 1;
    if (i + 1 < argc && strcmp(argv[i], "--log") == 0) {
        log_path = argv[i + 1];
        i += 2;
    }
    if (i < argc && strcmp(argv[i], "--") == 0)
        ++i;
    if (i >= argc) {
        fprintf(stderr, "usage: launch_probe [--log FILE] -- PROGRAM [ARGS...]\n");
        return 64;
    }

    xcb_connection_t *x = xcb_connect(NULL, NULL);
    if (xcb_connection_has_error(x)) {
        fprintf(stderr, "launch_probe: cannot open the display\n");
        return 1;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(x)).data->root;
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_generic_error_t *err = xcb_request_check(
        x, xcb_change_window_attributes_checked(x, root, XCB_CW_EVENT_MASK, &mask));
    if (err) {
        fprintf(stderr, "launch_probe: cannot watch the root window\n");
        return 1;
    }
    const int xfd = xcb_get_file_descriptor(x);
    fcntl(xfd, F_SETFD, FD_CLOEXEC);

    int out[2] = {-1, -1};
    if (log_path) {
        log_file = fopen(log_path, "w");
        if (!log_file || pipe2(out, O_CLOEXEC) != 0) {
            perror("launch_probe");
            return 1;
        }
        // Children of the program may keep the pipe open after it ended.
        fcntl(out[0], F_SETFL, O_NONBLOCK);
    }

    const long long t0 = now_us();
    const pid_t pid = fork();
    if (pid < 0) {
        perror("launch_probe: fork");
        return 1;
    }
    if (pid == 0) {
        if (log_path) {
            dup2(out[1], 1);
            dup2(out[1], 2);
        }
        execvp(argv[i], argv + i);
        perror("launch_probe: exec");
        _exit(127);
    }
    printf("pid %d %lld\n", (int)pid, t0);
    fflush(stdout);
    if (log_path)
        close(out[1]);

    int mapped = 0;
    int pipe_open = log_path != NULL;
    for (;;) {
        struct pollfd fds[2] = {{xfd, POLLIN, 0}, {out[0], POLLIN, 0}};
        poll(fds, pipe_open ? 2 : 1, 20);
        xcb_generic_event_t *ev;
        while ((ev = xcb_poll_for_event(x)) != NULL) {
            if ((ev->response_type & 0x7f) == XCB_MAP_NOTIFY && !mapped) {
                const xcb_map_notify_event_t *m = (const xcb_map_notify_event_t *)ev;
                if (!m->override_redirect) {
                    const long long t = now_us();
                    mapped = 1;
                    printf("mapped %u %lld %.3f\n", m->window, t, (t - t0) / 1000.0);
                    fflush(stdout);
                }
            }
            free(ev);
        }
        if (xcb_connection_has_error(x))
            break;
        if (pipe_open && (fds[1].revents & (POLLIN | POLLHUP))) {
            char buf[8192];
            const ssize_t n = read(out[0], buf, sizeof buf);
            if (n > 0)
                take_output(buf, n);
            else if (n == 0 || (errno != EINTR && errno != EAGAIN))
                pipe_open = 0;
        }
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            char buf[8192];
            ssize_t n;
            while (pipe_open && (n = read(out[0], buf, sizeof buf)) > 0)
                take_output(buf, n);
            printf("exit %d\n", status);
            fflush(stdout);
            return 0;
        }
    }
    return 1;
}
