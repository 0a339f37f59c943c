/*
 * Runs one child through QProcess and collects its output and its end in a ChildEnd. start()
 * launches the program, then wait() drives QProcess in short slices, hands what arrives to keep()
 * and the callback, and records how the child ended. The finished flag ties them together: it is
 * false only from a successful start() until the wait() that sees the end.
 */
#include "dfu/child_process.h"

// Where there is no posix_spawn (Windows): the same interface over QProcess.
// There are no process groups or signal dispositions to choose there; the
// options that name them change nothing. A child that does not start reports
// QProcess's error number as `error`.

#include <QDeadlineTimer>
#include <QProcess>

#include <algorithm>
#include <atomic>

namespace DFU {

namespace {

constexpr int product_cap = 128 * 1024 * 1024;
constexpr int slice_ms = 50;
std::atomic<int> cap_override{0};

} // namespace

struct ChildProcess::Impl {
    QProcess process;
    bool finished = true;
    OutputCallback on_output;
    ChildEnd end;

    void keep(QByteArray &into, bool &capped, const QByteArray &data)
    {
        // With a cap of 10 bytes, 8 kept and 5 arriving, room is 2: two bytes are appended and
        // capped is set. The callback still gets all 5.
        const int room = std::max(0, channel_cap() - into.size());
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
};

ChildProcess::ChildProcess() : d(new Impl) {}

ChildProcess::~ChildProcess()
{
    // Destroying a QProcess kills a child that is still running, so its end has to come first.
    if (!d->finished)
        wait(-1);
}

int ChildProcess::channel_cap()
{
    const int override = cap_override.load();
    return override > 0 ? override : product_cap;
}

bool ChildProcess::start(const QString &program, const QStringList &arguments,
                         const SpawnOptions & /*options: nothing to choose here*/, OutputCallback on_output)
{
    if (!d->finished)
        wait(-1);
    d.reset(new Impl);
    d->process.setProcessChannelMode(QProcess::SeparateChannels);
    d->process.start(program, arguments);
    if (!d->process.waitForStarted(-1)) {
        // finished is still true in the fresh Impl, so a later wait() returns at once and leaves
        // this end as it is.
        d->end.how = ChildEnd::not_started;
        d->end.error = static_cast<int>(d->process.error());
        return false;
    }
    d->process.closeWriteChannel();
    d->on_output = std::move(on_output);
    d->finished = false;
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
        // The short slice lets standard error be collected and the deadline be checked while
        // standard output is silent: with 120 ms left, this waits at most 50.
        p.process.waitForReadyRead(left < 0 ? slice_ms : static_cast<int>(std::min<qint64>(left, slice_ms)));
        p.read_available();
    }
    // Output that came between the last read and the child's end is still in QProcess's buffers.
    p.read_available();
    if (p.process.exitStatus() == QProcess::NormalExit) {
        p.end.how = ChildEnd::exited;
        p.end.exit_code = p.process.exitCode();
    } else {
        p.end.how = ChildEnd::killed;
    }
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
