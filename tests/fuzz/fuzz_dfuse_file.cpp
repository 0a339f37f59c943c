// The DfuSe file reader and the carried-image check, fed any file.
#include "dfu/dfuse_file.h"

#include "fuzz_common.h"

// Parses the input as a DfuSe file and checks the result against itself, the raw bytes and the
// carried-image check. Logging is silenced once, before libFuzzer sends the first input.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::quiet_logging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<int>(size));
    const DFU::DfuseFile file = DFU::make_DfuseFile(bytes);
    FUZZ_CHECK(file.valid == file.error.isEmpty());
    if (!file.valid) {
        FUZZ_CHECK(file.targets.isEmpty());
        FUZZ_CHECK(!DFU::check_carried_image(QByteArray(), bytes).intact);
        return 0;
    }
    // The last four bytes hold the stored CRC, so they stay out of the sum.
    FUZZ_CHECK(file.computed_crc == DFU::dfu_crc(bytes.left(bytes.size() - 4)));
    qint64 carried = 0;
    const DFU::DfuseElement *first = nullptr;
    for (const DFU::DfuseTarget &target : file.targets) {
        for (const DFU::DfuseElement &element : target.elements) {
            // Each element also takes 8 bytes for its address and size: two of 100 bytes need 216.
            carried += element.data.size() + 8;
            if (!first && element.address == 0x08000000)
                first = &element;
        }
    }
    FUZZ_CHECK(carried <= bytes.size());
    const DFU::CarriedImageCheck check = DFU::check_carried_image(first ? first->data : QByteArray(), bytes);
    // Without an element at 0x08000000 the image passed is empty, and intact has to be false.
    FUZZ_CHECK(check.intact == (first && file.crc_holds()));
    FUZZ_CHECK(check.intact == check.reason.isEmpty());
    return 0;
}
