// Draws "background.jpg", the 665 by 517 picture behind the main window: the
// unit's dark control panel with its buttons, and a light band along the
// bottom edge for the black status text. Light label text stands on the dark
// part, so nothing bright is drawn where the window places its labels.
// With the factor 2 it draws the same picture at twice the size
// ("background@2x.jpg"), for screens with more pixels than layout pixels.
//
//   make_background OUTPUT.jpg [FACTOR]      FACTOR 1 (default) or 2
//
// Drawing uses no fonts and a fixed noise seed, so the output only depends on
// the Qt and libjpeg versions.

#include <QColor>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QtMath>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr int width = 665;
constexpr int height = 517;
constexpr int band_top = 455;  // the status text starts at y = 463

// A small fixed generator: the grain must not change between runs.
struct Noise {
    std::uint32_t state = 0x2545F491u;
    int next(int spread)
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return int(state % std::uint32_t(2 * spread + 1)) - spread;
    }
};

void draw_ground(QPainter& p)
{
    QLinearGradient ground(0, 0, 0, band_top);
    ground.setColorAt(0.0, QColor(38, 41, 45));
    ground.setColorAt(1.0, QColor(20, 22, 25));
    p.fillRect(QRect(0, 0, width, band_top), ground);

    QLinearGradient band(0, band_top, 0, height);
    band.setColorAt(0.0, QColor(236, 236, 233));
    band.setColorAt(1.0, QColor(221, 221, 217));
    p.fillRect(QRect(0, band_top, width, height - band_top), band);
    p.setPen(QPen(QColor(150, 150, 146), 1));
    p.drawLine(0, band_top, width, band_top);
    p.setPen(QPen(QColor(10, 11, 12), 2));
    p.drawLine(0, band_top - 2, width, band_top - 2);
}

void draw_plate(QPainter& p)
{
    const QRectF plate(250.5, 128.5, 392, 240);  // ends above the step 3 text
    QLinearGradient fill(0, plate.top(), 0, plate.bottom());
    fill.setColorAt(0.0, QColor(50, 54, 59));
    fill.setColorAt(1.0, QColor(34, 37, 41));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(8, 9, 10, 150));
    p.drawRoundedRect(plate.translated(0, 4), 18, 18);
    p.setBrush(fill);
    p.setPen(QPen(QColor(68, 73, 80), 1.5));
    p.drawRoundedRect(plate, 18, 18);

    // The display.
    const QRectF display(300.5, 150.5, 294, 78);
    p.setPen(QPen(QColor(18, 19, 21), 3));
    p.setBrush(QColor(12, 22, 29));
    p.drawRoundedRect(display, 6, 6);
    QLinearGradient glare(0, display.top(), 0, display.center().y());
    glare.setColorAt(0.0, QColor(255, 255, 255, 22));
    glare.setColorAt(1.0, QColor(255, 255, 255, 0));
    p.setPen(Qt::NoPen);
    p.setBrush(glare);
    p.drawRoundedRect(display.adjusted(3, 3, -3, -display.height() / 2), 4, 4);
    p.setPen(QPen(QColor(56, 96, 112), 2));
    for (int i = 0; i < 7; ++i)  // a dim level meter
        p.drawLine(QPointF(322 + 14 * i, 205), QPointF(322 + 14 * i, 205 - 4 - 3 * i));
}

void draw_button(QPainter& p, QPointF c, qreal r)
{
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(6, 7, 8, 170));
    p.drawEllipse(c + QPointF(0, 2.5), r + 2, r + 2);
    QRadialGradient cap(c - QPointF(r / 3, r / 3), r * 1.6);
    cap.setColorAt(0.0, QColor(86, 91, 99));
    cap.setColorAt(1.0, QColor(40, 43, 48));
    p.setBrush(cap);
    p.setPen(QPen(QColor(96, 102, 110), 1.5));
    p.drawEllipse(c, r, r);
}

