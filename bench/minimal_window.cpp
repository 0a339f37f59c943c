// The yardstick for start-up: an empty Qt Widgets window of the program's
// size, with Qt's default settings. Build: see bench/program_costs.sh.
#include <QApplication>
#include <QWidget>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle("minimal window");
    window.setFixedSize(665, 517);
    window.show();
    return app.exec();
}
