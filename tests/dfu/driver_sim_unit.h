#pragma once
// A simulated unit of its own for one test: a private state directory for the
// simulator script, fast timing, and a prepared configuration loaded into it.

#include "dfu/listing_parser.h"
#include "frame/files.h"
#include "helpers/file_io.h"
#include "helpers/log_capture.h"
#include "sim/simulator.h"

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

// The length of the carried image (software/resources/firmware.bin), which a
// unit's flash must hold.
constexpr qint64 carried_image_size = 788000;

class SimUnit {
public:
    explicit SimUnit(const QString &config)
    {
        qputenv("DFU_UTIL_SIM_STATE", dir.path().toLocal8Bit());
        QFile fast(dir.path() + "/fast");
        fast.open(QIODevice::WriteOnly);
        setup_code = simulator::sim_setup_prepared_config(config);
    }

    ~SimUnit() { qunsetenv("DFU_UTIL_SIM_STATE"); }

    SimUnit(const SimUnit &) = delete;
    SimUnit &operator=(const SimUnit &) = delete;

    // Replaces one of the unit's memories (otp.bin, flash.bin) in the state directory.
    bool write_state_file(const QString &name, const QByteArray &bytes) const
    {
        return write_file(dir.path() + "/" + name, bytes);
    }

    QTemporaryDir dir;
    int setup_code = -1;
};

// Path of a file in the program's working directory.
inline QString working_file(const QString &name)
{
    return Files::external_dir.path() + "/" + name;
}

// Quoted and escaped as the debug stream writes a text.
inline QString quoted(const QString &text)
{
    QString out;
    QDebug(&out) << text;
    return out.trimmed();
}

// The info lines of the driver: the runner's start lines left out.
inline QStringList driver_lines(const LogCapture &log)
{
    QStringList out;
    for (const QString &line : log.lines(QtInfoMsg))
        if (!line.startsWith("Start "))
            out << line;
    return out;
}
