#pragma once
// Reads dfu-util's progress bars from its standard output as it arrives, in
// chunks split anywhere, and turns them into steps of erase, download and upload.

#include <QByteArray>
#include <QString>
#include <QVector>
#include <QtGlobal>

namespace DFU {

enum class Phase : int { erase = 0, download = 1, upload = 2 };

// "erase", "download", "upload"
QString phase_name(Phase phase);

struct ProgressStep {
    Phase phase = Phase::erase;
    qint64 bytes_done = 0;
    qint64 bytes_total = 0; // 0 where dfu-util did not say and the caller did not know
    int percent = 0;        // as printed
    bool ended = false;     // the phase's "done." line; only then
};

bool operator==(const ProgressStep &a, const ProgressStep &b);

// One reader per dfu-util run. dfu-util prints a bar as
// "\r<phase>\t[<25 characters>] <percent>% <bytes> bytes", messages may follow
// on the bar's line, and a phase ends with "\n<phase> done.\n". Steps never go
// backwards within a phase: a bar with fewer bytes than the last, or the same
// bar again, gives no step.
struct ProgressReader {
    // The length of an upload, which its bars do not print (the "-s" length).
    // A download's length comes from its "Downloading element" line.
    explicit ProgressReader(qint64 upload_total = 0);

    // The steps that the chunk completes, in order.
    QVector<ProgressStep> feed(const QByteArray &chunk);

    // What the output showed so far.
    bool started(Phase phase) const { return started_phases & (1 << static_cast<int>(phase)); }
    bool ended(Phase phase) const { return ended_phases & (1 << static_cast<int>(phase)); }
    // Complete lines of text (bars and their glued messages excluded) seen so far.
    bool saw_line(const QString &text) const;

private:
    void end_segment(QVector<ProgressStep> *steps);
    void take_text_line(const QByteArray &line, QVector<ProgressStep> *steps);

    qint64 upload_total = 0;
    qint64 element_size = 0;   // from "Downloading element to address = ..., size = N"
    QByteArray segment;        // since the last "\r" or "\n"
    bool segment_was_bar = false;
    bool in_phase = false;
    ProgressStep last;         // the last step of the current phase
    int started_phases = 0;
    int ended_phases = 0;
    QVector<QByteArray> lines;
};

} // namespace DFU
