#include "frame/files.h"

namespace Files {

// Qt makes no runtime directory of its own on Windows.
QString qt_runtime_fallback()
{
    return QString();
}

void release_program_pages(const void *, qint64)
{
}

} // namespace Files
