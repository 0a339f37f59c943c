#include "gui/log_window.h"

#include <QCloseEvent>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMainWindow>
#include <QMessageBox>
#include <QMutexLocker>
#include <QPushButton>
#include <QTextBrowser>
#include <QSaveFile>
#include <QStandardPaths>
#include <QFileInfo>
#include <QScreen>
#include <QScrollBar>
#include <QTextCursor>
#include <QThread>
#include <QVBoxLayout>

#include <cstdio>
#include <cstdlib>

#include "frame/log_file.h"

namespace {

// How long a fatal message from another thread waits for the GUI thread to
// show it before the process aborts anyway.
constexpr int fatal_show_wait_ms = 2000;

const char *or_null(const char *text)
{
    return text ? text : "(null)";
}

// One line on standard error per message; the caller holds the dialog's mutex,
// so lines from different threads never interleave and keep their order.
void echo(QtMsgType type, const QMessageLogContext &context, const QString &msg)
{
    const char *format = nullptr;
    switch (type) {
    case QtDebugMsg:
        format = "Debug: %s (%s:%u, %s)\n";
        break;
    case QtInfoMsg:
        format = "Info: %s (%s:%u, %s)\n";
        break;
    case QtWarningMsg:
        format = "Warning: %s (%s:%u, %s)\n";
        break;
    case QtCriticalMsg:
        format = "Critical: %s (%s:%u, %s)\n";
        break;
    case QtFatalMsg:
        format = "Fatal: %s (%s:%u, %s)\n";
        break;
    default:
        return;
    }
    const QByteArray local = msg.toLocal8Bit();
    std::fprintf(stderr, format, local.constData(), or_null(context.file),
                 static_cast<unsigned>(context.line), or_null(context.function));
    std::fflush(stderr);
}

// Whether the face draws every character of the log one width. Judged by the
// widths themselves: QFontInfo::fixedPitch() is false for some monospaced
// faces (Noto Sans Mono) whose glyphs all have one width.
bool draws_fixed_width(const QFont &font)
{
    const QFontMetricsF metrics(font);
    const qreal width = metrics.horizontalAdvance(QLatin1Char('M'));
    for (const char glyph : {'i', '0', 'x', '.', ' '})
        if (metrics.horizontalAdvance(QLatin1Char(glyph)) != width)
            return false;
    return width > 0;
}

} // namespace

LogWindowDialog::LogWindowDialog(QWidget *parent) : QDialog(parent)
{
    setWindowTitle(tr("Lumetra Firmware Upgrade Tool - log"));
    auto *layout = new QVBoxLayout(this);
    fileLabel = new QLabel(this);
    fileLabel->setObjectName(QStringLiteral("log_file"));
    fileLabel->setTextFormat(Qt::PlainText);
    fileLabel->setWordWrap(true);
    // A path to copy into a mail or a file manager.
    fileLabel->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    fileLabel->hide();
    layout->addWidget(fileLabel);
    textBrowser = new QTextBrowser(this);
    // Addresses and dfu-util's output read as printed: the carried font
    // draws "0x08" as "0×08", and its digits differ in width.
    // Some platforms (offscreen) name a proportional face as their fixed one.
    QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    if (!draws_fixed_width(fixed)) {
        fixed.setFamily(QStringLiteral("monospace"));
        fixed.setStyleHint(QFont::TypeWriter);
        fixed.setFixedPitch(true);
    }
    textBrowser->setFont(fixed);
    layout->addWidget(textBrowser);

    auto *buttons = new QHBoxLayout();
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->addStretch(10);
    clearButton = new QPushButton("clear", this);
    saveButton = new QPushButton("save output", this);
    hideButton = new QPushButton("hide log", this);
    for (QPushButton *button : {clearButton, saveButton, hideButton}) {
        button->setAutoDefault(false); // Enter presses no button
        buttons->addWidget(button);
    }
    layout->addLayout(buttons);

    connect(clearButton, &QPushButton::clicked, this, &LogWindowDialog::clearLog);
    connect(saveButton, &QPushButton::clicked, this, &LogWindowDialog::save);
    connect(hideButton, &QPushButton::clicked, this, [this] { hide(); });

    resize(600, 400);
}

void LogWindowDialog::setLogFile(const QString &path, const QString &why_none)
{
    file_kept = !path.isEmpty();
    fileLabel->setText(file_kept ? tr("This run's log is kept in %1").arg(path)
                                 : tr("No copy of this run's log is kept: %1.").arg(why_none));
    fileLabel->show();
}

