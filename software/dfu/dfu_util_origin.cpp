/*
 * Decides between a carried and an installed dfu-util with a single test, have_carried_dfu_util(),
 * so that the path given out, the program the commands start and the --version text agree.
 * use_real_program() rewrites shared state, Command::path and the program of each entry in
 * commands. The version run behind origin_report() goes through that same table, so
 * use_real_program() has to come first. Paths, versions and package names are macros fixed at
 * build time.
 */
#include "dfu/dfu_util_origin.h"

#include "dfu/command.h"
#include "dfu/desired_fw.h"
#include "frame/command_line.h"
#include "frame/files.h"

#include "dfu_util_facts.h"

#include "dfu/installed_libusb.h"

#include <QDebug>

namespace DFU {
namespace dfu_util {

namespace {

// " (Debian package NAME VERSION)", or nothing where the build did not know it.
QString package_note(const char *package)
{
    // The note brings its own leading space, because the formats put it straight after the path
    // ("%2%3 %4"); without a package no double space is left.
    const QString text = QString::fromUtf8(package);
    return text.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(text);
}

QString tested_version()
{
    return QStringLiteral(LUMETRA_DFU_UTIL_TESTED_VERSION);
}

// The run's messages would only clutter what --version prints.
void drop_message(QtMsgType, const QMessageLogContext &, const QString &) {}

QString installed_dfu_util_line()
{
    // The message handler belongs to the whole process: until the previous one is put back,
    // messages from other threads are dropped too. Restore it before any return.
    const QtMessageHandler previous = qInstallMessageHandler(drop_message);
    const Result r = run_command(version);
    qInstallMessageHandler(previous);

    const QString where = QStringLiteral("the installed ") + installed_path();
    // An exit code of 0 with no output counts as a failure as well, since there would be no
    // version line to show.
    if (r.code != 0 || r.text.isEmpty())
        return QStringLiteral("dfu-util: %1 failed to run (%2); this tool needs dfu-util %3")
            .arg(where, describe_failure(r), tested_version());
    // Only the first line is shown; trimming also drops the "\r" of a "\r\n" ending. A program
    // that answers "foo 1" is shown as: dfu-util (it says "foo 1").
    QString first = r.text.section(QLatin1Char('\n'), 0, 0).trimmed();
    if (!first.startsWith(QLatin1String("dfu-util ")))
        first = QStringLiteral("dfu-util (it says \"%1\")").arg(first);
    // The whole output is compared, not just the version number, so a build with the same number
    // but other text ends in the self-test message below.
    if (r.text == expected_output_of_execution_test)
        return QStringLiteral("%1: %2, the version this tool was built and tested with")
            .arg(first, where);
    // One arg() call with all the texts fills the places in a single pass, so a "%1" inside the
    // program's own output is not replaced.
    return QStringLiteral("%1: %2, not the dfu-util %3 this tool was built and tested with: "
                          "its self-test fails")
        .arg(first, where, tested_version());
}

} // namespace

QString installed_path()
{
    return QStringLiteral(LUMETRA_DFU_UTIL_PROGRAM);
}

QString real_program()
{
    return have_carried_dfu_util() ? full_path() : installed_path();
}

void use_real_program()
{
    if (have_carried_dfu_util()) {
        // The extracted file by its own name ("dfu-util.exe" on Windows).
        Command::path = Files::external_dir.path();
        // Only the program is exchanged; the rest of each entry stays as it was.
        for (auto &entry : commands)
            entry.second.program = basename();
        return;
    }
    Command::path.clear();
    for (auto &entry : commands)
        entry.second.program = installed_path();
}

QStringList origin_report()
{
    if (!have_carried_dfu_util())
        return {installed_dfu_util_line(), installed_libusb::line()};
    const QString copied = QStringLiteral("made when the program was built");
    const QString libusb_version = QString::fromUtf8(LUMETRA_LIBUSB_VERSION);
    const QString libusb = libusb_version.isEmpty() ? QStringLiteral("libusb")
                                                    : QStringLiteral("libusb ") + libusb_version;
    const QString dfu_util_line = QStringLiteral("dfu-util %1: carried in this program, a copy of %2%3 %4")
                                      .arg(tested_version(), QStringLiteral(LUMETRA_DFU_UTIL_PROGRAM_REAL),
                                           package_note(LUMETRA_DFU_UTIL_PROGRAM_PACKAGE), copied);
    // A dfu-util built with libusb linked in (the Windows build) carries no file of it.
    if (QString::fromUtf8(LUMETRA_LIBUSB_REAL).isEmpty())
        return {dfu_util_line, QStringLiteral("%1: linked into the carried dfu-util%2")
                                   .arg(libusb, package_note(LUMETRA_LIBUSB_PACKAGE))};
    return {
        dfu_util_line,
        QStringLiteral("%1: carried in this program beside dfu-util, a copy of %2%3 %4")
            .arg(libusb, QStringLiteral(LUMETRA_LIBUSB_REAL), package_note(LUMETRA_LIBUSB_PACKAGE), copied),
    };
}

} // namespace dfu_util
} // namespace DFU
