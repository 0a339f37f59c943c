// The main window built from the embedded layout, at the scale of a 96 dpi
// desktop, and its keys, labels and ring.

#include "gui/desktop_identity.h"
#include "gui/fonts.h"
#include "gui/main_window.h"

#include "helpers/log_capture.h"

#include <QAccessible>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <QProcess>
#include <QScreen>
#include <QWindow>
#include <QLabel>
#include <QtTest>

#include "frame/support_misc.h"
#include <cmath>
#include <QtTest/qtestspontaneevent.h>

#include <memory>

class TstMainWindow : public QObject {
    Q_OBJECT
private slots:
    void window_at_scale_one();
    void labels_data();
    void labels();
    void label_sizes_and_alignment();
    void label_boxes_data();
    void label_boxes();
    void background();
    void unit_texts_are_escaped_catalogue_markup_is_not();
    void custom_layout();
    void keys_data();
    void keys();
    void quit_during_an_operation_data();
    void quit_during_an_operation();
    void quit_question_closes_when_its_state_ends();
    void download_mode_logs();
    void ring();
    void scaled_layout_data();
    void scaled_layout();
    void fitting_scale_data();
    void fitting_scale();
    void fits_the_screen();
    void missing_status_text_gives_no_window();
    void desktop_identity();
    void enabled_button_takes_the_keyboard();
    void disabled_button_stays_readable();
    void bar_takes_the_covered_buttons_place();
    void status_line_is_announced();
};

namespace {

// Reads the layout from the embedded resource and fills in the unit type and revision that the
// title and version labels show. The tests keep the result in a local declared before the window:
// locals are destroyed in reverse order, so the window goes first and its settings pointer stays
// valid for its whole life.
Settings::Settings embedded_settings(const QString &revision = "C3",
                                     Device::Type type = Device::Talsum)
{
    Settings::Settings settings;
    settings.gui = Settings::make_GUI(":resources/settings_GUI.json");
    settings.desired_ID = type;
    settings.desired_revision = revision;
    return settings;
}

// Takes only direct children, so a label inside another child widget is not counted. The list
// follows the window's child order, and the tests index into it: with the embedded layout 0 is the
// title, 1 the version, 2 the steps text, 5 step 3 and 7 the status.
QList<QLabel *> labels_of(QWidget *window)
{
    return window->findChildren<QLabel *>(QString(), Qt::FindDirectChildrenOnly);
}

using Window = std::unique_ptr<MainWindow>;

// Holds the font that was in use before the carried one was installed. As a static inside the
// function it is constructed at the first call, which main() makes once the application object
// exists. It is returned by reference so that main() can assign to it.
QFont &platform_font()
{
    static QFont font;
    return font;
}

// What a plain-text label draws: its lines in its font.
QSize drawn_size(const QLabel *label)
{
    // The 4000 by 4000 rectangle is only room to lay the text out in: without a word-wrap flag,
    // lines break at line feeds alone. Markup would be measured as ordinary characters, so this
    // holds only for labels with plain text.
    return QFontMetrics(label->font())
        .boundingRect(QRect(0, 0, 4000, 4000), Qt::AlignLeft | Qt::AlignTop, label->text())
        .size();
}

// Answers every message box that opens (a modal loop) with one button and
// keeps what it asked.
class BoxAnswerer : public QObject {
public:
    // The code that opens a message box does not return until the box is closed, so the test
    // cannot click in its own sequence. A timer still fires inside the modal loop, and this one
    // looks for a box every 10 ms. The object must therefore exist before the key press or close
    // event that raises the question.
    explicit BoxAnswerer(QMessageBox::StandardButton answer) : answer(answer) { startTimer(10); }

    QStringList asked; // "title|text"
    QMessageBox::StandardButton default_button = QMessageBox::NoButton;

protected:
    void timerEvent(QTimerEvent *) override
    {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        // The timer runs for the whole life of the object, also when no box is open or one has
        // just been closed. Without the visibility check a box that is already hidden could be
        // recorded and clicked a second time.
        if (!box || !box->isVisible())
            return;
        asked << box->windowTitle() + "|" + box->text();
        // Read before the click, while the box is certain to exist: the click ends its modal loop,
        // and the code that opened it may then destroy it.
        default_button = box->standardButton(box->defaultButton());
        // The answer has to be one of the box's own standard buttons, because button() returns
        // null for one the box does not have.
        box->button(answer)->click();
    }

private:
    QMessageBox::StandardButton answer;
};

} // namespace

