// The main window built from the embedded layout, at the scale of a 96 dpi
// desktop, and its keys, labels and ring.

#include "gui/main_window.h"

#include "helpers/log_capture.h"

#include <QApplication>
#include <QProcess>
#include <QScreen>
#include <QtTest>

#include <memory>

class TstMainWindow : public QObject {
    Q_OBJECT
private slots:
    void window_at_scale_one();
    void labels_data();
    void labels();
    void label_sizes_and_alignment();
    void unit_texts_are_escaped_catalogue_markup_is_not();
    void custom_layout();
    void keys_data();
    void keys();
    void download_mode_logs();
    void ring();
    void scaled_layout_data();
    void scaled_layout();
    void missing_status_text_is_fatal();
};

namespace {

Settings::Settings embedded_settings(const QString &revision = "C3",
                                     Device::Type type = Device::Talsum)
{
    Settings::Settings settings;
    settings.gui = Settings::make_GUI(":resources/settings_GUI.json");
    settings.desired_ID = type;
    settings.desired_revision = revision;
    return settings;
}

QList<QLabel *> labels_of(QWidget *window)
{
    return window->findChildren<QLabel *>(QString(), Qt::FindDirectChildrenOnly);
}

using Window = std::unique_ptr<MainWindow>;

} // namespace

void TstMainWindow::window_at_scale_one()
{
    const Settings::Settings settings = embedded_settings();
    LogCapture log;
    Window window(MainWindow_factory(&settings, nullptr, false));

    QCOMPARE(window->scale, 1.0);
    QCOMPARE(window->size(), QSize(665, 517));
    QCOMPARE(window->minimumSize(), window->maximumSize());
    const QPoint offset = window->geometry().center() -
                          (QGuiApplication::primaryScreen()->geometry().center() + QPoint(0, 50));
    QVERIFY2(offset.manhattanLength() <= 2, "centred on the screen, then 50 pixels down");

    const QRect bar(207, 417, 250, 40);
    QVERIFY(window->installButton && window->progressBar);
    QCOMPARE(window->installButton->geometry(), bar);
    QCOMPARE(window->installButton->text(), QString("5. Click to start upgrade"));
    QCOMPARE(window->installButton->objectName(), QString("GUI_8"));
    QVERIFY(window->installButton->isVisible());
    QVERIFY(!window->installButton->isEnabled());
    QVERIFY(!window->downloadMode);
    QCOMPARE(window->progressBar->geometry(), bar);
    QVERIFY(window->progressBar->isHidden());

    QVERIFY(window->statusLabel);
    QCOMPARE(window->statusLabel->text(), settings.gui.text("status_noDev"));

    const QStringList lines = log.lines();
    QVERIFY(lines.contains("MainWindow downloadMode: setEnabled false"));
    QVERIFY(lines.contains("Download  disabled"));
    QCOMPARE(log.starting_with("Overriding width to  228 for text: \"<span").size(), 1);
}

void TstMainWindow::labels_data()
{
    QTest::addColumn<bool>("simulator");
    QTest::addColumn<QStringList>("ids");

    const QStringList normal = {"2", "4", "5", "7a", "7b", "7c", "9", "status_noDev"};
    QTest::newRow("normal") << false << normal;
    QTest::newRow("simulator") << true << (QStringList(normal) << "sim_mode");
}

void TstMainWindow::labels()
{
    QFETCH(bool, simulator);
    QFETCH(QStringList, ids);

    const Settings::Settings settings = embedded_settings();
    Window window(MainWindow_factory(&settings, nullptr, simulator));
    const QList<QLabel *> made = labels_of(window.get());
    QCOMPARE(made.size(), ids.size());
    for (int i = 0; i < ids.size(); ++i) {
        const Settings::LabelData *data = settings.gui.label(ids[i]);
        QString text = data->text;
        if (ids[i] == "2")
            text = text.arg("Lumetra Vanta-7");
        if (ids[i] == "4")
            text = text.arg("C3");
        QCOMPARE(made[i]->text(), text);
        QCOMPARE(made[i]->pos(), data->position);
        QVERIFY(made[i]->isVisible());
    }
    QCOMPARE(window->statusLabel, made.at(7));
}

