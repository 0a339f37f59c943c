#pragma once
// Does the window's progress bar follow the unit? Sets the bar's changes, as
// the program driver stamps them ("BAR|MS|shown|minimum|maximum|value|format"),
// beside the flash steps the emulated boot loader logs with --steps
// ("erased|programmed|read ADDRESS BYTES MS"), both in milliseconds of the
// same clock, and measures the two in bytes of each phase.

#include <QList>
#include <QString>
#include <QStringList>

namespace bar_follow {

enum Phase { erase = 0, write = 1, read = 2 };
constexpr int phase_count = 3;
QString phase_name(int phase);

// The phase a text of the bar belongs to, -1 for any other text. The only
// place that knows the bar's texts: "Erasing ...", "Writing ...", "Reading ...".
int phase_of(const QString& format);

struct UnitStep {
    char kind = 0;  // 'E' erased, 'P' programmed, 'R' read
    quint32 address = 0;
    quint32 bytes = 0;
    double ms = 0;      // when it ended
    double busy_ms = 0; // how long the chip was busy with it
};

struct BarStamp {
    double ms = 0;
    bool shown = false;
    int minimum = 0;
    int maximum = 0;
    int value = 0;
    QString format;
};

// False for a line that is not of that kind.
bool parse_unit_line(const QString& line, UnitStep* out);
bool parse_bar_line(const QString& line, BarStamp* out);

struct PhaseResult {
    int phase = erase;
    qint64 unit_bytes = 0;        // the phase's bytes: the image for the erase and the write
    int unit_steps = 0;
    double unit_first_ms = 0;     // the unit's first and last step of the phase
    double unit_last_ms = 0;
    double bar_first_ms = -1;     // the bar first and last set while showing this phase
    double bar_last_ms = -1;
    int bar_steps = 0;            // values the bar showed in this phase
    double largest_lag = 0;       // percentage points between bar and unit, at worst
    double largest_lag_ms = 0;    // when
    QStringList faults;           // empty when the bar followed the unit
};

// One result for each phase the unit went through. Each value the bar shows
// in a phase must be, at every moment it is shown, within `tolerance` points
// of the unit's own fraction of that phase at some moment of the preceding
// `window_ms`, and the bar must not be full before the unit's last step of the
// phase. The unit's erase counts the image's bytes whose sectors are erased
// (so a sector that the image only partly covers counts only that part); the
// read is the longest run of contiguous flash reads after the write.
QList<PhaseResult> compare(const QList<UnitStep>& unit, const QList<BarStamp>& bar, double window_ms = 300,
                           double tolerance = 10);

// When the unit's fraction of the phase first reached `percent`, or -1.
double unit_reached_ms(const QList<UnitStep>& unit, int phase, double percent);

// One line per phase for the test's log.
QString describe(const PhaseResult& r);

} // namespace bar_follow
