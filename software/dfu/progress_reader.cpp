/*
 * Recognises progress bars and phase endings in a byte stream that may be cut at any point. feed()
 * gathers bytes in segment until a "\r" or "\n"; a bar is reported as soon as its last letter
 * arrives, while other text waits for its line end and goes through end_segment() to
 * take_text_line(). The element line supplies the total for a phase that a later bar opens, and a
 * done line closes a phase only if its bar was seen. The state is carried from chunk to chunk, so
 * bytes must be fed in output order.
 */
#include "dfu/progress_reader.h"

#include <cstring>

namespace DFU {

namespace {

// Nothing dfu-util prints on one line comes near this; longer garbage is cut.
constexpr int segment_limit = 4096;
// Must equal the number of characters between the brackets, or read_bar() rejects the bars.
constexpr int bar_width = 25;

struct PhaseName {
    Phase phase;
    const char *bar;   // as the bar line begins
    const char *word;  // as the done line begins
};
// The bar texts are compared byte for byte, padding and tab included. The words carry no padding
// because read_done_line() skips the spaces itself.
const PhaseName phase_names[] = {
    {Phase::erase, "Erase   \t[", "Erase"},
    {Phase::download, "Download\t[", "Download"},
    {Phase::upload, "Upload\t[", "Upload"},
};

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Digits from at; false for none or more than fit.
bool read_number(const QByteArray &text, int *at, qint64 *value)
{
    int i = *at;
    qint64 v = 0;
    while (i < text.size() && is_digit(text[i])) {
        // Eighteen digits stay below 10^18, which qint64 holds; a nineteenth makes the whole
        // number fail, with *at and *value untouched.
        if (i - *at >= 18)
            return false;
        v = v * 10 + (text[i] - '0');
        ++i;
    }
    if (i == *at)
        return false;
    *at = i;
    *value = v;
    return true;
}

void skip_spaces(const QByteArray &text, int *at)
{
    while (*at < text.size() && text[*at] == ' ')
        ++(*at);
}

bool read_literal(const QByteArray &text, int *at, const char *literal)
{
    const int n = static_cast<int>(std::strlen(literal));
    if (text.size() - *at < n || std::memcmp(text.constData() + *at, literal, static_cast<size_t>(n)) != 0)
        return false;
    *at += n;
    return true;
}

// A whole bar: "<phase>\t[<25 of '=' or ' '>] <percent>% <bytes> bytes",
// with the widths of "%3llu%%" and "%12llu" (more spaces or digits are taken).
bool read_bar(const QByteArray &segment, Phase *phase, int *percent, qint64 *bytes)
{
    int at = 0;
    const PhaseName *name = nullptr;
    // A candidate that does not match leaves at on 0, so the next one is also compared from the
    // start.
    for (const PhaseName &candidate : phase_names) {
        if (read_literal(segment, &at, candidate.bar)) {
            name = &candidate;
            break;
        }
    }
    // Room for the 25 cells and the "] " keeps the indexing in the loop below within the segment.
    if (!name || segment.size() - at < bar_width + 2)
        return false;
    for (int i = 0; i < bar_width; ++i, ++at) {
        if (segment[at] != '=' && segment[at] != ' ')
            return false;
    }
    if (!read_literal(segment, &at, "] "))
        return false;
    skip_spaces(segment, &at);
    qint64 p = 0;
    if (!read_number(segment, &at, &p) || p > 100 || !read_literal(segment, &at, "% "))
        return false;
    skip_spaces(segment, &at);
    qint64 b = 0;
    // The bar must end the segment exactly. feed() tries this at each "s" until a bar is found, so
    // the one in "Erase" comes here too and fails early.
    if (!read_number(segment, &at, &b) || !read_literal(segment, &at, " bytes") || at != segment.size())
        return false;
    *phase = name->phase;
    *percent = static_cast<int>(p);
    *bytes = b;
    return true;
}

// "Erase    done." (the padded bar name, then " done."), "Download done.", "Upload done."
bool read_done_line(const QByteArray &line, Phase *phase)
{
    for (const PhaseName &candidate : phase_names) {
        int at = 0;
        if (!read_literal(line, &at, candidate.word) || at >= line.size() || line[at] != ' ')
            continue;
        skip_spaces(line, &at);
        if (read_literal(line, &at, "done.") && at == line.size()) {
            *phase = candidate.phase;
            return true;
        }
    }
    return false;
}

// "Downloading element to address = 0x08000000, size = 788000"
bool read_element_line(const QByteArray &line, qint64 *size)
{
    static const char head[] = "Downloading element to address = ";
    static const char middle[] = ", size = ";
    if (!line.startsWith(head))
        return false;
    const int sep = line.indexOf(middle);
    if (sep < 0)
        return false;
    // sizeof counts the terminating zero, hence the - 1. In the line shown above, at lands on the
    // "7" of 788000. A line that does not parse leaves *size alone.
    int at = sep + static_cast<int>(sizeof middle) - 1;
    qint64 value = 0;
    if (!read_number(line, &at, &value) || at != line.size())
        return false;
    *size = value;
    return true;
}

} // namespace

QString phase_name(Phase phase)
{
    switch (phase) {
    case Phase::erase:
        return QStringLiteral("erase");
    case Phase::download:
        return QStringLiteral("download");
    case Phase::upload:
        return QStringLiteral("upload");
    }
    // Reached only by a value outside the enum.
    return QString();
}

bool operator==(const ProgressStep &a, const ProgressStep &b)
{
    return a.phase == b.phase && a.bytes_done == b.bytes_done && a.bytes_total == b.bytes_total
           && a.percent == b.percent && a.ended == b.ended;
}

ProgressReader::ProgressReader(qint64 upload_total)
    : upload_total(upload_total)
{
}

QVector<ProgressStep> ProgressReader::feed(const QByteArray &chunk)
{
    QVector<ProgressStep> steps;
    for (const char c : chunk) {
        if (c == '\r' || c == '\n') {
            end_segment(&steps);
            continue;
        }
        // Bytes past the limit are dropped rather than moved to a new segment, so the rest of an
        // overlong line cannot be mistaken for a line of its own.
        if (segment.size() < segment_limit)
            segment.append(c);
        // A bar is complete at the "s" of " bytes"; what follows on its line
        // (" failed!") is a message glued to it.
        if (c != 's' || segment_was_bar)
            continue;
        // Set only when read_bar() succeeds, so it must not be read before that.
        Phase phase;
        int percent = 0;
        qint64 bytes = 0;
        if (!read_bar(segment, &phase, &percent, &bytes))
            continue;
        // From here to the line end no further "s" is tried, and end_segment() discards the text
        // instead of storing it as a line.
        segment_was_bar = true;

        const qint64 total = phase == Phase::upload ? upload_total : element_size;
        // A done line clears in_phase, so the same phase can start again with a lower byte count.
        // The total is fixed here; an element line read later counts from the next start on. If
        // another phase's bar comes without a done line, the earlier phase gets no ended step.
        if (!in_phase || phase != last.phase) {
            in_phase = true;
            last = ProgressStep{phase, bytes, total, percent, false};
            started_phases |= 1 << static_cast<int>(phase);
            steps.append(last);
            continue;
        }
        // The same bar again, or one that would run backwards.
        if (bytes < last.bytes_done || (bytes == last.bytes_done && percent <= last.percent))
            continue;
        // Against a last step of 4096 bytes at 10%, a bar of 4096 at 11% gives a step, and so does
        // 8192 at 9%, which is reported with 10%; 2048 at 12% gives none.
        last.bytes_done = bytes;
        last.percent = qMax(percent, last.percent);
        steps.append(last);
    }
    return steps;
}

void ProgressReader::end_segment(QVector<ProgressStep> *steps)
{
    // "\r\n" and blank lines leave an empty segment, which is not stored. Text after the last "\r"
    // or "\n" stays in segment and is not yet seen by saw_line() or ended().
    if (!segment_was_bar && !segment.isEmpty())
        take_text_line(segment, steps);
    segment.clear();
    segment_was_bar = false;
}

void ProgressReader::take_text_line(const QByteArray &line, QVector<ProgressStep> *steps)
{
    Phase phase;
    if (read_done_line(line, &phase)) {
        // A done line with no bar before it, or a repeated one, gives no step and does not mark
        // the phase as ended, though it is still kept in lines. The closing step repeats the
        // figures of the last one.
        if (in_phase && phase == last.phase) {
            in_phase = false;
            ended_phases |= 1 << static_cast<int>(phase);
            ProgressStep end = last;
            end.ended = true;
            steps->append(end);
        }
    } else {
        // The result is not needed: any other line leaves element_size as it was.
        read_element_line(line, &element_size);
    }
    lines.append(line);
}

bool ProgressReader::saw_line(const QString &text) const
{
    // The whole line must be equal, spaces included, and lines were cut at segment_limit before
    // they were stored.
    const QByteArray wanted = text.toUtf8();
    for (const QByteArray &line : lines) {
        if (line == wanted)
            return true;
    }
    return false;
}

} // namespace DFU
