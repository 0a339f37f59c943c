// The log window: paragraph and standard-error formats, saving, showing and
// hiding, messages from another thread, and fatal messages (in a subprocess).

#include "gui/log_window.h"

#include "gui/stderr_capture.h"

#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>
#include <QTextFrame>
#include <QTimer>
#include <QVBoxLayout>
#include "helpers/test_platform.h"
#include <QLabel>
#include <QThread>
#include <QtTest>
#include <QStandardPaths>

#include <csignal>
#include <functional>
#include <memory>

namespace {

// Target of route_to_log_window. QPointer turns null when the window is destroyed, so a message
// logged after that is dropped instead of being emitted on a dead object.
QPointer<LogWindow> routed_to;

// What start-up installs with the log window option.
void route_to_log_window(QtMsgType type, const QMessageLogContext &context, const QString &msg)
{
    // A message handler runs on whichever thread logged, so this emit can come from a worker;
    // messages_from_another_thread checks that the text is still appended on the GUI thread.
    if (LogWindow *window = routed_to.data())
        emit window->sendMessage(type, context, msg);
}

// Answers the modal dialogs that LogWindowDialog::save opens: the file dialog
// through `answer` (called on each tick until it returns true), an overwrite
// question with Yes; any other message box is recorded and closed with OK.
class ModalAnswerer : public QObject {
public:
    // Create it before the click that opens the dialog: that click does not return until the
    // dialog is closed, so nothing after it could answer.
    explicit ModalAnswerer(std::function<bool(QFileDialog *)> answer) : answer(std::move(answer))
    {
        // Ticks arrive only while an event loop runs, here the modal dialog's own nested loop.
        startTimer(10);
    }

    // Overwrite questions are answered without being recorded, so an empty list means that no
    // warning was shown, not that no box opened.
    QStringList boxes; // "title|text"
    // What the dialog proposed when first seen, before `answer` could change it.
    QString file_dialog_title, file_dialog_selection, file_dialog_filter;
    QStringList file_dialog_filters;
    QWidget *file_dialog_parent = nullptr;

protected:
    // Each tick deals with the one modal widget that is active. While an overwrite question is
    // open that is the question, not the file dialog beneath it, so the question is answered
    // first.
    void timerEvent(QTimerEvent *) override
    {
        QWidget *modal = QApplication::activeModalWidget();
        if (auto *box = qobject_cast<QMessageBox *>(modal)) {
            // button() is null when the box has no such button; that is how a question is told
            // from a plain notice, which must then have an OK button.
            if (QAbstractButton *yes = box->button(QMessageBox::Yes)) {
                yes->click();
                return;
            }
            boxes << box->windowTitle() + "|" + box->text();
            box->button(QMessageBox::Ok)->click();
        } else if (auto *dialog = qobject_cast<QFileDialog *>(modal)) {
            // Wait until the dialog is on screen, so that neither the record nor the answer is
            // taken from one still being set up.
            if (!dialog->isVisible())
                return;
            // The mark sits on the dialog itself, not in this object, so a second file dialog
            // would be recorded afresh. An unset property reads as false.
            if (!dialog->property("seen").toBool()) {
                dialog->setProperty("seen", true);
                file_dialog_title = dialog->windowTitle();
                // value(0) gives an empty string when nothing is selected, where first() would
                // need an entry.
                file_dialog_selection = dialog->selectedFiles().value(0);
                file_dialog_filters = dialog->nameFilters();
                file_dialog_filter = dialog->selectedNameFilter();
                file_dialog_parent = dialog->parentWidget();
            }
            // Once `answer` has returned true it is not called again for this dialog, so later
            // ticks cannot queue a second accept while the first is still being handled.
            if (!dialog->property("answered").toBool())
                dialog->setProperty("answered", answer(dialog));
        }
    }

private:
    std::function<bool(QFileDialog *)> answer;
};

// The dialog may still be loading its directory and reselect its proposal:
// accept only once it holds the chosen path.
std::function<bool(QFileDialog *)> choose(const QString &path)
{
    // The path is captured by value, as the function outlives this call. It usually takes two
    // ticks or more: one types the path and returns false, a later one finds it selected and
    // accepts.
    return [path](QFileDialog *dialog) {
        if (dialog->selectedFiles().value(0) != path) {
            // Typed as a user would; selectFile() does not always win against
            // the dialog's own selection of an existing file.
            if (auto *edit = dialog->findChild<QLineEdit *>("fileNameEdit"))
                edit->setText(path);
            // Not answered yet: the next tick looks whether the typed path has held.
            return false;
        }
        // Queued: an overwrite question opens a nested loop, in which the
        // answerer's timer must be able to fire again.
        QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
        return true;
    };
}

// Each entry begins with the local time it was logged at.
const QString stamp = "\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d ";

// The log's text without the times at the start of its entries.
QString without_times(const QTextBrowser *browser)
{
    // With MultilineOption, ^ matches at the start of each line, so every entry loses its time and
    // not just the first: "09:05:07.123 kept" becomes "kept".
    return browser->toPlainText().remove(
        QRegularExpression("^" + stamp, QRegularExpression::MultilineOption));
}

// The marker keeps a file that cannot be opened apart from an empty one, which gives an empty
// array.
QByteArray read_file(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

} // namespace

// Each test builds its own dialog or window, so no log text passes from one to the next. The home
// folder is shared, though, and files saved there by one test are still there for those that
// follow. A slot ending in _data supplies the rows for the slot of the same name.
class TstLogWindow : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void formats_data();
    void formats();
    void save_writes_the_log();
    void save_proposal_data();
    void save_proposal();
    void title_and_first_line_data();
    void title_and_first_line();
    void clear_asks_before_dropping_a_failure_data();
    void clear_asks_before_dropping_a_failure();
    void clear_then_save_writes_no_entry();
    void cancelled_save_changes_nothing();
    void failing_save_shows_the_warning_data();
    void failing_save_shows_the_warning();
    void toggle_visibility();
    void placement_data();
    void placement();
    void fixed_width_font();
    void keys_do_nothing_close_hides();
    void messages_from_another_thread();
    void fatal_data();
    void fatal();

private:
    // Stands in for the user's home folder during the whole run and is deleted with this object.
    QTemporaryDir home;
};

