#include "frame/log_file.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace log_file {

namespace {

const QString folder_name = QStringLiteral("lumetra-upgrade");

// The writer and what it shares with every thread that logs.
struct State {
    std::mutex mutex;
    std::condition_variable wake;    // lines queued, or stop
    std::condition_variable written; // a batch reached the file
    std::vector<QByteArray> queued;
    quint64 added = 0;   // lines queued since the start
    quint64 flushed = 0; // of those, the ones written (or given up)
    bool open = false;   // a file is open and nothing has failed
    bool stopping = false;
    QString path;
    std::unique_ptr<QFile> file;
    std::thread writer;

    // A program that ends without stop() still has its last lines written.
    ~State()
    {
        if (!writer.joinable())
            return;
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        wake.notify_one();
        writer.join();
    }
};

State &state()
{
    static State s;
    return s;
}

const QRegularExpression &name_pattern()
{
    static const QRegularExpression pattern(
        QStringLiteral("^lumetra-upgrade-(\\d{8}-\\d{6})(?:-(\\d+))?\\.txt$"));
    return pattern;
}

// Oldest last; a file of the same second with a higher number is newer.
void remove_old_files(const QString &dir, const QString &current)
{
    struct Entry {
        QString stamp;
        int number;
        QString name;
    };
    std::vector<Entry> entries;
    for (const QString &name : QDir(dir).entryList(QDir::Files | QDir::Hidden)) {
        const QRegularExpressionMatch match = name_pattern().match(name);
        if (match.hasMatch())
            entries.push_back({match.captured(1), match.captured(2).isEmpty() ? 1 : match.captured(2).toInt(), name});
    }
    std::sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) {
        return a.stamp != b.stamp ? a.stamp > b.stamp : a.number > b.number;
    });
    // This run's file stays, whatever the clock said of the others.
    int kept = 1;
    for (const Entry &entry : entries) {
        if (entry.name == current)
            continue;
        if (kept < kept_files)
            ++kept;
        else
            QFile::remove(dir + QLatin1Char('/') + entry.name);
    }
}

void write_loop(State *s, QString dir, QString name)
{
    remove_old_files(dir, name);
    std::unique_lock<std::mutex> lock(s->mutex);
    for (;;) {
        s->wake.wait(lock, [s] { return s->stopping || !s->queued.empty(); });
        std::vector<QByteArray> batch;
        batch.swap(s->queued);
        const quint64 upto = s->added;
        const bool ending = s->stopping;
        QString failure;
        if (s->open && !batch.empty()) {
            lock.unlock();
            for (const QByteArray &line : batch) {
                if (s->file->write(line) != line.size()) {
                    failure = s->file->errorString();
                    break;
                }
            }
            if (failure.isEmpty() && !s->file->flush())
                failure = s->file->errorString();
            lock.lock();
            if (!failure.isEmpty())
                s->open = false; // nothing more is queued for it
        }
        s->flushed = upto;
        s->written.notify_all();
        if (!failure.isEmpty()) {
            const QString path = s->path;
            lock.unlock();
            // Said once; the logging that follows passes the file by.
            qWarning().noquote() << "The log file" << path << "cannot be written:" << failure
                                 << "- the rest of this run's log is not kept there";
            lock.lock();
        }
        if (ending && s->queued.empty())
            return;
    }
}

QByteArray line_of(QtMsgType type, const QString &msg)
{
    const QString text = paragraph(type, msg);
    if (text.isEmpty() && type != QtInfoMsg)
        return {};
    return (QTime::currentTime().toString(QStringLiteral("hh:mm:ss.zzz ")) + text + QLatin1Char('\n')).toUtf8();
}

} // namespace

Folder folder_for(support_misc::Platform platform, const QString &xdg_state_home, const QString &home,
                  const QString &local_app_data)
{
    if (platform == support_misc::windows) {
        if (local_app_data.isEmpty())
            return {QString(), QStringLiteral("this user has no local application data folder")};
        return {QDir::cleanPath(local_app_data) + QLatin1Char('/') + folder_name, QString()};
    }
    // A relative XDG_STATE_HOME is to be ignored, as the base directory rules say.
    const QString state = QDir::cleanPath(xdg_state_home);
    if (!xdg_state_home.isEmpty() && QDir::isAbsolutePath(state) && state != QLatin1String("/"))
        return {state + QLatin1Char('/') + folder_name, QString()};
    if (home.isEmpty())
        return {QString(), QStringLiteral("HOME is not set")};
    if (QDir::cleanPath(home) == QLatin1String("/"))
        return {QString(), QStringLiteral("the home folder is the root directory (HOME=/)")};
    return {QDir::cleanPath(home) + QStringLiteral("/.local/state/") + folder_name, QString()};
}