void TstMainWindow::label_sizes_and_alignment()
{
    const Settings::Settings settings = embedded_settings();
    Window window(MainWindow_factory(&settings, nullptr, false));
    const QList<QLabel *> made = labels_of(window.get());
    QLabel *title = made.at(0), *version = made.at(1), *steps = made.at(2), *step3 = made.at(5);

    QCOMPARE(title->alignment(), Qt::AlignLeft | Qt::AlignTop);
    QCOMPARE(version->alignment(), Qt::AlignRight | Qt::AlignTop);
    QCOMPARE(steps->alignment(), Qt::AlignLeft | Qt::AlignVCenter);

    QCOMPARE(version->width(), 228);
    // Height counts the line feeds in the text: four in the title, one in step 3.
    const int line = QFontMetrics(title->font()).height();
    QCOMPARE(title->height(), 5 * line);
    QCOMPARE(step3->height(), 2 * line);
    QCOMPARE(step3->width(), QFontMetrics(step3->font()).horizontalAdvance(step3->text()));
}

void TstMainWindow::unit_texts_are_escaped_catalogue_markup_is_not()
{
    const Settings::Settings settings = embedded_settings("<b>R&D</b>", Device::Skelda);
    Window window(MainWindow_factory(&settings, nullptr, false));
    const QList<QLabel *> made = labels_of(window.get());
    QVERIFY(made.at(1)->text().contains("<br>\n&lt;b&gt;R&amp;D&lt;/b&gt;</span>"));
    QVERIFY(made.at(0)->text().contains("Lumetra M50 Plus<br>Lumetra M50"));
}

void TstMainWindow::custom_layout()
{
    Settings::Settings settings;
    settings.gui = Settings::GUI(R"({"labels": [
        {"id": "status_noDev", "text": "status", "position": {"x": 5, "y": 6}},
        {"id": "8b2", "text": "button as label", "position": {"x": 7, "y": 8}},
        {"id": "sim_mode", "text": "sim always"},
        {"id": "only_x", "text": "only x", "position": {"x": 10}},
        {"id": "three", "text": "a
b
c", "white": false, "font": "Serif"},
        {"id": "empty", "text": ""},
        {"id": "app_name", "text": "hidden", "create": false}
    ]})");
    Window window(MainWindow_factory(&settings, nullptr, false));
    QCOMPARE(window->installButton->text(), QString());

    const QList<QLabel *> made = labels_of(window.get());
    QStringList texts;
    for (QLabel *label : made)
        texts << label->text();
    QCOMPARE(texts, QStringList({"status", "button as label", "sim always", "only x", "a\nb\nc"}));
    QCOMPARE(made.at(1)->pos(), QPoint(7, 8));
    QCOMPARE(made.at(2)->pos(), QPoint(0, 0));
    QCOMPARE(made.at(3)->pos(), QPoint(0, 0));

    QLabel *three = made.at(4);
    QCOMPARE(three->font().family(), QString("Serif"));
    QCOMPARE(three->height(), 3 * QFontMetrics(three->font()).height());
    QVERIFY(three->styleSheet().contains("color : black"));
    QVERIFY(made.at(0)->styleSheet().contains("color : rgba(175,175,175,100%)"));
}

void TstMainWindow::keys_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<int>("finished");
    QTest::addColumn<bool>("toggles");

    QTest::newRow("A") << int(Qt::Key_A) << int(Qt::NoModifier) << 0 << true;
    QTest::newRow("Shift+A") << int(Qt::Key_A) << int(Qt::ShiftModifier) << 0 << true;
    QTest::newRow("Q") << int(Qt::Key_Q) << int(Qt::NoModifier) << 1 << false;
    QTest::newRow("Ctrl+Q") << int(Qt::Key_Q) << int(Qt::ControlModifier) << 1 << false;
    QTest::newRow("Escape") << int(Qt::Key_Escape) << int(Qt::NoModifier) << 1 << false;
    QTest::newRow("Alt+Escape") << int(Qt::Key_Escape) << int(Qt::AltModifier) << 1 << false;
    QTest::newRow("Z") << int(Qt::Key_Z) << int(Qt::NoModifier) << 0 << false;
    QTest::newRow("Return") << int(Qt::Key_Return) << int(Qt::NoModifier) << 0 << false;
}

