#pragma once
// The window's labels as the layout file places them: made, sized to their
// text as drawn, and kept clear of each other where a font draws larger.

#include <QLabel>

#include "gui/settings_gui.h"

class MainWindow;

namespace label_layout {

// The layout id of the status line, and the name its label carries.
constexpr const char *status_id = "status_noDev";
constexpr const char *status_line_name = "status_line";

// Label font sizes follow the screen's physical resolution (times 1.3 on
// Windows). Taken once, so that later screen changes do not change the
// look of new labels.
double font_factor();

} // namespace label_layout

// Makes the layout's labels and gives the install button its text. The
// carried revision goes into label "4" escaped, so it always shows as text.
// Each box is the size of its text as drawn, at its layout position.
void add_labels(const Settings::Settings *settings, MainWindow *window, bool simulator);

// A font other than the carried one (when loading it failed) may draw larger
// than the layout was made for: such a label gets a smaller font, down to 70%,
// until its box keeps clear of the install button, the window's edge and the
// labels below it.
void keep_labels_clear(MainWindow *window);

// Resizes a label to its text as drawn; a width of 0 or more is kept instead
// of the text's (for right-aligned labels).
void fit_label(QLabel *label, int width = -1);

