// The program as main() runs it, plus a script of user actions: on entering a
// state of the upgrade machine it prints what the window shows, and it can
// click the install button, press a key or change the simulated unit. The
// script comes from LUMETRA_DRIVE, e.g. "B2>click;B6>config:no_unit;B1>key:Q":
// each step waits for its state to be entered after the previous step, and
// may hold several actions separated by commas ("B2>grab:b2.png,click").
// "grab:FILE" saves a picture of the window; "grab:MS:FILE" waits MS first;
// "grabscreen:FILE" one of the whole screen (on a platform that has one).
// "answer:yes" or "answer:no" (optionally ":FILE" for a picture of the window
// with the box) answers the next message box, which a later action opens.
// "grablog:FILE" shows the log window and saves a picture of it; "showlog"
// prints what it shows, as a line "LOG|title|first line|log" (line feeds as \n).
// "wait:MS" lets the program run for MS before the next action.
// "await:TEXT" holds the actions after it until the status line contains
// TEXT; "show" prints what the window shows now, as a line "SHOWN|...".
// "awaitbar:TEXT:PERCENT" holds them until the progress bar is shown with TEXT
// in its format and at least PERCENT percent of its range.
// Every change of the status line is printed as a line "STATUS|text", every
// change of the progress bar as "BAR|MS|shown|minimum|maximum|value|format"
// with MS the time in milliseconds of CLOCK_MONOTONIC (shared with the other
// processes of the machine, so that a test can compare it with a unit's log),
// and every progress step the window receives as
// "PROGRESS|MS|phase|done|total|percent|ended" ("EMITTED|..." where the
// worker sends it).
// LUMETRA_DRIVE_LAYOUT names a layout file that start-up reads instead of the
// carried one.
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QState>
#include <QStringList>
#include <QTextBrowser>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <time.h>

#include "control/sm_b.h"
#include "frame/about.h"
#include "frame/gui_init.h"
#include "frame/termination.h"
#include "gui/log_window.h"
#include "gui/main_window.h"
#include "gui/progress_bar.h"
#include "sim/simulator.h"

namespace {

struct Step {
    QString state;
    QString action;
};

QList<Step> steps;
int next_step = 0;

bool self_test_warning_shown()
{
    const auto* label = mainWindow->findChild<QLabel*>(QStringLiteral("selftest_warning"));
    return label && label->isVisible();
}

void print_window(const QString& state, const char* kind = "WINDOW")
{
    const QString line =
        QString("%1|%2|button=%3|status=%4|bar=%5|format=%6|value=%7|warning=%8\n")
            .arg(QLatin1String(kind))
            .arg(state)
            .arg(mainWindow->installButton->isEnabled() ? 1 : 0)
            .arg(mainWindow->statusLabel->text().replace('\n', "\\n"))
            .arg(mainWindow->progressBar->isVisible() ? 1 : 0)
            .arg(mainWindow->progressBar->format())
            .arg(mainWindow->progressBar->value())
            .arg(self_test_warning_shown() ? 1 : 0);
    std::fputs(line.toUtf8().constData(), stdout);
    std::fflush(stdout);
}

// The main window with the box over it, as the user sees them.
void grab_with_box(QWidget* box, const QString& file)
{
    const QRect area = mainWindow->geometry().united(box->geometry());
    const qreal ratio = mainWindow->devicePixelRatioF();
    QImage image(area.size() * ratio, QImage::Format_RGB32);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::darkGray);
    QPainter painter(&image);
    painter.drawPixmap(mainWindow->geometry().topLeft() - area.topLeft(), mainWindow->grab());
    painter.drawPixmap(box->geometry().topLeft() - area.topLeft(), box->grab());
    painter.end();
    image.save(file);
}

void answer_next_box(const QString& how)
{
    const QStringList parts = how.split(':');
    const QMessageBox::StandardButton button = parts.first() == "yes" ? QMessageBox::Yes : QMessageBox::No;
    const QString file = parts.size() > 1 ? parts.last() : QString();
    auto* poll = new QTimer(mainWindow.data());
    QObject::connect(poll, &QTimer::timeout, poll, [poll, button, file] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        poll->stop();
        const QString line = QString("BOX|%1|%2\n").arg(box->windowTitle(), box->text().replace('\n', "\\n"));
        std::fputs(line.toUtf8().constData(), stdout);
        std::fflush(stdout);
        if (!file.isEmpty())
            grab_with_box(box, file);
        box->button(button)->click();
        poll->deleteLater();
    });
    poll->start(20);
}