// Runs once before the other tests. The environment has to be changed here, before a dialog works
// out which folder to propose.
void TstLogWindow::initTestCase()
{
    QVERIFY(home.isValid());
    // On XDG platforms the documents folder is looked up from HOME, so the tests neither depend on
    // nor write to the real home folder.
    qputenv("HOME", home.path().toLocal8Bit());
    qunsetenv("XDG_CONFIG_HOME"); // the documents folder as the user's own settings name it
}

// `paragraph` is the window's text after the time, `echo` the complete line on standard error.
// Both empty means that the message must leave no trace in either place.
void TstLogWindow::formats_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<bool>("with_context");
    QTest::addColumn<QString>("msg");
    QTest::addColumn<QString>("paragraph");
    QTest::addColumn<QString>("echo");

    QTest::newRow("debug") << int(QtDebugMsg) << true << "hello" << "Debug: hello"
                           << "Debug: hello (file.cpp:12, void f(int))";
    QTest::newRow("info") << int(QtInfoMsg) << true << "x" << "x" << "Info: x (file.cpp:12, void f(int))";
    QTest::newRow("info, empty context") << int(QtInfoMsg) << false << "x" << "x"
                                         << "Info: x ((null):0, (null))";
    QTest::newRow("warning") << int(QtWarningMsg) << true << "w" << "Warning: w"
                             << "Warning: w (file.cpp:12, void f(int))";
    // The two places spell this type differently: CRITICAL in the window, Critical on standard
    // error.
    QTest::newRow("critical") << int(QtCriticalMsg) << false << "c" << "CRITICAL: c"
                              << "Critical: c ((null):0, (null))";
    // Messages carry text from the unit's flash: markup is shown as it was logged.
    QTest::newRow("markup is shown as text")
        << int(QtInfoMsg) << false << "<b>bold</b> text" << "<b>bold</b> text"
        << "Info: <b>bold</b> text ((null):0, (null))";
    QTest::newRow("tables, images and colours are shown as text")
        << int(QtWarningMsg) << false
        << "Rev.: <table><tr><td>C9</td></tr></table><img src=\"x.png\"><font color=red>!"
        << "Warning: Rev.: <table><tr><td>C9</td></tr></table><img src=\"x.png\"><font color=red>!"
        << "Warning: Rev.: <table><tr><td>C9</td></tr></table><img src=\"x.png\"><font color=red>! "
           "((null):0, (null))";
    // Read as HTML, "&lt;" would turn into "<" and "<br>" would break the line; here both must
    // come out character for character.
    QTest::newRow("entities stay as written") << int(QtDebugMsg) << false << "a &lt; b &amp; <br>c"
                                              << "Debug: a &lt; b &amp; <br>c"
                                              << "Debug: a &lt; b &amp; <br>c ((null):0, (null))";
    // A message put through QString::arg or a printf format could lose or replace "%1" and "% ".
    QTest::newRow("percent signs stay") << int(QtDebugMsg) << false << "100% %1" << "Debug: 100% %1"
                                        << "Debug: 100% %1 ((null):0, (null))";
    // 42 is not a QtMsgType value: nothing may be shown or echoed.
    QTest::newRow("unknown type") << 42 << true << "gone" << "" << "";
}

// Hands one message to a dialog that is never shown, then checks its three results: the paragraph
// in the window, the line on standard error and the formatting stored in the document.
void TstLogWindow::formats()
{
    QFETCH(int, type);
    QFETCH(bool, with_context);
    QFETCH(QString, msg);
    QFETCH(QString, paragraph);
    QFETCH(QString, echo);

    LogWindowDialog dialog;
    const QMessageLogContext context("file.cpp", 12, "void f(int)", "default");
    const QMessageLogContext empty;
    // Created after the dialog, so that it catches only what outputMessage writes.
    StderrCapture err;
    // Taken on both sides of the call, to bracket the time that the entry carries.
    const QTime before = QTime::currentTime();
    dialog.outputMessage(QtMsgType(type), with_context ? context : empty, msg);
    const QTime after = QTime::currentTime();
    const QStringList lines = err.lines();
    err.restore();

    const QString shown = dialog.textBrowser->toPlainText();
    if (paragraph.isEmpty()) {
        QCOMPARE(shown, QString());
    } else {
        // After the local time it was logged at; standard error has no time.
        QCOMPARE(shown.mid(13), paragraph);
        // The time takes 12 characters, as in "09:05:07.123", and a space follows: hence 13 here
        // and in mid(13) above.
        const QTime at = QTime::fromString(shown.left(13), "hh:mm:ss.zzz ");
        // If midnight passes during the call, `before` (23:59:59.999) is later than `after`
        // (00:00:00.002). No range can be checked then, only that the time is a valid one.
        QVERIFY2(at.isValid() && (before <= after ? before <= at && at <= after : true), qPrintable(shown));
    }
    QCOMPARE(lines, echo.isEmpty() ? QStringList() : QStringList(echo));
    QVERIFY(dialog.isHidden()); // appended while hidden

    // Every entry keeps the plain look: no colour, font or image from a message.
    const QTextDocument *document = dialog.textBrowser->document();
    // Visits each run of equally formatted text in every paragraph. For the unknown type the
    // document is one empty block without fragments, and the inner loop does nothing.
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat format = it.fragment().charFormat();
            // hasProperty tells whether a property was set at all, so even a colour equal to the
            // default one would be noticed.
            QVERIFY(!format.hasProperty(QTextFormat::ForegroundBrush));
            QVERIFY(!format.isImageFormat());
            QVERIFY(!format.hasProperty(QTextFormat::FontWeight));
        }
        QVERIFY(!block.textList());
    }
    QCOMPARE(document->rootFrame()->childFrames().size(), 0); // no table
}