Folder folder()
{
    const support_misc::Platform platform = support_misc::compiled_for_platform();
    // Windows names the folder in every session's environment; a test (or
    // an administrator) may point it elsewhere, as XDG_STATE_HOME elsewhere.
    QString local_app_data;
    if (platform == support_misc::windows) {
        local_app_data = QDir::fromNativeSeparators(qEnvironmentVariable("LOCALAPPDATA"));
        if (local_app_data.isEmpty())
            local_app_data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    }
    return folder_for(platform, qEnvironmentVariable("XDG_STATE_HOME"), qEnvironmentVariable("HOME"),
                      local_app_data);
}

QString file_name(const QDateTime &start, int number)
{
    const QString stamp = start.toString(QStringLiteral("yyyyMMdd-HHmmss"));
    return number <= 1 ? QStringLiteral("lumetra-upgrade-%1.txt").arg(stamp)
                       : QStringLiteral("lumetra-upgrade-%1-%2.txt").arg(stamp).arg(number);
}

QString header(const QDate &day, const QDateTime &now)
{
    const int offset = now.offsetFromUtc() / 60;
    const QString zone = QStringLiteral("%1%2:%3")
                             .arg(offset < 0 ? QLatin1Char('-') : QLatin1Char('+'))
                             .arg(qAbs(offset) / 60, 2, 10, QLatin1Char('0'))
                             .arg(qAbs(offset) % 60, 2, 10, QLatin1Char('0'));
    return QCoreApplication::translate("LogWindowDialog", "Log of %1, local time (UTC%2)")
        .arg(day.toString(Qt::ISODate), zone);
}

QString paragraph(QtMsgType type, const QString &msg)
{
    switch (type) {
    case QtDebugMsg:
        return QCoreApplication::translate("LogWindowDialog", "Debug: %1").arg(msg);
    case QtInfoMsg:
        return msg;
    case QtWarningMsg:
        return QCoreApplication::translate("LogWindowDialog", "Warning: %1").arg(msg);
    case QtCriticalMsg:
        return QCoreApplication::translate("LogWindowDialog", "CRITICAL: %1").arg(msg);
    case QtFatalMsg:
        return QCoreApplication::translate("LogWindowDialog", "FATAL: %1").arg(msg);
    default:
        return QString();
    }
}

QString start(const Folder &where, const QDateTime &now)
{
    State &s = state();
    stop();
    if (where.path.isEmpty())
        return where.error;
    QDir().mkpath(where.path);
    auto file = std::make_unique<QFile>();
    QString name;
    for (int number = 1; number <= 100; ++number) {
        name = file_name(now, number);
        file->setFileName(where.path + QLatin1Char('/') + name);
        if (file->open(QIODevice::WriteOnly | QIODevice::NewOnly))
            break;
        if (!file->exists())
            break; // not a name taken by another run: the folder is the trouble
    }
    if (!file->isOpen())
        return QStringLiteral("cannot write in %1: %2").arg(QDir::toNativeSeparators(where.path), file->errorString());

    const QByteArray first = (header(now.date(), now) + QLatin1Char('\n')).toUtf8();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.file = std::move(file);
    s.path = QDir::toNativeSeparators(s.file->fileName());
    s.queued.push_back(first);
    s.added = 1;
    s.flushed = 0;
    s.open = true;
    s.stopping = false;
    s.writer = std::thread(write_loop, &s, where.path, name);
    return QString();
}

QString path()
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.open ? s.path : QString();
}

void add(QtMsgType type, const QString &msg)
{
    State &s = state();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!s.open || s.stopping)
            return;
    }
    QByteArray line = line_of(type, msg); // formatted outside the lock
    if (line.isEmpty())
        return;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.open || s.stopping)
        return;
    s.queued.push_back(std::move(line));
    ++s.added;
    s.wake.notify_one();
}

bool flush(int timeout_ms)
{
    State &s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    if (!s.writer.joinable())
        return true;
    const quint64 target = s.added;
    return s.written.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                              [&s, target] { return s.flushed >= target; });
}

void stop()
{
    State &s = state();
    std::thread writer;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!s.writer.joinable())
            return;
        s.stopping = true;
        s.wake.notify_one();
        writer.swap(s.writer);
    }
    writer.join();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.file.reset();
    s.open = false;
    s.queued.clear();
    s.path.clear();
}

} // namespace log_file
