#pragma once
// Where the command line writes: human lines and progress on standard error
// (a line redrawn in place on a terminal, plain lines otherwise), one JSON
// object per line on its own descriptor (standard output as it was at start).

#include <QElapsedTimer>
#include <QJsonObject>
#include <QString>
#include <QtGlobal>

#include <cstdio>

namespace cli {

class Output {
public:
    // err: the stream for people; json_fd: where --json objects go (-1: none);
    // terminal: redraw the progress line with "\r".
    Output(std::FILE *err, int json_fd, bool terminal);

    // A whole line for people; a progress line being shown is cleared first.
    void line(const QString &text);
    // One JSON object, one line, in one write.
    void json(const QJsonObject &object);

    // A new phase ("Writing", "Checking", ...), and its first elapsed-time
    // line unless progress reports follow.
    void phase(const QString &name, bool show_elapsed = true);
    // The phase's progress as dfu-util reports it; total may be 0.
    void progress(qint64 done, qint64 total, int percent);
    // No progress reported: how long the phase has lasted.
    void elapsed();
    // Ends a progress line being shown (the next output starts on a new line).
    void end_progress();

    // The text of one progress line, without "\r" (for tests too).
    static QString progress_text(const QString &phase, qint64 done, qint64 total, int percent);
    static QString elapsed_text(const QString &phase, qint64 seconds);

private:
    void show(const QString &text, bool step);

    std::FILE *err;
    int json_fd;
    bool terminal;
    QString current_phase;
    QElapsedTimer phase_timer;
    int shown_width = 0;   // of the progress line on the terminal
    int last_percent = -1; // the last percent printed as a plain line
    qint64 last_elapsed_line = -1;
};

} // namespace cli
