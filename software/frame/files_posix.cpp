#include "frame/files.h"

#include <QDir>
#include <QFile>

#include <pwd.h>
#include <unistd.h>

namespace Files {

// As Qt names it: the temporary directory, "/runtime-", the user's name.
QString qt_runtime_fallback()
{
    const passwd *entry = ::getpwuid(::geteuid());
    return QDir::tempPath() + QStringLiteral("/runtime-")
           + (entry ? QFile::decodeName(entry->pw_name) : QString());
}

} // namespace Files
