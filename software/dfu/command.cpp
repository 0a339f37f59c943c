#include "dfu/command.h"

#include "frame/files.h"
#if defined(Q_OS_UNIX)
#include "dfu/child_process.h"
#endif

#include <QByteArray>
#include <QDebug>
#include <QProcess>
#include <QProcessEnvironment>

namespace DFU {

namespace {

// Constant-initialised, so it is valid before any dynamic initialiser runs.
int first_wait_limit_ms = 30000;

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

namespace {

Result run(CmdID id, const QString &program, const QStringList &args)
{
    // The scan runs every half second; its start stays out of the log.
    if (id == list) {
        if (debug_stream_is_verbose())
            qDebug() << "Start " << program << args;
    } else {
        qInfo() << "Start " << program << args;
    }

#if defined(Q_OS_UNIX)
    ChildProcess process;
#else
    QProcess process;
#endif
    process.setProcessChannelMode(QProcess::SeparateChannels);
#if defined(Q_OS_LINUX)
    // The carried dfu-util has no run path of its own: without this it would
    // load the system's libusb, or fail to start where there is none.
    if (!Command::path.isEmpty()) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        const QString inherited = env.value(QStringLiteral("LD_LIBRARY_PATH"));
        env.insert(QStringLiteral("LD_LIBRARY_PATH"),
                   inherited.isEmpty() ? Command::path : Command::path + QLatin1Char(':') + inherited);
        process.setProcessEnvironment(env);
    }
#endif
    process.start(program, args, QIODevice::ReadWrite);

    QString text;
    if (!process.waitForFinished(first_wait_limit_ms)
        && process.error() != QProcess::FailedToStart) {
        text = to_text(process.readAllStandardOutput());
        qInfo() << "waitForFinished(): Process did not finish in time, exit status:"
                << process.exitStatus() << "and output:" << text;
        qInfo() << "will wait again, forever";
        process.waitForFinished(-1);
    }
    // After a time-out the result carries the whole output, not only its tail.
    text += to_text(process.readAllStandardOutput());

    Result result;
    result.text = text;
    result.error = to_text(process.readAllStandardError());
    // A program that never ran is a failure, not the exit code 0 QProcess reports.
    if (process.error() == QProcess::FailedToStart) {
        result.code = -1;
        result.end = Result::not_started;
        result.start_error = program;
    } else if (process.exitStatus() != QProcess::NormalExit) {
        result.code = -1;
        result.end = Result::crashed;
    } else {
        result.code = process.exitCode();
    }

    if (result.code != 0)
        qInfo() << "Exit with" << result.code << "from" << program << args << "returned:"
                << result.text;
    return result;
}

QString program_of(const Command &command)
{
    return Command::path.isEmpty() ? command.program
                                   : Command::path + QLatin1Char('/') + command.program;
}

} // namespace

QString describe_failure(const Result &result)
{
    QString text;
    switch (result.end) {
    case Result::not_started:
        return QStringLiteral("the program could not be started: ") + result.start_error;
    case Result::crashed:
        text = QStringLiteral("the program crashed");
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

Result run_command(CmdID id, const QStringList &extra)
{
    const Command &command = commands[id];
    return run(id, program_of(command), command.args + extra);
}

Result run_unit_command(CmdID id, const QString &serial, const QStringList &extra)
{
    const Command &command = commands[id];
    const QString program = program_of(command);
    QStringList args = command.args;
    // The serial goes right after the device filter: "-d ,0483:df11 -S SERIAL".
    const int filter = args.indexOf(QStringLiteral("-d"));
    // An empty serial would match any unit.
    if (serial.isEmpty() || filter < 0 || filter + 1 >= args.size()) {
        qWarning() << "Not started:" << program << args + extra << "does not name one unit";
        Result refused;
        refused.code = -1;
        refused.end = Result::not_started;
        refused.start_error = QStringLiteral("no unit serial to address it by");
        return refused;
    }
    args.insert(filter + 2, serial);
    args.insert(filter + 2, QStringLiteral("-S"));
    return run(id, program, args + extra);
}

namespace dfu_util {

QString basename()
{
    return Files::dfu_util_executable_fileName;
}

QString full_path()
{
    return QStringLiteral("%1/%2").arg(Files::external_dir.path(),
                                       Files::dfu_util_executable_fileName);
}

} // namespace dfu_util

namespace testing {

void set_first_wait_ms(int ms)
{
    first_wait_limit_ms = ms;
}

int first_wait_ms()
{
    return first_wait_limit_ms;
}

} // namespace testing

} // namespace DFU
