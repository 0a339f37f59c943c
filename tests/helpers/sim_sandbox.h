#pragma once
// What a test of a whole program needs around the simulated units: their
// state, and the program's TMPDIR, XDG_RUNTIME_DIR and XDG_STATE_HOME (where
// the window keeps its log files), each the test's own and removed with it.
// The including test defines SIMULATOR_SCRIPT, the simulator's entry (a
// wrapper that execs the compiled stand-in).

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

class SimSandbox {
public:
    QTemporaryDir state;
    QTemporaryDir tmp;
    QTemporaryDir runtime;
    QTemporaryDir state_home;

    // The directories exist and the simulator answers without its delays.
    bool ready() const
    {
        return state.isValid() && tmp.isValid() && runtime.isValid() && state_home.isValid() && touch("fast");
    }

    // The window's log files, oldest first.
    QStringList log_files() const
    {
        return QDir(state_home.filePath("lumetra-upgrade")).entryList(QDir::Files, QDir::Name);
    }

    // Ready, with the units of a prepared configuration attached.
    bool prepare(const QString &config) const { return ready() && plug(config); }

    // Attaches, replaces or removes the simulated units (a prepared
    // configuration of the simulator), also while a program runs.
    bool plug(const QString &config) const
    {
        QProcess setup;
        setup.setProcessEnvironment(sim_environment());
        setup.start(SIMULATOR_SCRIPT, {"--dfu-util-command", "setup_prepared_config", config});
        return setup.waitForFinished(30000) && setup.exitCode() == 0;
    }

    // A file in the simulator's state.
    bool touch(const QString &name, const QByteArray &content = {}) const
    {
        QFile file(state.filePath(name));
        return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
    }

    // The start of the (first) unit's flash.
    QByteArray flash(int length) const
    {
        QFile file(state.filePath("flash.bin"));
        return file.open(QIODevice::ReadOnly) ? file.read(length) : QByteArray();
    }

    // What the program's working directories left behind in TMPDIR.
    QStringList leftovers() const
    {
        return QDir(tmp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    }

    // This process's environment, pointed at the sandbox.
    QProcessEnvironment sim_environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DFU_UTIL_SIM_STATE", state.path());
        env.insert("TMPDIR", tmp.path());
        env.insert("XDG_RUNTIME_DIR", runtime.path());
        env.insert("XDG_STATE_HOME", state_home.path());
        // Their names on Windows: the temporary folder, and the folder of
        // the log files and the units' locks.
        env.insert("TMP", tmp.path());
        env.insert("TEMP", tmp.path());
        env.insert("LOCALAPPDATA", state_home.path());
        env.remove("QT_MESSAGE_PATTERN");
        return env;
    }

    // For the window: offscreen, and in a sanitizer build with the full
    // allocation stacks that let the leak suppressions for the deliberately
    // kept window match allocations made inside Qt.
    QProcessEnvironment window_environment() const
    {
        QProcessEnvironment env = sim_environment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        if (env.contains("ASAN_OPTIONS"))
            env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":fast_unwind_on_malloc=0");
        return env;
    }
};
