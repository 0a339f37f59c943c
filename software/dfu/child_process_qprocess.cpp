#include "dfu/child_process.h"

// Where there is no posix_spawn (Windows): the same interface over QProcess.
// Built on Linux as well, so that its tests run where the suite runs fastest.
//
// What QProcess leaves vague is made exact here: a crash is a crash (its
// signal on POSIX systems, its NTSTATUS code on Windows), a start failure
// carries the system's error number, and a wait is bounded even while the
// child neither writes nor ends. On Windows the child gets no console window
// of its own (a window would flash for every scan) and, with
// own_process_group, a process group of its own, so that a Ctrl+C in the
// console of the command line does not reach it. The POSIX inheritance
// options (dispositions, mask, descriptors) have no counterpart here.

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QProcess>

#include <algorithm>
#include <atomic>

#if defined(Q_OS_WIN)
#include <windows.h>
#else
#include <cerrno>
#include <csignal>
#endif

namespace DFU {

namespace {

constexpr int product_cap = 128 * 1024 * 1024;
constexpr int slice_ms = 50;
std::atomic<int> cap_override{0};

// QProcess hands over why a start failed only as text, "WHAT: " and the
// system's own words for the error: the number is the one whose words they
// are. `hint` is tried first.
int system_error_of(const QString &message, int hint)
{
    const auto said = [&message](int code) {
        const QString words = qt_error_string(code);
        return !words.isEmpty() && message.endsWith(QStringLiteral(": ") + words);
    };
    if (hint > 0 && said(hint))
        return hint;
#if defined(Q_OS_WIN)
    constexpr int last_code = 16000; // the Win32 error codes (winerror.h)
#else
    constexpr int last_code = 255;
#endif
    for (int code = 1; code <= last_code; ++code) {
        if (said(code))
            return code;
    }
    return hint;
}

#if !defined(Q_OS_WIN)
// With SIGCHLD ignored the kernel reaps children itself: their status is
// gone, and QProcess then reports an exit it never saw.
bool children_reaped_by_kernel()
{
    struct sigaction current = {};
    ::sigaction(SIGCHLD, nullptr, &current);
    return (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN)
           || (current.sa_flags & SA_NOCLDWAIT);
}
#endif

} // namespace

struct ChildProcess::Impl {
    QProcess process;
    bool finished = true;
    bool status_lost = false;
    int start_error_hint = 0;
    OutputCallback on_output;
    ChildEnd end;

    void keep(QByteArray &into, bool &capped, const QByteArray &data)
    {
        const int room = std::max(0, channel_cap() - static_cast<int>(into.size()));
        if (data.size() > room)
            capped = true;
        into.append(data.left(room));
    }

    void read_available()
    {
        const QByteArray out = process.readAllStandardOutput();
        if (!out.isEmpty()) {
            keep(end.out, end.out_capped, out);
            if (on_output)
                on_output(out);
        }
        keep(end.err, end.err_capped, process.readAllStandardError());
    }

    // Waits up to ms for output or the child's end. waitForReadyRead returns
    // at once when the child has closed its standard output: the rest of the
    // slice then waits for its end, so that the wait neither spins nor ends
    // before its time.
    void wait_slice(int ms)
    {
        QElapsedTimer waited;
        waited.start();
        if (process.waitForReadyRead(ms))
            return;
        const qint64 rest = ms - waited.elapsed();
        if (rest > 0 && process.state() != QProcess::NotRunning)
            process.waitForFinished(static_cast<int>(rest));
    }

    void take_end()
    {
        read_available();
#if !defined(Q_OS_WIN)
        if (status_lost || children_reaped_by_kernel()) {
            end.how = ChildEnd::lost;
            end.error = ECHILD;
            return;
        }
#endif
        if (process.exitStatus() == QProcess::NormalExit) {
            end.how = ChildEnd::exited;
            end.exit_code = process.exitCode();
            return;
        }
        end.how = ChildEnd::killed;
#if defined(Q_OS_WIN)
        // The exception that ended it, e.g. 0xC0000005 (access violation).
        end.exit_code = process.exitCode();
#else
        end.signal = process.exitCode();
#endif
    }
};

ChildProcess::ChildProcess() : d(new Impl) {}

ChildProcess::~ChildProcess()
{
    // QProcess's destructor would kill the child: wait for it instead.
    if (!d->finished)
        wait(-1);
}

int ChildProcess::channel_cap()
{
    const int override = cap_override.load();
    return override > 0 ? override : product_cap;
}

bool ChildProcess::start(const QString &program, const QStringList &arguments,
                         const SpawnOptions &options, OutputCallback on_output)
{
    if (!d->finished)
        wait(-1);
    d.reset(new Impl);
    Impl &p = *d;
    p.process.setProcessChannelMode(QProcess::SeparateChannels);
#if defined(Q_OS_WIN)
    const bool own_group = options.own_process_group;
    p.process.setCreateProcessArgumentsModifier([own_group](QProcess::CreateProcessArguments *args) {
        // No console window, even when this program has a console: the
        // child then has none, so closing the console does not end it.
        args->flags |= CREATE_NO_WINDOW;
        if (own_group)
            args->flags |= CREATE_NEW_PROCESS_GROUP;
    });
    // Taken while QProcess reports the failure, before anything else can
    // overwrite it; checked against QProcess's own words.
    QObject::connect(&p.process, &QProcess::errorOccurred, &p.process, [&p](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            p.start_error_hint = static_cast<int>(::GetLastError());
    });
#else
    (void)options;
    // A failure QProcess tells without the system's words (a pipe it could
    // not make) still left its number here.
    QObject::connect(&p.process, &QProcess::errorOccurred, &p.process, [&p](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            p.start_error_hint = errno;
    });
#endif
    p.process.start(program, arguments);
    if (!p.process.waitForStarted(-1)) {
        p.end.how = ChildEnd::not_started;
        p.end.error = system_error_of(p.process.errorString(), p.start_error_hint);
        return false;
    }
#if !defined(Q_OS_WIN)
    p.status_lost = children_reaped_by_kernel();
#endif
    p.process.closeWriteChannel();
    p.on_output = std::move(on_output);
    p.finished = false;
    return true;
}

qint64 ChildProcess::pid() const
{
    return d->finished ? 0 : d->process.processId();
}

bool ChildProcess::wait(int msecs)
{
    Impl &p = *d;
    if (p.finished)
        return true;
    const QDeadlineTimer deadline(msecs < 0 ? QDeadlineTimer::Forever : QDeadlineTimer(msecs));
    while (p.process.state() != QProcess::NotRunning) {
        if (deadline.hasExpired())
            return false;
        const qint64 left = deadline.remainingTime();
        p.wait_slice(left < 0 ? slice_ms : static_cast<int>(std::min<qint64>(left, slice_ms)));
        p.read_available();
    }
    p.take_end();
    p.finished = true;
    return true;
}

const ChildEnd &ChildProcess::end() const
{
    return d->end;
}

namespace testing {

void fail_polls(int) {}

void set_channel_cap(int bytes)
{
    cap_override.store(bytes);
}

} // namespace testing

} // namespace DFU
