#pragma once
// What the window says and what its bar shows, as plain rules from where the
// upgrade stands (the state, the attempt's verdict, the unit) to words from
// the layout file and bar settings. The wiring (connections.cpp) only calls
// them; nothing here touches a widget.

#include <QString>

#include "control/sm_b.h"
#include "device/product_catalogue.h"
#include "gui/settings_gui.h"

namespace status_texts {

// What every rule needs to know of the tool itself.
struct Words {
    const Settings::GUI *gui = nullptr;
    Device::Type desired = Device::invalid; // the carried firmware's product
    QString desired_revision;
    bool self_test_failed = false; // dfu-util failed the tool's self-test
    bool carried_dfu_util = true;  // the build carries its own dfu-util

    QString text(const char *id) const;
    QString desired_product() const;
};

// A unit's state: the product, its revision (escaped: it comes from the
// unit), and a failed self-test beside it.
QString unit_connected(const Words &w, const QString &product);
QString unit_revision(const Words &w, const QString &product, const QString &revision);
// B6: checked; with "nothing was written" for a unit that already held it.
QString checked(const Words &w, const SM_B::AttemptEnd &end);
// B1 with nothing wrong: what the tool waits for, or the self-test's failure.
QString no_device(const Words &w);
// B1: why no unit can be offered (an SM_B::Unreachable reason).
QString unreachable(const Words &w, int reason);
// B1 while nothing is attached: the failure the last upgrade left (an
// SM_B::Outcome), or no_device() when there is none.
QString kept(const Words &w, int outcome);
// B7: what the failure did to the unit and what to do next.
QString failed(const Words &w, const SM_B::AttemptEnd &end);
// B8: another product, or one this tool does not know; never "N/A".
QString invalid_product(const Words &w, int product_type, const QString &product_name);
// dfu-util has stopped answering during the write; `answers` more "yes" to
// the quit question end it.
QString write_silent(const Words &w, int answers);

// What one progress step of dfu-util does to the bar.
struct Bar {
    enum Kind {
        unchanged, // a step whose length nobody knows yet moves nothing
        progress,  // `format` at value of total
        busy,      // `format`, no value (the comparison)
    } kind = unchanged;
    QString format;
    qint64 value = 0;
    qint64 total = 0;
};
// Each phase its own text; full only once the phase has ended.
Bar step(const Words &w, int phase, qint64 done, qint64 total, bool ended);

} // namespace status_texts