void TstMainWindow::window_at_scale_one()
{
    const Settings::Settings settings = embedded_settings();
    LogCapture log;
    Window window(MainWindow_factory(&settings, nullptr, false));

    QCOMPARE(window->scale, 1.0);
    QCOMPARE(window->textFactor, 1.0);
    QCOMPARE(window->size(), QSize(665, 517));
    QCOMPARE(window->minimumSize(), window->maximumSize());
    // Centred, then 50 pixels down, as far as the screen has room: on the
    // 800x600 screen of the offscreen platform its lower edge stays on it.
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    QVERIFY2(qAbs(window->geometry().center().x() - area.center().x()) <= 1, "centred");
    QVERIFY2(window->geometry().bottom() <= area.bottom(), "inside the screen");
    QVERIFY2(window->geometry().top() > area.center().y() - 517 / 2, "moved down");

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

    // These ids stand in the order in which the labels are made, since labels() compares the two
    // lists index by index. The simulator's label comes last, which leaves the status label at
    // index 7 in both rows.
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
        // The title and the version are the two labels whose text has a place marker to fill. The
        // expected values follow from the defaults of embedded_settings(): the type Talsum gives
        // the model name, and the revision is C3. The other texts must arrive unchanged.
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
    QCOMPARE(window->statusLabel->alignment(), Qt::AlignLeft | Qt::AlignTop);

    QCOMPARE(version->width(), 228);
    // Boxes follow the text as drawn: the title's markup and line feeds make
    // two lines of large text, step 3 two lines as wide as its longer one.
    QCOMPARE(step3->size(), drawn_size(step3));
    // Step 3 has two lines and the box must be as wide as the longer one. The advance width and
    // the bounding rectangle are measured in different ways and need not agree to the pixel, so a
    // difference of 2 is allowed.
    const int longer_line =
        QFontMetrics(step3->font()).horizontalAdvance("3. Press and hold left continuous light button");
    QVERIFY2(qAbs(step3->width() - longer_line) <= 2, qPrintable(QString::number(step3->width())));
    // Both limits catch a title that was measured as raw text. Its two drawn lines must stay below
    // three lines of 20 point text, and its width below a quarter of what the characters would
    // take on one line with the tags included.
    QVERIFY(title->height() < 3 * QFontMetrics(QFont(title->font().family(), 20)).height());
    QVERIFY(title->width() < QFontMetrics(step3->font()).horizontalAdvance(title->text()) / 4);
}

void TstMainWindow::label_boxes_data()
{
    QTest::addColumn<bool>("carried_font");
    QTest::addColumn<bool>("simulator");

    // The fallback is the platform's font, what the window gets when the
    // carried font fails to load.
    QTest::newRow("carried font") << true << false;
    QTest::newRow("carried font, simulator") << true << true;
    QTest::newRow("fallback font") << false << false;
    QTest::newRow("fallback font, simulator") << false << true;
}

// Also run at 144 and 192 dpi (scale 1.5 and 2), see CMakeLists.txt.
void TstMainWindow::label_boxes()
{
    QFETCH(bool, carried_font);
    QFETCH(bool, simulator);

    const QFont carried = QApplication::font();
    QVERIFY(!support::lumetra_font_name.isEmpty());
    QCOMPARE(carried.family(), support::lumetra_font_name);
    // Labels are measured with the application font in force while the window is built, so the
    // fallback has to be set before the factory call. It is put back straight after, ahead of any
    // check that can leave the function, because the next row begins by requiring the carried
    // font.
    if (!carried_font)
        QApplication::setFont(platform_font());
    const Settings::Settings settings = embedded_settings();
    Window window(MainWindow_factory(&settings, nullptr, simulator));
    QApplication::setFont(carried);
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    const double s = window->scale;
    const QRect inside(QPoint(0, 0), window->size());
    const QRect button = window->installButton->geometry();

    // A check that fails in here returns from the lambda only: the failure is recorded and the
    // loop goes on to the next label. The text, position and size are put into the message so that
    // the label can be told from its neighbours.
    const auto check = [&](QLabel *label) {
        const QRect box = label->geometry();
        const QString what = QString("%1 at (%2, %3) %4x%5")
                                 .arg(label->text().left(40))
                                 .arg(box.x())
                                 .arg(box.y())
                                 .arg(box.width())
                                 .arg(box.height());
        QVERIFY2(inside.contains(label->geometry()), qPrintable("leaves the window: " + what));
        QVERIFY2(box.width() >= label->sizeHint().width() && box.height() >= label->sizeHint().height(),
                 qPrintable("cuts its text: " + what));
        QVERIFY2(!label->geometry().intersects(button), qPrintable("covers the button: " + what));
    };
    const QList<QLabel *> made = labels_of(window.get());
    for (int i = 0; i < made.size(); ++i) {
        check(made[i]);
        // Starting at i + 1 compares each pair once and never a label with itself, whose box would
        // of course intersect.
        for (int j = i + 1; j < made.size(); ++j)
            QVERIFY2(!made[i]->geometry().intersects(made[j]->geometry()),
                     qPrintable(made[i]->text().left(30) + " runs into " + made[j]->text().left(30)));
    }

    // Every status text of the layout, short or long, starts at the same
    // height on the light band: the first row of black ink in the label's place.
    const QPoint status_at(qRound(37 * s), qRound(463 * s));
    // Scans the window's picture row by row and returns the first row with a dark pixel, or -1 if
    // there is none. The picture is in device pixels, so the label's position is multiplied by the
    // ratio first. The scan begins 4 rows higher to catch ink above the expected place, and stays
    // in the left half of the window, from the label's left edge on.
    const auto first_ink_row = [&window, status_at]() {
        const QImage picture = window->grab().toImage();
        const qreal ratio = picture.devicePixelRatio();
        for (int y = int(status_at.y() * ratio) - 4; y < picture.height(); ++y)
            for (int x = int(status_at.x() * ratio); x < picture.width() / 2; ++x)
                if (qGray(picture.pixel(x, y)) < 90)
                    return y;
        return -1;
    };
    int first = -1;
    for (const Settings::LabelData &data : settings.gui.labels) {
        if (!data.id.startsWith("status_"))
            continue;
        // A text without place markers comes back from arg() unchanged, with no more than a
        // warning from Qt, so one expression serves all the status texts. Each text goes into the
        // same status label, which must keep its position while its box follows the new text.
        window->setStatusText(data.text.arg("Vanta-7").arg("C3"));
        QLabel *status = window->statusLabel;
        QCOMPARE(status->pos(), status_at);
        check(status);
        const int row = first_ink_row();
        QVERIFY2(row >= 0, qPrintable(data.id));
        if (first < 0)
            first = row;
        // The first status text sets the reference row and the later ones may differ by one row,
        // which leaves room for rounding and for the antialiased edge of the letters.
        QVERIFY2(qAbs(row - first) <= 1, qPrintable(QString("%1 starts at %2, not %3").arg(data.id).arg(row).arg(first)));
    }
}

