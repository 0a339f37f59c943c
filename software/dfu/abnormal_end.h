#pragma once
// How a child that did not exit ended, in the platform's own terms: a
// signal on POSIX systems, the exception (an NTSTATUS code) that ended it on
// Windows.

#include <QString>

namespace DFU::abnormal_end {

// "killed by signal 15 (Terminated)", or "ended by exception 0xC0000005
// (an access violation)": signal is the POSIX signal, status the Windows code.
QString describe(int signal, unsigned status);

} // namespace DFU::abnormal_end
