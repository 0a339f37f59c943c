// Shows the main window as the program builds it (embedded layout, fonts,
// the carried firmware's product and revision), without a unit or a worker,
// so that people can look at it. Options:
//   --simulator       make the labels of simulator mode
//   --revision TEXT   show TEXT as the carried revision
//   --enable          enable the install button
//   --progress TEXT   show a progress-bar run with TEXT instead of the button
//   --fallback-font   do not load the carried font (as when loading it fails)
//   --grab FILE       write a PNG of the window to FILE and quit

#include "device/fw_info.h"
#include "gui/fonts.h"
#include "gui/main_window.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QTimer>

#include <cstdio>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption simulator("simulator", "Labels of simulator mode.");
    const QCommandLineOption revision("revision", "Carried revision to show.", "text");
    const QCommandLineOption enable("enable", "Enable the install button.");
    const QCommandLineOption progress("progress", "Show a progress-bar run.", "text");
    const QCommandLineOption grab("grab", "Write a PNG of the window and quit.", "file");
    const QCommandLineOption fallback("fallback-font", "Keep the platform's font.");
    parser.addOptions({simulator, revision, enable, progress, grab, fallback});
    parser.process(app);

    if (!parser.isSet(fallback))
        support::setup_fonts();
    const Device::FW_Info carried = Device::make_FW_Info(QString(":resources/firmware.bin"));

    static Settings::Settings settings;
    settings.gui = Settings::make_GUI(":resources/settings_GUI.json");
    settings.desired_ID = carried.product.type;
    settings.desired_revision = parser.isSet(revision) ? parser.value(revision) : carried.revision;

    MainWindow *window = MainWindow_factory(&settings, nullptr, parser.isSet(simulator));
    window->setWindowTitle("Lumetra Firmware Upgrade Tool");
    if (parser.isSet(enable))
        window->enableDownload();
    if (parser.isSet(progress))
        window->progressBar->startAutoProgress(parser.value(progress), 60.0);
    window->show();

    if (parser.isSet(grab)) {
        const QString file = parser.value(grab);
        // Let the window be laid out and painted once before the picture.
        QTimer::singleShot(500, window, [window, file] {
            const bool saved = window->grab().save(file, "PNG");
            std::fprintf(stderr, "%s %s\n", saved ? "Wrote" : "Could not write", qPrintable(file));
            QCoreApplication::exit(saved ? 0 : 1);
        });
    }
    return app.exec();
}
