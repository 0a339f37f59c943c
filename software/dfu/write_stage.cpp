#include "dfu/write_stage.h"

#include "dfu/progress_reader.h"

namespace DFU {

QString write_stage_name(WriteStage stage)
{
    switch (stage) {
    case WriteStage::nothing_erased:
        return QStringLiteral("nothing_erased");
    case WriteStage::stopped_partway:
        return QStringLiteral("stopped_partway");
    case WriteStage::leave_unconfirmed:
        return QStringLiteral("leave_unconfirmed");
    case WriteStage::completed:
        return QStringLiteral("completed");
    }
    return QString();
}

WriteStage write_stage(const QString &standard_output, int exit_code)
{
    if (exit_code == 0)
        return WriteStage::completed;
    ProgressReader reader;
    // The last line may lack its line feed when the run was cut off.
    reader.feed(standard_output.toUtf8() + '\n');
    // dfu-util sends the leave only after the last block was programmed.
    if (reader.saw_line(QStringLiteral("Submitting leave request...")))
        return WriteStage::leave_unconfirmed;
    // The erase bar's 0 % line comes before the first erase request.
    if (reader.started(Phase::erase) || reader.started(Phase::download))
        return WriteStage::stopped_partway;
    return WriteStage::nothing_erased;
}

} // namespace DFU
