// Stands in for the program where a fatal message must end the process:
//   dialog   a fatal message handed to the log dialog on the GUI thread
//   worker   qFatal on another thread while the GUI thread runs its loop
//   blocked  qFatal on another thread while the GUI thread waits for it
// Whatever the dialog shows is written to standard output as "shown: <text>".

#include "gui/log_window.h"

#include <QApplication>
#include <QPointer>
#include <QTextBrowser>
#include <QThread>
#include <QTimer>

#include <cstdio>

namespace {

QPointer<LogWindow> log_window;

void handler(QtMsgType type, const QMessageLogContext &context, const QString &msg)
{
    if (LogWindow *window = log_window.data())
        emit window->sendMessage(type, context, msg);
}

void report_shown(LogWindowDialog *dialog)
{
    QObject::connect(dialog->textBrowser, &QTextBrowser::textChanged, dialog, [dialog] {
        const QString text = dialog->textBrowser->toPlainText();
        std::printf("shown: %s\n", qPrintable(text.section('\n', -1)));
        std::fflush(stdout);
    });
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const QString mode = argc > 1 ? QString(argv[1]) : QString();

    if (mode == "dialog") {
        LogWindowDialog dialog;
        report_shown(&dialog);
        const QMessageLogContext context("helper.cpp", 7, "void f()", "default");
        dialog.outputMessage(QtFatalMsg, context, "boom");
        return 0;
    }

    if (mode == "worker" || mode == "blocked") {
        log_window = new LogWindow(&app);
        report_shown(log_window->dialog);
        qInstallMessageHandler(handler);
        QThread *worker = QThread::create([] { qFatal("boom from worker"); });
        if (mode == "worker") {
            QTimer::singleShot(0, worker, [worker] { worker->start(); });
            return app.exec();
        }
        worker->start();
        worker->wait(); // the GUI thread never returns to its event loop
        return 0;
    }
    return 2;
}