void draw_icons(QPainter& p, const QPointF* centres)
{
    p.setPen(QPen(QColor(150, 154, 160), 1.8, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);

    // Continuous light: a lamp with rays.
    const QPointF a = centres[0];
    p.drawEllipse(a, 4.5, 4.5);
    for (int i = 0; i < 8; ++i) {
        const qreal t = i * M_PI / 4;
        p.drawLine(a + QPointF(qCos(t), qSin(t)) * 8, a + QPointF(qCos(t), qSin(t)) * 11);
    }
    // Flash: a lightning bolt.
    const QPointF b = centres[1];
    QPainterPath bolt;
    bolt.moveTo(b + QPointF(2, -10));
    bolt.lineTo(b + QPointF(-5, 1));
    bolt.lineTo(b + QPointF(1, 1));
    bolt.lineTo(b + QPointF(-2, 10));
    bolt.lineTo(b + QPointF(5, -2));
    bolt.lineTo(b + QPointF(-1, -2));
    bolt.closeSubpath();
    p.drawPath(bolt);
    // Minus and plus.
    const QPointF m = centres[2];
    p.drawLine(m + QPointF(-7, 0), m + QPointF(7, 0));
    const QPointF q = centres[3];
    p.drawLine(q + QPointF(-7, 0), q + QPointF(7, 0));
    p.drawLine(q + QPointF(0, -7), q + QPointF(0, 7));
}

void draw_dial(QPainter& p, QPointF c, qreal r)
{
    draw_button(p, c, r);
    p.setPen(QPen(QColor(28, 30, 34), 2));
    for (int i = 0; i < 24; ++i) {
        const qreal t = i * M_PI / 12;
        p.drawLine(c + QPointF(qCos(t), qSin(t)) * (r - 7), c + QPointF(qCos(t), qSin(t)) * (r - 1));
    }
    p.setPen(QPen(QColor(150, 154, 160), 3, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(c + QPointF(0, -r + 12), c + QPointF(0, -r + 22));
}

void draw_leds(QPainter& p, const QPointF* centres)
{
    for (int i = 0; i < 4; ++i) {
        const QPointF led = centres[i] - QPointF(0, 34);
        p.setPen(QPen(QColor(20, 21, 23), 1));
        p.setBrush(i == 0 ? QColor(70, 120, 80) : QColor(62, 66, 72));
        p.drawEllipse(led, 3, 3);
    }
}

void draw_vents(QPainter& p)
{
    // Cooling slots below the buttons.
    p.setPen(QPen(QColor(16, 17, 19), 3, Qt::SolidLine, Qt::RoundCap));
    for (int i = 0; i < 10; ++i)
        p.drawLine(QPointF(302 + 18 * i, 330), QPointF(302 + 18 * i, 352));
}

void add_grain(QImage& image)
{
    Noise noise;
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const int d = noise.next(2);
            const QRgb c = line[x];
            line[x] = qRgb(qBound(0, qRed(c) + d, 255), qBound(0, qGreen(c) + d, 255),
                           qBound(0, qBlue(c) + d, 255));
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    const int factor = argc == 3 ? std::atoi(argv[2]) : 1;
    if ((argc != 2 && argc != 3) || (factor != 1 && factor != 2)) {
        std::fprintf(stderr, "usage: make_background OUTPUT.jpg [1|2]\n");
        return 2;
    }
    QImage image(width * factor, height * factor, QImage::Format_RGB32);
    {
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        if (factor != 1)
            p.scale(factor, factor); // the same drawing in layout pixels
        draw_ground(p);
        draw_plate(p);
        // The left one is the continuous light button; the window's ring
        // (centre 295, 287, radius 20) marks it.
        const QPointF buttons[4] = {{295, 287}, {355, 287}, {415, 287}, {475, 287}};
        for (const QPointF& c : buttons)
            draw_button(p, c, 20);
        draw_icons(p, buttons);
        draw_leds(p, buttons);
        draw_dial(p, {570, 290}, 42);
        draw_vents(p);
    }
    add_grain(image);
    if (!image.save(QString::fromLocal8Bit(argv[1]), "JPEG", 92)) {
        std::fprintf(stderr, "make_background: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
