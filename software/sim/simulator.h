#pragma once
// Simulator mode: points the dfu-util command table at the script that plays
// dfu-util and the unit, and asks that script to load a prepared unit.

#include <QString>

namespace simulator {

enum Setup {
    normal = 0,
    fast_progress = 1, // every command gets "--fast-progress"
};

// Rewrites DFU::commands to run the simulator script. Call once, before any
// command runs.
void setup_for_simulated_dfu_util(Setup setup);

// The simulator directory, "/", name.
QString dfu_util_path(QString name);

// What the command table runs: "dfu-util_simulator.sh" (the wrapper of the
// compiled stand-in), on Windows "dfu-util_simulator.exe", in that directory.
QString entry();

// Loads the prepared configuration config; 0 on success, otherwise the code
// of the script run.
int sim_setup_prepared_config(QString config);

} // namespace simulator