void perform(const QString& action)
{
    if (action == "click") {
        QTest::mouseClick(mainWindow->installButton, Qt::LeftButton);
    } else if (action.startsWith("key:")) {
        const QString key = action.mid(4);
        QTest::keyClick(mainWindow.data(), key == "Escape" ? Qt::Key_Escape
                                           : key == "A"    ? Qt::Key_A
                                                           : Qt::Key_Q);
    } else if (action.startsWith("grablog:")) {
        const QString file = action.mid(8);
        if (logWindow && !logWindow->dialog->isVisible())
            logWindow->toggle_visibility(mainWindow.data());
        QCoreApplication::processEvents(); // laid out and filled
        if (logWindow)
            logWindow->dialog->grab().save(file);
    } else if (action.startsWith("grabscreen:")) {
        QCoreApplication::processEvents(); // laid out and painted
        QGuiApplication::primaryScreen()->grabWindow(0).save(action.mid(11));
    } else if (action == "showlog") {
        const LogWindowDialog* dialog = logWindow->dialog;
        const QString line = QString("LOG|%1|%2|%3\n")
                                 .arg(dialog->windowTitle(),
                                      dialog->fileLabel->isHidden() ? QString() : dialog->fileLabel->text(),
                                      dialog->textBrowser->toPlainText().replace('\n', "\\n"));
        std::fputs(line.toUtf8().constData(), stdout);
        std::fflush(stdout);
    } else if (action.startsWith("answer:")) {
        answer_next_box(action.mid(7));
    } else if (action.startsWith("config:")) {
        simulator::sim_setup_prepared_config(action.mid(7));
    } else if (action.startsWith("wait:")) {
        QTest::qWait(action.mid(5).toInt()); // the program runs meanwhile
    } else if (action.startsWith("grab:")) {
        const QStringList parts = action.mid(5).split(':');
        const QString file = parts.last();
        const int delay = parts.size() > 1 ? parts.first().toInt() : 0;
        if (delay == 0)
            mainWindow->grab().save(file);
        else
            QTimer::singleShot(delay, mainWindow.data(), [file] { mainWindow->grab().save(file); });
    }
}

QString active_state()
{
    for (QState* state : sm_B->findChildren<QState*>())
        if (state->active())
            return state->objectName();
    return QString();
}

bool bar_reached(const QString& how)
{
    const int at = how.lastIndexOf(':');
    const QString text = at < 0 ? how : how.left(at);
    const int percent = at < 0 ? 0 : how.mid(at + 1).toInt();
    const QProgressBar* bar = mainWindow->progressBar;
    const qint64 range = qint64(bar->maximum()) - bar->minimum();
    return bar->isVisible() && bar->format().contains(text) && range > 0 &&
           (qint64(bar->value()) - bar->minimum()) * 100 >= percent * range;
}

// Carries out the actions in order; "await:" polls the status line, "awaitbar:" the bar.
void perform_from(QStringList actions)
{
    while (!actions.isEmpty()) {
        const QString action = actions.takeFirst();
        if (action.startsWith("await:") || action.startsWith("awaitbar:")) {
            const bool waits = action.startsWith("await:")
                                   ? !mainWindow->statusLabel->text().contains(action.mid(6))
                                   : !bar_reached(action.mid(9));
            if (waits) {
                actions.prepend(action);
                QTimer::singleShot(50, mainWindow.data(), [actions] { perform_from(actions); });
                return;
            }
        } else if (action == "show") {
            print_window(active_state(), "SHOWN");
        } else {
            perform(action);
        }
    }
}

void on_entered(const QString& state)
{
    print_window(state);
    if (next_step < steps.size() && state.startsWith(steps[next_step].state + ":")) {
        const QStringList actions = steps[next_step++].action.split(',');
        // Act from the event loop, as a user would, not inside the transition.
        QTimer::singleShot(0, mainWindow.data(), [actions] { perform_from(actions); });
    }
}

} // namespace

