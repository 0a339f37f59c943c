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

#include "helpers/test_platform.h"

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
    // (On Windows "\r\n" as "\n", as a program writes a text stream there.)
    void read()
    {
        out += test_platform::unix_lines(process.readAllStandardOutput());
        err += test_platform::unix_lines(QString::fromLocal8Bit(process.readAllStandardError()));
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

    // Never kill(0): that would signal the test's own process group. On
    // Windows SIGINT and SIGTERM come as the console's Ctrl+C and Ctrl+Break.
    bool signal(int number)
    {
        const qint64 pid = process.processId();
        return pid > 0 && test_platform::send_signal(pid, number);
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