// Also run at 144 and 192 dpi and with QT_SCALE_FACTOR=2, see CMakeLists.txt.
void TstMainWindow::background()
{
    const Settings::Settings settings = embedded_settings();
    Window window(MainWindow_factory(&settings, nullptr, false));
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    const qreal ratio = window->devicePixelRatioF();
    // Two factors enlarge the layout: the window's own scale from the logical dpi, and the device
    // pixel ratio of the platform. Scale 1 with a ratio of 2 gives 2.0 and so needs the large
    // picture just as scale 2 with a ratio of 1 does.
    const double effective = window->scale * ratio;
    const QSize device = window->size() * ratio;
    qInfo("scale %g, device pixel ratio %g: window of %dx%d device pixels", window->scale, ratio,
          device.width(), device.height());

    // Sharp: wherever there are more device pixels than layout pixels, the
    // picture drawn at twice the size is taken and put 1:1 on the device pixels.
    const bool sharp = effective > 1.0;
    QCOMPARE(window->backgroundFile(), sharp ? QString(":/resources/background@2x.jpg")
                                             : QString(":/resources/background.jpg"));
    QImage source(window->backgroundFile());
    QCOMPARE(source.size(), sharp ? QSize(1330, 1034) : QSize(665, 517));
    // At an effective scale of 1 or 2 the picture already has the size of the window and is
    // compared as it is. In between it is resized, for example from 1330x1034 to 997x775 at 1.5.
    // The comparison below is exact, so the window has to arrive at the very same pixels as this
    // smooth scaling.
    if (source.size() != device)
        source = source.scaled(device, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);

    // The display of the panel: no widget stands there.
    const QImage picture = window->grab().toImage().convertToFormat(QImage::Format_RGB32);
    QCOMPARE(picture.size(), device);
    const QRect display(QPointF(310 * effective, 160 * effective).toPoint(),
                        QPointF(580 * effective, 220 * effective).toPoint());
    // Both sides are brought to the same pixel format and cut to the same rectangle, so that the
    // comparison depends on colours alone. The device pixel ratio is set to 1 on both for the same
    // reason, as the grabbed picture carries the ratio of the window.
    QImage drawn = picture.copy(display), expected = source.convertToFormat(QImage::Format_RGB32).copy(display);
    drawn.setDevicePixelRatio(1);
    expected.setDevicePixelRatio(1);
    QVERIFY(drawn == expected);
}

