#pragma once
// One child process (a dfu-util run): started with every inheritance choice
// named, waited for by blocking calls only, its output read as it arrives,
// and an end that says how the child ended.
//
// Kill rules: a ChildProcess never signals its child, neither when a wait
// runs out nor in its destructor (which waits for a child still running).
// Children are ended only deliberately, by the quit rules of
// frame/termination.h: SIGTERM to the child's process group, SIGKILL only
// where that table says, and the program never SIGKILLs a write's child (nor
// the read-back's) on its own account.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace DFU {

// What the child inherits from this program.
struct SpawnOptions {
    // A process group of its own: Ctrl+C and a closed terminal signal the
    // terminal's foreground group, and the child is not in it. On Windows
    // CREATE_NEW_PROCESS_GROUP, so that a console's Ctrl+C does not reach it.
    bool own_process_group = true;
    // SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD and SIGPIPE at their defaults
    // in the child, whatever this program or whoever started it set.
    bool reset_signal_dispositions = true;
    // SIGPIPE ignored in the child instead (the write's child): if this
    // program dies, the child's next line into the closed pipe does not end
    // it. Ignores SIGPIPE in this process too if it did not already.
    bool ignore_sigpipe = false;
    // No signal blocked in the child.
    bool empty_signal_mask = true;
    // Descriptors 0 to 2 only (an empty pipe, then the two output pipes).
    bool only_standard_descriptors = true;
    // The environment is this program's: the carried dfu-util finds its
    // libusb through its own run path, not through a variable.
};

// How a child ended, and what it wrote.
struct ChildEnd {
    enum How {
        not_started, // `error` is the start's errno (on Windows its system error code)
        exited,      // `exit_code`
        killed,      // by `signal`; on Windows a crash, `exit_code` its NTSTATUS code
        lost,        // ended, but its status could not be had (`error`: waitpid's errno)
    };
    How how = not_started;
    int exit_code = -1;
    int signal = 0;
    int error = 0;
    QByteArray out;
    QByteArray err;
    // A channel that wrote more than channel_cap(): the rest was read and dropped.
    bool out_capped = false;
    bool err_capped = false;
    // The child ended but a process it left behind kept its output open;
    // reading stopped a short time after the child's end.
    bool output_left_open = false;
};

// Called in the waiting thread with each piece of standard output as it
// arrives; pieces split lines anywhere.
using OutputCallback = std::function<void(const QByteArray &chunk)>;

class ChildProcess {
public:
    ChildProcess();
    // Waits for a child still running (without limit); never kills it.
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // False if the program could not be started (end() says why). A bare
    // program name is looked up in PATH.
    bool start(const QString &program, const QStringList &arguments,
               const SpawnOptions &options = {}, OutputCallback on_output = {});
    // The running child's process id (its process group too, with
    // own_process_group); 0 before the start and once it has been reaped.
    qint64 pid() const;

    // Reads the child's output until it has ended, at most msecs (negative:
    // without limit). True once it has ended (or never started): end() is
    // then final. False means it is still running.
    bool wait(int msecs);
    const ChildEnd &end() const;

    // What is kept of each channel at most (far above the largest listing).
    static int channel_cap();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

namespace testing {
// Test-only: the next n calls of poll() in a wait fail with ENOMEM (n < 0:
// every call), so that the wait without poll is exercised.
void fail_polls(int n);
// Test-only: a smaller cap per channel (0: the product's).
void set_channel_cap(int bytes);
} // namespace testing

} // namespace DFU