// The status line changes outside state entries too (a signal's answer).
void print_status_changes()
{
    static QString last;
    const QString now = mainWindow->statusLabel->text().replace('\n', "\\n");
    if (now == last)
        return;
    last = now;
    std::fputs(QString("STATUS|%1\n").arg(now).toUtf8().constData(), stdout);
    std::fflush(stdout);
}

double monotonic_ms()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) * 1000.0 + double(t.tv_nsec) / 1e6;
}

void print_progress(const char* kind, int phase, qint64 done, qint64 total, int percent, bool ended)
{
    const QString line = QString("%1|%2|%3|%4|%5|%6|%7\n")
                             .arg(QLatin1String(kind))
                             .arg(monotonic_ms(), 0, 'f', 3)
                             .arg(phase)
                             .arg(done)
                             .arg(total)
                             .arg(percent)
                             .arg(ended ? 1 : 0);
    std::fputs(line.toUtf8().constData(), stdout); // one call: whole lines from either thread
    std::fflush(stdout);
}

void print_bar_changes()
{
    static QString last;
    const QProgressBar* bar = mainWindow->progressBar;
    const QString now = QString("%1|%2|%3|%4|%5")
                            .arg(bar->isVisible() ? 1 : 0)
                            .arg(bar->minimum())
                            .arg(bar->maximum())
                            .arg(bar->value())
                            .arg(bar->format());
    if (now == last)
        return;
    last = now;
    std::fputs(QString("BAR|%1|%2\n").arg(monotonic_ms(), 0, 'f', 3).arg(now).toUtf8().constData(), stdout);
    std::fflush(stdout);
}

int main(int argc, char** argv)
{
    install_termination_handlers();
    if (const auto code = answer_command_line(argc, argv))
        return *code;
    int result = 0;
    {
        QApplication app(argc, argv);
        for (const QString& step : qEnvironmentVariable("LUMETRA_DRIVE").split(';', Qt::SkipEmptyParts)) {
            const int at = step.indexOf('>');
            steps.append({step.left(at), step.mid(at + 1)});
        }
        // A layout file in place of the carried one, for the start-up edges.
        if (qEnvironmentVariableIsSet("LUMETRA_DRIVE_LAYOUT"))
            carried_layout = qEnvironmentVariable("LUMETRA_DRIVE_LAYOUT");
        if (!GUI_init())
            return start_up_failed_exit_code;
        quit_on_termination_signals(&app);
        auto* status_watch = new QTimer(mainWindow.data());
        QObject::connect(status_watch, &QTimer::timeout, status_watch, print_status_changes);
        status_watch->start(20);
        // A new value is stamped as soon as the code that set it has finished
        // (it may change the format or the range right after); the rest of
        // the changes, which have no signal, within 50 ms.
        QObject::connect(mainWindow->progressBar, &QProgressBar::valueChanged, mainWindow.data(),
                         [] { QTimer::singleShot(0, mainWindow.data(), print_bar_changes); });
        QObject::connect(sm_B, &SM_B::sig_Progress, mainWindow.data(), [](int phase, qint64 done, qint64 total,
                                                                           int percent, bool ended) {
            print_progress("PROGRESS", phase, done, total, percent, ended);
        });
        // Also where the worker emits it, in its own thread: what comes late
        // there came late from dfu-util or the runner, not from the window.
        if (sm_A)
            QObject::connect(sm_A, &SM_A::sig_Progress, sm_A, [](int phase, qint64 done, qint64 total,
                                                                 int percent, bool ended) {
                print_progress("EMITTED", phase, done, total, percent, ended);
            }, Qt::DirectConnection);
        auto* bar_watch = new QTimer(mainWindow.data());
        QObject::connect(bar_watch, &QTimer::timeout, bar_watch, print_bar_changes);
        bar_watch->start(50);
        for (QState* state : sm_B->findChildren<QState*>())
            QObject::connect(state, &QState::entered, state,
                             [state] { on_entered(state->objectName()); });
        result = app.exec();
        result = GUI_cleanup(result);
    }
    return result;
}
