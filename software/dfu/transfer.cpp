#include "dfu/transfer.h"

#include <QFile>

#include "dfu/command.h"
#include "frame/support_misc.h"

namespace DFU {

int download_FW_to_device(QString image, QString serial, Result *run)
{
    const Result result = run_unit_command(CmdID::download_FW, serial, {image});
    if (run)
        *run = result;
    return result.code;
}

namespace {

Result read_back(QString file, int length, QString serial)
{
    // A file present afterwards is always the one just read.
    support_misc::ensure_file_is_deleted(file);
    const QStringList extra = {"-s", QString("0x08000000:%1").arg(length), "-U", file};
    return run_unit_command(CmdID::upload_FW, serial, extra);
}

} // namespace

int upload_FW_from_device(QString file, int length, QString serial)
{
    return read_back(file, length, serial).code;
}

int size_of_binary_file(QString file)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    return static_cast<int>(f.size());
}

bool upload_and_compare_FW_bin(QString reference, QString uploaded, QString serial,
                               QString *why, bool *read_failed)
{
    if (read_failed)
        *read_failed = false;
    const auto fail = [why](const QString &reason) {
        if (why)
            *why = reason;
        return false;
    };
    const int n = size_of_binary_file(reference);
    if (n < 1)
        return fail(QStringLiteral("the carried image cannot be read"));
    const Result run = read_back(uploaded, n, serial);
    if (run.code != 0) {
        if (read_failed)
            *read_failed = true;
        return fail(QStringLiteral("reading the flash back failed: ") + describe_failure(run));
    }
    if (!compare_FW_bin_files(reference, uploaded))
        return fail(QStringLiteral("the flash read back differs from the carried image"));
    return true;
}

bool compare_FW_bin_files(QString first, QString second)
{
    const int a = size_of_binary_file(first);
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
        if (b1.isEmpty())
            return f1.atEnd() && f2.atEnd();
    }
}

} // namespace DFU
