// The product identity made from the four product bytes of a record: two
// identities per input, compared, named and printed.
#include "device/product_info.h"

#include "fuzz_common.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::quiet_logging();
    return 0;
}

namespace {

Device::ProductInfoRaw raw_at(const uint8_t *data, size_t size, size_t at)
{
    const auto b = [&](size_t i) { return i < size ? data[i] : uint8_t(0xFF); };
    return Device::ProductInfoRaw{b(at), {{b(at + 1), b(at + 2), b(at + 3)}}};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const Device::ProductInfoRaw ra = raw_at(data, size, 0);
    const Device::ProductInfoRaw rb = raw_at(data, size, 4);
    const Device::ProductInfo a = Device::make_ProductInfo(ra);
    const Device::ProductInfo b = Device::make_ProductInfo(rb);

    FUZZ_CHECK(a.raw_code == ra.code && a.ext == ra.ext);
    FUZZ_CHECK(a.type == ra.code || a.type == Device::unknown);
    FUZZ_CHECK(a == a && (a == b) == (b == a) && (a != b) == !(a == b));
    if (ra.code == rb.code && ra.ext == rb.ext)
        FUZZ_CHECK(a == b);

    const QString text = a;
    FUZZ_CHECK(text.startsWith(QStringLiteral("ProductInfo: ")));
    (void)a.product_name();
    (void)a.product_name_full();
    qDebug() << a << b;

    // A type without a catalogue row, as only a hand-made identity can hold.
    Device::ProductInfo odd = a;
    odd.type = static_cast<Device::Type>(size > 8 ? data[8] : data[0]);
    const QString odd_text = odd;
    FUZZ_CHECK(odd_text.startsWith(QStringLiteral("ProductInfo: ")));
    (void)odd.product_name();
    (void)odd.product_name_full();
    return 0;
}
