#include "gui/main_window.h"
#include "gui/label_layout.h"

#include "device/product_info.h"
#include "frame/support_misc.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QCloseEvent>
#include <QDebug>
#include <QFont>
#include <QFontInfo>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPainter>
#include <QPen>
#include <QRegularExpression>
#include <QScreen>
#include <QStyle>
#include <QTextDocument>

#include <algorithm>
#include <cmath>
#include <utility>

namespace {

// The frame a window manager will add, before it is known: a title bar and
// thin borders as the style draws them.
QMargins expected_frame(const QWidget *window)
{
    // Known once the window is shown (and the window manager has framed it).
    const QRect inner = window->geometry(), outer = window->frameGeometry();
    const QMargins known(inner.left() - outer.left(), inner.top() - outer.top(), outer.right() - inner.right(),
                         outer.bottom() - inner.bottom());
    if (window->isVisible() && !known.isNull() && known.left() >= 0 && known.top() >= 0 && known.right() >= 0 &&
        known.bottom() >= 0)
        return known;
    const int border = window->style()->pixelMetric(QStyle::PM_DefaultFrameWidth);
    const int title = window->style()->pixelMetric(QStyle::PM_TitleBarHeight);
    return QMargins(border, title + border, border, border);
}

// The status line as assistive technology sees it: a notification named by
// its text as shown. A screen reader speaks a notification when it is shown,
// not a label whose name changes while another widget has the focus.
class StatusLineAccessible : public QAccessibleWidget {
public:
    explicit StatusLineAccessible(QLabel *label) : QAccessibleWidget(label, QAccessible::Notification) {}

    QString text(QAccessible::Text t) const override
    {
        if (t != QAccessible::Name)
            return QAccessibleWidget::text(t);
        const QString text = static_cast<const QLabel *>(widget())->text();
        if (!Qt::mightBeRichText(text))
            return text;
        QTextDocument document;
        document.setHtml(text);
        return document.toPlainText();
    }
};

QAccessibleInterface *status_line_accessible(const QString &, QObject *object)
{
    auto *label = qobject_cast<QLabel *>(object);
    if (label && label->objectName() == QLatin1String(label_layout::status_line_name))
        return new StatusLineAccessible(label);
    return nullptr;
}

// The primary screen's logical resolution, which the desktop's scale sets.
double logical_dpi()
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    return screen ? screen->logicalDotsPerInchX() : 96.0;
}

QRect available_area()
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect();
}

} // namespace

namespace {

// As the accessibility guidelines measure it: the relative luminance of a
// colour, and the contrast of two.
double luminance(const QColor &colour)
{
    const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(colour.redF()) + 0.7152 * channel(colour.greenF()) + 0.0722 * channel(colour.blueF());
}

double contrast(const QColor &a, const QColor &b)
{
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

} // namespace

double InstallButton::minimum_disabled_contrast()
{
    return 4.5;
}

InstallButton::InstallButton(QWidget *parent) : QPushButton(parent)
{
    setFlat(false);
    setEnabled(true);
    // Greyed out, the button still says what it is for: its text keeps a
    // contrast that can be read (the style's own grey on grey has 1.8:1).
    QPalette colours = palette();
    const QColor face = colours.color(QPalette::Disabled, QPalette::Button);
    QColor text = colours.color(QPalette::Disabled, QPalette::ButtonText);
    const bool dark_face = luminance(face) < 0.18;
    for (int i = 0; i < 40 && contrast(text, face) < minimum_disabled_contrast(); ++i)
        text = dark_face ? text.lighter(115) : text.darker(115);
    colours.setColor(QPalette::Disabled, QPalette::ButtonText, text);
    setPalette(colours);
    setMinimumHeight(30);
    setObjectName("GUI_8");
    // With the keyboard focus, Enter starts the upgrade as Space does.
    setAutoDefault(true);
    connect(this, &QPushButton::clicked, this, [] { qInfo() << "Install clicked"; });
}

double fitting_scale(double full, const QSize &room, const QMargins &frame)
{
    const double width = room.width() - frame.left() - frame.right();
    const double height = room.height() - frame.top() - frame.bottom();
    if (room.isEmpty() || width <= 0 || height <= 0)
        return full;
    return std::min({full, width / 665.0, height / 517.0});
}

MainWindow::MainWindow(const Settings::Settings *settings_, QWidget *parent)
    : QMainWindow(parent), settings(settings_), central(new QWidget(this))
{
    if (support_misc::compiled_for_platform() == support_misc::macOS)
        fullScale = 1.0;
    else
        fullScale = logical_dpi() / 96.0;
    // Where the screen is too small for it (a small screen, or a large
    // scale factor), the whole window shrinks in its proportions.
    scale = fitting_scale(fullScale, available_area().size(), expected_frame(this));
    textFactor = scale / fullScale;
    setCentralWidget(central);
    setupGeometry();
    downloadMode = false;
    emit downloadModeChanged();
    connect(this, &MainWindow::downloadModeChanged, this, &MainWindow::updateDownloadMode);
}

void MainWindow::setupGeometry()
{
    const double s = scale;
    const QSize size(int(665 * s), int(517 * s));
    setFixedSize(size);
    // Centred, then 50 pixels down, as long as the window and its frame stay
    // inside the screen's available area.
    const QRect area = available_area();
    QRect place = QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, size,
                                      area.isValid() ? area : QRect(QPoint(0, 0), size));
    place.translate(0, qRound(50 * s));
    if (area.isValid()) {
        const QRect room = area.marginsRemoved(expected_frame(this));
        place.moveLeft(std::max(room.left(), std::min(place.left(), room.right() + 1 - size.width())));
        place.moveTop(std::max(room.top(), std::min(place.top(), room.bottom() + 1 - size.height())));
    }
    setGeometry(place);
    const QRect bar(int(207 * s), int(417 * s), int(250 * s), int(40 * s));
    if (installButton) {
        // A smaller window has a smaller button.
        installButton->setMinimumHeight(std::min(30, bar.height()));
        installButton->setGeometry(bar);
    }
    if (progressBar) {
        progressBar->setGeometry(bar);
        progressBar->hide();
    }
}

