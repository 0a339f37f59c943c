#pragma once
// The log window: every message shown in a dialog, in a fixed-width font and
// after the local time it was logged at, and echoed to standard error; a
// fatal message ends the program after it has been shown.
//
// Threads: a message logged on another thread is echoed to standard error at
// once, on that thread, and its type and text are queued to the GUI thread,
// which appends them before any later message of its own; so the echo and the
// dialog both keep the order of logging, and widgets are touched on the GUI
// thread only. A fatal message from another thread waits at most 2 s for the
// GUI thread to show it (it may be the one that is blocked), then aborts.

#include <QDate>
#include <QDateTime>
#include <QDialog>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QWaitCondition>

#include <vector>

class QCloseEvent;
class QKeyEvent;
class QLabel;
class QMainWindow;
class QPushButton;
class QTextBrowser;

class LogWindowDialog : public QDialog {
    Q_OBJECT
public:
    explicit LogWindowDialog(QWidget *parent = nullptr);

    // The first line: where this run's log is kept, or why no copy is kept.
    QLabel *fileLabel = nullptr;
    QTextBrowser *textBrowser = nullptr;
    QPushButton *clearButton = nullptr;
    QPushButton *saveButton = nullptr;
    QPushButton *hideButton = nullptr;

    // The file this run's log is written to; an empty path with the reason
    // why none is.
    void setLogFile(const QString &path, const QString &why_none = QString());
    // Without the log window option no message comes here: the log says in
    // one line how to see it.
    void showHowToSeeTheLog();

public slots:
    // Safe to call from any thread (see above).
    void outputMessage(QtMsgType type, const QMessageLogContext &context, const QString &msg);
    // Empties the log; one that shows a warning or worse only once the user
    // has said yes.
    void clearLog();

protected slots:
    void save();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    struct Pending {
        QtMsgType type;
        QString msg;
        QDateTime logged;
    };

    void append_plain(const QString &paragraph, const QDateTime &logged);
    void show_paragraph(QtMsgType type, const QString &msg, const QDateTime &logged);
    // GUI thread only.
    void show_pending();
    void show_taken(const std::vector<Pending> &taken);

    QMutex mutex; // guards pending, fatal_shown and the order of the echo
    QWaitCondition fatal_shown_changed;
    std::vector<Pending> pending;
    bool drain_posted = false;
    int fatal_queued = 0; // fatal messages queued by other threads
    int fatal_shown = 0;  // of those, the ones the GUI thread has shown
    QDate first_entry;    // the day of the first entry shown since the last clear
    bool holds_failure = false; // a warning or worse shown since the last clear
    bool file_kept = false;     // a copy of the log is written to a file
};

class LogWindow : public QObject {
    Q_OBJECT
public:
    explicit LogWindow(QObject *parent = nullptr);
    ~LogWindow() override;

    LogWindowDialog *dialog = nullptr; // made without a parent, deleted here

signals:
    void sendMessage(QtMsgType type, const QMessageLogContext &context, const QString &msg);

public slots:
    void outputMessage(QtMsgType type, const QMessageLogContext &context, const QString &msg);
    // Hides the dialog if visible, else shows it beside mainWindow: to its
    // right where the screen has room, else to its left, else as close to it
    // as the screen's available area allows (so its buttons stay in view).
    void toggle_visibility(QMainWindow *mainWindow);
};