void TstMainWindow::unit_texts_are_escaped_catalogue_markup_is_not()
{
    // The revision stands for text reported by a unit and contains every character that needs
    // care: its tags must be shown as letters, so <b>R&D</b> becomes &lt;b&gt;R&amp;D&lt;/b&gt;.
    // The br tag between the two model names of this type belongs to the title's own markup and
    // must survive.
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
        {"id": "app_name", "text": "hidden", "create": false},
        {"id": "sized", "text": "sized", "size": 40, "position": {"x": 20, "y": 200}},
        {"id": "unsized", "text": "sized", "position": {"x": 20, "y": 300}}
    ]})");
    Window window(MainWindow_factory(&settings, nullptr, false));
    QCOMPARE(window->installButton->text(), QString());

    const QList<QLabel *> made = labels_of(window.get());
    QStringList texts;
    for (QLabel *label : made)
        texts << label->text();
    QCOMPARE(texts, QStringList({"status", "button as label", "sim always", "only x", "a\nb\nc",
                                 "sized", "sized"}));
    QCOMPARE(made.at(1)->pos(), QPoint(7, 8));
    QCOMPARE(made.at(2)->pos(), QPoint(0, 0));
    QCOMPARE(made.at(3)->pos(), QPoint(0, 0));

    QLabel *three = made.at(4);
    QCOMPARE(three->font().family(), QString("Serif"));
    QCOMPARE(three->size(), drawn_size(three)); // three lines
    QVERIFY(three->height() > 2 * QFontMetrics(three->font()).lineSpacing());
    QVERIFY(three->styleSheet().contains("color : black"));
    QVERIFY(made.at(0)->styleSheet().contains("color : rgba(175,175,175,100%)"));

    // "size" is a pixel size from the screen's physical resolution, and the
    // box grows with it.
    QLabel *sized = made.at(5), *unsized = made.at(6);
    // The screen's physical dpi over 110, times 1.3 on Windows.
    const double windows_factor = support_misc::compiled_for_platform(support_misc::windows) ? 1.3 : 1.0;
    const int pixels = int(40 * QGuiApplication::primaryScreen()->physicalDotsPerInch() / 110.0 * windows_factor);
    QCOMPARE(sized->font().pixelSize(), pixels);
    QCOMPARE(sized->font().family(), unsized->font().family());
    QCOMPARE(sized->size(), drawn_size(sized));
    QVERIFY(sized->height() > unsized->height());
}

void TstMainWindow::keys_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<int>("finished");
    QTest::addColumn<bool>("toggles");

    // The "finished" column is the number of finished() signals after one press. The rows with
    // modifiers show that A, Q and Escape act the same with Shift, Ctrl or Alt held, and the last
    // two rows that other keys do nothing.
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

    // The second press tells a toggle from a one-way switch: A must disable the button again. For
    // Q and Escape it gives a second signal, since finished() only announces the wish to quit and
    // the window itself is still there to take the key.
    QTest::keyClick(window.get(), Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    QCOMPARE(finished_spy.count(), 2 * finished);
    QCOMPARE(window->installButton->isEnabled(), false);
}

void TstMainWindow::quit_during_an_operation_data()
{
    QTest::addColumn<int>("operation");
    QTest::addColumn<QString>("how");    // "Q", "Escape", "close button", "program close"
    QTest::addColumn<QString>("answer"); // the user's answer; empty: no question expected
    QTest::addColumn<bool>("quits");
    QTest::addColumn<QString>("names");  // what the question says is going on

    // The operation travels through the table as an int, because an enum would first have to be
    // declared to Qt's type system to be used as a column. The test casts it back.
    const int none = int(MainWindow::Operation::none);
    const int writing = int(MainWindow::Operation::writing);
    const int verifying = int(MainWindow::Operation::verifying);
    const QString written = "being written to the unit";
    const QString checked = "being read back and checked";
    QTest::newRow("nothing runs: close button") << none << "close button" << "" << true << "";
    QTest::newRow("nothing runs: Q") << none << "Q" << "" << true << "";
    QTest::newRow("writing: Q, no") << writing << "Q" << "no" << false << written;
    QTest::newRow("writing: Q, yes") << writing << "Q" << "yes" << true << written;
    QTest::newRow("writing: Escape, no") << writing << "Escape" << "no" << false << written;
    QTest::newRow("writing: close button, no") << writing << "close button" << "no" << false << written;
    QTest::newRow("writing: close button, yes") << writing << "close button" << "yes" << true << written;
    QTest::newRow("verifying: Escape, yes") << verifying << "Escape" << "yes" << true << checked;
    QTest::newRow("waiting for the unit: Q, no")
        << int(MainWindow::Operation::waiting) << "Q" << "no" << false << "waiting for the unit to come back";
    QTest::newRow("verifying: close button, no") << verifying << "close button" << "no" << false << checked;
    // Only the user is asked: a close made by the program goes on.
    QTest::newRow("writing: program close") << writing << "program close" << "" << true << "";
}

