#pragma once
// The fixed-size main window: the control panel picture with the layout's
// labels (label_layout.h), the ring that marks a button (ring.h), the install
// button and the progress bar.

#include "gui/label_layout.h"
#include "gui/progress_bar.h"
#include "gui/ring.h"
#include "gui/settings_gui.h"

#include <QColor>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QMainWindow>
#include <QPixmap>
#include <QPoint>
#include <QPushButton>
#include <QWidget>

#include <vector>

class QCloseEvent;
class QKeyEvent;
class QPaintEvent;

class InstallButton : public QPushButton {
    Q_OBJECT
public:
    explicit InstallButton(QWidget *parent = nullptr);
    // The contrast its text keeps against its face while it is disabled.
    static double minimum_disabled_contrast();
};

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    MainWindow(const Settings::Settings *settings, QWidget *parent = nullptr);

    // Size and place: the window at `scale`, inside the screen's available
    // area with its frame.
    void setupGeometry();

    // What fits the screen at its scale: the layout's font sizes in a text
    // (its "font-size:Npt") and a widget's font, times textFactor. Nothing
    // changes where the window has its full scale.
    QString fitText(const QString &text) const;
    void fitFont(QWidget *widget) const;

    // Sets the status label's text and fits its box to the text as drawn;
    // a new text is announced to assistive technology (the status line is a
    // notification to it, which a screen reader speaks when it is shown).
    void setStatusText(const QString &text);

    // The background picture for this scale and screen: the one drawn at twice
    // the size wherever the window has more device pixels than layout pixels.
    QString backgroundFile() const;

    const Settings::Settings *settings = nullptr; // not owned
    QWidget *central = nullptr;
    QLabel *statusLabel = nullptr;                // made from "status_noDev"
    bool downloadMode = false;                    // whether the install button is enabled
    double scale = 1.0;                           // layout pixels to window pixels
    // The scale the screen's resolution asks for; scale is less where the
    // window would not fit the screen at it, and the texts shrink with it.
    double fullScale = 1.0;
    double textFactor = 1.0;                      // scale / fullScale
    InstallButton *installButton = nullptr;
    ProgressBar *progressBar = nullptr;

    // What the unit is going through; while it is written or verified, quitting
    // asks first. Set by the wiring.
    enum class Operation { none, writing, waiting, verifying };
    Operation operation = Operation::none;
    QPointer<QMessageBox> quitQuestion; // while the quit question is open
    // A quit question still open about another state closes unanswered.
    void setOperation(Operation op);
    // True when quitting may go on: nothing runs, or the user said yes.
    bool confirmQuit();

signals:
    void finished(); // the user asked to quit
    // The quit question was answered "yes": the write or verification is cut off.
    void quitConfirmed();
    void downloadModeChanged();

public slots:
    void enableDownload();
    void disableDownload();
    void toggleDownload();
    void updateDownloadMode();

protected:
    // A toggles the download mode, Q and Escape quit; modifiers do not matter.
    void keyPressEvent(QKeyEvent *event) override;
    // The window's close button asks first during a write or verification.
    void closeEvent(QCloseEvent *event) override;
    // The background, scaled once to the window's device pixels.
    void paintEvent(QPaintEvent *event) override;
    // While the progress bar stands in the install button's place, the
    // button is hidden and not focusable, and the bar has the focus.
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QPixmap background;
};

// Builds the whole window; null (after a critical message) for a layout
// without a "status_noDev" text.
MainWindow *MainWindow_factory(const Settings::Settings *settings, QWidget *parent,
                               bool simulator);

// The largest scale up to `full` at which the layout (665 by 517) with a
// frame of `frame` fits into `room`.
double fitting_scale(double full, const QSize &room, const QMargins &frame);

