#pragma once
// The fixed-size main window: the control panel picture with the layout's
// labels, the ring that marks a button, the install button and the progress bar.

#include "gui/progress_bar.h"
#include "gui/settings_gui.h"

#include <QColor>
#include <QLabel>
#include <QMainWindow>
#include <QPoint>
#include <QPushButton>
#include <QWidget>

#include <vector>

class QKeyEvent;
class QPaintEvent;

class InstallButton : public QPushButton {
    Q_OBJECT
public:
    explicit InstallButton(QWidget *parent = nullptr);
};

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    MainWindow(const Settings::Settings *settings, QWidget *parent = nullptr);

    void setupGeometry();

    const Settings::Settings *settings = nullptr; // not owned
    QWidget *central = nullptr;
    QLabel *statusLabel = nullptr;                // made from "status_noDev"
    bool downloadMode = false;                    // whether the install button is enabled
    double scale = 1.0;                           // layout pixels to window pixels
    InstallButton *installButton = nullptr;
    ProgressBar *progressBar = nullptr;

signals:
    void finished(); // the user asked to quit
    void downloadModeChanged();

public slots:
    void enableDownload();
    void disableDownload();
    void toggleDownload();
    void updateDownloadMode();

protected:
    // A toggles the download mode, Q and Escape quit; modifiers do not matter.
    void keyPressEvent(QKeyEvent *event) override;
};

// Builds the whole window. A layout without a "status_noDev" text is fatal.
MainWindow *MainWindow_factory(const Settings::Settings *settings, QWidget *parent,
                               bool simulator);

// Makes the layout's labels and gives the install button its text. The
// carried revision goes into label "4" escaped, so it always shows as text.
void add_labels(const Settings::Settings *settings, MainWindow *window, bool simulator);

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
