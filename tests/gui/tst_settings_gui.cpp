// The layout reader: the embedded file as the window uses it, and odd inputs.

#include "gui/settings_gui.h"

#include "helpers/log_capture.h"

#include <QtTest>

#include <algorithm>

// Checks how layout JSON becomes a Settings::GUI model of labels and circles, and how that model
// is searched, printed and checked for gaps. The embedded layout is parsed once and shared by the
// tests that read it, while the other cases build small models straight from JSON text. Slots
// ending in _data fill the table from which the slot of the same stem fetches its columns, once
// per row. Malformed text still yields a model marked valid, with the parse failure kept in its
// error field; only a file that cannot be opened throws.
class TstSettingsGui : public QObject {
    Q_OBJECT
private slots:
    void embedded_labels_data();
    void embedded_labels();
    void embedded_circle();
    void odd_inputs_data();
    void odd_inputs();
    void raw_line_feeds_only_inside_strings_data();
    void raw_line_feeds_only_inside_strings();
    void lookup();
    void debug_stream();
    void missing_file_throws();
    void rejected_texts_data();
    void rejected_texts();
    void carried_layout_is_complete();
};

namespace {

// Parses on the first call and hands out the same const model afterwards, so a test that wants to
// alter the layout must work on a copy.
const Settings::GUI &embedded()
{
    // The leading colon makes this a Qt resource path: the layout is read from data built into the
    // test program, not from the working directory.
    static const Settings::GUI gui = Settings::make_GUI(":resources/settings_GUI.json");
    return gui;
}

// The span is left open here; each row that uses it has to end its text with the closing tag.
const QString black_span = "<span style=\"color:#000000; font-size:9pt\">";

} // namespace

// Rows must stand in the order of the labels in the layout, because the index is counted, not
// looked up. They cover the first 18 labels, so inserting one among these shifts the rows after
// it.
void TstSettingsGui::embedded_labels_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QPoint>("position");
    QTest::addColumn<bool>("create");

    // This is the position the reader leaves in a label whose JSON has no position key.
    const QPoint none(-1, -1);
    int i = 0;
    // Capturing i by reference lets each call take the next index: "2" gets 0, "4" gets 1 and
    // "8b2" gets 7. The id also becomes the row's tag, which the test reads back.
    auto row = [&i](const char *id, const QString &text, QPoint position, bool create) {
        QTest::newRow(id) << i++ << text << position << create;
    };
    row("2",
        "\n<span style=\"font-size:20pt\">\n<span style=\"color:#FFFFFF; font-weight:bold;\">"
        "Firmware upgrade</span>\n<br>\n<span style=\"font-weight:bold\">%1</span></span>",
        {37, 32}, true);
    row("4", "<span style=\"font-size:20pt\">\nNew firmware:\n<br>\n%1</span>", {400, 32}, true);
    row("5", "Follow the steps below\nto upgrade your product.", {37, 270}, true);
    row("7a", "1. Disconnect power cable", {37, 320}, true);
    row("7b", "2. Wait at least 2 minutes", {37, 350}, true);
    row("7c", "3. Press and hold left continuous light button\n    while connecting power cable",
        {37, 380}, true);
    row("9", "4. Connect USB-cable", {37, 428}, true);
    row("8b2", "5. Click to start upgrade", none, false);
    row("status_noDev",
        black_span + "Note: Once the update is finished you need to connect Vanta-7 to the<br>\n"
                     "Lumetra app to register that it is updated. Otherwise you will continue<br>\n"
                     "to receive email notifications about updating your Vanta-7.</span>",
        {37, 463}, true);
    row("status_devConn", black_span + "Connected to a %1.</span>", none, false);
    row("status_devRev", black_span + "Connected to a %1 with firmware version %2</span>", none,
        false);
    row("status_fwDiffers",
        "<span style=\"color:#B00000; font-size:9pt\"><b>The firmware on the %1 differs from the "
        "firmware of this tool.</b><br>\nThe upgrade did not succeed: click the button above to "
        "run it again.</span>",
        none, false);
    row("status_quitAfterWrite",
        "<span style=\"color:#B00000; font-size:9pt\"><b>The tool will quit when the write has "
        "ended.</b><br>\nKeep the unit connected until this window closes.</span>",
        none, false);
    row("status_quitAfterReadBack",
        black_span + "The tool will quit when the read-back has ended.<br>\nKeep the unit "
                     "connected until this window closes.</span>",
        none, false);
    row("status_devRevUnknown",
        black_span + "Connected to a %1 with unknown firmware version.</span>", none, false);
    row("app_name", "", {480, 387}, false);
    row("sim_mode", "Simulator mode", {480, 407}, false);
    row("debug_mode", "Debug mode", {480, 427}, false);
}