// Saves four entries of different types, two of them holding markup, through the real file dialog,
// and compares the whole file as well as what the dialog proposed.
void TstLogWindow::save_writes_the_log()
{
    LogWindowDialog dialog;
    const QMessageLogContext empty;
    StderrCapture err;
    dialog.outputMessage(QtInfoMsg, empty, "first");
    dialog.outputMessage(QtDebugMsg, empty, "second");
    dialog.outputMessage(QtWarningMsg, empty, "<i>third</i>");
    dialog.outputMessage(QtInfoMsg, empty, "Rev.: <span style=\"color:red\">C&amp;9</span><br>x");
    err.restore();

    const QString path = home.filePath("saved.log");
    ModalAnswerer answerer(choose(path));
    // Returns only after the file dialog has been answered and closed, so the file can be read
    // right away.
    dialog.saveButton->click();

    // The day and the time zone once at the top, each entry with its time,
    // and a line feed at the end.
    const QString saved = QString::fromLocal8Bit(read_file(path));
    // The pattern covers the file from its first character to its last, so an extra, missing or
    // reordered entry fails too. The markup is escaped, as it must be found literally.
    const QRegularExpressionMatch match =
        QRegularExpression("^Log of (\\d{4}-\\d\\d-\\d\\d), local time \\(UTC[+-]\\d\\d:\\d\\d\\)\n"
                           + stamp + "first\n" + stamp + "Debug: second\n" + stamp + "Warning: <i>third</i>\n"
                           + stamp + QRegularExpression::escape("Rev.: <span style=\"color:red\">C&amp;9</span><br>x")
                           + "\n$")
            .match(saved);
    QVERIFY2(match.hasMatch(), qPrintable(saved));
    // The pattern checks digits only and would let 2026-99-99 through; parsing rejects a date that
    // does not exist.
    QCOMPARE(QDate::fromString(match.captured(1), Qt::ISODate).isValid(), true);
    // Yesterday is accepted as well, in case midnight passes between the save and this check.
    QVERIFY(saved.startsWith("Log of " + QDate::currentDate().toString(Qt::ISODate))
            || saved.startsWith("Log of " + QDate::currentDate().addDays(-1).toString(Qt::ISODate)));
    QVERIFY(answerer.boxes.isEmpty());
    QCOMPARE(answerer.file_dialog_title, QString("Save Log Output"));
#if defined(Q_OS_WIN)
    // Windows has the Documents folder of its own, wherever HOME points.
    const QString proposed = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
#else
    const QString proposed = home.path();
#endif
    // Only the shape of the name is checked here, such as 20261101-090507; save_proposal reads the
    // digits back as a time.
    QVERIFY2(QRegularExpression("^" + QRegularExpression::escape(proposed) + "/lumetra-upgrade-\\d{8}-\\d{6}\\.txt$")
                 .match(answerer.file_dialog_selection).hasMatch(),
             qPrintable(answerer.file_dialog_selection));
    QCOMPARE(answerer.file_dialog_filters, QStringList({"Text Files (*.txt)", "All Files (*)"}));
    QCOMPARE(answerer.file_dialog_filter, QString("Text Files (*.txt)"));
    QCOMPARE(answerer.file_dialog_parent, &dialog);
}

void TstLogWindow::save_proposal_data()
{
#if defined(Q_OS_WIN)
    // Skipping in the data function skips save_proposal as a whole, before any row is made.
    QSKIP("the folders proposed here are XDG's (HOME, user-dirs.dirs); Windows proposes its Documents folder");
#endif
    QTest::addColumn<QString>("documents"); // made in the home folder; empty: none
    QTest::addColumn<QString>("user_dirs"); // the documents folder that user-dirs.dirs names
    QTest::addColumn<QString>("folder");    // proposed, relative to the home folder

    QTest::newRow("no documents folder: the home folder") << "" << "" << "";
    QTest::newRow("the documents folder") << "Documents" << "" << "Documents";
    QTest::newRow("the one the user's settings name") << "Papers" << "Papers" << "Papers";
    // The settings name $HOME/Gone, which no row creates, so the home folder itself must be
    // proposed.
    QTest::newRow("named, but missing: the home folder") << "" << "Gone" << "";
}

// A name of the time of the save, so that no earlier log is proposed for
// overwriting, in the user's documents folder.
void TstLogWindow::save_proposal()
{
    QFETCH(QString, documents);
    QFETCH(QString, user_dirs);
    QFETCH(QString, folder);

    // The place where the lookup finds it, given that initTestCase set HOME and removed
    // XDG_CONFIG_HOME.
    const QString config = home.filePath(".config/user-dirs.dirs");
    if (!documents.isEmpty())
        QVERIFY(QDir(home.path()).mkpath(documents));
    if (!user_dirs.isEmpty()) {
        QVERIFY(QDir(home.path()).mkpath(".config"));
        // Closed at the end of this block, which puts the line on disk before the dialog looks for
        // the folder.
        QFile file(config);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // For the row with "Papers" this writes XDG_DOCUMENTS_DIR="$HOME/Papers"; $HOME stays as
        // text for the reader of the file to replace.
        file.write(QString("XDG_DOCUMENTS_DIR=\"$HOME/%1\"\n").arg(user_dirs).toUtf8());
    }
    // Runs on every way out, also when a failing QVERIFY returns early. The rows share one home
    // folder, and a leftover Documents folder or settings file would change what the next row is
    // offered.
    const auto tidy = qScopeGuard([&] {
        QFile::remove(config);
        if (!documents.isEmpty())
            QDir(home.filePath(documents)).removeRecursively();
    });

    LogWindowDialog dialog;
    // The proposal is recorded before this is called, so the dialog can be cancelled and no file
    // is written.
    ModalAnswerer answerer([](QFileDialog *d) {
        d->reject();
        return true;
    });
    // The name holds whole seconds only: a save at 10:00:00.700 is named 10:00:00, which is
    // earlier than the moment before the click. A second of slack allows for that.
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    dialog.saveButton->click();
    const QDateTime after = QDateTime::currentDateTime().addSecs(1);

    const QString expected_folder = folder.isEmpty() ? home.path() : home.filePath(folder);
    const QRegularExpressionMatch match =
        QRegularExpression("^" + QRegularExpression::escape(expected_folder) + "/lumetra-upgrade-(\\d{8}-\\d{6})\\.txt$")
            .match(answerer.file_dialog_selection);
    QVERIFY2(match.hasMatch(), qPrintable(answerer.file_dialog_selection));
    // An impossible time such as 99 hours gives an invalid QDateTime, and the range check after
    // this is meant to hold only for a real one.
    const QDateTime named = QDateTime::fromString(match.captured(1), "yyyyMMdd-HHmmss");
    QVERIFY2(before <= named && named <= after, qPrintable(match.captured(1)));
    QCOMPARE(answerer.file_dialog_filter, QString("Text Files (*.txt)"));
}

