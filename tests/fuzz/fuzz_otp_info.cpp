// The OTP record decoder, fed the bytes a unit could send for its OTP area.
#include "device/otp_info.h"

#include "fuzz_common.h"

#include <QByteArray>

// Decodes the input as an OTP record and checks that its flags, product type and printed text
// agree. Each input is independent; only the message handler, installed once beforehand, is
// shared.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::quiet_logging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<int>(size));
    const Device::OTP_Info info = Device::make_OTP_Info(bytes);

    FUZZ_CHECK(!(info.valid && info.blank));
    if (info.valid) {
        FUZZ_CHECK(Device::is_valid(info.product.type) && Device::is_known(info.product.type));
        // A product's type can differ from its raw code by being unknown; a valid record rules
        // that out.
        FUZZ_CHECK(info.product.raw_code == info.product.type);
    }
    if (info.blank)
        FUZZ_CHECK(info.product.type == Device::invalid);

    const QString text = info;
    FUZZ_CHECK(text.startsWith(QStringLiteral("OTP info:\n")) && text.endsWith(QLatin1Char('\n')));
    FUZZ_CHECK(text.count(QLatin1Char('\n')) == 3);
    (void)info.product_name();
    qDebug() << info.product;
    return 0;
}
