#pragma once
// A simulated unit of this test process's own (its state directory is a
// temporary directory), the command table pointed at the simulator script in
// fast mode, and the worker's working files.

#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include "sim/simulator.h"

class SimBench {
public:
    // Call once per process, before any command runs.
    bool init()
    {
        if (!state.isValid() || !work.isValid())
            return false;
        qputenv("DFU_UTIL_SIM_STATE", QFile::encodeName(state.path()));
        // The units' locks go to the test's own runtime directory (ctest's);
        // on Windows they are under LOCALAPPDATA, which Wine sets for every
        // program itself, whatever the environment said: handed on here.
        qputenv("LOCALAPPDATA", qgetenv("XDG_RUNTIME_DIR"));
        QFile fast(state.path() + "/fast");
        if (!fast.open(QIODevice::WriteOnly))
            return false;
        fast.close();
        simulator::setup_for_simulated_dfu_util(simulator::fast_progress);
        return QFile::copy(":resources/firmware.bin", firmware_bin())
               && QFile::copy(":resources/firmware.dfu", firmware_dfu());
    }

    // Attaches, replaces or removes the simulated unit.
    bool plug(const QString &config) { return simulator::sim_setup_prepared_config(config) == 0; }

    // The simulated unit's state directory (for its test-written files).
    QString state_path() const { return state.path(); }

    // Where the firmware and the read-back file lie.
    QString work_path() const { return work.path(); }
    QString firmware_dfu() const { return work.path() + "/firmware.dfu"; }
    QString firmware_bin() const { return work.path() + "/firmware.bin"; }
    QString uploaded_bin() const { return work.path() + "/uploaded_FW.bin"; }

    static constexpr const char *serial_1 = "315A28A0B956";      // the prepared configurations
    static constexpr const char *serial_2 = "2F4B19C0A7E3";      // ..._other_serial of Vanta-7
    static constexpr const char *serial_other = "4C1D2E3F5A6B";  // other_product_other_serial

private:
    QTemporaryDir state;
    QTemporaryDir work;
};
