#include <QApplication>

#include "frame/gui_init.h"
#include "frame/termination.h"

int main(int argc, char** argv)
{
    int result = 0;
    {
        QApplication app(argc, argv);
        GUI_init();
        quit_on_termination_signals(&app);
        result = app.exec();
        result = GUI_cleanup(result);
    }
    return result;
}
