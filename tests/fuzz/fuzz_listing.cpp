// The device listing parser, fed what dfu-util could print for "-l": the
// runner cuts the output at its first NUL and decodes it as UTF-8.
#include "dfu/listing_parser.h"

#include "fuzz_common.h"

#include <QRegularExpression>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::quiet_logging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString output = fuzz::text_until_nul(data, size);

    const DfuUtilParser parser(output);
    const QString name = parser.status_as_string();
    FUZZ_CHECK(!name.isEmpty());

    const DFU::ScanResult scan = DFU::scan_for_devices(output);
    FUZZ_CHECK(scan.devices.size() == parser.serials.size());
    FUZZ_CHECK((scan.code == 0) == (parser.status == DfuUtilParser::one_dfu_device));
    if (scan.code == 0)
        FUZZ_CHECK(scan.devices.size() == 1);
    if (parser.status == DfuUtilParser::multiple_dfu_devices)
        FUZZ_CHECK(parser.serials.size() >= 2);

    static const QRegularExpression hex(QStringLiteral("^[0-9a-fA-F]+$"));
    for (int i = 0; i < parser.serials.size(); ++i) {
        FUZZ_CHECK(hex.match(parser.serials[i]).hasMatch());
        // Neighbours are merged, so no two entries in a row are equal.
        if (i > 0)
            FUZZ_CHECK(parser.serials[i] != parser.serials[i - 1]);
    }
    return 0;
}