void TstSettingsGui::embedded_labels()
{
    QFETCH(int, index);
    QFETCH(QString, text);
    QFETCH(QPoint, position);
    QFETCH(bool, create);

    const Settings::GUI &gui = embedded();
    QVERIFY(gui.valid);
    // A failing QCOMPARE leaves the function, so a layout of another length stops here before the
    // index is used. Adding or removing a label means updating this count.
    QCOMPARE(int(gui.labels.size()), 63);
    const Settings::LabelData &label = gui.labels.at(index);
    // The tag is the expected id. It is compared before the other fields, so a shifted row shows
    // up as a wrong id rather than as a puzzling text.
    QCOMPARE(label.id, QString(QTest::currentDataTag()));
    QCOMPARE(label.text, text);
    QCOMPARE(label.position, position);
    QCOMPARE(label.create, create);
    // The file sets no size, font or colour for any label.
    QCOMPARE(label.size, -1);
    QCOMPARE(label.font, QString());
    QCOMPARE(label.white, true);
}

void TstSettingsGui::embedded_circle()
{
    const Settings::GUI &gui = embedded();
    QCOMPARE(int(gui.circles.size()), 1);
    const Settings::CircleData &circle = gui.circles.front();
    QCOMPARE(circle.name, QString("Head-button"));
    QCOMPARE(circle.center, QPoint(295, 287));
    QCOMPARE(circle.radius, 20);
    QCOMPARE(circle.pen_width, 5);
    // QColor takes alpha as its fourth argument, while the eight-digit text form puts it first:
    // this colour is #60ff4040 there.
    QCOMPARE(circle.color, QColor(255, 64, 64, 0x60));
}

// Each input is compared through the model's debug text, which lists every
// field of every record (circles first, then labels).
void TstSettingsGui::odd_inputs_data()
{
    QTest::addColumn<QString>("json");
    QTest::addColumn<QString>("expected");

    // Even unusable input is expected to give this heading with no records below it; the "Invalid"
    // line belongs to a default-constructed model.
    const QString head = "GUI settings:\n";
    // Braces list just the flags that are off, so {} means that both white and create are true,
    // which is what a label without these keys gets.
    const QString default_label = "\tLabel '': (-1,-1) {} font='':-1: ''\n";
    const QString default_circle = "\tCircle '': (0,0), r=0, w=0, color=#ff000000\n";

    QTest::newRow("empty object") << "{}" << head;
    QTest::newRow("not JSON") << "labels: nonsense" << head;
    QTest::newRow("top level array") << "[{\"id\": \"x\", \"text\": \"t\"}]" << head;
    QTest::newRow("arrays of another type")
        << "{\"labels\": {\"id\": \"x\"}, \"circles\": 3}" << head;
    QTest::newRow("unknown keys ignored")
        << "{\"other\": [1], \"labels\": [{\"id\": \"a\", \"colour\": \"red\"}]}"
        << head + "\tLabel 'a': (-1,-1) {} font='':-1: ''\n";
    // An element of the wrong type is not skipped but becomes a record of defaults: three labels
    // from 1, "x" and null, and two circles from true and {}.
    QTest::newRow("elements that are not objects")
        << "{\"labels\": [1, \"x\", null], \"circles\": [true, {}]}"
        << head + default_circle + default_circle + default_label + default_label + default_label;
    QTest::newRow("all label keys")
        << "{\"labels\": [{\"id\": \"a\", \"position\": {\"x\": 3, \"y\": 4}, \"size\": 12, "
           "\"font\": \"Serif\", \"create\": true, \"white\": true, \"text\": \"T %1\"}]}"
        << head + "\tLabel 'a': (3,4) {} font='Serif':12: 'T %1'\n";
    // A present key of the wrong type differs from a missing one: size "big" gives 0, not -1, and
    // the flags "yes" and 1 read as false, not true. A position that is not an object keeps
    // (-1,-1).
    QTest::newRow("label keys of the wrong type")
        << "{\"labels\": [{\"id\": 5, \"position\": [1, 2], \"size\": \"big\", \"font\": true, "
           "\"create\": \"yes\", \"white\": 1, \"text\": 7}]}"
        << head + "\tLabel '': (-1,-1) {not-white no-create} font='':0: ''\n";
    // A fraction is not rounded: x 3.5 becomes 0 and size 12.5 becomes 0, while the integral y 2
    // beside them survives.
    QTest::newRow("numbers that are not integral")
        << "{\"labels\": [{\"position\": {\"x\": 3.5, \"y\": 2}, \"size\": 12.5}]}"
        << head + "\tLabel '': (0,2) {} font='':0: ''\n";
    // Coordinates default one by one, so the absent y stays -1 beside the given x.
    QTest::newRow("position with x only")
        << "{\"labels\": [{\"position\": {\"x\": 10}}]}"
        << head + "\tLabel '': (10,-1) {} font='':-1: ''\n";
    QTest::newRow("colour flags one at a time")
        << "{\"labels\": [{\"white\": false}, {\"create\": false}, {\"create\": 0}]}"
        << head + "\tLabel '': (-1,-1) {not-white} font='':-1: ''\n"
                  "\tLabel '': (-1,-1) {no-create} font='':-1: ''\n"
                  "\tLabel '': (-1,-1) {no-create} font='':-1: ''\n";
    // The first circle's centre lacks y, which stays 0. An unknown colour name prints as opaque
    // black, the eight-digit form is read alpha first, and the string "7" gives radius 0.
    QTest::newRow("circle keys")
        << "{\"circles\": [{\"name\": \"c\", \"center\": {\"x\": 9}, \"radius\": 7, "
           "\"pen_width\": 2, \"color\": \"red\"}, {\"color\": \"no such colour\"}, "
           "{\"color\": \"#0A0B0C0D\", \"radius\": \"7\"}]}"
        << head + "\tCircle 'c': (9,0), r=7, w=2, color=#ffff0000\n" + default_circle +
               "\tCircle '': (0,0), r=0, w=0, color=#0a0b0c0d\n";
    QTest::newRow("duplicate ids kept in file order")
        << "{\"labels\": [{\"id\": \"d\", \"text\": \"first\"}, {\"id\": \"d\", \"text\": \"second\"}]}"
        << head + "\tLabel 'd': (-1,-1) {} font='':-1: 'first'\n"
                  "\tLabel 'd': (-1,-1) {} font='':-1: 'second'\n";
}

