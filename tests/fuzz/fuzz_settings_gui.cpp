// The layout file reader, fed a file as the program reads it: the text ends
// at the first NUL and is decoded as UTF-8.
#include "gui/settings_gui.h"

#include "fuzz_common.h"

#include <QDebug>

// Qt 5.15.8's QJsonDocument::fromJson leaks the first object value of a
// duplicated key (about 110 bytes a parse; Qt's fault, not the reader's):
// that frame, and nothing else, is suppressed. Qt is built without frame
// pointers, so only the slow unwinder gets from the allocation out to it,
// also from a duplicate nested a few levels deep.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:QJsonDocument::fromJson\n";
}

extern "C" const char *__asan_default_options()
{
    return "fast_unwind_on_malloc=0:malloc_context_size=24";
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::quiet_logging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const Settings::GUI gui(fuzz::text_until_nul(data, size));
    FUZZ_CHECK(gui.valid);

    for (const Settings::LabelData &label : gui.labels) {
        const Settings::LabelData *found = gui.label(label.id);
        FUZZ_CHECK(found != nullptr && found->id == label.id);
        FUZZ_CHECK(gui.text(label.id) == found->text);
        (void)QString(label);
    }
    for (const Settings::CircleData &circle : gui.circles)
        (void)QString(circle);
    (void)gui.text(QStringLiteral("status_noDev"));
    qDebug() << gui;
    return 0;
}
