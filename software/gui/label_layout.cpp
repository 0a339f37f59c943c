#include "gui/label_layout.h"

#include <QDebug>
#include <QFont>
#include <QFontInfo>
#include <QGuiApplication>
#include <QScreen>

#include "device/product_info.h"
#include "frame/support_misc.h"
#include "gui/main_window.h"

namespace label_layout {

double font_factor()
{
    static const double factor = [] {
        double f = QGuiApplication::primaryScreen()->physicalDotsPerInch() / 110.0;
        if (support_misc::compiled_for_platform() == support_misc::windows)
            f *= 1.3;
        return f;
    }();
    return factor;
}

} // namespace label_layout

void add_labels(const Settings::Settings *settings, MainWindow *window, bool simulator)
{
    const double s = window->scale;
    window->show();
    for (const Settings::LabelData &data : settings->gui.labels) {
        if (!data.create) {
            if (data.id == "8b2" && window->installButton) {
                window->installButton->setText(data.text);
                continue;
            }
            if (!(data.id == "sim_mode" && simulator))
                continue;
        }
        if (data.text.isEmpty())
            continue;

        auto *label = new QLabel(window);
        // Named before it has a text: assistive technology makes its view of
        // the label at the first change.
        if (data.id == label_layout::status_id)
            label->setObjectName(QLatin1String(label_layout::status_line_name));
        label->setText(window->fitText(data.text));
        if (data.id == "2") {
            // The catalogue's full name is our own markup (it may hold <br>).
            Device::ProductInfo product;
            product.type = settings->desired_ID;
            label->setText(window->fitText(data.text).arg(product.product_name_full()));
        }
        if (data.id == "4")
            label->setText(window->fitText(data.text).arg(settings->desired_revision.toHtmlEscaped()));

        if (data.id == "2" || data.id == "3")
            label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        else if (data.id == "4" || data.id == "4_hdr")
            label->setAlignment(Qt::AlignRight | Qt::AlignTop);

        if (data.id == label_layout::status_id)
            window->statusLabel = label;

        if (!data.font.isEmpty())
            label->setFont(QFont(data.font));
        if (data.size > 0) {
            QFont font = label->font();
            font.setPixelSize(int(data.size * label_layout::font_factor() * window->textFactor));
            label->setFont(font);
            label->setProperty("lumetra_font_fitted", true);
        }
        window->fitFont(label);

        // Status texts of one, two or three lines all start at the top of the band.
        if (data.id == label_layout::status_id)
            label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        if (data.id == "4" || data.id == "4_hdr") {
            // Right-aligned: the box keeps a fixed width.
            fit_label(label, int(228 * s));
            qInfo() << "Overriding width to " << label->width() << "for text:" << label->text();
        } else {
            fit_label(label);
        }

        if (data.white)
            label->setStyleSheet("QLabel { background-color : rgba(0,0,0,0%); "
                                 "color : rgba(175,175,175,100%); }");
        else
            label->setStyleSheet("QLabel { background-color : rgba(0,0,0,0%); color : black; }");

        if (data.position.x() > 0 && data.position.y() > 0)
            label->move(qRound(data.position.x() * s), qRound(data.position.y() * s));
        // A right-aligned text wider than its fixed box (another font) would be
        // cut: the box grows to the left, its right edge stays.
        const int overflow = label->sizeHint().width() - label->width();
        if ((data.id == "4" || data.id == "4_hdr") && overflow > 0)
            label->setGeometry(label->x() - overflow, label->y(), label->width() + overflow,
                               label->height());
        label->show();
    }
}

void keep_labels_clear(MainWindow *window)
{
    const QRect inside(QPoint(0, 0), window->size());
    const QRect button = window->installButton ? window->installButton->geometry() : QRect();
    const QList<QLabel *> labels =
        window->findChildren<QLabel *>(QString(), Qt::FindDirectChildrenOnly);
    for (QLabel *label : labels) {
        const auto clashes = [&] {
            const QRect box = label->geometry();
            if (!inside.contains(box) || box.intersects(button))
                return true;
            for (const QLabel *other : labels)
                if (other != label && other->y() > label->y() && box.intersects(other->geometry()))
                    return true;
            return false;
        };
        const int fixed_width = (label->alignment() & Qt::AlignRight) ? label->width() : -1;
        QFont font = label->font();
        const QFontInfo drawn(font);
        const bool pixels = font.pixelSize() > 0;
        const qreal start = pixels ? drawn.pixelSize() : drawn.pointSizeF();
        const qreal step = pixels ? 1.0 : 0.5;
        for (qreal size = start - step; clashes() && size >= 0.7 * start; size -= step) {
            if (pixels)
                font.setPixelSize(int(size));
            else
                font.setPointSizeF(size);
            label->setFont(font);
            fit_label(label, fixed_width);
        }
    }
}

void fit_label(QLabel *label, int width)
{
    // The hint measures the text as the label draws it: rich text by its
    // layout, plain text line by line; markup adds nothing.
    QSize size = label->sizeHint();
    if (width >= 0)
        size.setWidth(width);
    label->resize(size);
}