QString MainWindow::fitText(const QString &text) const
{
    if (textFactor >= 1.0)
        return text;
    static const QRegularExpression size(QStringLiteral("font-size:\\s*([0-9]+(?:\\.[0-9]+)?)pt"));
    QString fitted;
    int from = 0;
    for (QRegularExpressionMatchIterator it = size.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        fitted += text.mid(from, match.capturedStart(1) - from);
        fitted += QString::number(match.captured(1).toDouble() * textFactor, 'f', 2);
        from = match.capturedEnd(1);
    }
    return fitted + text.mid(from);
}

void MainWindow::fitFont(QWidget *widget) const
{
    // Once per widget: its font is then the fitted one.
    if (textFactor >= 1.0 || widget->property("lumetra_font_fitted").toBool())
        return;
    QFont font = widget->font();
    if (font.pixelSize() > 0)
        font.setPixelSize(std::max(1, int(font.pixelSize() * textFactor)));
    else
        font.setPointSizeF(font.pointSizeF() * textFactor);
    widget->setFont(font);
    widget->setProperty("lumetra_font_fitted", true);
}

QString MainWindow::backgroundFile() const
{
    // The product decides, not either factor alone: scale 1.0 on a screen with ratio 2 takes the
    // large picture, and so does scale 1.25 with ratio 1.
    return scale * devicePixelRatioF() > 1.0 ? QStringLiteral(":/resources/background@2x.jpg")
                                             : QStringLiteral(":/resources/background.jpg");
}

void MainWindow::paintEvent(QPaintEvent *)
{
    const qreal ratio = devicePixelRatioF();
    const QSize device = size() * ratio;
    if (background.size() != device) {
        QImage image(backgroundFile());
        if (image.size() != device)
            image = image.scaled(device, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        // Moved: the pixmap takes the decoded picture over instead of
        // holding a second copy of it beside the first.
        background = QPixmap::fromImage(std::move(image));
        background.setDevicePixelRatio(ratio);
    }
    QPainter(this).drawPixmap(0, 0, background);
}

void MainWindow::setStatusText(const QString &text)
{
    if (!statusLabel)
        return;
    const QString fitted = fitText(text);
    if (fitted == statusLabel->text())
        return;
    statusLabel->setText(fitted);
    fit_label(statusLabel);
    QAccessibleEvent shown(statusLabel, QAccessible::ObjectShow);
    QAccessible::updateAccessibility(&shown);
}

// Emits even when the mode is already on, so updateDownloadMode() runs again and gives the button
// the focus back.
void MainWindow::enableDownload()
{
    downloadMode = true;
    emit downloadModeChanged();
}

void MainWindow::disableDownload()
{
    downloadMode = false;
    emit downloadModeChanged();
}

void MainWindow::toggleDownload()
{
    downloadMode = !downloadMode;
    emit downloadModeChanged();
}

void MainWindow::updateDownloadMode()
{
    if (installButton) {
        qInfo() << "MainWindow downloadMode: setEnabled" << (downloadMode ? "true" : "false");
        // Must come before setFocus(), as a disabled widget does not take the focus.
        installButton->setEnabled(downloadMode);
        // Whenever a click is possible, Enter or Space makes it.
        if (downloadMode)
            installButton->setFocus(Qt::OtherFocusReason);
    }
    qInfo() << "Download " << (downloadMode ? "enabled" : "disabled");
}

bool MainWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != progressBar || !installButton ||
        (event->type() != QEvent::Show && event->type() != QEvent::Hide))
        return QMainWindow::eventFilter(watched, event);
    if (event->type() == QEvent::Show) {
        const bool had_focus = installButton->hasFocus();
        progressBar->setFocusPolicy(Qt::StrongFocus);
        installButton->setFocusPolicy(Qt::NoFocus);
        installButton->hide();
        if (had_focus || !focusWidget() || !focusWidget()->isVisible())
            progressBar->setFocus(Qt::OtherFocusReason);
    } else {
        const bool had_focus = progressBar->hasFocus();
        installButton->setFocusPolicy(Qt::StrongFocus);
        installButton->show();
        progressBar->setFocusPolicy(Qt::NoFocus);
        if (downloadMode || had_focus)
            installButton->setFocus(Qt::OtherFocusReason);
    }
    return false;
}

