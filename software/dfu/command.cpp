#include "dfu/command.h"

#include "dfu/abnormal_end.h"
#include "dfu/child_process.h"
#include "dfu/failure_reason.h"
#include "dfu/listing_parser.h"
#include "frame/files.h"
#include "frame/running_child.h"
#include "frame/support_misc.h"

#include <QByteArray>
#include <QDebug>
#include <QElapsedTimer>

#include <algorithm>

namespace DFU {

namespace {

// Constant-initialised, so it is valid before any dynamic initialiser runs.
int first_wait_limit_ms = 30000;
// A healthy write prints a progress line at least every few seconds (each
// sector erased, each block sent); a real chip at low voltage takes about
// 109 s in all, so elapsed time says nothing, silence does.
int silence_limit_ms = 30000;

// Keeps what stands before the first NUL byte, so "ab\0cd" becomes "ab", and output that begins
// with a NUL becomes an empty text.
QString to_text(const QByteArray &bytes)
{
    const int nul = bytes.indexOf('\0');
    return QString::fromUtf8(nul >= 0 ? bytes.left(nul) : bytes);
}

// The verbosity of a fresh debug stream; probed on a string stream so that
// asking writes no message of its own.
bool debug_stream_is_verbose()
{
    QString sink;
    return QDebug(&sink).verbosity() >= 3;
}

} // namespace

QString Command::path;

Command::operator QString() const
{
    return program + QLatin1Char('(') + args.join(QLatin1Char(',')) + QLatin1Char(')');
}

// "-d ,0483:df11" matches the boot loader in DFU mode and nothing else: without
// the comma, "0483" would name a run-time vendor and leave DFU mode open to
// any maker's device. The unit commands get the unit's serial at run time
// (run_unit_command).
std::map<CmdID, Command> commands{
    {version, {QStringLiteral("dfu-util"), {QStringLiteral("-V")}}},
    {list, {QStringLiteral("dfu-util"),
            {QStringLiteral("-d"), QStringLiteral(",0483:df11"), QStringLiteral("-l")}}},
    {upload_OTP, {QStringLiteral("dfu-util"),
                  {QStringLiteral("-d"), QStringLiteral(",0483:df11"), QStringLiteral("-a"),
                   QStringLiteral("2"), QStringLiteral("-s"),
                   QStringLiteral("0x1FFF7800:512"), QStringLiteral("-U")}}},
    {upload_FW_info, {QStringLiteral("dfu-util"),
                      {QStringLiteral("-d"), QStringLiteral(",0483:df11"), QStringLiteral("-a"),
                       QStringLiteral("0"), QStringLiteral("-s"),
                       QStringLiteral("0x08000000:2048"), QStringLiteral("-U")}}},
    {upload_FW, {QStringLiteral("dfu-util"),
                 {QStringLiteral("-d"), QStringLiteral(",0483:df11"), QStringLiteral("-a"),
                  QStringLiteral("0")}}},
    {download_FW, {QStringLiteral("dfu-util"),
                   {QStringLiteral("-d"), QStringLiteral(",0483:df11"), QStringLiteral("-a"),
                    QStringLiteral("0"), QStringLiteral("-s"),
                    QStringLiteral("0x08000000:leave"), QStringLiteral("-D")}}},
    {setup_prepared_config, {QStringLiteral("dfu-util"), {}}},
};

QDebug operator<<(QDebug debug, const LoggedArgs &list)
{
    // As Qt 5 writes any list: no spaces inside, the stream's own setting
    // (and a separating space) after it.
    const bool spaces = debug.autoInsertSpaces();
    debug.nospace() << '(';
    for (int i = 0; i < list.args.size(); ++i) {
        if (i > 0)
            debug << ", ";
        debug << list.args.at(i);
    }
    debug << ')';
    debug.setAutoInsertSpaces(spaces);
    return debug.maybeSpace();
}

namespace {

// Quoted as the debug stream writes them: "program" ("arg", ...).
QString quoted_command(const QString &program, const QStringList &args)
{
    QString text;
    QDebug(&text) << program << LoggedArgs{args};
    return text.trimmed();
}

QString child_name(qint64 pid, CmdID id)
{
    return QStringLiteral("dfu-util (pid %1, %2)").arg(pid).arg(QLatin1String(command_name(id)));
}

// Shared by refusals and failed starts. A refusal passes an empty program and error 0, since no
// system call failed, and start_error is then the bare reason; a failed start gives "program:
// reason".
Result not_started(const QString &program, int error, const QString &why)
{
    Result result;
    result.code = -1;
    result.end = Result::not_started;
    result.start_errno = error;
    result.start_error = program.isEmpty() ? why : program + QStringLiteral(": ") + why;
    return result;
}

Result run(CmdID id, const QString &program, const QStringList &args, const RunOptions &options)
{
    const auto refused = [&] {
        qInfo().noquote() << "Not started:" << quoted_command(program, args)
                          << "because the tool is quitting";
        return not_started(QString(), 0, QStringLiteral("the tool is quitting"));
    };
    if (running_child::quitting())
        return refused();
    // The scan runs every half second; its start stays out of the log.
    if (id == list) {
        if (debug_stream_is_verbose())
            qDebug() << "Start " << program << LoggedArgs{args};
    } else {
        qInfo() << "Start " << program << LoggedArgs{args};
    }

    SpawnOptions spawn;
    // If this program dies mid-write, the write's next progress line into
    // the closed pipe must not end it: the unit would be left half written.
    spawn.ignore_sigpipe = id == download_FW;

    // When the child last wrote anything, for on_silence.
    QElapsedTimer since_output;
    since_output.start();
    OutputCallback on_output = options.on_output;
    if (options.on_silence) {
        on_output = [&since_output, &options](const QByteArray &chunk) {
            since_output.restart();
            if (options.on_output)
                options.on_output(chunk);
        };
    }

    ChildProcess process;
    bool started = false;
    {
        running_child::Starting starting;
        // Quitting may have begun since the look above.
        if (starting.quitting())
            return refused();
        started = process.start(program, args, spawn, on_output);
        // The child leads a process group of its own, named by its pid.
        if (started)
            starting.record({process.pid(), process.pid(), id, command_name(id), is_protected(id)});
    }
    const ChildEnd &end = process.end();
    if (!started) {
        const QString why = qt_error_string(end.error);
        qWarning().noquote() << "Not started:" << quoted_command(program, args) << "cannot be run:"
                             << why;
        return not_started(program, end.error, why);
    }

    const qint64 pid = process.pid();
    QElapsedTimer running;
    running.start();
    bool said_running = false;
    bool silent = false;
    int err_seen = 0;
    for (;;) {
        // The next moment something is to be said: the first wait's end, or
        // the child's silence growing long.
        long long slice = -1;
        if (!said_running)
            slice = std::max<long long>(0, first_wait_limit_ms - running.elapsed());
        if (options.on_silence && !silent) {
            const long long quiet = std::max<long long>(0, silence_limit_ms - since_output.elapsed());
            slice = slice < 0 ? quiet : std::min(slice, quiet);
        }
        // Standard error is looked at between waits: at least once a second.
        if (options.on_silence)
            slice = slice < 0 ? 1000 : std::min<long long>(slice, 1000);
        if (process.wait(static_cast<int>(std::min<long long>(slice, 1 << 30))))
            break;
        if (end.err.size() != err_seen) {
            err_seen = end.err.size();
            since_output.restart();
        }
        if (!said_running && running.elapsed() >= first_wait_limit_ms) {
            said_running = true;
            qInfo().noquote() << QStringLiteral("%1 is still running after %2 s; the tool keeps waiting "
                                                "for it to end")
                                     .arg(child_name(pid, id))
                                     .arg(first_wait_limit_ms / 1000.0);
        }
        if (options.on_silence) {
            const bool now_silent = since_output.elapsed() >= silence_limit_ms;
            if (now_silent != silent) {
                silent = now_silent;
                if (silent)
                    qWarning().noquote() << QStringLiteral("%1 has written nothing for %2 s: it has stopped "
                                                           "answering")
                                                .arg(child_name(pid, id))
                                                .arg(silence_limit_ms / 1000.0);
                else
                    qInfo().noquote() << child_name(pid, id) << "writes again";
                options.on_silence(silent);
            }
        }
    }
    running_child::ended(pid);

    if (end.out_capped || end.err_capped)
        qWarning().noquote() << QStringLiteral("%1 wrote more than %2 bytes on %3: the rest was not kept")
                                    .arg(child_name(pid, id))
                                    .arg(ChildProcess::channel_cap())
                                    .arg(end.out_capped && end.err_capped ? QStringLiteral("each channel")
                                         : end.out_capped                 ? QStringLiteral("standard output")
                                                                          : QStringLiteral("standard error"));
    if (end.output_left_open)
        qInfo().noquote() << child_name(pid, id)
                          << "has ended, but a process it left behind keeps its output open: "
                             "not read further";

    Result result;
    result.text = to_text(end.out);
    result.error = to_text(end.err);
    switch (end.how) {
    case ChildEnd::exited:
        result.code = end.exit_code;
        break;
    case ChildEnd::killed:
        result.code = -1;
        result.end = Result::killed;
        result.signal = end.signal;
        result.status = end.signal ? 0u : static_cast<unsigned>(end.exit_code);
        break;
    case ChildEnd::lost:
    case ChildEnd::not_started:
        // Whatever it did, nothing says it succeeded.
        result.code = -1;
        result.end = Result::lost;
        result.start_errno = end.error;
        qWarning().noquote() << QStringLiteral("The end of %1 could not be observed (waitpid: %2): "
                                               "taken as a failure")
                                    .arg(quoted_command(program, args), qt_error_string(end.error));
        return result;
    }

    if (result.code != 0)
        qInfo() << "Exit with" << result.code << "from" << program << LoggedArgs{args} << "returned:"
                << result.text;
    return result;
}

QString program_of(const Command &command)
{
    // With the path "/opt/tool" this gives "/opt/tool/dfu-util"; without one the bare name is left
    // for the start to look up.
    return Command::path.isEmpty() ? command.program
                                   : Command::path + QLatin1Char('/') + command.program;
}

} // namespace

int silence_ms()
{
    return silence_limit_ms;
}

QString describe_failure(const Result &result)
{
    QString text;
    switch (result.end) {
    case Result::not_started:
        return QStringLiteral("the program could not be started: ") + result.start_error;
    case Result::killed:
        text = QStringLiteral("the program was ") + abnormal_end::describe(result.signal, result.status);
        break;
    case Result::lost:
        text = QStringLiteral("the end of the program could not be observed (%1)")
                   .arg(qt_error_string(result.start_errno));
        break;
    case Result::exited:
        text = QStringLiteral("exit code %1").arg(result.code);
        break;
    }
    const QString said = result.error.trimmed();
    if (!said.isEmpty())
        text += QStringLiteral(": ") + said;
    return text;
}

QString failure_reason_of(const Result &run, CmdID id)
{
    // dfu-util built for Windows prints its messages without its name.
    const QString said = failure_reason(run.error, program_path(id),
                                        support_misc::compiled_for_platform(support_misc::windows)
                                            ? Messages::also_bare
                                            : Messages::prefixed);
    if (run.end == Result::exited && !said.isEmpty())
        return said;
    Result ended = run;
    ended.error = said;
    return describe_failure(ended);
}

QString program_path(CmdID id)
{
    return program_of(commands[id]);
}

const char *command_name(CmdID id)
{
    // Without a default label, compilers can warn when a new CmdID has no name here. The names are
    // literals, so the pointer handed to running_child stays valid.
    switch (id) {
    case version:
        return "version";
    case list:
        return "list";
    case upload_OTP:
        return "upload_OTP";
    case upload_FW_info:
        return "upload_FW_info";
    case upload_FW:
        return "upload_FW";
    case download_FW:
        return "download_FW";
    case setup_prepared_config:
        return "setup_prepared_config";
    }
    return "unknown";
}

bool is_protected(CmdID id)
{
    // run() passes this on with the child's record. Of the two, only download_FW also gets SIGPIPE
    // ignored.
    return id == download_FW || id == upload_FW;
}

Result run_command(CmdID id, const QStringList &extra, const RunOptions &options)
{
    const Command &command = commands[id];
    // extra goes last because some rows end in an option that takes a file: download_FW ends in
    // "-D", so extra must begin with the file name. upload_FW has neither a range nor "-U"; extra
    // has to bring them.
    return run(id, program_of(command), command.args + extra, options);
}

Result run_unit_command(CmdID id, const DeviceItem &unit, const QStringList &extra,
                        const RunOptions &options)
{
    const Command &command = commands[id];
    const QString program = program_of(command);
    QStringList args = command.args;
    // Right after the device filter: "-d ,0483:df11 -p PATH -S SERIAL".
    const int filter = args.indexOf(QStringLiteral("-d"));
    // An empty serial would match any unit.
    if (unit.serial.isEmpty() || filter < 0 || filter + 1 >= args.size()) {
        qWarning() << "Not started:" << program << LoggedArgs{args + extra} << "does not name one unit";
        return not_started(QString(), 0, QStringLiteral("no unit serial to address it by"));
    }
    QStringList names;
    if (!unit.path.isEmpty())
        names << QStringLiteral("-p") << unit.path;
    names << QStringLiteral("-S") << unit.serial;
    for (int i = 0; i < names.size(); ++i)
        args.insert(filter + 2 + i, names[i]);
    return run(id, program, args + extra, options);
}

Result run_unit_command(CmdID id, const QString &serial, const QStringList &extra,
                        const RunOptions &options)
{
    // The temporary DeviceItem lives until the call returns, and so through the whole run.
    return run_unit_command(id, DeviceItem(serial), extra, options);
}

namespace dfu_util {

QString basename()
{
    return Files::dfu_util_executable_fileName;
}

QString full_path()
{
    return Files::working_file(Files::dfu_util_executable_fileName);
}

} // namespace dfu_util

namespace testing {

void set_first_wait_ms(int ms)
{
    // 0 brings the "still running" message unless the child has ended by the first look; a
    // negative value waits without limit, so the message never comes. This is a plain int, so set
    // it while no other thread is in run().
    first_wait_limit_ms = ms;
}

void set_silence_ms(int ms)
{
    silence_limit_ms = ms;
}

int first_wait_ms()
{
    return first_wait_limit_ms;
}

} // namespace testing

} // namespace DFU