void TstMainWindow::quit_during_an_operation()
{
    QFETCH(int, operation);
    QFETCH(QString, how);
    QFETCH(QString, answer);
    QFETCH(bool, quits);
    QFETCH(QString, names);

    const Settings::Settings settings = embedded_settings();
    Window window(MainWindow_factory(&settings, nullptr, false));
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    window->setOperation(MainWindow::Operation(operation));
    QSignalSpy finished(window.get(), &MainWindow::finished);
    // Rows that expect no question get an answerer as well. A box that opens against expectation
    // is then answered and recorded, and the row fails on the list of questions instead of waiting
    // in the modal loop.
    BoxAnswerer answerer(answer == "yes" ? QMessageBox::Yes : QMessageBox::No);

    bool quit = false;
    if (how == "close button") {
        QCloseEvent event; // as the window system sends it
        QSpontaneKeyEvent::setSpontaneous(&event);
        qApp->notify(window.get(), &event); // sendEvent() would clear the flag
        // An event starts out accepted, and a window that refuses to close marks it as ignored. On
        // this route the acceptance is the whole answer, which is why finished() must not have
        // been sent.
        quit = event.isAccepted();
        QCOMPARE(finished.count(), 0);
    } else if (how == "program close") {
        quit = window->close();
    } else {
        QTest::keyClick(window.get(), how == "Q" ? Qt::Key_Q : Qt::Key_Escape);
        // A key has no event to refuse, so here the decision to quit shows as exactly one
        // finished() signal.
        quit = finished.count() == 1;
    }
    QCOMPARE(quit, quits);
    QCOMPARE(window->operation, MainWindow::Operation(operation)); // an answer changes nothing

    if (answer.isEmpty()) {
        QCOMPARE(answerer.asked, QStringList());
        return;
    }
    QCOMPARE(answerer.asked.size(), 1);
    const QString asked = answerer.asked.first();
    QVERIFY2(asked.startsWith("Upgrade in progress|"), qPrintable(asked));
    QVERIFY2(asked.contains(names), qPrintable(asked));
    // What to do after a quit, true to where the unit is then.
    const QString next = operation == int(MainWindow::Operation::writing)
                             ? "stays in its boot loader and can be upgraded again"
                         : operation == int(MainWindow::Operation::waiting)
                             ? "start the unit in its boot loader again (steps 1 to 4)"
                             : "stays in its boot loader: start this tool again to check it";
    QVERIFY2(asked.contains(next), qPrintable(asked));
    QVERIFY2(asked.endsWith("Quit anyway?"), qPrintable(asked));
    QCOMPARE(answerer.default_button, QMessageBox::No); // Enter does not quit by accident
}

// Asked during the write, unanswered until the write has ended: the question
// closes, and a "yes" can no longer break off a write that is over.
void TstMainWindow::quit_question_closes_when_its_state_ends()
{
    const Settings::Settings settings = embedded_settings();
    Window window(MainWindow_factory(&settings, nullptr, false));
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    window->setOperation(MainWindow::Operation::writing);
    QSignalSpy finished(window.get(), &MainWindow::finished);
    QSignalSpy confirmed(window.get(), &MainWindow::quitConfirmed);
    bool was_open = false;
    // The key press below does not return while the question is open, so the end of the write is
    // scheduled beforehand and runs inside the question's own loop. The wait covers the case that
    // the timer fires before the box is up.
    QTimer::singleShot(0, window.get(), [&] {
        QTRY_VERIFY_WITH_TIMEOUT(QApplication::activeModalWidget() != nullptr, 10000);
        was_open = true;
        window->setOperation(MainWindow::Operation::none); // the write ended
    });
    QTest::keyClick(window.get(), Qt::Key_Q);
    // Guards against an empty success: if no box had opened, the checks below would hold as well.
    // A failed wait leaves only the lambda, so this flag is what carries the result out to the
    // test.
    QVERIFY(was_open);
    QCOMPARE(QApplication::activeModalWidget(), nullptr);
    QCOMPARE(finished.count(), 0);
    QCOMPARE(confirmed.count(), 0);
}