void MainWindow::keyPressEvent(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_A:
        toggleDownload();
        break;
    case Qt::Key_Escape:
    case Qt::Key_Q:
        // Nothing is closed here: a confirmed quit is only announced, and whoever is connected to
        // finished() acts on it.
        if (confirmQuit())
            emit finished();
        break;
    default:
        break;
    }
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    // Only the user's close asks; a close made by the program does not.
    if (event->spontaneous() && !confirmQuit()) {
        // An ignored close event leaves the window open.
        event->ignore();
        return;
    }
    QMainWindow::closeEvent(event);
}

// Can run while confirmQuit() is waiting, because the box's exec() keeps handling events. A call
// with the state already in force leaves the open question alone.
void MainWindow::setOperation(Operation op)
{
    // Answering it must never act on a state that is over.
    if (quitQuestion && op != operation)
        quitQuestion->done(QMessageBox::No);
    // done() only asks the box's event loop to end. confirmQuit() goes on after this function has
    // returned, and so compares against the new state.
    operation = op;
}

// Blocks in a nested event loop until the question is answered, while timers and signals go on.
// Each state other than none supplies what is lost by quitting and what can be done next.
bool MainWindow::confirmQuit()
{
    QString what, next;
    switch (operation) {
    case Operation::none:
        // Nothing is cut off in this state, so quitConfirmed() is not emitted.
        return true;
    case Operation::writing:
        what = tr("The new firmware is being written to the unit. If you quit now, the "
                  "write is broken off and the unit is left without working firmware.");
        next = tr("The unit stays in its boot loader and can be upgraded again with this tool.");
        break;
    case Operation::waiting:
        // The unit has left its boot loader to restart.
        what = tr("The new firmware was written and the tool is waiting for the unit to "
                  "come back for the check. If you quit now, you will not know whether "
                  "the upgrade succeeded.");
        next = tr("To check it later, start the unit in its boot loader again (steps 1 to 4) "
                  "and start this tool.");
        break;
    case Operation::verifying:
        what = tr("The firmware on the unit is being read back and checked. If you quit "
                  "now, you will not know whether the upgrade succeeded.");
        next = tr("The unit stays in its boot loader: start this tool again to check it.");
        break;
    }
    QMessageBox box(QMessageBox::Warning, tr("Upgrade in progress"),
                    what + "\n\n" + next + "\n\n" + tr("Quit anyway?"),
                    QMessageBox::Yes | QMessageBox::No, this);
    // Enter, Escape and closing the box all answer No; quitting takes a deliberate Yes.
    box.setDefaultButton(QMessageBox::No);
    box.setEscapeButton(QMessageBox::No);
    // Lets setOperation() reach the box, which lives on this stack frame; cleared again as soon as
    // exec() returns.
    quitQuestion = &box;
    // The answer counts only for the state it was asked about. If writing turns into verifying
    // before a Yes is handled, the comparison below fails and the program keeps running.
    const Operation asked = operation;
    const int answer = box.exec();
    quitQuestion = nullptr;
    if (answer != QMessageBox::Yes || operation != asked)
        return false;
    // Emitted before the return, so it comes ahead of the finished() that keyPressEvent() emits on
    // a true result.
    emit quitConfirmed();
    return true;
}

MainWindow *MainWindow_factory(const Settings::Settings *settings, QWidget *parent,
                               bool simulator)
{
    if (settings->gui.text(label_layout::status_id).isEmpty()) {
        qCritical("No message with id '%s' found", label_layout::status_id);
        return nullptr;
    }

    static const bool status_line_role = [] {
        QAccessible::installFactory(status_line_accessible);
        return true;
    }();
    (void)status_line_role;
    auto *window = new MainWindow(settings, parent);
    window->installButton = new InstallButton(window);
    window->fitFont(window->installButton);
    add_labels(settings, window, simulator);
    window->updateDownloadMode();
    window->progressBar = new ProgressBar(window);
    window->fitFont(window->progressBar);
    window->progressBar->installEventFilter(window);
    window->setupGeometry();

    const double s = window->scale;
    std::vector<Settings::CircleData> circles = settings->gui.circles;
    for (Settings::CircleData &circle : circles) {
        circle.center = QPoint(qRound(circle.center.x() * s), qRound(circle.center.y() * s));
        circle.radius = int(circle.radius * s);
        circle.pen_width = int(circle.pen_width * s);
    }
    add_circles(circles, window);
    keep_labels_clear(window);
    return window;
}

