/*
 * Runs the command line from its arguments to its exit status. Arguments that end the run early
 * are answered first; then the message handler, the output streams and the session are set up in
 * that order, because later steps report through the earlier ones. A start-up failure becomes one
 * result line, one JSON object and an exit code. `list` then asks for one listing, judges the
 * devices in it one by one and returns without an event loop. The other commands hand the prepared
 * firmware record and the machines to a Driver, whose finished signal ends the event loop with the
 * exit code.
 */
#include "cli/cli.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QJsonObject>
#include <QTimer>

#include <cstdio>

#include "cli/driver.h"
#include "cli/listing.h"
#include "cli/options.h"
#include "cli/output.h"
#include "control/verdict.h"
#include "cli/report.h"
#include "dfu/desired_fw.h"
#include "dfu/device_info.h"
#include "dfu/dfu_util_origin.h"
#include "dfu/listing_parser.h"
#include "dfu/transfer.h"
#include "frame/about.h"
#include "frame/command_line.h"
#include "frame/files.h"
#include "frame/session.h"
#include "frame/standard_streams.h"
#include "frame/usb_access.h"
#include "frame/termination.h"

namespace cli {

namespace {

const char program_name[] = "lumetra-upgrade-cli";

// Shared with message_handler, which Qt calls without a context argument; run() sets it before it
// installs the handler.
bool verbose_log = false;

// Drops Qt's messages unless --verbose was given. A fatal one is printed in either case, and
// flushed first because abort() need not flush stdio buffers.
void message_handler(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (verbose_log || type == QtFatalMsg) {
        std::fputs((message + QLatin1Char('\n')).toLocal8Bit().constData(), stderr);
        std::fflush(stderr);
    }
    if (type == QtFatalMsg)
        std::abort();
}

// Reads the file through the hash instead of loading it whole. A file that cannot be opened gives
// a null string, which the report then carries as its firmware_sha256.
QString sha256_of(const QString &file)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&f);
    return QString::fromLatin1(hash.result().toHex());
}

// One judgement in two forms: key goes into the JSON object, text into the line for people. Both
// point at string literals, so copies of the struct stay valid.
struct Verdict {
    const char *key;
    const char *text;
};

// The order of the tests matters: an unreadable unit has no record to look at, and a blank record
// has no product type to compare. Revisions are compared for equality alone, so a unit with a
// newer revision than the carried one also gets "upgrade possible".
Verdict verdict_of(const DFU::DeviceInfo &info, const Device::FW_Info &desired)
{
    if (!info.valid)
        return {"unreadable", "cannot be read"};
    if (info.OTP_info.blank)
        return {"no_product_record", "no product record"};
    if (info.device_type != desired.product.type)
        return {"other_product", "another product"};
    if (info.FW_revision == desired.revision)
        return {"already_current", "already current"};
    return {"upgrade_possible", "upgrade possible"};
}

// Declared ahead because run_list() uses it too.
int fail_start(Output *out, verdict::Verdict result, const QString &text);

