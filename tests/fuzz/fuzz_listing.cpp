// The scan of a device listing, fed what dfu-util could print for "-l": the
// runner cuts the output at its first NUL and decodes it as UTF-8.
#include "dfu/listing_parser.h"

#include "fuzz_common.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::quiet_logging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString output = fuzz::text_until_nul(data, size);
    const bool exact = size % 2 == 1;

    const DFU::ScanResult scan = DFU::scan_for_units(output, 788000, exact);
    // Exactly one unit, with a serial that names it alone, or a reason.
    if (scan.code == 0) {
        FUZZ_CHECK(scan.devices.size() == 1);
        FUZZ_CHECK(scan.problem == DFU::ScanProblem::none);
        FUZZ_CHECK(!scan.devices.first().serial.isEmpty());
        FUZZ_CHECK(scan.devices.first().serial != QStringLiteral("UNKNOWN"));
        FUZZ_CHECK(output.contains(QStringLiteral("serial=\"") + scan.devices.first().serial + '"'));
    } else {
        FUZZ_CHECK(scan.code == 1);
        FUZZ_CHECK((scan.problem == DFU::ScanProblem::several_units) == (scan.devices.size() >= 2));
        if (scan.problem != DFU::ScanProblem::none)
            FUZZ_CHECK(!scan.detail.isEmpty());
        // The parser never reports what only the runner can see.
        FUZZ_CHECK(scan.problem != DFU::ScanProblem::listing_failed);
        FUZZ_CHECK(scan.problem != DFU::ScanProblem::no_access);
    }
    // A filter never lets more through than no filter.
    if (!scan.devices.isEmpty()) {
        const DFU::DeviceItem &first = scan.devices.first();
        const DFU::ScanResult by_path = DFU::scan_for_units(output, 788000, exact, {QString(), first.path});
        FUZZ_CHECK(by_path.devices.size() <= scan.devices.size());
        for (const DFU::DeviceItem &item : by_path.devices)
            FUZZ_CHECK(item.path == first.path);
        const DFU::ScanResult by_serial = DFU::scan_for_units(output, 788000, exact, {first.serial, QString()});
        for (const DFU::DeviceItem &item : by_serial.devices)
            FUZZ_CHECK(item.serial == first.serial);
    }
    return 0;
}
