#include "gui/session_end.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <windows.h>

namespace session_end {

const char *const reason = "A firmware write is under way";

namespace {

// Windows lists a program that blocks the end of the session with the
// reason it registered. Registered for as long as a write runs (looked at
// each second), and again in the session's question itself, which may
// come before the next look; Qt then answers the question as the session
// manager's handler decides (it cancels).
class Guard : public QObject, public QAbstractNativeEventFilter {
public:
    Guard(QWidget *window, std::function<bool()> refuse) : QObject(window), window(window), refuse(std::move(refuse))
    {
        auto *timer = new QTimer(this);
        connect(timer, &QTimer::timeout, this, &Guard::update);
        timer->start(1000);
        QCoreApplication::instance()->installNativeEventFilter(this);
    }
    ~Guard() override
    {
        QCoreApplication::instance()->removeNativeEventFilter(this);
    }

    bool nativeEventFilter(const QByteArray &type, void *message, long *) override
    {
        if (type != "windows_generic_MSG")
            return false;
        const auto *msg = static_cast<const MSG *>(message);
        if (msg->message == WM_QUERYENDSESSION)
            update();
        return false;
    }

private:
    void update()
    {
        if (!window || !window->isVisible())
            return;
        const bool now = refuse();
        if (now == registered)
            return;
        const HWND hwnd = reinterpret_cast<HWND>(window->winId());
        if (now) {
            const std::wstring text = QString::fromLatin1(reason).toStdWString();
            registered = ::ShutdownBlockReasonCreate(hwnd, text.c_str()) != 0;
        } else {
            ::ShutdownBlockReasonDestroy(hwnd);
            registered = false;
        }
    }

    QPointer<QWidget> window;
    std::function<bool()> refuse;
    bool registered = false;
};

} // namespace

void guard(QWidget *window, std::function<bool()> refuse)
{
    new Guard(window, std::move(refuse));
}

} // namespace session_end
