// The progress reader and the write's stage, fed what dfu-util could print on
// standard output: raw bytes, as the runner reads them from the pipe. The
// first byte chooses where the rest is cut into chunks.
#include "dfu/progress_reader.h"
#include "dfu/write_stage.h"

#include "fuzz_common.h"

#include <QByteArray>

namespace {

QVector<DFU::ProgressStep> feed_in_chunks(const QByteArray &bytes, int chunk)
{
    DFU::ProgressReader reader(4096);
    QVector<DFU::ProgressStep> steps;
    for (int at = 0; at < bytes.size(); at += chunk)
        steps += reader.feed(bytes.mid(at, chunk));
    return steps;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::quiet_logging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const int chunk = 1 + data[0] % 80;
    const QByteArray bytes(reinterpret_cast<const char *>(data) + 1, static_cast<int>(size) - 1);

    const QVector<DFU::ProgressStep> whole = feed_in_chunks(bytes, qMax(1, bytes.size()));
    const QVector<DFU::ProgressStep> cut = feed_in_chunks(bytes, chunk);
    // Where the pipe cuts the output changes nothing.
    FUZZ_CHECK(whole == cut);
    for (int i = 0; i < whole.size(); ++i) {
        const DFU::ProgressStep &s = whole[i];
        FUZZ_CHECK(s.percent >= 0 && s.percent <= 100 && s.bytes_done >= 0);
        if (i == 0 || whole[i - 1].phase != s.phase || whole[i - 1].ended)
            continue;
        const DFU::ProgressStep &before = whole[i - 1];
        FUZZ_CHECK(s.bytes_done >= before.bytes_done && s.percent >= before.percent);
        FUZZ_CHECK(!(s == before));
        // An end repeats the phase's last step.
        if (s.ended)
            FUZZ_CHECK(s.bytes_done == before.bytes_done && s.percent == before.percent);
    }

    const QString text = fuzz::text_until_nul(reinterpret_cast<const uint8_t *>(bytes.constData()),
                                              static_cast<size_t>(bytes.size()));
    const DFU::WriteStage stage = DFU::write_stage(text, 74);
    FUZZ_CHECK(!DFU::write_stage_name(stage).isEmpty());
    FUZZ_CHECK(stage != DFU::WriteStage::completed);
    FUZZ_CHECK(DFU::write_stage(text, 0) == DFU::WriteStage::completed);
    return 0;
}
