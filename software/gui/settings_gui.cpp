/*
 * Turns the JSON text of a layout into lists of circles and labels, and checks and prints the
 * result. make_GUI() loads the text and the GUI constructor escapes its raw line feeds, parses it
 * and passes the array elements to the two factories. Reading is lenient: a missing field keeps
 * its default, and a parse failure is kept in GUI::error instead of being thrown.
 * layout_problems() then reports that error and the needed texts that are absent.
 */
#include "gui/settings_gui.h"

#include "frame/support_misc.h"

#include <QDebugStateSaver>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>

#include <algorithm>

namespace Settings {

namespace {

// Overwrites just the coordinates the object has, so a default of (-1,-1) with {"x": 40} gives
// (40,-1). A value that is present but not a whole number becomes 0.
QPoint read_point(const QJsonObject &object, QPoint point)
{
    if (object.contains("x"))
        point.setX(object.value("x").toInt(0));
    if (object.contains("y"))
        point.setY(object.value("y").toInt(0));
    return point;
}

} // namespace

// Walks the text once with two flags: whether it is inside a string, and whether the character
// before was an unpaired backslash. The second keeps \" from ending the string, while in "a\\" the
// second backslash is used up as the escaped character and the quote after it does end the string.
QString escape_raw_line_feeds(const QString &json)
{
    QString out;
    out.reserve(json.size() + 64);
    bool in_string = false;
    bool escaped = false;
    for (const QChar c : json) {
        if (!in_string) {
            in_string = (c == '"');
            out += c;
        } else if (escaped) {
            escaped = false;
            out += c;
        } else if (c == '\\') {
            escaped = true;
            out += c;
        } else if (c == '\n') {
            out += QLatin1String("\\n");
        } else {
            in_string = (c != '"');
            out += c;
        }
    }
    return out;
}

// The contains() checks keep the struct's defaults for absent keys, which differ from the
// fallbacks for a value of the wrong type: without "white" the label stays white, but "white":
// "yes" is no bool and gives false. Likewise an absent size stays -1 and a size given as text
// becomes 0.
LabelData LabelData_factory(const QJsonObject &object)
{
    LabelData label;
    if (object.contains("id"))
        label.id = object.value("id").toString();
    if (object.contains("position"))
        label.position = read_point(object.value("position").toObject(), label.position);
    if (object.contains("size"))
        label.size = object.value("size").toInt(0);
    if (object.contains("font"))
        label.font = object.value("font").toString();
    if (object.contains("create"))
        label.create = object.value("create").toBool(false);
    if (object.contains("white"))
        label.white = object.value("white").toBool(false);
    if (object.contains("text"))
        label.text = object.value("text").toString();
    return label;
}

CircleData CircleData_factory(const QJsonObject &object)
{
    CircleData circle;
    circle.name = object.value("name").toString();
    const QJsonObject center = object.value("center").toObject();
    circle.center = QPoint(center.value("x").toInt(0), center.value("y").toInt(0));
    circle.radius = object.value("radius").toInt(0);
    circle.pen_width = object.value("pen_width").toInt(0);
    const QString color = object.value("color").toString();
    // Asked first because setNamedColor() logs a warning for a name it does not know; the colour
    // then stays invalid.
    if (QColor::isValidColor(color))
        circle.color.setNamedColor(color);
    return circle;
}

GUI::GUI(const QString &text)
{
    QJsonParseError parse;
    const QJsonDocument document = QJsonDocument::fromJson(escape_raw_line_feeds(text).toUtf8(), &parse);
    // The offset counts bytes of the escaped UTF-8 text, not characters of the file: each raw line
    // feed replaced before that point adds one, and a non-ASCII character counts as several.
    if (parse.error != QJsonParseError::NoError)
        error = QStringLiteral("%1 at offset %2").arg(parse.errorString()).arg(parse.offset);
    else if (!document.isObject())
        error = QStringLiteral("the top level is not an object");
    const QJsonObject top = document.object(); // empty unless an object parsed
    // An element that is not an object is read as an empty one, so it still adds an entry, made of
    // defaults.
    for (const QJsonValue value : top.value("circles").toArray())
        circles.push_back(CircleData_factory(value.toObject()));
    for (const QJsonValue value : top.value("labels").toArray())
        labels.push_back(LabelData_factory(value.toObject()));
    valid = true;
}

const QStringList &needed_ids()
{
    // Built on the first call and kept until the program ends, so the returned reference stays
    // good.
    static const QStringList ids{
        QStringLiteral("2"), QStringLiteral("4"), QStringLiteral("5"), QStringLiteral("7a"),
        QStringLiteral("7b"), QStringLiteral("7c"), QStringLiteral("9"), QStringLiteral("8b2"),
        QStringLiteral("sim_mode"), QStringLiteral("status_noDev"), QStringLiteral("status_devConn"),
        QStringLiteral("status_devRev"), QStringLiteral("status_devRevUnknown"),
        QStringLiteral("status_fwDiffers"), QStringLiteral("status_dfuUtilFailed"),
        QStringLiteral("status_noAccess"), QStringLiteral("status_noAccessWindows"),
        QStringLiteral("status_unitUnreadable"),
        QStringLiteral("status_selfTestFailed"), QStringLiteral("status_writeFailed"),
        QStringLiteral("status_verifyFailed"), QStringLiteral("status_writing"),
        QStringLiteral("status_stillWriting"), QStringLiteral("status_waitingReturn"),
        QStringLiteral("status_waitingReturnLong"), QStringLiteral("status_checking"),
        QStringLiteral("status_nothingWritten"), QStringLiteral("status_imageDamaged"),
        QStringLiteral("status_verifyFailedHere"), QStringLiteral("status_returnedOther"),
        QStringLiteral("status_returnedUnknown"), QStringLiteral("last_nothingWritten"),
        QStringLiteral("last_partlyWritten"), QStringLiteral("last_notChecked"),
        QStringLiteral("last_differs"), QStringLiteral("status_notStarted"),
        QStringLiteral("status_severalUnits"), QStringLiteral("status_severalUnitsDropped"),
        QStringLiteral("status_anotherDevice"), QStringLiteral("status_otherProduct"),
        QStringLiteral("status_unknownProduct"), QStringLiteral("status_blankOtp"),
        QStringLiteral("status_blankOtpService"), QStringLiteral("bar_erasing"),
        QStringLiteral("bar_writing"), QStringLiteral("bar_reading"), QStringLiteral("bar_comparing"),
        QStringLiteral("bar_waiting"), QStringLiteral("selftest_warning"),
        QStringLiteral("status_installedSelfTestFailed"), QStringLiteral("selftest_warning_installed"),
    };
    return ids;
}

QString layout_problems(const GUI &gui)
{
    QStringList problems;
    if (!gui.error.isEmpty())
        problems << gui.error;
    for (const QString &id : needed_ids()) {
        // Searches the labels itself, since GUI::label() logs a warning on a miss. After a parse
        // failure there are no labels, so the error is followed by a line for every needed id.
        const auto has_text = [&id](const LabelData &label) { return label.id == id && !label.text.isEmpty(); };
        if (std::none_of(gui.labels.begin(), gui.labels.end(), has_text))
            problems << QStringLiteral("no text with id \"%1\"").arg(id);
    }
    return problems.join(QLatin1Char('\n'));
}

// The pointer leads into the labels vector: it must not be used after that vector changes or the
// GUI is gone. With duplicate ids the first one wins.
const LabelData *GUI::label(const QString &id) const
{
    for (const LabelData &label : labels)
        if (label.id == id)
            return &label;
    qWarning() << "No matching label with id" << id << "found";
    return nullptr;
}

QString GUI::text(const QString &id) const
{
    const LabelData *found = label(id);
    return found ? found->text : QString("");
}

// The braces hold just what departs from the defaults: {} for a white label that is created,
// {not-white no-create} when neither holds, with the space added only between the two.
LabelData::operator QString() const
{
    // One pass of arg(), so that a % in a text is never taken for a placeholder.
    return QString("Label '%1': (%2,%3) {%4%5%6} font='%7':%8: '%9'")
        .arg(id, QString::number(position.x()), QString::number(position.y()),
             white ? QString() : QString("not-white"),
             (!white && !create) ? QString(" ") : QString(),
             create ? QString() : QString("no-create"), font, QString::number(size), text);
}

CircleData::operator QString() const
{
    return QString("Circle '%1': (%2,%3), r=%4, w=%5, color=%6")
        .arg(name, QString::number(center.x()), QString::number(center.y()),
             QString::number(radius), QString::number(pen_width), color.name(QColor::HexArgb));
}

GUI::operator QString() const
{
    QString out = "GUI settings:\n";
    if (!valid)
        return out + "\tInvalid\n";
    for (const CircleData &circle : circles)
        out += '\t' + QString(circle) + '\n';
    for (const LabelData &label : labels)
        out += '\t' + QString(label) + '\n';
    return out;
}

QString load_settings_file(const QString &name)
{
    return support_misc::load_text_file(support_misc::maybe_use_file_instead_of_resource(name));
}

// A QString thrown while loading passes through to the caller, whereas bad JSON returns normally
// with GUI::error set.
GUI make_GUI(const QString &name)
{
    return GUI(load_settings_file(name));
}

QDebug operator<<(QDebug dbg, const LabelData &label)
{
    return dbg << QString(label);
}

QDebug operator<<(QDebug dbg, const CircleData &circle)
{
    return dbg << QString(circle);
}

QDebug operator<<(QDebug dbg, const GUI &gui)
{
    // Restores the caller's quoting on return; noquote() is needed so that the line feeds and tabs
    // print as such and not as escapes.
    QDebugStateSaver saver(dbg);
    dbg.noquote() << QString(gui);
    return dbg;
}

} // namespace Settings
