// Draws the application icon in the look of the window's background: the
// unit's dark control panel, its display with a rising arrow (an upgrade) and
// the flash button below it. One list of shapes is written twice: as a
// scalable SVG and as PNGs of the usual hicolor sizes, so the two never drift;
// the smallest PNGs draw a simpler list that stays recognisable.
//
//   make_icon NAME OUTPUT_DIR
//
// writes OUTPUT_DIR/scalable/apps/NAME.svg and OUTPUT_DIR/SxS/apps/NAME.png.
// No fonts, no randomness: the output only depends on the Qt version.

#include <QColor>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QString>
#include <QTextStream>
#include <QVector>

#include <cstdio>

namespace {

// Every shape below is placed in units from 0 to 256, and render() scales by size / canvas: a 256
// pixel PNG is drawn 1:1, a 16 pixel one at 1/16. The type must stay floating point, since an
// integer division would give 0 for the sizes below 256.
constexpr qreal canvas = 256;  // the SVG's user space; the PNGs scale it
const int png_sizes[] = {16, 22, 24, 32, 48, 64, 128, 256};

// brush() and svg() each switch on kind, so a new kind needs a case in both or the PNGs and the
// SVG would differ. Gradient points are in canvas units, not relative to the shape that is filled.
struct Fill {
    enum Kind { none, solid, linear, radial } kind = none;
    QColor from, to;     // solid uses from
    QPointF start, end;  // linear: the two ends; radial: centre, unused
    qreal radius = 0;
};

// A list of shapes is painted front to back of the list, so later entries cover earlier ones. An
// entry written with {} for the stroke gets a default QColor, which is invalid and so means no
// outline.
struct Shape {
    QPainterPath path;
    Fill fill;
    QColor stroke;  // invalid: no outline
    qreal stroke_width = 0;
};

Fill solid(QColor c)
{
    Fill f;
    f.kind = Fill::solid;
    f.from = c;
    return f;
}

// Both ends sit at x = 0 because the colour then changes with y alone, wherever the shape lies
// horizontally.
Fill vertical(qreal top, qreal bottom, QColor from, QColor to)
{
    Fill f;
    f.kind = Fill::linear;
    f.start = {0, top};
    f.end = {0, bottom};
    f.from = from;
    f.to = to;
    return f;
}

Fill radial(QPointF centre, qreal radius, QColor from, QColor to)
{
    Fill f;
    f.kind = Fill::radial;
    f.start = centre;
    f.radius = radius;
    f.from = from;
    f.to = to;
    return f;
}

QPainterPath rounded(QRectF r, qreal radius)
{
    QPainterPath p;
    p.addRoundedRect(r, radius, radius);
    return p;
}

// The three-argument addEllipse takes a centre and two radii, not a bounding box. Qt stores the
// result as cubic curves, which path_data() writes as C commands.
QPainterPath circle(QPointF c, qreal r)
{
    QPainterPath p;
    p.addEllipse(c, r, r);
    return p;
}

// addPolygon leaves the outline open; closing it adds the edge back to the first point, so that an
// outline is stroked all the way round.
QPainterPath polygon(const QVector<QPointF>& points)
{
    QPainterPath p;
    p.addPolygon(QPolygonF(points));
    p.closeSubpath();
    return p;
}

// The plate that every size shares.
void add_plate(QVector<Shape>& shapes)
{
    const QRectF plate(20, 18, 216, 216);
    // The shadow is the same plate moved 6 units down and must come first. Its lower edge lies at
    // 18 + 216 + 6 = 240, so a narrow strip stays visible under the plate, which ends at 234 plus
    // half its 4 unit outline.
    shapes.append({rounded(plate.translated(0, 6), 36), solid(QColor(8, 9, 10, 150)), {}, 0});
    shapes.append({rounded(plate, 36),
                   vertical(plate.top(), plate.bottom(), QColor(58, 63, 69), QColor(32, 35, 39)),
                   QColor(78, 84, 92), 4});
}

// At 16 to 24 pixels the display and the small button melt into a grey
// blur: these sizes keep two shapes only, each drawn large and bright, the
// flash button's lightning bolt and the upgrade arrow beside it.
QVector<Shape> small_icon_shapes()
{
    QVector<Shape> shapes;
    add_plate(shapes);
    const QColor meter(96, 178, 200);
    shapes.append({polygon({{112, 30}, {48, 140}, {104, 140}, {84, 226}, {156, 104}, {100, 104}, {124, 30}}),
                   solid(QColor(250, 214, 90)), QColor(20, 21, 23), 6});
    shapes.append({polygon({{188, 40}, {226, 96}, {204, 96}, {204, 150}, {172, 150}, {172, 96}, {150, 96}}),
                   solid(meter), {}, 0});
    return shapes;
}

QVector<Shape> icon_shapes()
{
    QVector<Shape> shapes;
    // The panel, with its shadow (colours of the background's plate).
    add_plate(shapes);

    // The display, with its glare and a rising arrow in the meter's colour.
    const QRectF display(44, 42, 168, 86);
    shapes.append({rounded(display, 10), solid(QColor(12, 22, 29)), QColor(18, 19, 21), 5});
    // The glare covers the upper half of the display, from y = 47 to 128 - 43 = 85. The gradient
    // ends at the display's centre, also 85, so it has faded to nothing at the lower edge and
    // leaves no visible line there.
    shapes.append({rounded(display.adjusted(5, 5, -5, -display.height() / 2), 6),
                   vertical(display.top(), display.center().y(), QColor(255, 255, 255, 30),
                            QColor(255, 255, 255, 0)),
                   {}, 0});
    const QColor meter(96, 178, 200);
    for (int i = 0; i < 4; ++i) {  // the level meter, rising to the arrow
        const qreal x = 62 + 16 * i;
        // Subtracting h from 114 below makes all the bars stand on the arrow's foot line. The
        // first is 10 high at x = 62, the last 34 high at x = 110; that one ends at 118, clear of
        // the arrow's left tip at 136.
        const qreal h = 10 + 8 * i;
        shapes.append({rounded(QRectF(x, 114 - h, 8, h), 2), solid(QColor(56, 96, 112)), {}, 0});
    }
    shapes.append({polygon({{166, 56}, {196, 88}, {176, 88}, {176, 114}, {156, 114}, {156, 88}, {136, 88}}),
                   solid(meter), {}, 0});

    // The flash button with its lightning bolt and the lit LED above it.
    const QPointF c(128, 180);
    const qreal r = 38;
    shapes.append({circle(c + QPointF(0, 4), r + 3), solid(QColor(6, 7, 8, 170)), {}, 0});
    // The highlight is centred up and to the left of the button. The farthest point of the rim is
    // about 17.9 + 38 = 55.9 away, inside the gradient radius of 60.8, so the darkest colour is
    // approached but not quite reached.
    shapes.append({circle(c, r), radial(c - QPointF(r / 3, r / 3), r * 1.6, QColor(96, 101, 109), QColor(40, 43, 48)),
                   QColor(106, 112, 120), 3});
    // The points are offsets from c, so the bolt follows the button if c moves; the LED after it
    // has a fixed position and would stay.
    shapes.append({polygon({c + QPointF(5, -24), c + QPointF(-13, 3), c + QPointF(1, 3), c + QPointF(-5, 24),
                            c + QPointF(13, -5), c + QPointF(-1, -5)}),
                   solid(QColor(214, 218, 224)), {}, 0});
    shapes.append({circle({200, 180}, 7), solid(QColor(90, 190, 110)), QColor(20, 21, 23), 2});
    return shapes;
}

// ------------------------------------------------------------------ PNG

QBrush brush(const Fill& f)
{
    switch (f.kind) {
    case Fill::none: return Qt::NoBrush;
    case Fill::solid: return f.from;
    case Fill::linear: {
        QLinearGradient g(f.start, f.end);
        g.setColorAt(0, f.from);
        g.setColorAt(1, f.to);
        return g;
    }
    case Fill::radial: {
        // With no focal point given, Qt uses the centre, as SVG does when fx and fy are absent, so
        // both outputs shade alike.
        QRadialGradient g(f.start, f.radius);
        g.setColorAt(0, f.from);
        g.setColorAt(1, f.to);
        return g;
    }
    }
    return Qt::NoBrush;
}

QImage render(const QVector<Shape>& shapes, int size)
{
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has undefined pixels; without this fill, whatever the memory held would show
    // around the plate.
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // The scale applies to pen widths and gradient points too: the plate's 4 unit outline is 1
    // pixel wide at size 64.
    p.scale(size / canvas, size / canvas);
    for (const Shape& s : shapes) {
        p.setBrush(brush(s.fill));
        // Give a valid stroke a width above 0: Qt draws a zero-width pen as a one pixel line at
        // any scale, while SVG draws nothing for it.
        if (s.stroke.isValid())
            p.setPen(QPen(s.stroke, s.stroke_width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        else
            p.setPen(Qt::NoPen);
        p.drawPath(s.path);
    }
    return image;
}

// ------------------------------------------------------------------ SVG

QString num(qreal v)
{
    // Fixed notation with three decimals always contains a point, so stripping zeros cannot eat
    // into the whole part: 100.000 becomes "100." and then "100". A tiny negative value rounds to
    // "-0.000" and would end as "-0", hence the last check.
    QString s = QString::number(v, 'f', 3);
    while (s.endsWith(QLatin1Char('0')))
        s.chop(1);
    if (s.endsWith(QLatin1Char('.')))
        s.chop(1);
    return s == QLatin1String("-0") ? QStringLiteral("0") : s;
}

// Each subpath is ended with Z, before the next M or at the end. That suits the closed outlines
// built by the helpers above; an open path would gain a closing edge in the SVG only.
QString path_data(const QPainterPath& path)
{
    QString d;
    for (int i = 0; i < path.elementCount(); ++i) {
        const QPainterPath::Element e = path.elementAt(i);
        switch (e.type) {
        case QPainterPath::MoveToElement:
            if (!d.isEmpty())
                d += QLatin1String("Z ");
            d += QStringLiteral("M%1 %2 ").arg(num(e.x), num(e.y));
            break;
        case QPainterPath::LineToElement:
            d += QStringLiteral("L%1 %2 ").arg(num(e.x), num(e.y));
            break;
        // Qt keeps a cubic curve as three elements: this one holds the first control point, the
        // next two hold the second control point and the end point. Skipping two more here keeps
        // the loop from visiting them, so the data case below has nothing to do.
        case QPainterPath::CurveToElement: {
            const QPainterPath::Element c2 = path.elementAt(i + 1);
            const QPainterPath::Element to = path.elementAt(i + 2);
            d += QStringLiteral("C%1 %2 %3 %4 %5 %6 ")
                     .arg(num(e.x), num(e.y), num(c2.x), num(c2.y), num(to.x), num(to.y));
            i += 2;
            break;
        }
        case QPainterPath::CurveToDataElement:
            break;
        }
    }
    return d + QLatin1Char('Z');
}

// Alpha is dropped here, so callers must write opacity themselves. The width of 2 with zero
// padding keeps six digits: 8, 9, 10 gives #08090a.
QString rgb(QColor c)
{
    return QStringLiteral("#%1%2%3")
        .arg(c.red(), 2, 16, QLatin1Char('0'))
        .arg(c.green(), 2, 16, QLatin1Char('0'))
        .arg(c.blue(), 2, 16, QLatin1Char('0'));
}

// Alpha 30 becomes 30 / 255, written as 0.118; opaque colours omit the attribute because 1 is the
// SVG default.
QString stop(qreal at, QColor c)
{
    QString s = QStringLiteral("<stop offset=\"%1\" stop-color=\"%2\"").arg(num(at), rgb(c));
    if (c.alpha() != 255)
        s += QStringLiteral(" stop-opacity=\"%1\"").arg(num(c.alphaF()));
    return s + QLatin1String("/>");
}

// One pass fills two strings: gradients go to defs, paths to body in list order, which is also the
// painting order in SVG.
QString svg(const QVector<Shape>& shapes)
{
    QString defs, body;
    int gradients = 0;
    for (const Shape& s : shapes) {
        QString fill = QStringLiteral("none");
        QString opacity;
        switch (s.fill.kind) {
        case Fill::none: break;
        case Fill::solid:
            fill = rgb(s.fill.from);
            if (s.fill.from.alpha() != 255)
                opacity = QStringLiteral(" fill-opacity=\"%1\"").arg(num(s.fill.from.alphaF()));
            break;
        case Fill::linear:
        case Fill::radial: {
            // The counter rises only for gradient fills, giving g1, g2 and so on, so each path
            // refers to its own definition.
            const QString id = QStringLiteral("g%1").arg(++gradients);
            if (s.fill.kind == Fill::linear)
                defs += QStringLiteral("    <linearGradient id=\"%1\" gradientUnits=\"userSpaceOnUse\" "
                                       "x1=\"%2\" y1=\"%3\" x2=\"%4\" y2=\"%5\">")
                            .arg(id, num(s.fill.start.x()), num(s.fill.start.y()), num(s.fill.end.x()),
                                 num(s.fill.end.y()));
            else
                defs += QStringLiteral("    <radialGradient id=\"%1\" gradientUnits=\"userSpaceOnUse\" "
                                       "cx=\"%2\" cy=\"%3\" r=\"%4\">")
                            .arg(id, num(s.fill.start.x()), num(s.fill.start.y()), num(s.fill.radius));
            defs += stop(0, s.fill.from) + stop(1, s.fill.to);
            defs += s.fill.kind == Fill::linear ? QLatin1String("</linearGradient>\n")
                                                : QLatin1String("</radialGradient>\n");
            fill = QStringLiteral("url(#%1)").arg(id);
            break;
        }
        }
        QString stroke;
        // No stroke opacity is written, so stroke colours have to be opaque to match the PNGs. The
        // round cap set in render() needs no counterpart, since closed outlines have no ends.
        if (s.stroke.isValid())
            stroke = QStringLiteral(" stroke=\"%1\" stroke-width=\"%2\" stroke-linejoin=\"round\"")
                         .arg(rgb(s.stroke), num(s.stroke_width));
        body += QStringLiteral("  <path d=\"%1\" fill=\"%2\"%3%4/>\n").arg(path_data(s.path), fill, opacity, stroke);
    }
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                          "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%1\" height=\"%1\" "
                          "viewBox=\"0 0 %1 %1\">\n"
                          "  <defs>\n%2  </defs>\n%3</svg>\n")
        .arg(num(canvas), defs, body);
}

bool write_text(const QString& file, const QString& text)
{
    QFile out(file);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const QByteArray bytes = text.toUtf8();
    // The count is compared in bytes of the UTF-8 text, not in characters; a failed write returns
    // -1 and so also yields false.
    return out.write(bytes) == bytes.size();
}

} // namespace

// No application object is needed, as painting shapes without text onto a QImage works without
// one. Exit codes are 2 for wrong usage, 1 for the first failed output and 0 for success; files
// written before a failure remain.
int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: make_icon NAME OUTPUT_DIR\n");
        return 2;
    }
    const QString name = QString::fromLocal8Bit(argv[1]);
    const QString out = QString::fromLocal8Bit(argv[2]);
    const QVector<Shape> shapes = icon_shapes();
    const QVector<Shape> small = small_icon_shapes();

    const QString scalable = out + QStringLiteral("/scalable/apps");
    // mkpath also succeeds when the directory already exists, so the tool can be run again over
    // its earlier output.
    if (!QDir().mkpath(scalable) || !write_text(scalable + QLatin1Char('/') + name + QStringLiteral(".svg"), svg(shapes))) {
        std::fprintf(stderr, "make_icon: cannot write in %s\n", qPrintable(scalable));
        return 1;
    }
    for (int size : png_sizes) {
        const QString dir = out + QStringLiteral("/%1x%1/apps").arg(size);
        // 16, 22 and 24 take the simple list; 32 and up take the full one that the SVG also uses.
        const QVector<Shape>& drawn = size <= 24 ? small : shapes;
        if (!QDir().mkpath(dir) || !render(drawn, size).save(dir + QLatin1Char('/') + name + QStringLiteral(".png"), "PNG")) {
            std::fprintf(stderr, "make_icon: cannot write in %s\n", qPrintable(dir));
            return 1;
        }
    }
    return 0;
}