void TstLogWindow::title_and_first_line_data()
{
    QTest::addColumn<QString>("path");      // of the log file; empty: none
    QTest::addColumn<QString>("why_none");  // why there is none
    QTest::addColumn<bool>("log_option");   // started with -l
    QTest::addColumn<QString>("first");     // the first line; empty: none
    QTest::addColumn<QString>("log");       // what the log shows

    // The whole log text for a run without -l and without a file; where a file exists, a further
    // sentence that points to it is expected.
    const QString how = "The log is shown here only when the tool is started with -l (lumetra-upgrade -l).";
    QTest::newRow("with -l") << "/home/ann/.local/state/lumetra-upgrade/lumetra-upgrade-20261101-090507.txt"
                             << "" << true
                             << "This run's log is kept in "
                                "/home/ann/.local/state/lumetra-upgrade/lumetra-upgrade-20261101-090507.txt"
                             << "";
    QTest::newRow("without -l") << "/s/lumetra-upgrade/lumetra-upgrade-20261101-090507.txt" << "" << false
                                << "This run's log is kept in /s/lumetra-upgrade/lumetra-upgrade-20261101-090507.txt"
                                << how + " The file named above holds this run's log.";
    // The reason is passed without a full stop, and the expected first line ends with one.
    QTest::newRow("without -l, no file") << "" << "HOME is not set" << false
                                         << "No copy of this run's log is kept: HOME is not set." << how;
    QTest::newRow("with -l, no file") << "" << "the home folder is the root directory (HOME=/)" << true
                                      << "No copy of this run's log is kept: the home folder is the root "
                                         "directory (HOME=/)."
                                      << "";
}

// The window's title says whose log it is; its first line where the log is
// kept, and without -l the log says how to see it.
void TstLogWindow::title_and_first_line()
{
    QFETCH(QString, path);
    QFETCH(QString, why_none);
    QFETCH(bool, log_option);
    QFETCH(QString, first);
    QFETCH(QString, log);

    LogWindow window;
    LogWindowDialog *dialog = window.dialog;
    QCOMPARE(dialog->windowTitle(), QString("Lumetra Firmware Upgrade Tool - log"));
    // Set before the hint is asked for, as the hint's expected text depends on whether a log file
    // was named.
    dialog->setLogFile(path, why_none);
    if (!log_option)
        dialog->showHowToSeeTheLog();
    dialog->show();
    // The visibility and the geometry compared below mean something only once the window has been
    // shown and laid out.
    QVERIFY(QTest::qWaitForWindowExposed(dialog));

    QCOMPARE(dialog->layout()->itemAt(0)->widget(), dialog->fileLabel);
    QVERIFY(dialog->fileLabel->isVisible());
    // Being first in the layout does not prove the position on screen, so the label's lower edge
    // is also compared with the top of the text.
    QVERIFY(dialog->fileLabel->geometry().bottom() < dialog->textBrowser->geometry().top());
    QCOMPARE(dialog->fileLabel->text(), first);
    QVERIFY(dialog->fileLabel->textInteractionFlags() & Qt::TextSelectableByMouse);
    QCOMPARE(dialog->textBrowser->toPlainText(), log);
}

void TstLogWindow::clear_asks_before_dropping_a_failure_data()
{
    QTest::addColumn<QList<int>>("types"); // of the messages shown
    QTest::addColumn<bool>("file_kept");
    QTest::addColumn<QString>("answer");   // to the question; empty: none is asked
    QTest::addColumn<bool>("cleared");

    const int debug = QtDebugMsg, info = QtInfoMsg, warning = QtWarningMsg, critical = QtCriticalMsg;
    // Information and debug messages do not count as failures, so no question may come up.
    QTest::newRow("no failure: cleared at once") << QList<int>{info, debug} << true << "" << true;
    // The warning is followed by a harmless message: one failure anywhere in the log is enough for
    // the question.
    QTest::newRow("a warning, no: kept") << QList<int>{info, warning, info} << true << "no" << false;
    QTest::newRow("a critical message, yes: cleared") << QList<int>{critical} << true << "yes" << true;
    QTest::newRow("no copy kept, no: kept") << QList<int>{warning} << false << "no" << false;
}

