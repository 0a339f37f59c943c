// The firmware information block decoder, fed the bytes a unit could send for
// the start of its flash. Built a second time with FUZZ_AFTER_BEGIN_MARKER:
// the data then follows a begin marker at offset 0, so that the fuzzer spends
// its time on the fields and the end marker rather than on finding the start.
#include "device/fw_info.h"

#include "fuzz_common.h"

#include <QByteArray>
#include <QStringList>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::quiet_logging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QByteArray bytes;
#ifdef FUZZ_AFTER_BEGIN_MARKER
    bytes = QByteArray::fromRawData("\x12\x47\x23\x01", 4);
#endif
    bytes.append(reinterpret_cast<const char *>(data), static_cast<int>(size));
    const Device::FW_Info info = Device::make_FW_Info(bytes);

    const QString text = info;
    FUZZ_CHECK(text.startsWith(QStringLiteral("FW info:\n")));
    if (!info.valid) {
        FUZZ_CHECK(text == QStringLiteral("FW info:\n\tInvalid"));
        FUZZ_CHECK(info.details.isEmpty() && info.name.isEmpty() && info.revision.isEmpty());
        return 0;
    }
    // 31 bytes of text at most per field (an invalid byte is one replacement character), 29 pairs at most in 2048 bytes.
    FUZZ_CHECK(info.name.size() <= 31 && info.revision.size() <= 31);
    FUZZ_CHECK(info.details.size() <= 29 || bytes.size() > 2048);
    for (const auto &pair : info.details) {
        FUZZ_CHECK(!pair.first.isEmpty() && !pair.second.isEmpty());
        FUZZ_CHECK(pair.first.size() <= 31 && pair.second.size() <= 31);
    }
    FUZZ_CHECK(text.count(QStringLiteral("\n    ")) >= info.details.size());
    qDebug() << info;
    return 0;
}