void TstSettingsGui::odd_inputs()
{
    QFETCH(QString, json);
    QFETCH(QString, expected);
    const Settings::GUI gui(json);
    QVERIFY(gui.valid);
    QCOMPARE(QString(gui), expected);
}

// JSON allows no raw line feed inside a string, yet the layout texts may hold them. The reader
// must accept those and leave line feeds between tokens as plain white space.
void TstSettingsGui::raw_line_feeds_only_inside_strings_data()
{
    QTest::addColumn<QString>("json");
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("text");

    // The C++ \\n reaches the reader as a JSON escape and the \n as a real line feed; both end up
    // as the same character in the text.
    QTest::newRow("raw and escaped line feeds")
        << "{\n\t\"labels\": [\n\t\t{ \"id\": \"a\",\n \"text\": \"one\ntwo\\nthree\" }\n\t]\n}"
        << "a" << "one\ntwo\nthree";
    QTest::newRow("escaped quote does not end the string")
        << "{\"labels\": [{\"id\": \"q\", \"text\": \"say \\\"hi\\\"\nthere\"}]}"
        << "q" << "say \"hi\"\nthere";
    // In the JSON, the id is b followed by two backslashes. The second is itself escaped, so the
    // quote after it closes the string and the next line feed lies outside. Judging the quote by
    // the preceding character alone would get this wrong.
    QTest::newRow("escaped backslash ends before the quote")
        << "{\"labels\": [{\"id\": \"b\\\\\"\n, \"text\": \"x\ny\"}]}"
        << "b\\" << "x\ny";
}

void TstSettingsGui::raw_line_feeds_only_inside_strings()
{
    QFETCH(QString, json);
    QFETCH(QString, id);
    QFETCH(QString, text);
    const Settings::GUI gui(json);
    // Text that fails to parse gives no labels, so the count has to be checked before front() is
    // called.
    QCOMPARE(int(gui.labels.size()), 1);
    QCOMPARE(gui.labels.front().id, id);
    QCOMPARE(gui.labels.front().text, text);
}

// Ids are matched case-sensitively and the first of several equal ids wins. The result of label()
// points into the model's own list, so it must not outlive the model.
void TstSettingsGui::lookup()
{
    const Settings::GUI gui(
        "{\"labels\": [{\"id\": \"e\"}, {\"id\": \"d\", \"text\": \"first\"}, "
        "{\"id\": \"d\", \"text\": \"second\"}, {\"id\": \"D\", \"text\": \"upper\"}]}");
    LogCapture log;

    QCOMPARE(gui.text("d"), QString("first"));
    QCOMPARE(gui.label("d"), &gui.labels.at(1));
    QCOMPARE(gui.text("D"), QString("upper"));
    // Label "e" exists without a text, so the empty result is no failure and logs nothing, unlike
    // the unknown id below, which returns the same empty string.
    QCOMPARE(gui.text("e"), QString(""));
    QVERIFY(log.lines().isEmpty());

    QCOMPARE(gui.label("nope"), nullptr);
    QCOMPARE(gui.text("nope"), QString(""));
    const QString warning = "No matching label with id \"nope\" found";
    // Two warnings are expected because label() and text() each logged one for the unknown id.
    QCOMPARE(log.lines(QtWarningMsg), QStringList({warning, warning}));
}