// Fills the log, clicks Clear and checks whether a question came up, its wording, its default
// button and what is left in the log. Where the log was cleared, it goes on to check that the
// failure was forgotten as well.
void TstLogWindow::clear_asks_before_dropping_a_failure()
{
    QFETCH(QList<int>, types);
    QFETCH(bool, file_kept);
    QFETCH(QString, answer);
    QFETCH(bool, cleared);

    LogWindowDialog dialog;
    dialog.setLogFile(file_kept ? home.filePath("kept.txt") : QString(), "HOME is not set");
    StderrCapture err;
    for (int type : types)
        dialog.outputMessage(QtMsgType(type), QMessageLogContext(), "entry");
    err.restore();
    const QString shown = dialog.textBrowser->toPlainText();

    // These are filled in by the timer's lambda through references. The timer is declared after
    // them and so destroyed before them; no tick can reach them once they are gone.
    QStringList asked;
    QMessageBox::StandardButton default_button = QMessageBox::NoButton;
    // ModalAnswerer does not fit here, as it says Yes to each question and does not record it.
    QTimer poll;
    connect(&poll, &QTimer::timeout, this, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        asked << box->windowTitle() + "|" + box->text();
        // Must be read before the click below, which closes the box.
        default_button = box->standardButton(box->defaultButton());
        box->button(answer == "yes" ? QMessageBox::Yes : QMessageBox::No)->click();
    });
    poll.start(10);
    dialog.clearButton->click();
    QCOMPARE(dialog.textBrowser->toPlainText(), cleared ? QString() : shown);
    // The timer was running during the click, so a question that should not have come up would
    // have been recorded here, and answered with No.
    if (answer.isEmpty()) {
        QCOMPARE(asked, QStringList());
        return;
    }
    QCOMPARE(asked.size(), 1);
    QCOMPARE(asked.first(), QString("Clear the log?|This log shows a failure (a warning or an error). Clear it "
                                    "from this window anyway?\n\n") +
                                (file_kept ? "The copy in your log folder is kept."
                                           : "No copy of it is kept: \"save output\" saves one first."));
    QCOMPARE(default_button, QMessageBox::No); // Enter keeps the log
    if (!cleared)
        return;
    // Once cleared, the log holds no failure until the next one.
    {
        StderrCapture again;
        dialog.outputMessage(QtInfoMsg, QMessageLogContext(), "later");
    }
    // With only an information message in the log, this click must clear without asking: the count
    // stays at 1. The timer still runs, so a wrong second question would be counted and would not
    // hang the test.
    dialog.clearButton->click();
    QCOMPARE(asked.size(), 1);
    QCOMPARE(dialog.textBrowser->toPlainText(), QString());
}

// After a clear, a save must write the heading alone, and nothing of the file that was there
// before.
void TstLogWindow::clear_then_save_writes_no_entry()
{
    LogWindowDialog dialog;
    StderrCapture err;
    dialog.outputMessage(QtInfoMsg, QMessageLogContext(), "something");
    err.restore();
    const QString path = home.filePath("cleared.txt");
    {
        // Because the file exists, the save brings up an overwrite question; ModalAnswerer accepts
        // it without recording it, so `boxes` must still be empty at the end. The block closes the
        // file before the save begins.
        QFile old(path);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("an older, longer log");
    }

    dialog.clearButton->click();
    ModalAnswerer answerer(choose(path));
    dialog.saveButton->click();
    QVERIFY2(QRegularExpression("^Log of \\d{4}-\\d\\d-\\d\\d, local time \\(UTC[+-]\\d\\d:\\d\\d\\)\n$")
                 .match(QString::fromLocal8Bit(read_file(path))).hasMatch(),
             read_file(path).constData());
    QVERIFY(answerer.boxes.isEmpty());
}

void TstLogWindow::cancelled_save_changes_nothing()
{
    LogWindowDialog dialog;
    StderrCapture err;
    dialog.outputMessage(QtInfoMsg, QMessageLogContext(), "kept");
    err.restore();

    // Compared with a listing taken now rather than with an empty folder, since earlier tests
    // leave their files in the home folder.
    const QStringList before = QDir(home.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries);
    ModalAnswerer answerer([](QFileDialog *d) {
        d->reject();
        return true;
    });
    dialog.saveButton->click();
    QCOMPARE(answerer.file_dialog_title, QString("Save Log Output"));
    QVERIFY(answerer.boxes.isEmpty());
    QCOMPARE(QDir(home.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), before);
    QCOMPARE(without_times(dialog.textBrowser), QString("kept"));
}

namespace {

// Makes a fault of one kind around a directory that holds an older log; says
// why when it cannot (not root, no mount).
class SaveFault {
public:
    // Only stores the names; the fault itself is made by prepare(), which can report why it
    // failed.
    SaveFault(const QString &kind, const QString &dir) : kind(kind), dir(dir) {}

    // Undoes the fault however the test ends, a skip included. The test's local object goes before
    // the home folder does, so nothing is still mounted there when that folder is removed.
    ~SaveFault()
    {
        // Does nothing if the test has already ended the limit itself.
        end_limit();
        if (mounted)
            QProcess::execute("umount", {dir});
    }

    // Empty on success, else why the fault cannot be made here.
    QString prepare(const QByteArray &old_log)
    {
        if (!QDir().mkpath(dir))
            return "cannot make " + dir;
        // The directory just made stays empty: the test saves to "no-such-dir" inside it, which is
        // never created.
        if (kind == "no such directory")
            return {};
        if (kind == "directory cannot be written" || kind == "disk full after the open") {
            // The mode bits of a directory do not stop root; a read-only or a
            // tiny file system does.
            if (!test_platform::is_root())
                return kind == "directory cannot be written" ? chmod_only(old_log)
                                                             : "needs root to mount a small tmpfs";
            // execute() returns the exit code, or a negative number when the program cannot be
            // started or crashes, so anything but 0 counts as failure.
            if (QProcess::execute("mount", {"-t", "tmpfs", "-o", "size=8k", "tmpfs", dir}) != 0)
                return "mount of a small tmpfs failed (no permission in this container?)";
            // Set as soon as the mount exists, so that the destructor also unmounts after one of
            // the failures below.
            mounted = true;
            // The older log has to be written before the remount makes the file system read-only.
            if (!write_old(old_log))
                return "cannot write the older log";
            if (kind == "directory cannot be written" &&
                QProcess::execute("mount", {"-o", "remount,ro", dir}) != 0)
                return "cannot remount the tmpfs read-only";
            return {};
        }
        if (kind == "file size limit after the open") {
            // A trial: the limit is set and lifted at once, just to learn whether it can be set
            // here. The result is the reason why not, empty on success; begin_limit sets it again
            // for the save.
            const QString none = test_platform::limit_file_size(4096);
            test_platform::unlimit_file_size();
            if (!none.isEmpty())
                return none;
            if (!write_old(old_log))
                return "cannot write the older log";
            return {};
        }
        return "unknown fault " + kind;
    }

