/*
 * Turns a Windows exception code into a sentence: describe() writes the code in hex and adds the
 * words name_of() has for it, if any; the signal argument is ignored.
 */
#include "dfu/abnormal_end.h"

namespace DFU::abnormal_end {

namespace {

// The codes a crashing console program ends with, and the one the tool's own
// end of a child leaves (quit_signals_windows.cpp).
const char *name_of(unsigned status)
{
    switch (status) {
    case 0xC0000005u:
        return "an access violation";
    case 0xC00000FDu:
        return "a stack overflow";
    case 0xC0000409u:
        return "a stack buffer overrun or a fail-fast exit";
    case 0xC0000374u:
        return "a corrupted heap";
    case 0xC000001Du:
        return "an illegal instruction";
    case 0xC0000094u:
        return "an integer division by zero";
    case 0xC0000096u:
        return "a privileged instruction";
    case 0xC0000135u:
        return "a DLL it needs was not found";
    case 0xC0000139u:
        return "an entry point it needs was not found in a DLL";
    case 0xC0000142u:
        return "a DLL failed to initialise";
    case 0xC000013Au:
        return "ended by Ctrl+C, or by the tool";
    case 0x80000003u:
        return "a breakpoint";
    default:
        // Null makes describe() give the code alone, without brackets.
        return nullptr;
    }
}

} // namespace

QString describe(int, unsigned status)
{
    // Zero padding keeps eight digits for small codes. toUpper() raises the prefix along with the
    // digits, so 0xc0000005 becomes 0XC0000005 and the replace brings back 0xC0000005.
    const QString code = QStringLiteral("0x%1").arg(status, 8, 16, QLatin1Char('0')).toUpper().replace(
        QLatin1String("0X"), QLatin1String("0x"));
    const char *name = name_of(status);
    return name ? QStringLiteral("ended by exception %1 (%2)").arg(code, QLatin1String(name))
                : QStringLiteral("ended by exception %1").arg(code);
}

} // namespace DFU::abnormal_end
