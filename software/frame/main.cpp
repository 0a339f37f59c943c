#include <QApplication>

#include "frame/about.h"
#include "frame/files.h"
#include "frame/gui_init.h"
#include "frame/standard_streams.h"
#include "frame/termination.h"

int main(int argc, char** argv)
{
    // First: no standard descriptor is left closed for a later open to take.
    standard_streams::guard();
    // Then: SIGCHLD at its default, SIGPIPE ignored, the quit signals handled.
    install_termination_handlers();
    // Before the QApplication, which aborts where there is no display.
    if (const auto code = answer_command_line(argc, argv))
        return *code;
    // The window draws no OpenGL, yet on X11 Qt loads the GL driver for it
    // (tens of MiB, tens of ms, and every dfu-util run forks all of it).
    if (!qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION"))
        qputenv("QT_XCB_GL_INTEGRATION", "none");
    // Without XDG_RUNTIME_DIR, Qt makes a runtime directory of its own in
    // TMPDIR, and leaves it there.
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR"))
        Files::remove_at_exit_if_made(Files::qt_runtime_fallback());
    int result = 0;
    {
        QApplication app(argc, argv);
        if (!GUI_init())
            return start_up_failed_exit_code;
        quit_on_termination_signals(&app);
        result = app.exec();
        result = GUI_cleanup(result);
    }
    return result;
}
