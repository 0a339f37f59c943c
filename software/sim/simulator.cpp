/*
 * Redirects the dfu-util command table to the simulator script, so that code running commands
 * through DFU::commands needs no change. The setup function puts the script in as each listed
 * command's program and places the command's name before its own arguments. Preparing a simulated
 * unit runs through the same table, so the setup has to come first.
 */
#include "sim/simulator.h"

#include "dfu/command.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QStringList>

#include <utility>

#ifndef SIMULATOR_DIR
#error "SIMULATOR_DIR must name the directory of dfu-util_simulator.sh"
#endif
#ifndef SIMULATOR_ENTRY
#error "SIMULATOR_ENTRY must name what simulator mode runs in SIMULATOR_DIR"
#endif

namespace simulator {

namespace {

const char *simulator_name(DFU::CmdID id)
{
    switch (id) {
    case DFU::list: return "list";
    case DFU::version: return "version";
    case DFU::upload_OTP: return "upload_OTP";
    // The script tells the two flash reads apart by their address argument.
    case DFU::upload_FW_info: return "upload_FW";
    case DFU::upload_FW: return "upload_FW";
    case DFU::download_FW: return "download_FW";
    case DFU::setup_prepared_config: return "setup_prepared_config";
    }
    return "";
}

const QString &simulator_dir()
{
    // A relative setting names the place beside an installed program
    // (bin/../share/...), so that an unpacked or moved installation runs
    // its own script.
    static const QString dir = [] {
        // Worked out once, on the first call, which needs the QCoreApplication to exist for
        // applicationDirPath(). With the program in /opt/x/bin, "../share/sim" becomes
        // /opt/x/share/sim.
        const QString configured = QStringLiteral(SIMULATOR_DIR);
        if (QDir::isAbsolutePath(configured))
            return configured;
        return QDir::cleanPath(QCoreApplication::applicationDirPath() + QLatin1Char('/') + configured);
    }();
    return dir;
}

} // namespace

void setup_for_simulated_dfu_util(Setup setup)
{
    const bool fast = (setup & fast_progress) != 0;
    const DFU::CmdID order[] = {DFU::list, DFU::version, DFU::upload_OTP, DFU::upload_FW_info,
                                DFU::upload_FW, DFU::download_FW, DFU::setup_prepared_config};
    for (DFU::CmdID id : order) {
        DFU::Command &command = DFU::commands[id];
        command.program = entry();
        // The original arguments follow the added ones, so "list" runs with: --dfu-util-command
        // list, --fast-progress if asked for, then its own. A second call would take this result
        // as the original and add the prefix again.
        QStringList args{QStringLiteral("--dfu-util-command"), QString::fromLatin1(simulator_name(id))};
        if (fast)
            args << QStringLiteral("--fast-progress");
        args << command.args;
        command.args = std::move(args);
    }
}

QString entry()
{
    return dfu_util_path(QStringLiteral(SIMULATOR_ENTRY));
}

QString dfu_util_path(QString name)
{
    return simulator_dir() + QLatin1Char('/') + name;
}

int sim_setup_prepared_config(QString config)
{
    const DFU::Result result = DFU::run_command(DFU::setup_prepared_config, {config});
    // A failure is logged and its code handed back; the caller decides whether to go on.
    if (result.code != 0)
        qInfo() << "Failed to setup simulation config " << config << "with code" << result.code;
    return result.code;
}

} // namespace simulator
