#pragma once
// One child process, driven by blocking waits only, with the part of
// QProcess's interface that the dfu-util runner uses. It starts the child with
// posix_spawn, which does not copy the caller's address space as fork does:
// with a Qt program's hundreds of mappings, that copy (and its teardown at the
// child's exec) cost more than the listing the child then runs.

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <sys/types.h>

namespace DFU {

class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;
    // Like QProcess: a child still running is killed and reaped.
    ~ChildProcess();

    // Standard output and standard error are always read separately.
    void setProcessChannelMode(QProcess::ProcessChannelMode) {}
    void setProcessEnvironment(const QProcessEnvironment &environment);
    // Standard input is a pipe that nothing is written to, as with QProcess.
    void start(const QString &program, const QStringList &arguments,
               QIODevice::OpenMode mode = QIODevice::ReadWrite);
    // Collects the child's output while waiting; msecs < 0 waits without limit.
    // False if the child has not ended (or never started).
    bool waitForFinished(int msecs = 30000);

    QByteArray readAllStandardOutput();
    QByteArray readAllStandardError();
    QProcess::ProcessError error() const { return error_; }
    QProcess::ExitStatus exitStatus() const { return exit_status; }
    int exitCode() const { return exit_code; }

private:
    void read_available(int fd, QByteArray &into);
    void reap(int status);
    void close_fds();

    QProcessEnvironment environment;
    bool environment_set = false;
    pid_t pid = -1;
    int out_fd = -1;
    int err_fd = -1;
    int in_fd = -1;
    int pid_fd = -1;
    QByteArray out;
    QByteArray err;
    QProcess::ProcessError error_ = QProcess::UnknownError;
    QProcess::ExitStatus exit_status = QProcess::NormalExit;
    int exit_code = 0;
};

} // namespace DFU