    // A write past the file size limit fails with EFBIG (SIGXFSZ ignored);
    // only during the save, so that nothing else in the test is limited.
    void begin_limit()
    {
        // The test calls this for every fault; only one kind has a limit to set.
        if (kind != "file size limit after the open")
            return;
        // Stays false if the limit could not be set, and end_limit then has nothing to undo.
        limited = test_platform::limit_file_size(4096).isEmpty();
    }

    // Can be called more than once: the flag makes every call after the first do nothing.
    void end_limit()
    {
        if (!limited)
            return;
        test_platform::unlimit_file_size();
        limited = false;
    }

    const QString kind, dir;

private:
    // The file name must match the path that the test saves to, or the overwrite and the check of
    // the older log would look at different files.
    bool write_old(const QByteArray &old_log)
    {
        QFile old(dir + "/log.txt");
        return old.open(QIODevice::WriteOnly) && old.write(old_log) == old_log.size();
    }

    // The way without root: taking the write permission off the directory is enough for an
    // ordinary user.
    QString chmod_only(const QByteArray &old_log)
    {
#if defined(Q_OS_WIN)
        return "a folder's write bit means nothing on Windows: its access list decides, which this test does not change";
#endif
        if (!write_old(old_log))
            return "cannot write the older log";
        // Files can still be found and opened, but none can be created, renamed or removed in the
        // directory. This has to follow write_old, which creates one.
        QFile::setPermissions(dir, QFile::ReadOwner | QFile::ExeOwner);
        return {};
    }

    // True once the tmpfs is mounted; tells the destructor to unmount it.
    bool mounted = false;
    bool limited = false;
};

} // namespace

// The strings are also the kinds that SaveFault compares, so a changed name has to be changed
// there too.
void TstLogWindow::failing_save_shows_the_warning_data()
{
    QTest::addColumn<QString>("fault");
    QTest::newRow("no such directory") << "no such directory";
    QTest::newRow("directory cannot be written") << "directory cannot be written";
    QTest::newRow("disk full after the open") << "disk full after the open";
    QTest::newRow("file size limit after the open") << "file size limit after the open";
}

// Makes a fault, tries to save a long log over an older one, and checks that the user is warned
// and the older file is unharmed.
void TstLogWindow::failing_save_shows_the_warning()
{
    QFETCH(QString, fault);

    const QByteArray old_log = "an older log, which must stay whole\n";
    // A directory of its own for each row, named after its tag: "disk full after the open" gives
    // "disk_full_after_the_open".
    const QString dir = home.filePath(QString(QTest::currentDataTag()).replace(' ', '_'));
    // Declared ahead of the dialog and the answerer, so the fault is undone only after both are
    // gone, also when the test is skipped.
    SaveFault maker(fault, dir);
    const QString skip = maker.prepare(old_log);
    if (!skip.isEmpty())
        QSKIP(qPrintable("cannot make the fault here: " + skip));
    const QString path = fault == "no such directory" ? dir + "/no-such-dir/log.txt" : dir + "/log.txt";

    LogWindowDialog dialog;
    StderrCapture err;
    for (int i = 0; i < 2000; ++i) // far more than the small file system or the limit holds
        dialog.outputMessage(QtInfoMsg, QMessageLogContext(), QString("line %1 of a long log").arg(i));
    err.restore();

    ModalAnswerer answerer(choose(path));
    // The limit covers just this click, which lasts until the warning has been closed.
    maker.begin_limit();
    dialog.saveButton->click();
    maker.end_limit();

    // The same single warning is expected for each fault, whether the file could not be opened or
    // the writing failed later.
    QCOMPARE(answerer.boxes,
             QStringList("Error|<nobr>File '" + path +
                         "'<br/>cannot be opened for writing.<br/><br/>The log output could "
                         "<b>not</b> be saved!</nobr>"));
    // There is no older log in this row, so it ends once the file is known not to exist.
    if (fault == "no such directory") {
        QVERIFY(!QFile::exists(path));
        return;
    }
    // The overwrite was agreed to, yet a save that fails must leave the old contents byte for
    // byte.
    QCOMPARE(read_file(path), old_log);
    // No half-written file is left beside it.
    QCOMPARE(QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList("log.txt"));
}

// Shows and hides the log in turn, with and without a main window to place it beside.
void TstLogWindow::toggle_visibility()
{
    LogWindow log;
    LogWindowDialog *dialog = log.dialog;
    QVERIFY(dialog->isHidden());
    QCOMPARE(dialog->size(), QSize(600, 400));

    QMainWindow main;
    main.setGeometry(10, 20, 150, 100);
    main.show();
    QVERIFY(QTest::qWaitForWindowExposed(&main));

    log.toggle_visibility(&main);
    QVERIFY(dialog->isVisible());
    // The log starts on the main window's last column of pixels: 10 + 150 - 1 = 159. Its top is
    // level with the main window's.
    QCOMPARE(dialog->geometry(), QRect(10 + 150 - 1, 20, 600, 400));

    // Moved before the log is hidden, so that a hide which wrongly placed the log again would show
    // up in the geometry.
    main.setGeometry(100, 100, 150, 100);
    log.toggle_visibility(&main);
    QVERIFY(dialog->isHidden());
    QCOMPARE(dialog->geometry(), QRect(159, 20, 600, 400)); // hiding does not move it

    // Without a main window there is nothing to place it beside, so it comes back where it was.
    log.toggle_visibility(nullptr);
    QVERIFY(dialog->isVisible());
    QCOMPARE(dialog->geometry().topLeft(), QPoint(159, 20));
    log.toggle_visibility(nullptr);
    QVERIFY(dialog->isHidden());

    // The object's own slot feeds the dialog like the signal does.
    StderrCapture err;
    // Called directly, without the signal or a message handler.
    log.outputMessage(QtWarningMsg, QMessageLogContext(), "via slot");
    err.restore();
    QCOMPARE(without_times(dialog->textBrowser), QString("Warning: via slot"));
}

