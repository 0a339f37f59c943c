#pragma once
// The table of dfu-util invocations and the runner that starts one of them
// as a child process, waits for it and hands back its exit code and output.

#include <QString>
#include <QStringList>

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

struct Result {
    int code = 0;   // exit code, -1 for a crash or a program that did not start
    QString text;   // standard output
    QString error;  // standard error, where dfu-util says what went wrong
    enum End { exited, crashed, not_started } end = exited;
    QString start_error; // the program that could not be started
};

// One line for the log: how a failed run ended and what dfu-util said, e.g.
// "exit code 74: dfu-util: Error during download get_status".
QString describe_failure(const Result &result);

// Runs commands[id] with extra appended to its arguments; blocks until the
// child has ended. The child is never killed.
Result run_command(CmdID id, const QStringList &extra = {});

// As run_command, for a command that reads or writes one unit: "-S serial"
// follows the device filter, so that dfu-util refuses any other device. An
// empty serial would match every unit: nothing runs, code -1.
Result run_unit_command(CmdID id, const QString &serial, const QStringList &extra);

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
} // namespace testing

} // namespace DFU
