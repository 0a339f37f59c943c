/*
 * Turns the state of the upgrade into words for the window and a setting for its bar. The rules
 * pick a text id, fetch the words through Words::text() and fill in the product, revision or
 * reason; the ids for failures come from the verdict table. Several rules end in no_device() or
 * pass through with_self_test(), so a failed self-test shows up beside or instead of the usual
 * text. Nothing is remembered between calls.
 */
#include "frame/status_texts.h"

#include <algorithm>

#include "control/verdict.h"
#include "device/product_info.h"
#include "dfu/progress_reader.h"
#include "frame/usb_access.h"

namespace status_texts {

// Without a layout (gui null) the result is an empty text.
QString Words::text(const char *id) const
{
    return gui ? gui->text(QString::fromLatin1(id)) : QString();
}

QString Words::desired_product() const
{
    Device::ProductInfo product;
    product.type = desired;
    return product.product_name();
}

namespace {

// The note is joined on with a line break tag, so the result is markup; text from the unit has to
// be escaped before it gets here.
QString with_self_test(const Words &w, const QString &text)
{
    return w.self_test_failed ? text + QStringLiteral("<br>") + w.text("status_selfTestNote") : text;
}

// The text for a failure the machine keeps (an SM_B::Outcome), now or kept.
const verdict::Row &row_of(int outcome)
{
    return verdict::row(verdict::of_outcome(outcome));
}

} // namespace

QString unit_connected(const Words &w, const QString &product)
{
    return with_self_test(w, w.text("status_devConn").arg(product));
}

QString unit_revision(const Words &w, const QString &product, const QString &revision)
{
    // An empty revision has a text of its own, as there is nothing to fill into the revision's
    // place.
    if (revision.isEmpty())
        return with_self_test(w, w.text("status_devRevUnknown").arg(product));
    return with_self_test(w, w.text("status_devRev").arg(product).arg(revision.toHtmlEscaped()));
}

QString checked(const Words &w, const SM_B::AttemptEnd &end)
{
    // Only this verdict says that nothing was written; the others get the plain product and
    // revision.
    if (end.verdict == verdict::Verdict::already_current)
        return with_self_test(w, w.text("status_alreadyCurrent").arg(end.product, end.revision_after.toHtmlEscaped()));
    return unit_revision(w, end.product, end.revision_after);
}

QString no_device(const Words &w)
{
    // What the tool waits for, and the registration note; a dfu-util that
    // failed its self-test is said instead, in the words of the build: the
    // copy the tool carries, or the installed one.
    if (!w.self_test_failed)
        return w.text("status_waitingForUnit").arg(w.desired_product());
    return w.text(w.carried_dfu_util ? "status_selfTestFailed" : "status_installedSelfTestFailed");
}

QString unreachable(const Words &w, int reason)
{
    switch (reason) {
    case SM_B::listing_failed:
        return w.text("status_dfuUtilFailed");
    case SM_B::no_access:
        return w.text(usb_access::no_access_layout_id());
    case SM_B::unreadable:
        return w.text("status_unitUnreadable");
    case SM_B::several_units:
        return w.text("status_severalUnits");
    case SM_B::another_device:
        return w.text("status_anotherDevice").arg(w.desired_product());
    case SM_B::unreadable_listing:
        return w.text("status_listingUnreadable");
    // A reason without a case of its own falls back to the waiting text, or to the self-test's
    // failure.
    default:
        return no_device(w);
    }
}

QString kept(const Words &w, int outcome)
{
    if (outcome == SM_B::none)
        return no_device(w);
    // The same row also holds window_now, which failed() shows.
    return w.text(row_of(outcome).window_kept);
}

QString failed(const Words &w, const SM_B::AttemptEnd &end)
{
    // Words from the unit and from dfu-util are shown as text, never as markup.
    const QString message = end.reason.toHtmlEscaped();
    // Still has its places open: the cases below fill them in, and the default shows it as it
    // stands.
    const QString text = w.text(row_of(end.outcome).window_now);
    switch (end.outcome) {
    case SM_B::check_failed_here: {
        // The place and the reason only ("DIR: No space left on device"):
        // dfu-util's whole line would run off the window.
        const QString &why = end.reason;
        // For "cannot write in /tmp/t: No space left on device", in is 12 and place_end 22: the
        // six characters from 16 are the place, and the rest from the last ": " is the reason,
        // giving "/tmp/t: No space left on device". Without " in ", or without a ": " after it,
        // place_end is -1 and the whole line is shown.
        const int in = why.indexOf(QLatin1String(" in "));
        const int place_end = in < 0 ? -1 : why.indexOf(QLatin1String(": "), in);
        const int reason = why.lastIndexOf(QLatin1String(": "));
        const QString shown = place_end > in ? why.mid(in + 4, place_end - in - 4) + why.mid(reason) : why;
        return text.arg(shown.toHtmlEscaped());
    }
    case SM_B::returned_other:
        if (message.isEmpty())
            return w.text("status_returnedUnknown").arg(end.product);
        // Filled in by one call, so that a "%3" inside the message is not taken for a place.
        return text.arg(end.product, message, w.desired_revision.toHtmlEscaped());
    case SM_B::none:
    case SM_B::differs:
        return text.arg(end.product);
    case SM_B::unit_busy:
        return text.arg(message.isEmpty() ? QStringLiteral("unknown") : message);
    default:
        return text;
    }
}

QString invalid_product(const Words &w, int product_type, const QString &product_name)
{
    // A known type without a name also counts as unknown, or the text would show an empty product.
    const bool known = Device::is_known(static_cast<Device::Type>(product_type)) && !product_name.isEmpty();
    if (!known)
        return w.text("status_unknownProduct").arg(w.desired_product());
    return w.text("status_otherProduct").arg(product_name, w.desired_product());
}

QString write_silent(const Words &w, int answers)
{
    // Any number but 1 gives the second wording; termination::answers_to_end_protected_child()
    // yields 1 or 2.
    return w.text("status_writeSilent").arg(answers == 1 ? QStringLiteral("once") : QStringLiteral("up to twice"));
}

Bar step(const Words &w, int phase, qint64 done, qint64 total, bool ended)
{
    Bar bar;
    // A default Bar is `unchanged`, so a total of zero or less moves nothing. It also keeps total
    // - 1 below from going negative.
    if (total <= 0)
        return bar;
    // The end of the upload does not show a full bar: it switches to the comparison, which has no
    // value.
    if (ended && phase == int(DFU::Phase::upload)) {
        bar.kind = Bar::busy;
        bar.format = w.text("bar_comparing");
        return bar;
    }
    // Any phase other than erase and download gets the reading text.
    const char *format = phase == int(DFU::Phase::erase)      ? "bar_erasing"
                         : phase == int(DFU::Phase::download) ? "bar_writing"
                                                              : "bar_reading";
    // With total 100, a step at 100 that has not ended shows 99, and one at 120 is cut to 100 and
    // then shows 99 too. An ended step shows 100 even if done was only 40.
    qint64 shown = std::min(done, total);
    if (!ended && shown >= total)
        shown = total - 1;
    if (ended)
        shown = total;
    bar.kind = Bar::progress;
    bar.format = w.text(format);
    bar.value = shown;
    bar.total = total;
    return bar;
}

} // namespace status_texts