void TstMainWindow::keys()
{
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(int, finished);
    QFETCH(bool, toggles);

    const Settings::Settings settings = embedded_settings();
    Window window(MainWindow_factory(&settings, nullptr, false));
    QSignalSpy finished_spy(window.get(), &MainWindow::finished);
    QSignalSpy mode_spy(window.get(), &MainWindow::downloadModeChanged);

    QTest::keyClick(window.get(), Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    QCOMPARE(finished_spy.count(), finished);
    QCOMPARE(mode_spy.count(), toggles ? 1 : 0);
    QCOMPARE(window->installButton->isEnabled(), toggles);

    QTest::keyClick(window.get(), Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    QCOMPARE(finished_spy.count(), 2 * finished);
    QCOMPARE(window->installButton->isEnabled(), false);
}

void TstMainWindow::download_mode_logs()
{
    const Settings::Settings settings = embedded_settings();
    Window window(MainWindow_factory(&settings, nullptr, false));
    QSignalSpy mode_spy(window.get(), &MainWindow::downloadModeChanged);
    LogCapture log;

    window->enableDownload();
    window->enableDownload(); // no change, still signalled
    QVERIFY(window->installButton->isEnabled());
    window->disableDownload();
    QVERIFY(!window->installButton->isEnabled());
    QCOMPARE(mode_spy.count(), 3);
    QCOMPARE(log.lines(), QStringList({"MainWindow downloadMode: setEnabled true", "Download  enabled",
                                       "MainWindow downloadMode: setEnabled true", "Download  enabled",
                                       "MainWindow downloadMode: setEnabled false",
                                       "Download  disabled"}));

    // Without a button only the second line is written.
    log.clear();
    MainWindow bare(&settings);
    bare.enableDownload();
    QCOMPARE(log.lines(), QStringList({"Download  enabled"}));
}

void TstMainWindow::ring()
{
    const Settings::Settings settings = embedded_settings();
    Window window(MainWindow_factory(&settings, nullptr, false));
    const QList<Circle *> circles = window->findChildren<Circle *>();
    QCOMPARE(circles.size(), 1);
    Circle *circle = circles.front();
    QVERIFY(circle->isVisible());
    QCOMPARE(circle->geometry(), QRect(275, 267, 40, 40));
    QCOMPARE(circle->data.radius, 20);
    QCOMPARE(circle->data.pen_width, 5);
    QCOMPARE(circle->data.color, QColor(255, 64, 64, 0x60));
    QCOMPARE(circle->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);

    circle->setCenter(QPoint(100, 50));
    QCOMPARE(circle->geometry(), QRect(80, 30, 40, 40));
}

void TstMainWindow::scaled_layout_data()
{
    QTest::addColumn<double>("scale");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QRect>("bar");
    QTest::addColumn<QPoint>("title");
    QTest::addColumn<int>("version_width");

    // int() truncates, qRound() rounds half away from zero: 37 * 1.5 = 55.5 -> 56.
    QTest::newRow("1.5") << 1.5 << QSize(997, 775) << QRect(310, 625, 375, 60) << QPoint(56, 48)
                         << 342;
    QTest::newRow("1.25") << 1.25 << QSize(831, 646) << QRect(258, 521, 312, 50) << QPoint(46, 40)
                          << 285;
}

void TstMainWindow::scaled_layout()
{
    QFETCH(double, scale);
    QFETCH(QSize, size);
    QFETCH(QRect, bar);
    QFETCH(QPoint, title);
    QFETCH(int, version_width);

    const Settings::Settings settings = embedded_settings();
    MainWindow window(&settings);
    window.scale = scale;
    window.installButton = new InstallButton(&window);
    window.progressBar = new ProgressBar(&window);
    window.setupGeometry();
    QCOMPARE(window.size(), size);
    QCOMPARE(window.installButton->geometry(), bar);
    QCOMPARE(window.progressBar->geometry(), bar);

    add_labels(&settings, &window, false);
    const QList<QLabel *> made = labels_of(&window);
    QCOMPARE(made.at(0)->pos(), title);
    QCOMPARE(made.at(1)->width(), version_width);
}

void TstMainWindow::missing_status_text_is_fatal()
{
    QProcess helper;
    helper.start(GUI_FATAL_HELPER, {"no-status"});
    QVERIFY(helper.waitForFinished(30000));
    QCOMPARE(helper.exitStatus(), QProcess::CrashExit);
    const QString err = QString::fromLocal8Bit(helper.readAllStandardError());
    const int warning = err.indexOf("No matching label with id \"status_noDev\" found");
    const int fatal = err.indexOf("No message with id 'status_noDev' found, aborting");
    QVERIFY2(warning >= 0 && fatal > warning, qPrintable(err));
}

int main(int argc, char **argv)
{
    // The scale is the desktop's logical dpi over 96: pin it to 1.0.
    qputenv("QT_FONT_DPI", "96");
    QApplication app(argc, argv);
    TstMainWindow test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_main_window.moc"
