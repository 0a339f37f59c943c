/*
 * Points the command table at the carried or the installed dfu-util and words the two --version
 * lines for the one in use. have_carried_dfu_util() picks the branch in real_program(),
 * use_real_program() and origin_report() alike, so the three agree. With the installed program the
 * report runs an entry of that same table, so the table has to be set up first. With the carried
 * one the text comes from build-time macros alone.
 */
#include "dfu/dfu_util_origin.h"

#include "dfu/command.h"
#include "dfu/desired_fw.h"
#include "frame/command_line.h"
#include "frame/files.h"

#include "dfu_util_facts.h"

#include <QDebug>

#if defined(Q_OS_LINUX)
#include <cstdint>
#include <dlfcn.h>
#include <link.h>
#endif

namespace DFU {
namespace dfu_util {

namespace {

// " (Debian package NAME VERSION)", or nothing where the build did not know it.
QString package_note(const char *package)
{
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
    // The message handler is process-wide: it is put back right after the run, and messages other
    // threads log in between are dropped too.
    const QtMessageHandler previous = qInstallMessageHandler(drop_message);
    const Result r = run_command(version);
    qInstallMessageHandler(previous);

    const QString where = QStringLiteral("the installed ") + installed_path();
    // Exit code 0 with no text counts as a failure as well, since there would be no first line to
    // quote.
    if (r.code != 0 || r.text.isEmpty())
        return QStringLiteral("dfu-util: %1 failed to run (%2); this tool needs dfu-util %3")
            .arg(where, describe_failure(r), tested_version());
    // The banner "dfu-util 0.11\n\nCopyright..." gives "dfu-util 0.11"; a program that prints
    // "hello" gives dfu-util (it says "hello"), so the report line begins with dfu-util either
    // way.
    QString first = r.text.section(QLatin1Char('\n'), 0, 0).trimmed();
    if (!first.startsWith(QLatin1String("dfu-util ")))
        first = QStringLiteral("dfu-util (it says \"%1\")").arg(first);
    if (r.text == expected_output_of_execution_test)
        return QStringLiteral("%1: %2, the version this tool was built and tested with")
            .arg(first, where);
    return QStringLiteral("%1: %2, not the dfu-util %3 this tool was built and tested with: "
                          "its self-test fails")
        .arg(first, where, tested_version());
}

QString installed_libusb_line()
{
#if defined(Q_OS_LINUX)
    // The soname dfu-util asks for, found as the loader finds it for dfu-util
    // (which has no run path of its own), and the library's own version.
    struct LibusbVersion {
        // The layout has to match libusb's own struct libusb_version, because the pointer the
        // library returns is read through this type.
        std::uint16_t major, minor, micro, nano;
        const char *rc;
        const char *describe;
    };
    void *library = dlopen("libusb-1.0.so.0", RTLD_LAZY | RTLD_LOCAL);
    if (!library)
        return QStringLiteral("libusb: not found (%1); dfu-util needs it").arg(QString::fromLocal8Bit(dlerror()));
    QString line;
    using GetVersion = const LibusbVersion *(*)();
    const auto get_version = reinterpret_cast<GetVersion>(dlsym(library, "libusb_get_version"));
    link_map *map = nullptr;
    // l_name belongs to the loader's record of the library, so it is copied into a QString before
    // dlclose(); the soname stands in when the lookup fails.
    const QString path = dlinfo(library, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name
                             ? QString::fromLocal8Bit(map->l_name)
                             : QStringLiteral("libusb-1.0.so.0");
    QString version;
    // Without the symbol the version stays empty and the line starts "libusb: the installed".
    if (get_version) {
        const LibusbVersion *v = get_version();
        version = QStringLiteral(" %1.%2.%3").arg(v->major).arg(v->minor).arg(v->micro);
    }
    line = QStringLiteral("libusb%1: the installed %2, which dfu-util loads").arg(version, path);
    dlclose(library);
    return line;
#else
    return QStringLiteral("libusb: the one the installed dfu-util loads");
#endif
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
        Command::path = Files::external_dir.path();
        return;
    }
    // The carried branch above leaves the programs in the table alone; here each entry gets the
    // absolute path instead.
    Command::path.clear();
    for (auto &entry : commands)
        entry.second.program = installed_path();
}

QStringList origin_report()
{
    if (!have_carried_dfu_util())
        return {installed_dfu_util_line(), installed_libusb_line()};
    const QString copied = QStringLiteral("made when the program was built");
    const QString libusb_version = QString::fromUtf8(LUMETRA_LIBUSB_VERSION);
    // Each line passes its values in one arg() call, which substitutes in a single pass, so a "%1"
    // inside a path is not taken for a placeholder.
    return {
        QStringLiteral("dfu-util %1: carried in this program, a copy of %2%3 %4")
            .arg(tested_version(), QStringLiteral(LUMETRA_DFU_UTIL_PROGRAM_REAL),
                 package_note(LUMETRA_DFU_UTIL_PROGRAM_PACKAGE), copied),
        QStringLiteral("libusb%1: carried in this program beside dfu-util, a copy of %2%3 %4")
            .arg(libusb_version.isEmpty() ? QString() : QLatin1Char(' ') + libusb_version,
                 QStringLiteral(LUMETRA_LIBUSB_REAL), package_note(LUMETRA_LIBUSB_PACKAGE), copied),
    };
}

} // namespace dfu_util
} // namespace DFU