int run_list(const Options &options, Output *out, const Device::FW_Info &desired)
{
    // Extra arguments for dfu-util; with neither --port nor --serial the list stays empty and
    // nothing is narrowed.
    QStringList filter;
    if (!options.port.isEmpty())
        filter << QStringLiteral("-p") << options.port;
    if (!options.serial.isEmpty())
        filter << QStringLiteral("-S") << options.serial;
    const Listing listing = run_listing(filter);
    if (!listing.ran)
        return fail_start(out, verdict::Verdict::dfu_util_failed,
                          QStringLiteral("dfu-util could not run: %1").arg(listing.failure));
    const qint64 image_size =
        DFU::size_of_binary_file(Files::working_file(Files::desired_FW_fileName_bin));
    int count = 0;
    for (const ListedDevice &device : listing.devices) {
        QString product, revision;
        // The starting value stands when the scan finds no unit on this path for a reason other
        // than an unreadable serial.
        Verdict verdict{"other_device", "another maker's device"};
        // A unit by the same rules as the upgrade's, judged on its own port.
        const DFU::ScanResult scan = DFU::scan_for_units(listing.output, image_size, have_service_build(),
                                                         {QString(), device.path});
        // Code 0 means the scan accepted a unit, so devices has a first entry. If its details then
        // turn out invalid, verdict_of() says "unreadable".
        if (scan.code == 0) {
            // Addressed by its path too, so that no other unit is opened.
            DFU::DeviceInfo info;
            DFU::read_device_info(&scan.devices.first(), &info);
            product = info.OTP_info.product_name();
            revision = info.FW_revision;
            verdict = verdict_of(info, desired);
        } else if (scan.problem == DFU::ScanProblem::unreadable_serial) {
            verdict = {"unreadable", "cannot be read"};
        }
        ++count;
        // The strings go into one arg() call, so a percent sign inside a serial or product name is
        // not taken for a place marker.
        out->line(QStringLiteral("%1  %2  path %3  %4  %5  %6")
                      .arg(device.serial.isEmpty() ? QStringLiteral("-") : device.serial, device.usb_id,
                           device.path, product.isEmpty() ? QStringLiteral("-") : product,
                           revision.isEmpty() ? QStringLiteral("-") : revision, QLatin1String(verdict.text)));
        // Missing values stay empty strings here; the dash belongs to the printed line.
        out->json({{"event", "device"}, {"usb_id", device.usb_id}, {"path", device.path},
                   {"serial", device.serial}, {"product", product}, {"revision", revision},
                   {"verdict", verdict.key}});
    }
    // These entries are told apart by device number, and they add to the same count as the devices
    // that could be opened.
    for (const UnopenedDevice &device : listing.no_access) {
        ++count;
        // Only the unit's boot loader is worth the access rule.
        const bool boot_loader = device.usb_id == QLatin1String("0483:df11");
        out->line(QStringLiteral("-  %1  devnum %2  cannot be opened%3")
                      .arg(device.usb_id)
                      .arg(device.devnum)
                      .arg(boot_loader ? QLatin1String(usb_access::no_access_hint())
                                       : QStringLiteral(": another maker's device")));
        out->json({{"event", "device"}, {"usb_id", device.usb_id}, {"devnum", device.devnum},
                   {"verdict", boot_loader ? "no_access" : "other_device"}});
    }
    if (count == 0)
        out->line(QStringLiteral("No device in DFU mode attached"));
    // An empty listing is still a success of this command: the result is the same with count 0,
    // and a script has to look at count.
    const verdict::Row &r = verdict::row(verdict::Verdict::listed);
    out->json({{"event", "result"}, {"result", r.key}, {"exit_code", r.exit_code}, {"count", count}});
    return r.exit_code;
}

// Returns the exit code it reported, so that a caller can leave with a single return statement.
int fail_start(Output *out, verdict::Verdict result, const QString &text)
{
    const verdict::Row &r = verdict::row(result);
    out->line(text);
    out->json({{"event", "result"}, {"result", r.key}, {"exit_code", r.exit_code}, {"text", text}});
    return r.exit_code;
}

} // namespace

