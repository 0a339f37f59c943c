#pragma once
// The table of dfu-util invocations and the runner that starts one of them
// as a child process, waits for it and hands back its exit code and output.

#include <QByteArray>
#include <QDebug>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>

namespace DFU {

enum CmdID : int {
    version = 0,
    list,
    upload_OTP,
    upload_FW_info,
    upload_FW,
    download_FW,
    setup_prepared_config,
};

struct Command {
    QString program = QStringLiteral("dfu-util");
    QStringList args;

    // Directory of the program; empty means the program name is used as it is.
    static QString path;

    // "program(arg1,arg2,...)", for diagnostics.
    operator QString() const;
};

// Complete before main runs; rewritten only by start-up (simulator mode).
extern std::map<CmdID, Command> commands;

// The program commands[id] starts, with Command::path when set: the prefix
// of dfu-util's option errors.
QString program_path(CmdID id);

// "list", "download_FW", ...: the id's name, for the log.
const char *command_name(CmdID id);

// A write, or the read-back that checks it: a signal does not cut it off
// (frame/termination.h).
bool is_protected(CmdID id);

struct Result {
    int code = 0;   // the exit code; -1 when killed, not started or lost
    QString text;   // standard output
    QString error;  // standard error, where dfu-util says what went wrong
    enum End {
        exited,      // with `code`
        killed,      // by `signal` (on Windows: by the exception `status`)
        not_started, // `start_error` says why, `start_errno` is its errno
        lost,        // ended, but how could not be observed: a failure
    } end = exited;
    int signal = 0;
    unsigned status = 0; // killed, on Windows: the exception's NTSTATUS code
    int start_errno = 0; // not_started: the start's errno (Windows: its system error code); lost: waitpid's
    QString start_error; // not_started: the program and why it did not run
};

struct RunOptions {
    // Each piece of standard output as it arrives, called in the calling
    // thread while the child runs; pieces split lines anywhere.
    std::function<void(const QByteArray &)> on_output;
    // Called with true once the child has written nothing on either channel
    // for silence_ms() (it has stopped answering), and with false when it
    // writes again; in the calling thread. Time alone never calls it.
    std::function<void(bool silent)> on_silence;
};

// How long a child may write nothing before on_silence is told: 30 s.
int silence_ms();

// One line for the log: how a failed run ended and what dfu-util said, e.g.
// "exit code 74: dfu-util: Error during download get_status".
QString describe_failure(const Result &result);

// Why the run of commands[id] failed, in short: dfu-util's error, not its
// warnings; for a run that did not exit, how it ended first.
QString failure_reason_of(const Result &run, CmdID id);

// Runs commands[id] with extra appended to its arguments; blocks until the
// child has ended. The runner never kills a child (child_process.h). Once the
// program is quitting nothing starts: not_started, code -1.
Result run_command(CmdID id, const QStringList &extra = {}, const RunOptions &options = {});

struct DeviceItem;

// As run_command, for a command that reads or writes one unit: "-p PATH"
// (when the unit's path is known) and "-S SERIAL" follow the device filter.
// dfu-util compares the path before it opens any device, so units on other
// ports (another process's, in the middle of a write) are not touched, and it
// refuses any device with another serial. An empty serial would match every
// unit: nothing runs, code -1.
Result run_unit_command(CmdID id, const DeviceItem &unit, const QStringList &extra,
                        const RunOptions &options = {});
// The same, by serial alone.
Result run_unit_command(CmdID id, const QString &serial, const QStringList &extra,
                        const RunOptions &options = {});

// An argument list as the log writes it, ("-d", ",0483:df11", "-l"), with
// each argument as the stream writes a string: the same with every Qt (Qt 6
// writes a QStringList itself as QList(...)).
struct LoggedArgs {
    const QStringList &args;
};
QDebug operator<<(QDebug debug, const LoggedArgs &list);

namespace dfu_util {
// "dfu-util"
QString basename();
// The extracted program in the working directory.
QString full_path();
} // namespace dfu_util

namespace testing {
// Test-only: shortens the first wait for the child (30000 ms in the product)
// so that the time-out path can be exercised quickly.
void set_first_wait_ms(int ms);
int first_wait_ms();
// Test-only: shortens silence_ms().
void set_silence_ms(int ms);
} // namespace testing

} // namespace DFU
