// Memory maps of alternate-setting names, the listing line that carries them
// and the identity rule, fed the text a boot loader could list (cut at the
// first NUL and decoded as UTF-8). Lines of the input are the settings' names.
#include "dfu/memory_map.h"
#include "dfu/unit_identity.h"

#include "fuzz_common.h"

#include <QStringList>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::quiet_logging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = fuzz::text_until_nul(data, size);
    const QStringList lines = text.split(QLatin1Char('\n'));
    QVector<DFU::AltSetting> settings;
    for (int i = 0; i < lines.size(); ++i) {
        const DFU::MemoryMap map = DFU::make_MemoryMap(lines[i]);
        if (!map.valid)
            FUZZ_CHECK(map.segments.isEmpty() && map.name.isEmpty());
        for (const DFU::MemorySegment &s : map.segments) {
            FUZZ_CHECK(s.start <= s.end && s.pages >= 1 && s.page_size >= 1);
            FUZZ_CHECK(s.size() == quint64(s.pages) * s.page_size);
            FUZZ_CHECK(s.type >= 0 && s.type <= 7);
            FUZZ_CHECK(DFU::find_segment(map, s.end) != nullptr);
        }
        (void)DFU::covers(map, 0x08000000, 788000, 7);
        const DFU::ListingLine line = DFU::make_ListingLine(lines[i]);
        if (line.valid)
            FUZZ_CHECK(lines[i].contains(line.name) && lines[i].contains(line.serial));
        settings.append(DFU::AltSetting{i % 4, line.valid ? line.name : lines[i]});
    }
    for (const bool exact : {false, true}) {
        const DFU::IdentityCheck check = DFU::check_unit_identity(settings, 788000, exact);
        FUZZ_CHECK(check.is_unit == check.reason.isEmpty());
    }
    return 0;
}
