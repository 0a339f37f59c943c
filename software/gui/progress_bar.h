#pragma once
// A progress bar that shows the work a child reports, or where none is
// reported, time: a timed run fills it from empty to full over a given
// duration and then emits finished(). Assistive technology reads its text as
// its name and its value.

#include <QElapsedTimer>
#include <QProgressBar>
#include <QString>
#include <QTimer>

class ProgressBar : public QProgressBar {
    Q_OBJECT
public:
    explicit ProgressBar(QWidget *parent = nullptr);

    void setup_GUI();

    // QProgressBar's, and the bar's accessible name follows the text it shows,
    // so that a screen reader reads what is written on it.
    void setFormat(const QString &format);

    int steps = 100;         // maximum minus minimum, at least 1
    int min_interval = 50;   // ms
    QTimer *timer = nullptr; // stopped directly by the wiring
    QElapsedTimer clock;     // invalid until the first run
    int duration = 10000;    // ms

signals:
    void finished();

public slots:
    // A negative (or NaN) duration in seconds keeps the one in force.
    void startAutoProgress(const QString &format, double duration = -1);
    void startAutoProgress();
    void increase();
    // The work of a phase as the child reports it: value of maximum, the
    // range 0..maximum. Ends a timed run.
    void showProgress(const QString &format, qint64 value, qint64 maximum);
    // A bar that moves without a value (the range 0..0, no text of its own):
    // for work whose length nobody reports. Ends a timed run.
    void showBusy(const QString &name = QString());

protected:
    // Shown or hidden, the name says what the bar shows now.
    bool event(QEvent *event) override;

private:
    // What assistive technology reads as the bar's name: its text while it
    // is shown (for a busy bar the name given to it), nothing while hidden.
    void name_for_accessibility();
    QString busy_name;
};