void TstLogWindow::placement_data()
{
    QTest::addColumn<QRect>("main");
    QTest::addColumn<QSize>("size");    // of the dialog before it is shown
    QTest::addColumn<QString>("where"); // right, left, corner (of the screen), screen

    // The rows are worked out from the real screen. The one without room on either side relies on
    // (screen width - 150) / 2 being less than the log's 600, which holds for a screen narrower
    // than about 1350 pixels.
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    const QSize log(600, 400);
    QTest::newRow("room on the right")
        << QRect(screen.left() + 10, screen.top() + 20, 150, 100) << log << "right";
    // 150 pixels wide from right() - 149, the main window ends exactly at the screen's right edge.
    QTest::newRow("room on the left only")
        << QRect(screen.right() - 149, screen.top() + 20, 150, 100) << log << "left";
    // Neither side: as close as the screen allows, buttons at its lower edge in view.
    QTest::newRow("no room on either side")
        << QRect(screen.center().x() - 75, screen.bottom() - 99, 150, 100) << log << "corner";
    // 300 wider and 200 higher than the available area, so the log has to be shrunk and not just
    // moved.
    QTest::newRow("larger than the screen")
        << QRect(screen.left() + 10, screen.top() + 20, 150, 100) << screen.size() + QSize(300, 200)
        << "screen";
}

// The log opens inside the screen's available area, frame included, beside
// the main window where there is room.
void TstLogWindow::placement()
{
    QFETCH(QRect, main);
    QFETCH(QSize, size);
    QFETCH(QString, where);

    LogWindow log;
    // The size must be set before the log is shown, as its placement is worked out from it.
    log.dialog->resize(size);
    QMainWindow window;
    window.setGeometry(main);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // If the window system had moved the main window, the positions expected below would be wrong
    // for a reason that has nothing to do with the log.
    QCOMPARE(window.geometry(), main);

    log.toggle_visibility(&window);
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    const QRect placed = log.dialog->geometry();
    // frameGeometry() includes the title bar and borders, geometry() does not. The first is used
    // to check against the screen, the second for the exact place beside the main window.
    const QRect framed = log.dialog->frameGeometry();
    QVERIFY2(area.contains(framed), qPrintable(QString("%1,%2 %3x%4").arg(framed.x()).arg(framed.y())
                                                   .arg(framed.width()).arg(framed.height())));
    if (where == "right") {
        QCOMPARE(placed, QRect(main.x() + main.width() - 1, main.y(), 600, 400));
    } else if (where == "left") {
        // The mirror image of the right side, again sharing one column: with the main window at x
        // = 650 the log covers 51 to 650.
        QCOMPARE(placed, QRect(main.x() - 600 + 1, main.y(), 600, 400));
    } else if (where == "corner") {
        QCOMPARE(placed.size(), QSize(600, 400));
        QCOMPARE(framed.bottomRight(), area.bottomRight());
    } else {
        // The frame counts as part of the size, so the contents get what the frame leaves of the
        // area.
        QCOMPARE(framed, area);
    }
}

// A fixed-width face, not the application's: addresses read as printed.
// Judged by what the user sees, the widths, not by the face's fixed-pitch
// flag, which some monospaced faces (Noto Sans Mono) do not set.
void TstLogWindow::fixed_width_font()
{
    LogWindowDialog dialog;
    const QFont font = dialog.textBrowser->font();
    const QFontMetricsF metrics(font);
    // In a proportional face "M" is among the widest letters and "i" among the narrowest, so equal
    // widths show a fixed-width face.
    const qreal width = metrics.horizontalAdvance("M");
    QVERIFY(width > 0);
    for (const char *glyph : {"i", "0", "x", "1"})
        QVERIFY2(metrics.horizontalAdvance(glyph) == width,
                 qPrintable(QString("%1: \"%2\" %3, \"M\" %4")
                                .arg(QFontInfo(font).family(), glyph)
                                .arg(metrics.horizontalAdvance(glyph))
                                .arg(width)));
    // The string has ten characters. Measuring it as a whole also catches spacing that changes
    // between neighbouring characters.
    QCOMPARE(metrics.horizontalAdvance("0x08000000"), 10 * width);
}

// A plain QDialog hides on Escape and can press a button on Return or Enter; here neither may
// happen, since a stray key could hide or clear the log.
void TstLogWindow::keys_do_nothing_close_hides()
{
    LogWindowDialog dialog;
    StderrCapture err;
    dialog.outputMessage(QtInfoMsg, QMessageLogContext(), "stays");
    err.restore();
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));

    QTest::keyClick(&dialog, Qt::Key_Escape);
    QVERIFY(dialog.isVisible());
    // The hardest case: the Clear button has the focus when Return is pressed, and the entry must
    // still be there.
    dialog.clearButton->setFocus();
    QTest::keyClick(dialog.clearButton, Qt::Key_Return);
    QTest::keyClick(&dialog, Qt::Key_Enter);
    QVERIFY(dialog.isVisible());
    QCOMPARE(without_times(dialog.textBrowser), QString("stays"));

    dialog.hideButton->click();
    QVERIFY(dialog.isHidden());
    dialog.show();
    // close() returns true when the window accepted the request.
    QVERIFY(dialog.close());
    QVERIFY(dialog.isHidden());
    dialog.show(); // closed means hidden, not destroyed
    QVERIFY(dialog.isVisible());
    QCOMPARE(without_times(dialog.textBrowser), QString("stays"));
}

