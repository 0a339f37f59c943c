/*
 * Draws rings as square child widgets, with sides of twice the radius and the middle on the ring's
 * centre in the parent. add_circles() converts layout entries to Circle::Data and makes a widget
 * for each; its constructor sizes and places it.
 */
#include "gui/ring.h"

#include <QBrush>
#include <QPainter>
#include <QPen>

Circle::Circle(Data data_, QWidget *parent) : QWidget(parent), data(data_)
{
    setup();
}

void Circle::setup()
{
    setBackgroundRole(QPalette::Base);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setFixedSize(2 * data.radius, 2 * data.radius);
    move(data.center.x() - data.radius, data.center.y() - data.radius);
}

void Circle::setCenter(QPoint center)
{
    data.center = center;
    move(data.center.x() - data.radius, data.center.y() - data.radius);
}

void Circle::paintEvent(QPaintEvent *)
{
    const int r = data.radius;
    const int w = data.pen_width;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(QPen(QBrush(data.color), qreal(w), Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    // The pen straddles the ellipse's line, so the ellipse shrinks by half the pen width to keep
    // the stroke inside the widget: radius 20 and pen 6 give 17, and the stroke covers 14 to 20.
    const int inner = r - w / 2;
    painter.drawEllipse(QRect(r - inner, r - inner, 2 * inner, 2 * inner));
}

void add_circles(const std::vector<Settings::CircleData> &circles, QWidget *parent)
{
    std::vector<Circle::Data> data;
    data.reserve(circles.size());
    for (const Settings::CircleData &circle : circles)
        data.push_back({circle.center, circle.radius, circle.pen_width, circle.color});
    add_circles(data, parent);
}

void add_circles(const std::vector<Circle::Data> &circles, QWidget *parent)
{
    // The parent owns the rings; show() is needed because a child added to a visible parent stays
    // hidden.
    for (const Circle::Data &data : circles)
        (new Circle(data, parent))->show();
}
