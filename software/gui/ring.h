#pragma once
// The translucent ring the layout draws around a button of the unit.

#include <QColor>
#include <QPoint>
#include <QWidget>

#include <vector>

#include "gui/settings_gui.h"

// A translucent ring centred on a point of its parent.
class Circle : public QWidget {
    Q_OBJECT
public:
    struct Data {
        QPoint center; // in the parent's pixels
        int radius = 0;
        int pen_width = 0;
        QColor color;
    };

    explicit Circle(Data data, QWidget *parent = nullptr);

    void setup();
    void setCenter(QPoint center);

    Data data;

protected:
    void paintEvent(QPaintEvent *event) override;
};

void add_circles(const std::vector<Settings::CircleData> &circles, QWidget *parent);
void add_circles(const std::vector<Circle::Data> &circles, QWidget *parent);
