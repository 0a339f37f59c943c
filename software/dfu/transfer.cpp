/*
 * Writes an image to a unit, reads the flash back and compares the two files. Each transfer runs
 * dfu-util through run_unit_command(), with its output fed to a ProgressReader where progress is
 * wanted. The check keeps failures of this computer (local_failure) apart from a failed read of
 * the unit (read_failed) and from differing contents, so each early return has to set the right
 * one.
 */
#include "dfu/transfer.h"

#include <QFile>
#include <QFileInfo>
#include <QStorageInfo>

#include "frame/support_misc.h"

namespace DFU {

namespace {

// The callback holds the reader's address and a reference to on_progress, so both must outlive the
// run; the callers keep them in their own scope until it returns.
RunOptions progress_options(ProgressReader *reader, const ProgressHandler &on_progress)
{
    RunOptions options;
    options.on_output = [reader, &on_progress](const QByteArray &chunk) {
        const QVector<ProgressStep> steps = reader->feed(chunk);
        if (on_progress) {
            for (const ProgressStep &step : steps)
                on_progress(step);
        }
    };
    return options;
}

// The caller has deleted an old file: dfu-util does not overwrite one.
Result read_back(const QString &file, qint64 length, const DeviceItem &unit, const RunOptions &options = {})
{
    // The length goes in as decimal bytes: 65536 gives "0x08000000:65536".
    const QStringList extra = {"-s", QString("0x08000000:%1").arg(length), "-U", file};
    return run_unit_command(CmdID::upload_FW, unit, extra, options);
}

// What dfu-util says when it cannot create or write the "-U" file.
bool is_file_error(const QString &reason)
{
    static const QString texts[] = {QStringLiteral("Cannot open file "), QStringLiteral("Could not write ")};
    for (const QString &text : texts) {
        // Searched anywhere in the reason, because a program prefix or an errno text may stand
        // before it.
        if (reason.contains(text))
            return true;
    }
    return false;
}

} // namespace

WriteResult download_FW_to_device(const QString &image, const DeviceItem &unit, const ProgressHandler &on_progress,
                                  const std::function<void(bool silent)> &on_silence)
{
    ProgressReader reader;
    WriteResult write;
    RunOptions options = progress_options(&reader, on_progress);
    options.on_silence = on_silence;
    write.run = run_unit_command(CmdID::download_FW, unit, {image}, options);
    // The stage is worked out from the output for good runs too, while the reason is filled only
    // after a failure.
    write.stage = write_stage(write.run.text, write.run.code);
    if (write.run.code != 0)
        write.reason = failure_reason_of(write.run, CmdID::download_FW);
    return write;
}

CheckResult upload_and_compare_FW_bin(const QString &reference, const QString &uploaded, const DeviceItem &unit,
                                      const ProgressHandler &on_progress)
{
    CheckResult check;
    const QString directory = QFileInfo(uploaded).absolutePath();
    // Ends the check as a failure of this computer; check is captured by reference and returned as
    // a copy.
    const auto local = [&check](const QString &why) {
        check.local_failure = true;
        check.why = why;
        return check;
    };
    // The image's size also sets how much flash is read and the total for progress; both -1 (not
    // opened) and 0 (empty) stop here, before the unit is addressed.
    const int n = size_of_binary_file(reference);
    if (n < 1)
        return local(QStringLiteral("the carried image cannot be read: ") + reference);
    if (QFileInfo::exists(uploaded)) {
        QFile old(uploaded);
        if (!old.remove())
            return local(QStringLiteral("the old read-back file in %1 cannot be deleted: %2")
                             .arg(directory, old.errorString()));
    }

    ProgressReader reader(n);
    const Result run = read_back(uploaded, n, unit, progress_options(&reader, on_progress));
    if (run.code != 0) {
        const QString reason = failure_reason_of(run, CmdID::upload_FW);
        // Tested before read_failed is set, so that a full or write-protected directory is not
        // blamed on the unit. The text counts only if dfu-util exited by itself.
        if (run.end == Result::exited && is_file_error(reason))
            return local(QStringLiteral("the read-back file cannot be written in %1: %2").arg(directory, reason));
        check.read_failed = true;
        check.why = QStringLiteral("reading the flash back failed: ") + describe_failure(run);
        return check;
    }

    QFile back(uploaded);
    if (!back.open(QIODevice::ReadOnly))
        return local(QStringLiteral("the read-back file in %1 cannot be read: %2").arg(directory, back.errorString()));
    // A run that ended well yet left a short file (a disk that filled up)
    // says nothing of the unit: it is this computer's failure.
    if (back.size() < n) {
        // With 61440 of 65536 bytes written, 4096 are missing: less free space than that is
        // reported as a full disk, otherwise the two sizes are given.
        const QStorageInfo disk(directory);
        const QString why = disk.isValid() && disk.bytesAvailable() < n - back.size()
                                ? QStringLiteral("No space left on device")
                                : QStringLiteral("it holds %1 of %2 bytes").arg(back.size()).arg(n);
        return local(QStringLiteral("the read-back file cannot be written in %1: %2").arg(directory, why));
    }
    back.close();
    check.matches = compare_FW_bin_files(reference, uploaded);
    if (!check.matches)
        check.why = QStringLiteral("the flash read back differs from the carried image");
    return check;
}

// Passes no handlers, so this read reports no progress, and the contents are not compared with
// anything.
Result upload_FW_from_device(const QString &file, int length, const DeviceItem &unit)
{
    // A file present afterwards is always the one just read.
    support_misc::ensure_file_is_deleted(file);
    return read_back(file, length, unit);
}

// Gives -1 for a file that cannot be opened and 0 for an empty one, so callers test for less than
// 1.
int size_of_binary_file(QString file)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    return static_cast<int>(f.size());
}

bool compare_FW_bin_files(QString first, QString second)
{
    const int a = size_of_binary_file(first);
    // Two empty files do not count as equal.
    if (a < 1)
        return false;
    if (size_of_binary_file(second) != a)
        return false;
    QFile f1(first);
    QFile f2(second);
    if (!f1.open(QIODevice::ReadOnly) || !f2.open(QIODevice::ReadOnly))
        return false;

    // Block by block, so that neither image has to be held whole.
    constexpr qint64 block = 64 * 1024;
    for (;;) {
        const QByteArray b1 = f1.read(block);
        const QByteArray b2 = f2.read(block);
        if (b1 != b2)
            return false;
        // An empty block means the end or a read error; atEnd() on both tells which. For 150000
        // bytes the blocks are 65536, 65536, 18928 and then empty.
        if (b1.isEmpty())
            return f1.atEnd() && f2.atEnd();
    }
}

} // namespace DFU