void LogWindowDialog::showHowToSeeTheLog()
{
    QString line = tr("The log is shown here only when the tool is started with -l (lumetra-upgrade -l).");
    if (file_kept)
        line += tr(" The file named above holds this run's log.");
    textBrowser->setPlainText(line);
}

void LogWindowDialog::clearLog()
{
    if (holds_failure) {
        QMessageBox box(QMessageBox::Question, tr("Clear the log?"),
                        tr("This log shows a failure (a warning or an error). Clear it from this window "
                           "anyway?") +
                            QStringLiteral("\n\n") +
                            (file_kept ? tr("The copy in your log folder is kept.")
                                       : tr("No copy of it is kept: \"save output\" saves one first.")),
                        QMessageBox::Yes | QMessageBox::No, this);
        box.setDefaultButton(QMessageBox::No);
        box.setEscapeButton(QMessageBox::No);
        if (box.exec() != QMessageBox::Yes)
            return;
    }
    textBrowser->clear();
    first_entry = QDate();
    holds_failure = false;
}

// Messages carry text from the unit's flash: each one is appended as plain
// text, so that markup in it is shown (and saved) as it was logged.
void LogWindowDialog::append_plain(const QString &paragraph, const QDateTime &logged)
{
    if (textBrowser->document()->isEmpty() || !first_entry.isValid())
        first_entry = logged.date();
    QScrollBar *bar = textBrowser->verticalScrollBar();
    const bool at_bottom = bar->value() >= bar->maximum();
    QTextCursor cursor(textBrowser->document());
    cursor.movePosition(QTextCursor::End);
    if (textBrowser->document()->isEmpty())
        cursor.setBlockFormat(QTextBlockFormat());
    else
        cursor.insertBlock(QTextBlockFormat(), QTextCharFormat());
    cursor.insertText(logged.time().toString(QStringLiteral("hh:mm:ss.zzz ")) + paragraph, QTextCharFormat());
    if (at_bottom)
        bar->setValue(bar->maximum());
}

void LogWindowDialog::show_paragraph(QtMsgType type, const QString &msg, const QDateTime &logged)
{
    switch (type) {
    case QtDebugMsg:
    case QtInfoMsg:
        break;
    case QtWarningMsg:
    case QtCriticalMsg:
    case QtFatalMsg:
        holds_failure = true;
        break;
    default:
        return;
    }
    append_plain(log_file::paragraph(type, msg), logged);
    if (type == QtFatalMsg && isVisible())
        textBrowser->viewport()->repaint(); // the process ends before the next paint
}

void LogWindowDialog::show_pending()
{
    std::vector<Pending> taken;
    {
        QMutexLocker lock(&mutex);
        taken.swap(pending);
        drain_posted = false;
    }
    show_taken(taken);
}

void LogWindowDialog::show_taken(const std::vector<Pending> &taken)
{
    int fatal = 0;
    for (const Pending &message : taken) {
        show_paragraph(message.type, message.msg, message.logged);
        fatal += (message.type == QtFatalMsg);
    }
    if (fatal) {
        QMutexLocker lock(&mutex);
        fatal_shown += fatal;
        fatal_shown_changed.wakeAll();
    }
}

void LogWindowDialog::outputMessage(QtMsgType type, const QMessageLogContext &context,
                                    const QString &msg)
{
    const QDateTime logged = QDateTime::currentDateTime();
    if (QThread::currentThread() == thread()) {
        // Messages queued by other threads were logged before this one; they
        // are taken in the same step as the echo, so both keep one order.
        std::vector<Pending> taken;
        {
            QMutexLocker lock(&mutex);
            echo(type, context, msg);
            taken.swap(pending);
            drain_posted = false;
        }
        show_taken(taken);
        show_paragraph(type, msg, logged);
        if (type == QtFatalMsg)
            std::abort();
        return;
    }

    // Another thread: the context's pointers die with this call, so the echo
    // is written now and only the type and the text travel to the GUI thread.
    bool post = false;
    int ticket = 0;
    {
        QMutexLocker lock(&mutex);
        echo(type, context, msg);
        pending.push_back({type, msg, logged});
        post = !drain_posted;
        drain_posted = true;
        if (type == QtFatalMsg)
            ticket = ++fatal_queued;
    }
    if (post)
        QMetaObject::invokeMethod(this, [this] { show_pending(); }, Qt::QueuedConnection);
    if (type != QtFatalMsg)
        return;

    // The GUI thread may be the one that is blocked: wait for it, but not forever.
    QDeadlineTimer deadline(fatal_show_wait_ms);
    {
        QMutexLocker lock(&mutex);
        while (fatal_shown < ticket && !deadline.hasExpired())
            fatal_shown_changed.wait(&mutex, deadline);
    }
    std::abort();
}

