#include "frame/files.h"

#include <QDir>
#include <QFile>

#include <pwd.h>
#include <sys/mman.h>
#include <unistd.h>

namespace Files {

// As Qt names it: the temporary directory, "/runtime-", the user's name.
QString qt_runtime_fallback()
{
    const passwd *entry = ::getpwuid(::geteuid());
    return QDir::tempPath() + QStringLiteral("/runtime-")
           + (entry ? QFile::decodeName(entry->pw_name) : QString());
}

void release_program_pages(const void *data, qint64 size)
{
    const long page = ::sysconf(_SC_PAGESIZE);
    if (page <= 0 || size <= 0)
        return;
    const auto first = (reinterpret_cast<quintptr>(data) + page - 1) / page * page;
    const auto end = (reinterpret_cast<quintptr>(data) + static_cast<quintptr>(size)) / page * page;
    if (end > first)
        ::madvise(reinterpret_cast<void *>(first), end - first, MADV_DONTNEED);
}

} // namespace Files