// A single label or circle is printed as a quoted string with its line feed escaped, whereas the
// whole model is printed raw over several lines. The model must restore the stream's quoting for
// whatever follows it.
void TstSettingsGui::debug_stream()
{
    const Settings::GUI gui(
        "{\"circles\": [{\"name\": \"c\", \"radius\": 2}], "
        "\"labels\": [{\"id\": \"l\", \"white\": false, \"create\": false, \"text\": \"a\\nb\"}]}");
    LogCapture log;
    qDebug() << gui.labels.front();
    qDebug() << gui.circles.front();
    qDebug() << gui << QString("after"); // quoting is back after the model
    qDebug() << Settings::GUI();
    QCOMPARE(log.lines(),
             QStringList({"\"Label 'l': (-1,-1) {not-white no-create} font='':-1: 'a\\nb'\"",
                          "\"Circle 'c': (0,0), r=2, w=0, color=#ff000000\"",
                          "GUI settings:\n\tCircle 'c': (0,0), r=2, w=0, color=#ff000000\n"
                          "\tLabel 'l': (-1,-1) {not-white no-create} font='':-1: 'a\nb'\n"
                          " \"after\"",
                          "GUI settings:\n\tInvalid\n"}));
}

// The reader throws a QString, not a std::exception, so callers have to catch that type. QFAIL
// returns from the test, so a call that does not throw is reported.
void TstSettingsGui::missing_file_throws()
{
    const QString name = QDir(QDir::tempPath()).filePath("no-such-layout.json");
    try {
        Settings::make_GUI(name);
        QFAIL("no exception");
    } catch (const QString &message) {
        QCOMPARE(message, "Couldn't open file: " + name);
    }
}

void TstSettingsGui::rejected_texts_data()
{
    QTest::addColumn<QString>("json");
    QTest::addColumn<QString>("error");

    QTest::newRow("not JSON") << "labels: none" << "illegal value at offset 1";
    // The offset is where the text stops: the fragment is 22 characters long.
    QTest::newRow("cut short") << "{\"labels\": [{\"id\": \"a\"" << "unterminated string at offset 22";
    QTest::newRow("empty") << "" << "illegal value at offset 0";
    // This is well-formed JSON, so the message comes from the reader's own check on the top level,
    // not from the parser.
    QTest::newRow("top level array") << "[{\"labels\": []}]" << "the top level is not an object";
    // An empty error means only that the text parsed to an object; missing texts are reported by
    // layout_problems().
    QTest::newRow("empty object") << "{}" << "";
    QTest::newRow("raw line feed in a string") << "{\"labels\": [{\"text\": \"a\nb\"}]}" << "";
}

// The reader keeps what Qt's JSON reader said, so that start-up can refuse
// a broken layout with a message instead of a window without texts.
void TstSettingsGui::rejected_texts()
{
    QFETCH(QString, json);
    QFETCH(QString, error);
    const Settings::GUI gui(json);
    QVERIFY(gui.valid);
    QCOMPARE(gui.error, error);
    // The parse error must come first, with further lines after it. Rows without an error are left
    // out, as their report has no such first line.
    if (!error.isEmpty())
        QVERIFY(Settings::layout_problems(gui).startsWith(error + "\n"));
}

// The layout the program carries parses and has a text for every id the
// program looks up; a layout without them is named by what it lacks.
void TstSettingsGui::carried_layout_is_complete()
{
    QCOMPARE(embedded().error, QString());
    QCOMPARE(Settings::layout_problems(embedded()), QString());

    // A copy, because the shared model is const and other tests compare against it.
    Settings::GUI lacking = embedded();
    lacking.labels.erase(std::remove_if(lacking.labels.begin(), lacking.labels.end(),
                                        [](const Settings::LabelData &label) {
                                            return label.id == "status_noAccess";
                                        }),
                         lacking.labels.end());
    // Emptying a text must count the same as removing the label: both ids are reported in the same
    // words, one per line with no line feed at the end.
    for (Settings::LabelData &label : lacking.labels)
        if (label.id == "8b2")
            label.text.clear();
    QCOMPARE(Settings::layout_problems(lacking),
             QString("no text with id \"8b2\"\nno text with id \"status_noAccess\""));
}

// No GUI application is created, so the test runs without a display; colours and points are plain
// values that do not need one.
QTEST_GUILESS_MAIN(TstSettingsGui)
#include "tst_settings_gui.moc"