// Two threads log 300 messages each through the installed handler. The window and standard error
// must show all 600 in the same order, and the window's text may change on the GUI thread only.
void TstLogWindow::messages_from_another_thread()
{
    LogWindow log;
    QList<QThread *> appended_on;
    // A direct connection runs the lambda on the thread that changed the text. Otherwise a change
    // made on the worker would be queued to the GUI thread and recorded as if made there.
    connect(log.dialog->textBrowser, &QTextBrowser::textChanged, this,
            [&appended_on] { appended_on << QThread::currentThread(); }, Qt::DirectConnection);

    const int count = 300;
    std::unique_ptr<QThread> worker(QThread::create([count] {
        for (int i = 0; i < count; ++i)
            qInfo() << "worker" << i;
    }));

    StderrCapture err;
    // Set before the handler is installed, so that the first message already has a window to go
    // to.
    routed_to = &log;
    const QtMessageHandler previous = qInstallMessageHandler(route_to_log_window);
    worker->start();
    for (int i = 0; i < count; ++i) {
        qInfo() << "gui" << i;
        // Lets queued messages from the worker in between this thread's own, so that the two
        // really mix: at 0, 10, 20 and so on up to 290.
        if (i % 10 == 0)
            QCoreApplication::processEvents();
    }
    // No events are handled during this wait, so the worker must be able to finish logging without
    // the GUI thread's help. The result is checked once the handler has been put back, as a
    // failing QVERIFY returns at once.
    const bool ended = worker->wait(60000);
    // Runs the event loop until the messages still queued have arrived. Each one is a paragraph,
    // and the first fills the block that an empty document already has: 2 * 300 = 600.
    QTRY_COMPARE_WITH_TIMEOUT(log.dialog->textBrowser->document()->blockCount(), 2 * count, 30000);
    // The handler goes before its target, so no message is routed to a window already cleared from
    // `routed_to`.
    qInstallMessageHandler(previous);
    routed_to = nullptr;
    const QStringList echoed = err.lines();
    err.restore();
    QVERIFY(ended);

    const QStringList shown = without_times(log.dialog->textBrowser).split('\n');
    QStringList echoed_messages;
    // Takes the message out of its echo: "Info: gui 7 (file.cpp:12, void f())" gives "gui 7", the
    // form that the window shows once its time is removed.
    const QRegularExpression echo_line("^Info: (.*) \\(.*\\)$");
    for (const QString &line : echoed) {
        const QRegularExpressionMatch match = echo_line.match(line);
        QVERIFY2(match.hasMatch(), qPrintable(line));
        echoed_messages << match.captured(1);
    }
    // Both places keep one and the same order, and each thread's own order.
    QCOMPARE(shown, echoed_messages);
    // value() gives an empty string if fewer than 300 worker messages arrived, so a loss fails the
    // comparison and does not read past the end.
    QCOMPARE(shown.filter(QRegularExpression("^worker ")).value(count - 1),
             QString("worker %1").arg(count - 1));
    // Each line must be the next one due from either thread. "gui 0, worker 0, worker 1, gui 1"
    // passes; a line that is repeated, missing or early matches neither counter and fails.
    int next_worker = 0, next_gui = 0;
    for (const QString &line : shown) {
        if (line == QString("worker %1").arg(next_worker))
            ++next_worker;
        else if (line == QString("gui %1").arg(next_gui))
            ++next_gui;
        else
            QFAIL(qPrintable("out of order: " + line));
    }
    QCOMPARE(next_worker, count);
    QCOMPARE(next_gui, count);
    // Without this, the loop below would pass if no change had been recorded at all.
    QVERIFY(!appended_on.isEmpty());
    for (QThread *thread : appended_on)
        QCOMPARE(thread, QCoreApplication::instance()->thread());
}

// `mode` is the argument that tells the helper program which situation to set up.
void TstLogWindow::fatal_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("echo");  // a line of standard error starts with it
    QTest::addColumn<QString>("shown"); // a line of standard output shows it; empty: none

    // The helper passes a context of its own here, so the full echo is known. The other rows stop
    // at the bracket, as their context comes from the place of the qFatal call.
    QTest::newRow("on the GUI thread") << "dialog" << "Fatal: boom (helper.cpp:7, void f())"
                                       << "FATAL: boom";
    QTest::newRow("from another thread")
        << "worker" << "Fatal: boom from worker (" << "FATAL: boom from worker";
    // The GUI thread sits in wait() and cannot show anything; the message must reach standard
    // error all the same.
    QTest::newRow("while the GUI thread is blocked") << "blocked" << "Fatal: boom from worker ("
                                                     << "";
}

// A fatal message ends its process, so each row runs in a helper program, judged by how it ended
// and what it wrote.
void TstLogWindow::fatal()
{
    QFETCH(QString, mode);
    QFETCH(QString, echo);
    QFETCH(QString, shown);

    QProcess helper;
    helper.start(GUI_FATAL_HELPER, {mode});
    // Also false when the helper cannot be started or is still running after 60 seconds, so a
    // deadlock between its threads ends as a failure here.
    QVERIFY(helper.waitForFinished(60000));
#if defined(Q_OS_WIN)
    // abort() ends a Windows program with exit code 3, which is no crash.
    QCOMPARE(helper.exitStatus(), QProcess::NormalExit);
    // The helper itself returns 0 when it outlives the message and 2 for an unknown mode, so
    // neither can pass for an abort.
    QCOMPARE(helper.exitCode(), 3);
#else
    // The process was ended by a signal. A helper that outlived the fatal message would have
    // exited normally.
    QCOMPARE(helper.exitStatus(), QProcess::CrashExit);
#endif
    const QStringList err = test_platform::unix_lines(QString::fromLocal8Bit(helper.readAllStandardError())).split('\n');
    const QStringList out = test_platform::unix_lines(QString::fromLocal8Bit(helper.readAllStandardOutput())).split('\n');
    // The text is escaped because it contains brackets. One matching line is enough; other output
    // on standard error does no harm.
    QVERIFY2(!err.filter(QRegularExpression("^" + QRegularExpression::escape(echo))).isEmpty(),
             qPrintable(err.join('\n')));
    // The helper prints the last line of the dialog's text at each change, so no "shown:" line
    // means that the dialog's text never changed.
    if (shown.isEmpty())
        QVERIFY2(out.filter("shown:").isEmpty(), qPrintable(out.join('\n')));
    else
        QVERIFY2(!out.filter(QRegularExpression("^shown: " + stamp + QRegularExpression::escape(shown) + "$")).isEmpty(),
                 qPrintable(out.join('\n')));
}

// Creates the QApplication that widgets need and runs the slots. The class with Q_OBJECT is
// defined in this .cpp, which is why its moc output is included below.
QTEST_MAIN(TstLogWindow)
#include "tst_log_window.moc"
