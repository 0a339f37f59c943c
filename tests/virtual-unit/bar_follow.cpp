/*
 * Turns the unit's logged steps and the bar's stamps into percentages over time and reports where
 * the two part. The parsers make one record of each line, and the series builders reduce the
 * unit's steps to running percentages of one phase. compare() then holds each bar value of that
 * phase against the series for as long as the value stands. Nothing is kept between calls. The
 * steps and the stamps must be in time order, because lookups stop at the first later point and a
 * bar value lasts until the next stamp.
 */
#include "bar_follow.h"

#include <QVector>

#include <algorithm>
#include <cmath>
#include <limits>

namespace bar_follow {

namespace {

// The unit's fraction of a phase over time: after each step, in percent.
struct Point {
    double ms;
    double percent;
};

// Holds the percent of the last point at or before `ms`, and 0 before the first point. With points
// at 100 ms (25 %) and 200 ms (50 %), 150 ms gives 25.
double fraction_at(const QVector<Point>& series, double ms)
{
    double percent = 0;
    for (const Point& p : series) {
        if (p.ms > ms)
            break;
        percent = p.percent;
    }
    return percent;
}

// The smallest distance in points from `value` to what the unit showed in (from - window, at].
double distance(const QVector<Point>& series, double value, double at, double window)
{
    // The fraction in force as the window opens counts too; without it a window in which the unit
    // made no step would have nothing to compare with.
    double best = std::fabs(value - fraction_at(series, at - window));
    for (const Point& p : series)
        if (p.ms > at - window && p.ms <= at)
            best = std::min(best, std::fabs(value - p.percent));
    return best;
}

struct Series {
    QVector<Point> points;
    qint64 bytes = 0;
};

// Each erased range is clipped to the image before it counts. For an image of 20000 bytes from a
// sector's start, a first 16384-byte sector gives 81.92 %, and the next adds only the remaining
// 3616 bytes for 100 %.
Series erase_series(const QList<UnitStep>& unit)
{
    // The image's range is what the write programs; without a write, what was erased.
    qint64 lo = std::numeric_limits<qint64>::max(), hi = 0;
    // Programmed steps are tried first, and erased ones set the range only when those gave none.
    // The range runs from the lowest address to the highest end, gaps included.
    for (char kind : {'P', 'E'}) {
        for (const UnitStep& s : unit) {
            if (s.kind != kind)
                continue;
            lo = std::min<qint64>(lo, s.address);
            hi = std::max<qint64>(hi, qint64(s.address) + s.bytes);
        }
        if (hi > lo)
            break;
    }
    Series out;
    if (hi <= lo)
        return out;
    out.bytes = hi - lo;
    qint64 done = 0;
    for (const UnitStep& s : unit) {
        if (s.kind != 'E')
            continue;
        const qint64 from = std::max<qint64>(lo, s.address), to = std::min<qint64>(hi, qint64(s.address) + s.bytes);
        done += std::max<qint64>(0, to - from);
        // A sector erased twice adds its bytes twice, so the sum can pass the image's size and is
        // capped.
        out.points.append({s.ms, std::min(100.0, 100.0 * double(done) / double(out.bytes))});
    }
    return out;
}

// The total is summed first so that the last point comes out at 100 %: steps of 256, 256 and 512
// bytes give 25, 50 and 100. If the steps hold no bytes at all, each point is 100, which avoids
// dividing by zero.
Series series_of(const QList<UnitStep>& steps)
{
    Series out;
    for (const UnitStep& s : steps)
        out.bytes += s.bytes;
    qint64 done = 0;
    for (const UnitStep& s : steps) {
        done += s.bytes;
        out.points.append({s.ms, out.bytes > 0 ? 100.0 * double(done) / double(out.bytes) : 100.0});
    }
    return out;
}

Series write_series(const QList<UnitStep>& unit)
{
    QList<UnitStep> steps;
    for (const UnitStep& s : unit)
        if (s.kind == 'P')
            steps.append(s);
    return series_of(steps);
}

// The read-back: the longest run of contiguous reads after the last programmed block.
Series read_series(const QList<UnitStep>& unit)
{
    // With nothing programmed, minus infinity lets every read through.
    double after = -std::numeric_limits<double>::infinity();
    for (const UnitStep& s : unit)
        if (s.kind == 'P')
            after = std::max(after, s.ms);
    QList<UnitStep> best, run;
    qint64 best_bytes = 0, run_bytes = 0;
    for (const UnitStep& s : unit) {
        if (s.kind != 'R' || s.ms < after)
            continue;
        // A gap or a jump back in address starts a new run. The sum is made in 64 bits so that an
        // end at the top of the 32-bit range does not wrap to 0.
        if (!run.isEmpty() && qint64(run.last().address) + run.last().bytes != s.address) {
            run.clear();
            run_bytes = 0;
        }
        run.append(s);
        run_bytes += s.bytes;
        // Strictly greater, so the earlier of two equally long runs is kept.
        if (run_bytes > best_bytes) {
            best = run;
            best_bytes = run_bytes;
        }
    }
    return series_of(best);
}

// The sign is written apart from the magnitude, so later times carry a plus: 1234 gives "+1.23 s"
// and -500 gives "-0.50 s".
QString seconds(double ms)
{
    return QString("%1%2 s").arg(ms < 0 ? "-" : "+").arg(std::fabs(ms) / 1000.0, 0, 'f', 2);
}

} // namespace

QString phase_name(int phase)
{
    return phase == erase ? "erase" : phase == write ? "write" : "read";
}

int phase_of(const QString& format)
{
    if (format.contains("Erasing"))
        return erase;
    if (format.contains("Writing"))
        return write;
    if (format.contains("Reading"))
        return read;
    return -1;
}

// Takes four fields or five; the fifth, the busy time, is 0 when absent. `out` is written only
// once every field has parsed, so a rejected line leaves it as it was.
bool parse_unit_line(const QString& line, UnitStep* out)
{
    const QStringList f = line.simplified().split(' ');
    if (f.size() != 4 && f.size() != 5)
        return false;
    const char kind = f[0] == "erased" ? 'E' : f[0] == "programmed" ? 'P' : f[0] == "read" ? 'R' : 0;
    bool ok_address = false, ok_bytes = false, ok_ms = false;
    const quint32 address = f[1].toUInt(&ok_address, 16);
    const quint32 bytes = f[2].toUInt(&ok_bytes);
    const double ms = f[3].toDouble(&ok_ms);
    bool ok_busy = true;
    const double busy = f.size() == 5 ? f[4].toDouble(&ok_busy) : 0.0;
    // The 0x prefix is demanded separately because a base 16 conversion would also take bare
    // digits.
    if (!kind || !f[1].startsWith("0x") || !ok_address || !ok_bytes || !ok_ms || !ok_busy)
        return false;
    *out = {kind, address, bytes, ms, busy};
    return true;
}

bool parse_bar_line(const QString& line, BarStamp* out)
{
    // The format is last and may itself hold a '|'.
    const QStringList f = line.trimmed().split('|');
    if (f.size() < 7 || f[0] != "BAR")
        return false;
    // One result for each of the four numbers and one for the shown flag, which must be exactly 0
    // or 1.
    bool ok[5];
    BarStamp s;
    s.ms = f[1].toDouble(&ok[0]);
    s.shown = f[2] == "1";
    s.minimum = f[3].toInt(&ok[1]);
    s.maximum = f[4].toInt(&ok[2]);
    s.value = f[5].toInt(&ok[3]);
    ok[4] = f[2] == "1" || f[2] == "0";
    s.format = f.mid(6).join('|');
    if (!std::all_of(std::begin(ok), std::end(ok), [](bool b) { return b; }))
        return false;
    *out = s;
    return true;
}

QList<PhaseResult> compare(const QList<UnitStep>& unit, const QList<BarStamp>& bar, double window_ms,
                           double tolerance)
{
    // The latest time in either list: the bar's last value is taken to stand until then.
    double end = 0;
    for (const UnitStep& s : unit)
        end = std::max(end, s.ms);
    for (const BarStamp& b : bar)
        end = std::max(end, b.ms);

    QList<PhaseResult> results;
    for (int phase = 0; phase < phase_count; ++phase) {
        const Series series = phase == erase ? erase_series(unit) : phase == write ? write_series(unit)
                                                                                   : read_series(unit);
        if (series.points.isEmpty())
            continue;
        PhaseResult r;
        r.phase = phase;
        r.unit_bytes = series.bytes;
        r.unit_steps = series.points.size();
        r.unit_first_ms = series.points.first().ms;
        r.unit_last_ms = series.points.last().ms;
        const BarStamp* previous = nullptr;
        bool busy = false, full_early = false;
        double lag_value = 0;
        for (int i = 0; i < bar.size(); ++i) {
            const BarStamp& b = bar[i];
            // A hidden stamp or one of another phase is not measured, but it still ends the value
            // before it, since `until` below is taken from the next stamp of whatever kind.
            if (!b.shown || phase_of(b.format) != phase)
                continue;
            if (r.bar_first_ms < 0)
                r.bar_first_ms = b.ms;
            r.bar_last_ms = b.ms;
            // Setting the same value and range again is no new step. The phase's first stamp
            // counts in any case, so bar_steps stays 0 only if the bar never showed the phase.
            if (!previous || previous->value != b.value || previous->minimum != b.minimum ||
                previous->maximum != b.maximum)
                ++r.bar_steps;
            previous = &b;
            const double range = double(b.maximum) - b.minimum;
            // An empty range has no percentage and would divide by zero; it is remembered and
            // reported once after the loop.
            if (range <= 0) {
                busy = true;
                continue;
            }
            const double value = 100.0 * (double(b.value) - b.minimum) / range;
            // Reported once per phase. A bar that fills in the same millisecond as the unit's last
            // step passes.
            if (b.value >= b.maximum && b.ms < r.unit_last_ms && !full_early) {
                full_early = true;
                r.faults << QString("the bar is full at %1, before the unit's last step at %2")
                                .arg(seconds(b.ms - r.unit_first_ms), seconds(r.unit_last_ms - r.unit_first_ms));
            }
            // The distance changes only when a step of the unit enters or
            // leaves the window: look at those moments while this value stands.
            const double until = i + 1 < bar.size() ? bar[i + 1].ms : end;
            // With a window of 300 ms, a step at 1000 ms matters at 1000, when it enters, and at
            // 1300, when it becomes the window's opening fraction and the one before it drops out.
            QVector<double> moments{b.ms};
            for (const Point& p : series.points)
                for (double t : {p.ms, p.ms + window_ms})
                    if (t > b.ms && t < until)
                        moments.append(t);
            for (double t : moments) {
                const double d = distance(series.points, value, t, window_ms);
                // Strictly greater keeps the first moment of the worst lag, together with the
                // value the bar showed then.
                if (d > r.largest_lag) {
                    r.largest_lag = d;
                    r.largest_lag_ms = t;
                    lag_value = value;
                }
            }
        }
        if (r.bar_steps == 0)
            r.faults << "the bar never showed this phase";
        if (busy)
            r.faults << "the bar stood busy (no value) in this phase";
        if (r.largest_lag > tolerance)
            r.faults << QString("the bar showed %1 % at %2, %3 points from the unit's %4 % in the %5 ms before")
                            .arg(lag_value, 0, 'f', 1)
                            .arg(seconds(r.largest_lag_ms - r.unit_first_ms))
                            .arg(r.largest_lag, 0, 'f', 1)
                            .arg(fraction_at(series.points, r.largest_lag_ms), 0, 'f', 1)
                            .arg(window_ms);
        results.append(r);
    }
    return results;
}

double unit_reached_ms(const QList<UnitStep>& unit, int phase, double percent)
{
    const Series series = phase == erase ? erase_series(unit) : phase == write ? write_series(unit)
                                                                               : read_series(unit);
    // The small margin absorbs rounding in the percentages, so that asking for 100 still matches a
    // sum that lands just below it.
    for (const Point& p : series.points)
        if (p.percent >= percent - 1e-9)
            return p.ms;
    return -1;
}

QString describe(const PhaseResult& r)
{
    // Times from the unit's first step of the phase.
    QString text = QString("%1: unit %2 bytes in %3 steps over %4 s; ")
                       .arg(phase_name(r.phase))
                       .arg(r.unit_bytes)
                       .arg(r.unit_steps)
                       .arg((r.unit_last_ms - r.unit_first_ms) / 1000.0, 0, 'f', 2);
    // The bar's times are still -1 in this case and would print as meaningless offsets.
    if (r.bar_steps == 0)
        text += "bar never in this phase";
    else
        text += QString("bar %1 steps from %2 to %3, largest lag %4 points")
                    .arg(r.bar_steps)
                    .arg(seconds(r.bar_first_ms - r.unit_first_ms), seconds(r.bar_last_ms - r.unit_first_ms))
                    .arg(r.largest_lag, 0, 'f', 1) +
                (r.largest_lag > 0 ? " at " + seconds(r.largest_lag_ms - r.unit_first_ms) : QString());
    text += r.faults.isEmpty() ? "; follows" : "; FAILS: " + r.faults.join("; ");
    return text;
}

} // namespace bar_follow
