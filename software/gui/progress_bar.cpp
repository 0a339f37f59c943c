#include "gui/progress_bar.h"

#include <QEvent>

#include <algorithm>

ProgressBar::ProgressBar(QWidget *parent) : QProgressBar(parent), timer(new QTimer(this))
{
    setup_GUI();
    connect(timer, &QTimer::timeout, this, &ProgressBar::increase);
    // A format with %p changes its text with the value.
    connect(this, &QProgressBar::valueChanged, this, &ProgressBar::name_for_accessibility);
    name_for_accessibility();
}

void ProgressBar::setFormat(const QString &format)
{
    QProgressBar::setFormat(format);
    name_for_accessibility();
}

bool ProgressBar::event(QEvent *event)
{
    const bool handled = QProgressBar::event(event);
    if (event->type() == QEvent::Show || event->type() == QEvent::Hide)
        name_for_accessibility();
    return handled;
}

void ProgressBar::name_for_accessibility()
{
    // A busy bar shows no text: it has the name showBusy() gave it.
    const QString shown = isHidden() ? QString() : (minimum() == 0 && maximum() == 0) ? busy_name : text();
    // Set only on a change: each change is announced to assistive technology.
    if (accessibleName() != shown)
        setAccessibleName(shown);
}

void ProgressBar::setup_GUI()
{
    setRange(0, 100);
    setStyleSheet("\n"
                  "QProgressBar {\n"
                  "    border: 2px solid grey;\n"
                  "    border-radius: 5px;\n"
                  "    text-align: center;\n"
                  "}\n"
                  "\n"
                  "QProgressBar::chunk {\n"
                  "    background-color: rgba(160,240,140,100%);\n"
                  "    width: 5px;\n"
                  "}\n");
}

void ProgressBar::startAutoProgress(const QString &format, double seconds)
{
    timer->stop();
    // After a busy bar or a reported phase: back to the timed run's range.
    if (minimum() != 0 || maximum() != 100)
        setRange(0, 100);
    setValue(minimum());
    setFormat(format);
    if (seconds >= 0) // false for NaN too
        duration = std::max(static_cast<int>(seconds * 1000), 1);
    startAutoProgress();
}

void ProgressBar::startAutoProgress()
{
    steps = std::max(maximum() - minimum(), 1);
    setValue(minimum());
    timer->setInterval(std::max(min_interval, duration / steps));
    timer->start();
    clock.start();
    show();
}

void ProgressBar::increase()
{
    setValue(static_cast<int>(steps * (static_cast<double>(clock.elapsed()) / duration)));
    if (clock.elapsed() > duration) {
        // Stopped before the signal, so that a run finishes once.
        timer->stop();
        setValue(maximum());
        emit finished();
    }
}

void ProgressBar::showProgress(const QString &format, qint64 value, qint64 maximum)
{
    timer->stop();
    // QProgressBar holds ints; an image of a few MB fits, a scale keeps the
    // bar right for anything larger.
    const qint64 scale = std::max<qint64>(1, maximum / 0x7fffffff + 1);
    const int top = static_cast<int>(std::max<qint64>(maximum / scale, 1));
    // A bar whose value lies outside a new range resets itself to -1 (seen by
    // assistive technology): move it to 0, which every range here holds, first.
    if (minimum() != 0 || QProgressBar::maximum() != top) {
        if (QProgressBar::value() < 0 || QProgressBar::value() > top)
            setValue(0);
        setRange(0, top);
    }
    setFormat(format);
    setValue(static_cast<int>(std::clamp<qint64>(value / scale, 0, top)));
    show();
}

void ProgressBar::showBusy(const QString &name)
{
    timer->stop();
    setRange(0, 0);
    setFormat(QString());
    // The bar shows no text in this range; its name still says what runs.
    busy_name = name;
    name_for_accessibility();
    show();
}
