/*
 * Writes lines for people to one stream and JSON objects to a separate descriptor. phase() starts
 * a stage of the work and resets its counters; progress() and elapsed() then go through show(),
 * which redraws one line on a terminal and otherwise prints only at steps. line() and phase()
 * first close a redrawn line through end_progress().
 */
#include "cli/output.h"

#include <QJsonDocument>

#include "frame/standard_streams.h"

namespace cli {

Output::Output(std::FILE *err, int json_fd, bool terminal) : err(err), json_fd(json_fd), terminal(terminal) {}

QString Output::progress_text(const QString &phase, qint64 done, qint64 total, int percent)
{
    const int width = 25;
    // 50 percent gives 12 signs and 13 spaces; the bound keeps both counts from going negative.
    const int filled = qBound(0, percent * width / 100, width);
    QString bar = QString(filled, QLatin1Char('=')) + QString(width - filled, QLatin1Char(' '));
    QString text = QStringLiteral("%1 [%2] %3%").arg(phase.leftJustified(9), bar).arg(percent, 3);
    if (total > 0)
        text += QStringLiteral(" %1 of %2 bytes").arg(done).arg(total);
    else
        text += QStringLiteral(" %1 bytes").arg(done);
    return text;
}

QString Output::elapsed_text(const QString &phase, qint64 seconds)
{
    return QStringLiteral("%1 %2 s").arg(phase.leftJustified(9)).arg(seconds);
}

void Output::line(const QString &text)
{
    end_progress();
    std::fputs((text + QLatin1Char('\n')).toLocal8Bit().constData(), err);
    std::fflush(err);
}

void Output::json(const QJsonObject &object)
{
    if (json_fd < 0)
        return;
    // A closed reader: nothing more to say.
    standard_streams::write_all(json_fd, QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n');
}

void Output::phase(const QString &name, bool show_elapsed)
{
    end_progress();
    current_phase = name;
    phase_timer.start();
    last_percent = -1;
    last_elapsed_line = -1;
    if (show_elapsed)
        elapsed();
}

void Output::show(const QString &text, bool step)
{
    if (terminal) {
        // Spaces cover the rest of a longer text before it: 40 characters followed by 35 need 5.
        const int pad = qMax(0, shown_width - text.size());
        std::fputs(("\r" + text + QString(pad, QLatin1Char(' '))).toLocal8Bit().constData(), err);
        shown_width = text.size();
    } else if (step) {
        std::fputs((text + QLatin1Char('\n')).toLocal8Bit().constData(), err);
    }
    std::fflush(err);
}

void Output::progress(qint64 done, qint64 total, int percent)
{
    // A plain line for every tenth, so that a log of a pipe stays short.
    const bool step = percent / 10 != last_percent / 10 || last_percent < 0;
    // Holds the last percent that made a step: after 10, 19 prints nothing and 20 does. The test
    // for a negative value is needed because -1 / 10 is 0 in C++, the same tenth as 0 to 9.
    if (step)
        last_percent = percent;
    show(progress_text(current_phase, done, total, percent), step);
}

void Output::elapsed()
{
    // Before the first phase the timer has not been started.
    if (current_phase.isEmpty())
        return;
    const qint64 seconds = phase_timer.elapsed() / 1000;
    // A plain line at the start and every 10 s.
    const bool step = last_elapsed_line < 0 || seconds / 10 != last_elapsed_line / 10;
    if (step)
        last_elapsed_line = seconds;
    show(elapsed_text(current_phase, seconds), step);
}

void Output::end_progress()
{
    if (terminal && shown_width > 0) {
        std::fputs("\n", err);
        std::fflush(err);
    }
    // Cleared so that the next text is not padded and a second call adds no newline.
    shown_width = 0;
}

} // namespace cli