void TstMainWindow::download_mode_logs()
{
    const Settings::Settings settings = embedded_settings();
    Window window(MainWindow_factory(&settings, nullptr, false));
    QSignalSpy mode_spy(window.get(), &MainWindow::downloadModeChanged);
    // Started after the window is built, so that the lines logged during construction do not get
    // into the exact list compared below.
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
    // The constructor alone creates no install button; that is the work of the factory. Enabling
    // must therefore cope with a null button, and it skips the line that reports the button's
    // state.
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
    // The rectangle follows from the centre and the radius: 275 + 20 and 267 + 20 put the centre
    // at (295, 287), and each side is twice the radius. In the same way setCenter() with (100, 50)
    // must move the corner to (80, 30).
    QCOMPARE(circle->geometry(), QRect(275, 267, 40, 40));
    QCOMPARE(circle->data.radius, 20);
    QCOMPARE(circle->data.pen_width, 5);
    QCOMPARE(circle->data.color, QColor(255, 64, 64, 0x60));
    QCOMPARE(circle->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);

    circle->setCenter(QPoint(100, 50));
    QCOMPARE(circle->geometry(), QRect(80, 30, 40, 40));

    // What it paints: a ring of radius 18 (stroke 5 wide, from 15.5 to 20.5)
    // in the translucent red, nothing inside, nothing outside.
    QImage painted(40, 40, QImage::Format_ARGB32);
    painted.fill(Qt::transparent);
    circle->render(&painted, QPoint(), QRegion(), QWidget::RenderFlags());
    // Turns a polar position around the middle of the 40x40 image into a pixel. For radius 18 and
    // angle 0.3 the point is about (37.2, 25.3), so pixel (37, 25) is read, well inside the
    // stroke.
    const auto at = [&painted](double radius, double angle) {
        const QPointF p = QPointF(20, 20) + radius * QPointF(qCos(angle), qSin(angle));
        return QColor::fromRgba(painted.pixel(int(p.x()), int(p.y())));
    };
    // The four angles fall into the four quadrants, so an arc that is not closed would be noticed.
    // Radius 12 lies inside the inner edge at 15.5 and must stay transparent, like the centre. The
    // tolerance of 8 allows for the rounding that blending with alpha brings.
    for (const double angle : {0.3, 1.9, 3.5, 5.1}) {
        const QColor ring = at(18, angle);
        QVERIFY2(qAbs(ring.alpha() - 0x60) <= 8, qPrintable(QString::number(ring.alpha())));
        QCOMPARE(ring.red(), 255);
        QVERIFY(qAbs(ring.green() - 64) <= 8 && qAbs(ring.blue() - 64) <= 8);
        QCOMPARE(at(0, angle).alpha(), 0);
        QCOMPARE(at(12, angle).alpha(), 0);
    }
    QCOMPARE(QColor::fromRgba(painted.pixel(1, 1)).alpha(), 0); // outside, in the corner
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
    // The window is put together by hand, because the factory would already have laid it out at
    // the scale of the desktop. The scale has to be set first, and the button and bar have to
    // exist before setupGeometry() places them. The labels take their positions from the scale
    // when they are made.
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

void TstMainWindow::fitting_scale_data()
{
    QTest::addColumn<double>("full");
    QTest::addColumn<QSize>("room");
    QTest::addColumn<int>("title"); // the frame's top
    QTest::addColumn<int>("side");  // its other edges
    QTest::addColumn<double>("scale");

    QTest::newRow("room enough") << 1.0 << QSize(1280, 800) << 30 << 0 << 1.0;
    QTest::newRow("exactly room") << 1.0 << QSize(665, 547) << 30 << 0 << 1.0;
    // The lower of the two: here the height with the title bar.
    QTest::newRow("1024x600, scale 2") << 1.0 << QSize(512, 300) << 30 << 0 << 270.0 / 517;
    QTest::newRow("1280x800, scale 2") << 1.0 << QSize(640, 400) << 0 << 0 << 400.0 / 517;
    QTest::newRow("narrow") << 1.5 << QSize(665, 2000) << 0 << 5 << 655.0 / 665;
    QTest::newRow("144 dpi, room enough") << 1.5 << QSize(2560, 1600) << 30 << 0 << 1.5;
    QTest::newRow("no screen") << 1.25 << QSize() << 30 << 0 << 1.25;
}

void TstMainWindow::fitting_scale()
{
    QFETCH(double, full);
    QFETCH(QSize, room);
    QFETCH(int, title);
    QFETCH(int, side);
    QFETCH(double, scale);
    QCOMPARE(::fitting_scale(full, room, QMargins(side, title, side, side)), scale);
}

// Also run on screens of several sizes and scales, see CMakeLists.txt. The
// window with its frame is inside the screen's available area; where it does
// not fit at the scale of the screen's resolution it takes the largest that
// fits, in its proportions, and its texts shrink alike (label_boxes: none is
// cut).
void TstMainWindow::fits_the_screen()
{
    const Settings::Settings settings = embedded_settings();
    Window window(MainWindow_factory(&settings, nullptr, false));
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    const QRect area = window->screen()->availableGeometry();
    const double s = window->scale;
    qInfo("screen %dx%d (available %dx%d), full scale %g, scale %g", window->screen()->geometry().width(),
          window->screen()->geometry().height(), area.width(), area.height(), window->fullScale, s);

    QCOMPARE(window->fullScale, QGuiApplication::primaryScreen()->logicalDotsPerInchX() / 96.0);
    QVERIFY(s <= window->fullScale);
    QCOMPARE(window->textFactor, s / window->fullScale);
    QCOMPARE(window->size(), QSize(int(665 * s), int(517 * s)));
    QVERIFY2(area.contains(window->frameGeometry()), "inside the screen");
    // Made smaller only as far as needed: it then fills the screen's width,
    // or its height up to a title bar.
    if (s < window->fullScale)
        QVERIFY2(window->width() >= area.width() - 12 || window->height() >= area.height() - 60,
                 qPrintable(QString("%1x%2").arg(window->width()).arg(window->height())));

    // In proportion: every label at its layout place, the button and the bar
    // on theirs, the ring on its button.
    const QList<QLabel *> made = labels_of(window.get());
    for (QLabel *label : made) {
        for (const Settings::LabelData &data : settings.gui.labels) {
            if (data.create && !data.text.isEmpty() && window->fitText(data.text) == label->text())
                QCOMPARE(label->pos(), QPoint(qRound(data.position.x() * s), qRound(data.position.y() * s)));
        }
    }
    const QRect bar(int(207 * s), int(417 * s), int(250 * s), int(40 * s));
    QCOMPARE(window->installButton->geometry(), bar);
    QCOMPARE(window->progressBar->geometry(), bar);
    const Circle *ring = window->findChild<Circle *>();
    QCOMPARE(ring->geometry().topLeft() + QPoint(ring->data.radius, ring->data.radius),
             QPoint(qRound(295 * s), qRound(287 * s)));

    // The texts in the same proportion: the layout's sizes, the window's font.
    const double f = window->textFactor;
    QVERIFY(made.at(0)->text().contains(QString("font-size:%1pt").arg(20 * f, 0, 'f', f < 1 ? 2 : 0)));
    QCOMPARE(made.at(2)->font().pointSizeF(), QApplication::font().pointSizeF() * f);
    QCOMPARE(window->installButton->font().pointSizeF(), QApplication::font().pointSizeF() * f);
    const int drawn = QFontMetrics(window->installButton->font()).horizontalAdvance(window->installButton->text());
    QVERIFY2(drawn + 8 <= window->installButton->width(), qPrintable(QString::number(drawn)));
    window->setStatusText(settings.gui.text("status_writeFailed"));
    QVERIFY(window->statusLabel->text().contains(QString("font-size:%1pt").arg(9 * f, 0, 'f', f < 1 ? 2 : 0)));
}

// No window for a layout without the status text: the warning of the lookup,
// then the critical message; start-up turns the null into a clean exit.
void TstMainWindow::missing_status_text_gives_no_window()
{
    Settings::Settings settings;
    settings.gui = Settings::GUI("{\"labels\": [{\"id\": \"5\", \"text\": \"x\"}]}");
    LogCapture log;
    // The count of top-level widgets before and after shows that the failed call leaves no
    // half-built window behind, which a null result alone would not prove.
    const int before = QApplication::topLevelWidgets().size();
    QCOMPARE(MainWindow_factory(&settings, nullptr, false), nullptr);
    QCOMPARE(log.lines(), QStringList({"No matching label with id \"status_noDev\" found",
                                       "No message with id 'status_noDev' found"}));
    QCOMPARE(log.lines(QtCriticalMsg).size(), 1);
    QCOMPARE(QApplication::topLevelWidgets().size(), before);
}

// The window belongs to its desktop entry and carries the tool's icon at
// every size; the smallest still shows a bright shape on the dark plate.
void TstMainWindow::desktop_identity()
{
    // Sets the application-wide icon and desktop name, so it has to run before the factory for the
    // new window and its native handle to take the icon over.
    support::setup_desktop_identity();
    QCOMPARE(QGuiApplication::desktopFileName(), QString("com.lumetra.upgrade"));
    const QList<QSize> sizes{{16, 16}, {22, 22}, {24, 24}, {32, 32}, {48, 48}, {64, 64}, {128, 128}, {256, 256}};
    QCOMPARE(QGuiApplication::windowIcon().availableSizes(), sizes);

    const Settings::Settings settings = embedded_settings();
    LogCapture log;
    Window window(MainWindow_factory(&settings, nullptr, false));
    QCOMPARE(window->windowIcon().availableSizes(), sizes);
    QVERIFY(window->windowHandle());
    QCOMPARE(window->windowHandle()->icon().availableSizes(), sizes);

    const QImage small = QGuiApplication::windowIcon().pixmap(QSize(16, 16)).toImage();
    QCOMPARE(small.size(), QSize(16, 16));
    int bright = 0;
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            bright += qAlpha(small.pixel(x, y)) == 255 && QColor(small.pixel(x, y)).lightness() >= 140;
    QVERIFY2(bright >= 16, qPrintable(QString("%1 bright pixels").arg(bright)));
}

// Whenever the install button becomes enabled it has the keyboard focus:
// Enter and Space click it; the window's own keys still reach the window.
// Greyed out, the install button's text is still read: what it draws has a
// contrast of at least 3:1 against its face.
void TstMainWindow::disabled_button_stays_readable()
{
    const auto luminance = [](QRgb rgb) {
        const auto channel = [](int v) {
            const double c = v / 255.0;
            return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(qRed(rgb)) + 0.7152 * channel(qGreen(rgb)) + 0.0722 * channel(qBlue(rgb));
    };
    const Settings::Settings settings = embedded_settings();
    Window window(MainWindow_factory(&settings, nullptr, false));
    window->disableDownload();
    QVERIFY(!window->installButton->isEnabled());
    const QImage image = window->installButton->grab().toImage();
    QVERIFY(!image.isNull());
    // The face is the commonest colour; the text the one farthest from it.
    QHash<QRgb, int> count;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            ++count[image.pixel(x, y)];
    QRgb face = 0;
    for (auto it = count.cbegin(); it != count.cend(); ++it)
        if (it.value() > count.value(face))
            face = it.key();
    double best = 1.0;
    const double lf = luminance(face);
    for (auto it = count.cbegin(); it != count.cend(); ++it) {
        // Ignore the frame's few pixels: the text has many.
        if (it.value() < 8)
            continue;
        const double lt = luminance(it.key());
        best = std::max(best, (std::max(lf, lt) + 0.05) / (std::min(lf, lt) + 0.05));
    }
    QVERIFY2(best >= 3.0, qPrintable(QString("contrast %1:1").arg(best, 0, 'f', 2)));
}

// Whenever the install button becomes enabled it has the keyboard focus:
// Enter and Space click it; the window's own keys still reach the window.
void TstMainWindow::enabled_button_takes_the_keyboard()
{
    const Settings::Settings settings = embedded_settings();
    LogCapture log;
    Window window(MainWindow_factory(&settings, nullptr, false));
    window->activateWindow();
    // A widget has the focus only while its window is the active one, so without this wait the
    // focus checks below would depend on how quickly the desktop activates the window.
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    QSignalSpy clicked(window->installButton, &QPushButton::clicked);
    QSignalSpy finished(window.get(), &MainWindow::finished);

    QVERIFY(!window->installButton->hasFocus());
    window->enableDownload();
    QVERIFY(window->installButton->hasFocus());
    // Keys go to whichever widget has the focus, as they would from a real keyboard, and not
    // straight to the button. The button uses Return, Enter and Space itself and passes the keys
    // it does not know on to its parent, which is how A and Q reach the window.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Enter);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    QCOMPARE(clicked.count(), 3);

    // A and Q typed while the button has the focus are the window's.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_A);
    QVERIFY(!window->downloadMode);
    QVERIFY(!window->installButton->isEnabled());
    // The button is disabled again after A, so Return sent to the window must not click it and the
    // count stays at 3. The next A goes to the window directly, enables the button and must give
    // it the focus once more.
    QTest::keyClick(window.get(), Qt::Key_Return);
    QCOMPARE(clicked.count(), 3);
    QTest::keyClick(window.get(), Qt::Key_A);
    QVERIFY(window->installButton->hasFocus());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Q);
    QCOMPARE(finished.count(), 1);
}

// While the bar stands where the button is, the button is hidden and not
// focusable, and the keyboard focus is on the bar; the window's keys still work.
void TstMainWindow::bar_takes_the_covered_buttons_place()
{
    const Settings::Settings settings = embedded_settings();
    LogCapture log;
    Window window(MainWindow_factory(&settings, nullptr, false));
    window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    QPushButton *button = window->installButton;
    ProgressBar *bar = window->progressBar;
    window->enableDownload();
    QVERIFY(button->hasFocus());

    bar->startAutoProgress("Upgrading firmware", 60.0);
    window->disableDownload();
    QVERIFY(bar->isVisible());
    QVERIFY(button->isHidden());
    QCOMPARE(button->focusPolicy(), Qt::NoFocus);
    QVERIFY(bar->hasFocus());
    QCOMPARE(QApplication::focusWidget(), bar);
    QSignalSpy finished(window.get(), &MainWindow::finished);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Q);
    QCOMPARE(finished.count(), 1);

    // Back: the button is there again and, once a click is possible, has the focus.
    bar->hide();
    QVERIFY(button->isVisible());
    QCOMPARE(button->focusPolicy(), Qt::StrongFocus);
    QCOMPARE(bar->focusPolicy(), Qt::NoFocus);
    window->enableDownload();
    QVERIFY(button->hasFocus());
}

