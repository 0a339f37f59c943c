#pragma once
// Collects log messages so that a test can compare exact texts. Install one
// per test (it restores the previous handler when destroyed); safe to use
// while other threads log.

#include <QMutex>
#include <QMutexLocker>
#include <QString>
#include <QStringList>
#include <QVector>
#include <QtGlobal>

class LogCapture {
public:
    struct Entry {
        QtMsgType type;
        QString text;
    };

    LogCapture()
    {
        QMutexLocker lock(&global_mutex());
        current() = this;
        previous = qInstallMessageHandler(&LogCapture::handler);
    }

    ~LogCapture()
    {
        QMutexLocker lock(&global_mutex());
        qInstallMessageHandler(previous);
        current() = nullptr;
    }

    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    QVector<Entry> entries() const
    {
        QMutexLocker lock(&global_mutex());
        return collected;
    }

    // The texts of all messages, in order.
    QStringList lines() const
    {
        QStringList texts;
        for (const Entry &entry : entries())
            texts << entry.text;
        return texts;
    }

    // The texts of the messages of one level, in order.
    QStringList lines(QtMsgType type) const
    {
        QStringList texts;
        for (const Entry &entry : entries())
            if (entry.type == type)
                texts << entry.text;
        return texts;
    }

    // The messages that begin with prefix.
    QStringList starting_with(const QString &prefix) const
    {
        QStringList found;
        for (const QString &line : lines())
            if (line.startsWith(prefix))
                found << line;
        return found;
    }

    void clear()
    {
        QMutexLocker lock(&global_mutex());
        collected.clear();
    }

private:
    static QMutex &global_mutex()
    {
        static QMutex mutex;
        return mutex;
    }

    static LogCapture *&current()
    {
        static LogCapture *capture = nullptr;
        return capture;
    }

    static void handler(QtMsgType type, const QMessageLogContext &, const QString &text)
    {
        QMutexLocker lock(&global_mutex());
        if (current())
            current()->collected.append(Entry{type, text});
    }

    QtMessageHandler previous = nullptr;
    QVector<Entry> collected;
};
