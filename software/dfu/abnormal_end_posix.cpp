/*
 * Words a child's end from its signal number alone; the status is ignored.
 */
#include "dfu/abnormal_end.h"

#include <cstring>

namespace DFU::abnormal_end {

QString describe(int signal, unsigned)
{
    return QStringLiteral("killed by signal %1 (%2)").arg(signal).arg(QString::fromLocal8Bit(::strsignal(signal)));
}

} // namespace DFU::abnormal_end
