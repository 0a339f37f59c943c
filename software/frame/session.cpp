/*
 * Brings the tool up and takes it down again. The calls go in order: prepare() settles which
 * dfu-util is used, puts the carried files in place and yields the firmware block; create() builds
 * the two machines from that block; start() sets them going; shut_down() ends and deletes them.
 * The worker is not started directly but by the state machine's started signal.
 */
#include "frame/session.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QStateMachine>
#include <QThread>

#include "control/sm_a.h"
#include "control/sm_b.h"
#include "dfu/command.h"
#include "dfu/desired_fw.h"
#include "dfu/dfu_util_origin.h"
#include "frame/command_line.h"
#include "frame/files.h"
#include "frame/files_platform.h"
#include "frame/support_misc.h"
#include "frame/termination.h"
#include "sim/simulator.h"

namespace session {

namespace {

QString start_up_hint()
{
    return QStringLiteral("The tool needs a few MB in a writable temporary directory: make room there,"
                          " or set %1 to another directory, then start the tool again.")
        .arg(Files::platform::temp_variable());
}

} // namespace

// Each step that can fail returns its text before the next one begins. *desired is assigned only
// at the end, so after a failure it still holds what the caller put there.
QString prepare(const Choices &choices, Device::FW_Info *desired)
{
    if (choices.simulator)
        qInfo() << "Will use simulator (i.e. option 'use_simulator).";
    else
        qInfo() << "Will use real device (i.e. no option 'use_simulator'.)";

    // Without its own directory the tool would run whatever dfu-util is on
    // PATH and keep its files in "/": it does not start.
    if (!Files::external_dir.isValid())
        return QStringLiteral("Cannot start: %1").arg(Files::external_dir.errorString());

    // Comes before the self-test further down, which is to run the program chosen here.
    if (choices.simulator)
        simulator::setup_for_simulated_dfu_util(simulator::normal);
    else
        DFU::dfu_util::use_real_program();

    qInfo() << "Compiled for platform (OS):" << support_misc::compiled_for_platform()
            << "with 'DEBUG'" << (support_misc::compiled_w_DEBUG ? "defined" : "not defined");

    QString extract_error;
    if (!Files::extract_resources({Files::desired_FW_dfu, Files::desired_FW_bin,
                                   Files::dfu_util_executable, Files::libusb_library},
                                  true, &extract_error)) {
        return QStringLiteral("Cannot start: the tool's files cannot be written to \"%1\": %2.\n%3")
            .arg(Files::external_dir.path(), extract_error, start_up_hint());
    }
    if (have_carried_dfu_util())
        support_misc::mark_file_executable(DFU::dfu_util::full_path());
    // The result is not looked at here: a failed self-test does not make prepare() return an
    // error, and start-up goes on.
    DFU::dfu_util::execution_test();

    *desired = DFU::desired_FW_Info();
    qInfo().noquote() << "Desired (embedded)" << *desired;
    return QString();
}

Machines create(const Choices &choices, const Device::FW_Info &desired)
{
    Machines machines;
    machines.a = new SM_A(Files::working_file(Files::desired_FW_fileName_dfu),
                          Files::working_file(Files::desired_FW_fileName_bin),
                          Files::working_file(Files::uploaded_FW_fileName_bin), nullptr);
    machines.a->scan_delay_ms = choices.scan_delay_ms;
    machines.a->poll_period_ms = choices.poll_period_ms;
    machines.a->enable_debug_output();

    // SM_B is given the worker's pointer, so SM_A has to exist first.
    machines.b = new SM_B(machines.a, desired.product.type, desired.revision);
    machines.b->enable_debug_output();
    return machines;
}

void start(const Machines &machines, std::function<void(const QString &)> on_failure)
{
    // The lambda below captures this pointer and the callback by value, since it may run after
    // start() has returned, when the caller's Machines may be gone.
    SM_A *worker = machines.a;
    QObject::connect(
        machines.b, &QStateMachine::started, machines.b,
        [worker, on_failure] {
            qInfo() << "Starting sm_A";
            QString why;
            if (!start_thread(worker, &why)) {
                qWarning().noquote() << "sm_A cannot start:" << why;
                if (on_failure)
                    on_failure(QStringLiteral("Cannot start: %1").arg(why));
            }
        },
        Qt::DirectConnection);
    // Started only after the connection is made, so that the started signal cannot be missed.
    machines.b->start();
}

// *why is written only on failure. A thread so short that it has already ended counts as started.
bool start_thread(QThread *thread, QString *why)
{
    thread->start();
    // A thread the system refused is neither running nor finished (Qt has
    // logged "QThread::start: Thread creation error").
    if (thread->isRunning() || thread->isFinished())
        return true;
    *why = QStringLiteral("the system refused to start one of the tool's threads: a limit on memory or "
                          "on threads (such as \"ulimit -v\" or \"ulimit -u\") is too low for the tool");
    return false;
}

// Waits in slices of 20 ms instead of once, so that quit signals that come meanwhile are handled
// between the slices. The 2 s are no limit on the wait itself: the loop ends only when the thread
// has.
void wait_for_thread(QThread *thread, const QString &name)
{
    qInfo().noquote() << QStringLiteral("Waiting at most 2 s for %1 to end").arg(name);
    QElapsedTimer waited;
    waited.start();
    bool bound_reached = false;
    while (!thread->wait(20)) {
        termination::handle_pending_signals();
        // The flag lets the bound act once: the first check at or after 2000 ms reports it, later
        // turns only go on waiting.
        if (!bound_reached && waited.elapsed() >= 2000) {
            bound_reached = true;
            termination::shutdown_bound_reached(name);
        }
    }
}

// Either pointer may be null, and a second call finds both null. The quit request is made all the
// same, but a window request never raises the count beyond 1.
void shut_down(Machines *machines)
{
    if (machines->b)
        machines->b->stop();
    // A listing or read still running is ended; a write is finished first.
    termination::request_quit(termination::Request::window);
    // The wait comes before the delete because a QThread object must not be destroyed while its
    // thread still runs.
    if (machines->a) {
        machines->a->do_stop();
        wait_for_thread(machines->a, QStringLiteral("sm_A"));
    }
    delete machines->a;
    machines->a = nullptr;
    delete machines->b;
    machines->b = nullptr;
}

} // namespace session
