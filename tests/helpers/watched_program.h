#pragma once
// A whole program that a test starts and watches from outside: both of its
// channels are read as they come, so that the test can wait for a line,
// signal it, and bound its end.

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <csignal>

class WatchedProgram {
public:
    QProcess process;
    QByteArray out;
    QString err; // the log, as the program writes it

    void start(const QString &program, const QStringList &args, const QProcessEnvironment &env)
    {
        process.setProcessEnvironment(env);
        process.start(program, args);
    }

    // Takes in what has come on both channels.
    void read()
    {
        out += process.readAllStandardOutput();
        err += QString::fromLocal8Bit(process.readAllStandardError());
    }

    // Whether standard error has shown it yet.
    bool saw(const QString &text)
    {
        read();
        return err.contains(text);
    }
    bool saw(const QRegularExpression &pattern)
    {
        read();
        return pattern.match(err).hasMatch();
    }

    // Never kill(0): that would signal the test's own process group.
    void signal(int number)
    {
        const qint64 pid = process.processId();
        if (pid > 0)
            ::kill(static_cast<pid_t>(pid), number);
    }

    // True if it ended within timeout_ms; otherwise it is killed. Either way
    // all it wrote has been read.
    bool finish(int timeout_ms)
    {
        // waitForFinished() is false for a program that has already ended.
        const bool ended = process.state() == QProcess::NotRunning || process.waitForFinished(timeout_ms);
        if (!ended) {
            process.kill();
            process.waitForFinished();
        }
        read();
        return ended;
    }
};