int run(int argc, char **argv)
{
    // Must exist before arguments() is called below.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QLatin1String(program_name));
    QCoreApplication::setApplicationVersion(QStringLiteral(LUMETRA_VERSION));

    const Options options = parse_options(QCoreApplication::arguments());
    switch (options.outcome) {
    case Options::help:
        print_text(stdout, help_text(options.command));
        return 0;
    case Options::version:
        print_text(stdout, version_text(QLatin1String(program_name)));
        return 0;
    case Options::usage_error:
        print_text(stderr, QStringLiteral("%1: %2\nTry '%1 --help'.\n").arg(QLatin1String(program_name), options.error));
        return verdict::row(verdict::Verdict::usage).exit_code;
    case Options::run:
        break;
    }

    // A report that cannot be written would be found out only after the unit was.
    QString report_error;
    // `list` appends nothing to a report, so an unusable path does not stop it.
    if (!options.report.isEmpty() && options.command != Options::list
        && !report_place_usable(options.report, &report_error)) {
        print_text(stderr, QStringLiteral("%1: the report \"%2\" cannot be written: %3\nTry '%1 --help'.\n")
                               .arg(QLatin1String(program_name), options.report, report_error));
        return verdict::row(verdict::Verdict::usage).exit_code;
    }

    verbose_log = options.verbose;
    qInstallMessageHandler(message_handler);
    // --json writes to the standard output the program was given; whatever
    // the libraries print on standard output goes to standard error
    // (--verbose) or nowhere, so that it never mixes with the JSON lines.
    const int json_fd = standard_streams::take_standard_output(options.json, options.verbose);
    // Lines for people go to standard error, which leaves standard output to the JSON objects;
    // descriptor 2 is tested because that is where those lines appear.
    Output out(stderr, json_fd, standard_streams::is_terminal(2));

    session::Choices choices;
    choices.simulator = options.simulator;
    choices.scan_delay_ms = 250;
    choices.poll_period_ms = 500;
    Device::FW_Info desired;
    // An empty string means success, and desired is then filled for both `list` and the driver.
    const QString failure = session::prepare(choices, &desired);
    if (!failure.isEmpty())
        return fail_start(&out, verdict::Verdict::start_up_failed, failure);
    if (DFU::dfu_util::execution_test_failed()) {
        const QString start_error = DFU::dfu_util::execution_test_start_error();
        // The simulator takes precedence over a carried copy. A start error means the program
        // never ran; without one it ran and did not pass the test.
        const QString which = options.simulator      ? QStringLiteral("the simulated dfu-util")
                              : have_carried_dfu_util() ? QStringLiteral("the copy the tool carries")
                                                        : QStringLiteral("the installed dfu-util");
        if (!start_error.isEmpty())
            return fail_start(&out, verdict::Verdict::dfu_util_failed,
                              QStringLiteral("dfu-util could not run: %1 cannot be started: %2").arg(which, start_error));
        return fail_start(&out, verdict::Verdict::dfu_util_failed,
                          QStringLiteral("dfu-util could not run: %1 fails %2 self-test (run with --verbose for "
                                         "its output)")
                              .arg(which, !options.simulator && have_carried_dfu_util()
                                              ? QStringLiteral("its")
                                              : QStringLiteral("the tool's")));
    }

    // `list` is short: a signal ends it at once, as during start-up.
    if (options.command == Options::list)
        return run_list(options, &out, desired);

    quit_on_termination_signals(&app);
    session::Machines machines = session::create(choices, desired);
    const QString image = Files::working_file(Files::desired_FW_fileName_bin);
    // The hash is taken here, before the event loop, so report entries need not read the image
    // again.
    Driver driver(options, &out, machines,
                  Carried{desired.revision, sha256_of(image), QStringLiteral(LUMETRA_VERSION)});
    // The lambda holds a reference to the local driver, so the driver has to outlive its calls.
    termination::set_quit_handler([&driver](const termination::Decision &d) { driver.on_quit(d); });
    QObject::connect(&driver, &Driver::finished, &app, [](int code) { QCoreApplication::exit(code); });
    // Delayed until the event loop runs: a start that fails at once emits finished, and exit() has
    // no effect before exec().
    QTimer::singleShot(0, &driver, &Driver::start);
    const int code = app.exec();
    // The listing thread belongs to the driver and writes into it, so it has to end before the
    // driver is destroyed. The exit code is already kept in code.
    driver.wait_for_look();
    session::shut_down(&machines);
    return code;
}

} // namespace cli