// A screen reader speaks a notification when it is shown: the status line is
// one, named by its text as shown (that each new status is shown anew, the
// accessibility client of the whole program hears).
void TstMainWindow::status_line_is_announced()
{
    const Settings::Settings settings = embedded_settings();
    LogCapture log;
    Window window(MainWindow_factory(&settings, nullptr, false));
    QAccessibleInterface *status = QAccessible::queryAccessibleInterface(window->statusLabel);
    QVERIFY(status);
    QCOMPARE(status->role(), QAccessible::Notification);
    window->setStatusText(settings.gui.text("status_writeFailed"));
    QCOMPARE(status->text(QAccessible::Name),
             QString("The upgrade failed: the firmware could not be written.\nThe unit has no working firmware "
                     "now. Keep it connected and click the button\nabove to try again. Ctrl+L shows the log; a "
                     "copy is kept in your log folder."));
    window->setStatusText(settings.gui.text("status_devConn").arg("Vanta-7"));
    QCOMPARE(status->text(QAccessible::Name), QString("Connected to a Vanta-7."));
    // Any other label stays a label.
    QCOMPARE(QAccessible::queryAccessibleInterface(labels_of(window.get()).at(2))->role(), QAccessible::StaticText);
}

int main(int argc, char **argv)
{
    // The scale is the desktop's logical dpi over 96: pin it to 1.0 unless a
    // run at another scale asks for another dpi.
    if (!qEnvironmentVariableIsSet("QT_FONT_DPI"))
        qputenv("QT_FONT_DPI", "96");
    // Qt reads the dpi variable while the application object starts up, so it has to be in the
    // environment before this line.
    QApplication app(argc, argv);
    // As the program does; the platform's font stays at hand for the rows
    // that show what happens when the carried font fails to load.
    platform_font() = QApplication::font();
    // Replaces the application font, as label_boxes() confirms, so the platform's font has to be
    // saved before this call.
    support::setup_fonts();
    TstMainWindow test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_main_window.moc"
