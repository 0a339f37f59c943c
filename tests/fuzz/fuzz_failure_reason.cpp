// The reason of a failure, picked from what dfu-util could print on standard
// error (cut at the first NUL and decoded as UTF-8, as the runner does).
#include "dfu/failure_reason.h"

#include "fuzz_common.h"

#include <QStringList>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::quiet_logging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString error = fuzz::text_until_nul(data, size);
    static const QString program = QStringLiteral("/tmp/upgrade_x/dfu-util");
    const QString reason = DFU::failure_reason(error, program);
    if (reason.isEmpty())
        return 0;
    // One whole line of the input, with one of the prefixes and a message.
    FUZZ_CHECK(!reason.contains(QLatin1Char('\n')));
    FUZZ_CHECK(error.split(QLatin1Char('\n')).contains(reason)
               || error.split(QLatin1Char('\n')).contains(reason + QLatin1Char('\r')));
    const QString by_path = program + QLatin1String(": ");
    FUZZ_CHECK(reason.startsWith(QLatin1String("dfu-util: ")) || reason.startsWith(by_path));
    const QString message = reason.mid(reason.startsWith(by_path) ? by_path.size() : 10);
    FUZZ_CHECK(!message.isEmpty() && !message.startsWith(QLatin1String("Warning:")));
    return 0;
}
