/*
 * Answers, for POSIX systems, what the working directory code asks of the platform: where the
 * directory may go, whether a place can be made, written to or run from, and how to word a
 * refusal. The checks that return text give an empty string for success and otherwise the strerror
 * text of errno, which unusable_reason sets into its own sentence. No state is kept between calls.
 */
#include "frame/files.h"
#include "frame/files_platform.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace Files {

namespace {

QString system_words(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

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
    // The start rounds up and the end down, so pages shared with neighbouring data stay. With
    // 4096-byte pages, 10000 bytes at 5000 give 8192 to 12288, one page.
    const auto first = (reinterpret_cast<quintptr>(data) + page - 1) / page * page;
    const auto end = (reinterpret_cast<quintptr>(data) + static_cast<quintptr>(size)) / page * page;
    // Data inside a single page puts end below first, and the unsigned difference would wrap to a
    // huge length.
    if (end > first)
        ::madvise(reinterpret_cast<void *>(first), end - first, MADV_DONTNEED);
}

bool mounted_noexec(const QString &dir)
{
    struct statvfs info {};
    // A failed statvfs counts as not noexec, so it does not rule the directory out.
    return ::statvfs(QFile::encodeName(dir).constData(), &info) == 0 && (info.f_flag & ST_NOEXEC);
}

namespace platform {

// TMPDIR when it is set and not empty, else the system temporary directory;
// then /tmp, $XDG_RUNTIME_DIR and ~/.cache (made if missing).
std::vector<Candidate> candidates()
{
    std::vector<Candidate> all;
    const QString tmpdir = qEnvironmentVariable("TMPDIR");
    if (!tmpdir.isEmpty())
        all.push_back({QStringLiteral("TMPDIR"), tmpdir, false});
    else
        all.push_back({QStringLiteral("the system temporary directory"), QDir::tempPath(), false});
    all.push_back({QStringLiteral("/tmp"), QStringLiteral("/tmp"), false});
    all.push_back({QStringLiteral("XDG_RUNTIME_DIR"), qEnvironmentVariable("XDG_RUNTIME_DIR"), false});
    const QString home = qEnvironmentVariable("HOME");
    // Without HOME the path stays empty, which is reported as "not set"; appending anyway would
    // name "/.cache" in the root.
    all.push_back({QStringLiteral("~/.cache"), home.isEmpty() ? QString() : home + QStringLiteral("/.cache"),
                   true});
    return all;
}

QString make_directory(const QString &path)
{
    // EEXIST passes because something else may have made it since the caller looked; the caller
    // then checks that it is a directory.
    if (::mkdir(QFile::encodeName(path).constData(), 0700) != 0 && errno != EEXIST)
        return system_words(errno);
    return QString();
}

QString not_writable_reason(const QString &dir)
{
    // Making an entry in a directory takes search permission as well as write permission.
    if (::access(QFile::encodeName(dir).constData(), W_OK | X_OK) != 0)
        return system_words(errno);
    return QString();
}

QString root_text()
{
    return QStringLiteral("the filesystem root");
}

// QTemporaryDir makes it with mode 0700.
QString make_private(const QString &)
{
    return QString();
}

QString temp_variable()
{
    return QStringLiteral("TMPDIR");
}

QString temp_variable_example()
{
    return QStringLiteral("mkdir -p ~/tmp && TMPDIR=~/tmp lumetra-upgrade");
}

} // namespace platform

} // namespace Files
