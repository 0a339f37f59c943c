#pragma once
// The layout file of the main window (texts, positions, the ring) read into a
// small model, bundled with the facts of the firmware this program carries.

#include "device/product_catalogue.h"

#include <QColor>
#include <QDebug>
#include <QJsonObject>
#include <QPoint>
#include <QString>
#include <QStringList>

#include <vector>

namespace Settings {

struct LabelData {
    QString id;
    QPoint position{-1, -1}; // layout pixels; applied only when both are > 0
    int size = -1;           // font size; applied only when > 0
    QString font;            // family; applied only when not empty
    QString text;            // may hold rich text, line feeds, %1 and %2
    bool create = true;
    bool white = true;       // light grey text, else black

    operator QString() const;
};

struct CircleData {
    QString name;
    QPoint center{0, 0};
    int radius = 0;
    int pen_width = 0;
    QColor color; // invalid when absent or not a colour name

    operator QString() const;
};

class GUI {
public:
    GUI() = default;
    // Parses the JSON text itself (not a file name). Raw line feeds inside
    // string values are read as line feeds.
    explicit GUI(const QString &text);

    // The first label with exactly this id, or null after a warning.
    const LabelData *label(const QString &id) const;
    // Its text, or "" when there is no such label.
    QString text(const QString &id) const;

    operator QString() const;

    bool valid = false;
    // Why the text is not a layout: what Qt's JSON reader says of it, or that
    // its top level is not an object. Empty when it is one.
    QString error;
    std::vector<CircleData> circles;
    std::vector<LabelData> labels;
};

struct Settings {
    GUI gui;
    Device::Type desired_ID = Device::invalid; // product type of the carried firmware
    QString desired_revision;                  // its revision text
};

// The id of every label the program makes or takes a text from; a layout
// that lacks one of them, or has it without a text, is broken.
const QStringList &needed_ids();

// What makes gui unfit for this program, one problem a line (its error, each
// needed id it lacks); empty when there is nothing. Writes no log line.
QString layout_problems(const GUI &gui);

LabelData LabelData_factory(const QJsonObject &object);
CircleData CircleData_factory(const QJsonObject &object);

// The text of a layout file; name may be a resource path. Passes on the
// QString thrown by support_misc::load_text_file when it cannot be opened.
QString load_settings_file(const QString &name);
GUI make_GUI(const QString &name);

// Turns raw line feeds inside JSON string values into the escape \n, which
// the JSON parser requires; text outside strings is left as it is.
QString escape_raw_line_feeds(const QString &json);

QDebug operator<<(QDebug dbg, const LabelData &label);   // quoted
QDebug operator<<(QDebug dbg, const CircleData &circle); // quoted
QDebug operator<<(QDebug dbg, const GUI &gui);           // unquoted

} // namespace Settings
