// The layout file reader, fed a file as the program reads it: the text ends
// at the first NUL and is decoded as UTF-8.
#include "gui/settings_gui.h"

#include "fuzz_common.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

// Qt 5.15.8's QJsonDocument::fromJson leaks the first object value of a
// duplicated key (about 110 bytes a parse; Qt's fault, not the reader's):
// that frame, and nothing else, is suppressed. Qt is built without frame
// pointers, so only the slow unwinder gets from the allocation out to it,
// also from a duplicate nested a few levels deep.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:QJsonDocument::fromJson\n";
}

extern "C" const char *__asan_default_options()
{
    return "fast_unwind_on_malloc=0:malloc_context_size=24";
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::quiet_logging();
    return 0;
}

namespace {

// Raw line feeds are the one liberty the reader takes with JSON. Here they
// become spaces before Qt parses the text, which outside strings changes
// nothing and inside them turns each into a space; so the reader's texts,
// with their line feeds (raw or escaped) made spaces, must equal these.
QString flat(QString text)
{
    return text.replace(QLatin1Char('\n'), QLatin1Char(' '));
}

QPoint point(const QJsonValue &value, QPoint point, bool only_present)
{
    const QJsonObject object = value.toObject();
    if (!only_present || object.contains("x"))
        point.setX(object.value("x").toInt(0));
    if (!only_present || object.contains("y"))
        point.setY(object.value("y").toInt(0));
    return point;
}

void check_label(const Settings::LabelData &label, const QJsonObject &object)
{
    FUZZ_CHECK(flat(label.id) == flat(object.contains("id") ? object.value("id").toString() : QString()));
    FUZZ_CHECK(flat(label.text) == flat(object.contains("text") ? object.value("text").toString() : QString()));
    FUZZ_CHECK(flat(label.font) == flat(object.contains("font") ? object.value("font").toString() : QString()));
    FUZZ_CHECK(label.position
               == (object.contains("position") ? point(object.value("position"), {-1, -1}, true) : QPoint(-1, -1)));
    FUZZ_CHECK(label.size == (object.contains("size") ? object.value("size").toInt(0) : -1));
    FUZZ_CHECK(label.create == (object.contains("create") ? object.value("create").toBool(false) : true));
    FUZZ_CHECK(label.white == (object.contains("white") ? object.value("white").toBool(false) : true));
}

void check_circle(const Settings::CircleData &circle, const QJsonObject &object)
{
    FUZZ_CHECK(flat(circle.name) == flat(object.value("name").toString()));
    FUZZ_CHECK(circle.center == point(object.value("center"), {0, 0}, false));
    FUZZ_CHECK(circle.radius == object.value("radius").toInt(0));
    FUZZ_CHECK(circle.pen_width == object.value("pen_width").toInt(0));
    const QString name = object.value("color").toString();
    const QColor color = QColor::isValidColor(name) ? QColor(name) : QColor();
    FUZZ_CHECK(circle.color == color);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = fuzz::text_until_nul(data, size);
    const Settings::GUI gui(text);
    FUZZ_CHECK(gui.valid);

    // The same bytes decoded without the reader.
    QJsonParseError parse;
    const QJsonDocument document = QJsonDocument::fromJson(flat(text).toUtf8(), &parse);
    const bool is_layout = parse.error == QJsonParseError::NoError && document.isObject();
    FUZZ_CHECK(gui.error.isEmpty() == is_layout);
    const QJsonObject top = document.object();
    const QJsonArray labels = top.value("labels").toArray();
    const QJsonArray circles = top.value("circles").toArray();
    FUZZ_CHECK(gui.labels.size() == size_t(labels.size()));
    FUZZ_CHECK(gui.circles.size() == size_t(circles.size()));
    for (int i = 0; i < labels.size(); ++i)
        check_label(gui.labels[size_t(i)], labels.at(i).toObject());
    for (int i = 0; i < circles.size(); ++i)
        check_circle(gui.circles[size_t(i)], circles.at(i).toObject());

    for (const Settings::LabelData &label : gui.labels) {
        const Settings::LabelData *found = gui.label(label.id);
        FUZZ_CHECK(found != nullptr && found->id == label.id);
        FUZZ_CHECK(gui.text(label.id) == found->text);
        (void)QString(label);
    }
    for (const Settings::CircleData &circle : gui.circles)
        (void)QString(circle);
    (void)gui.text(QStringLiteral("status_noDev"));
    (void)Settings::layout_problems(gui);
    qDebug() << gui;
    return 0;
}