void LogWindowDialog::save()
{
    // In the documents folder, named by the time of the save, so that an
    // earlier save is not proposed for overwriting.
    QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (folder.isEmpty() || !QFileInfo(folder).isDir())
        folder = QDir::homePath();
    QString filter = tr("Text Files (*.txt)");
    const QString name = QFileDialog::getSaveFileName(
        this, tr("Save Log Output"),
        QStringLiteral("%1/%2").arg(folder, log_file::file_name(QDateTime::currentDateTime())),
        tr("Text Files (*.txt);;All Files (*)"), &filter);
    if (name.isEmpty())
        return;

    // Through a save file: an old log stays whole until the new one is
    // complete, and a full disk or a failed write is reported, not ignored.
    // The entries carry their times; the day and the time zone are said once.
    const QDateTime now = QDateTime::currentDateTime();
    const QDate day = (!textBrowser->document()->isEmpty() && first_entry.isValid()) ? first_entry : now.date();
    QString text = log_file::header(day, now) + QLatin1Char('\n');
    if (!textBrowser->document()->isEmpty())
        text += textBrowser->toPlainText() + QLatin1Char('\n');
    const QByteArray bytes = text.toLocal8Bit();
    QSaveFile file(name);
    if (file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit())
        return;
    file.cancelWriting();
    QMessageBox::warning(this, tr("Error"),
                         tr("<nobr>File '%1'<br/>cannot be opened for writing.<br/><br/>"
                            "The log output could <b>not</b> be saved!</nobr>")
                             .arg(name.toHtmlEscaped()),
                         QMessageBox::Ok);
}

void LogWindowDialog::keyPressEvent(QKeyEvent *event)
{
    event->ignore();
}

void LogWindowDialog::closeEvent(QCloseEvent *event)
{
    event->accept();
}

LogWindow::LogWindow(QObject *parent) : QObject(parent), dialog(new LogWindowDialog(nullptr))
{
    // Direct: the dialog's slot sorts out threads itself; a queued connection
    // could not carry the context, whose pointers die with the logging call.
    connect(this, &LogWindow::sendMessage, dialog, &LogWindowDialog::outputMessage,
            Qt::DirectConnection);
}

LogWindow::~LogWindow()
{
    delete dialog;
}

void LogWindow::outputMessage(QtMsgType type, const QMessageLogContext &context,
                              const QString &msg)
{
    emit sendMessage(type, context, msg);
}

void LogWindow::toggle_visibility(QMainWindow *mainWindow)
{
    if (dialog->isVisible()) {
        dialog->hide();
        return;
    }
    dialog->show();
    if (!mainWindow)
        return;
    const QRect main = mainWindow->geometry();
    QScreen *screen = mainWindow->screen();
    const QRect area = screen ? screen->availableGeometry() : QRect();
    // The frame a window manager adds, where it is known already.
    const QMargins frame(dialog->geometry().left() - dialog->frameGeometry().left(),
                         dialog->geometry().top() - dialog->frameGeometry().top(),
                         dialog->frameGeometry().right() - dialog->geometry().right(),
                         dialog->frameGeometry().bottom() - dialog->geometry().bottom());
    const QRect room = area.marginsRemoved(frame);
    QSize size = dialog->size();
    if (room.isValid())
        size = size.boundedTo(room.size());
    const QRect right(QPoint(main.x() + main.width() - 1, main.y()), size);
    const QRect left(QPoint(main.x() - size.width() + 1, main.y()), size);
    QRect place = right;
    if (room.isValid() && !room.contains(right)) {
        place = room.contains(left) ? left : right;
        place.moveLeft(qBound(room.left(), place.left(), room.right() - size.width() + 1));
        place.moveTop(qBound(room.top(), place.top(), room.bottom() - size.height() + 1));
    }
    dialog->setGeometry(place);
}
