#include "frame/files.h"

#include "frame/command_line.h"
#include "frame/files_platform.h"
#include "frame/termination.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QResource>

#include <algorithm>

// The names the carried programs are run by, from the build (cmake/dfu_util.cmake):
// "dfu-util" or "dfu-util.exe"; the libusb beside it, or "" where libusb is
// linked into the carried dfu-util.
#ifndef LUMETRA_DFU_UTIL_NAME
#error "LUMETRA_DFU_UTIL_NAME must name the carried dfu-util"
#endif
#ifndef LUMETRA_LIBUSB_NAME
#error "LUMETRA_LIBUSB_NAME must name the carried libusb (empty: linked in)"
#endif

namespace Files {

namespace {

// Like QFile::copy (never overwrites; the copy takes the source's
// permissions), but it keeps the reason of a failure, such as a full disk,
// and removes what it wrote.
bool copy_file(const QString &source, const QString &target, QString *reason)
{
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly)) {
        *reason = in.errorString();
        return false;
    }
    QFile out(target);
    // Unbuffered, so that a failed write reports its own reason.
    if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered)) {
        *reason = out.errorString();
        return false;
    }
    // A resource stored as it is is written from where it lies in the
    // program, and those pages are given back afterwards: the program does
    // not read them again, and they would count for as long as it runs
    // (the firmware twice, dfu-util and libusb: 1.8 MB).
    const QResource carried(source);
    const bool in_place = carried.isValid() && carried.compressionAlgorithm() == QResource::NoCompression;
    const auto *data = in_place ? reinterpret_cast<const char *>(carried.data()) : nullptr;
    const qint64 size = in_place ? carried.size() : 0;
    qint64 offset = 0;
    bool ok = true;
    char block[65536];
    for (;;) {
        const char *from = block;
        qint64 n = 0;
        if (data) {
            n = std::min<qint64>(size - offset, sizeof block);
            from = data + offset;
            offset += n;
        } else {
            n = in.read(block, sizeof block);
        }
        if (n < 0) {
            *reason = in.errorString();
            ok = false;
            break;
        }
        if (n == 0)
            break;
        // A full disk first takes what fits; the next write says why.
        qint64 done = 0;
        while (ok && done < n) {
            const qint64 w = out.write(from + done, n - done);
            if (w <= 0) {
                *reason = out.errorString();
                ok = false;
            }
            done += w;
        }
        if (!ok)
            break;
    }
    if (data)
        release_program_pages(data, size);
    if (ok && !out.flush()) {
        *reason = out.errorString();
        ok = false;
    }
    out.close();
    if (ok && !out.setPermissions(in.permissions())) {
        *reason = out.errorString();
        ok = false;
    }
    if (!ok)
        out.remove();
    return ok;
}

} // namespace

namespace {

// TMPDIR "/x", or "/tmp" when the path is its own name.
QString describe(const Candidate &candidate)
{
    if (candidate.path.isEmpty())
        return candidate.what;
    const QString quoted = QLatin1Char('"') + candidate.path + QLatin1Char('"');
    return candidate.what == candidate.path ? quoted : candidate.what + QLatin1Char(' ') + quoted;
}

} // namespace

std::vector<Candidate> working_dir_candidates()
{
    std::vector<Candidate> once;
    for (Candidate &candidate : platform::candidates()) {
        const QString clean = QDir::cleanPath(candidate.path);
        const bool seen = !candidate.path.isEmpty()
            && std::any_of(once.begin(), once.end(),
                           [&](const Candidate &c) { return QDir::cleanPath(c.path) == clean; });
        if (!seen)
            once.push_back(std::move(candidate));
    }
    return once;
}

bool working_dir_runs_programs()
{
    // The carried dfu-util runs from the working directory; the installed
    // one runs from where the distribution put it.
    return have_carried_dfu_util();
}

QString unusable_reason(const Candidate &candidate, bool needs_exec,
                        const std::function<bool(const QString &)> &noexec)
{
    if (candidate.path.isEmpty())
        return QStringLiteral("not set");
    const QString path = QDir::cleanPath(QDir::current().absoluteFilePath(candidate.path));
    QFileInfo info(path);
    if (!info.exists() && candidate.make_if_missing) {
        const QString why = platform::make_directory(path);
        if (!why.isEmpty())
            return QStringLiteral("it cannot be made (%1)").arg(why);
        info.refresh();
    }
    if (!info.exists())
        return QStringLiteral("it does not exist");
    if (!info.isDir())
        return QStringLiteral("it is not a directory");
    if (QDir(info.canonicalFilePath()).isRoot())
        return QStringLiteral("it is %1").arg(platform::root_text());
    const QString not_writable = platform::not_writable_reason(path);
    if (!not_writable.isEmpty())
        return QStringLiteral("it is not writable (%1)").arg(not_writable);
    if (needs_exec && noexec(path))
        return QStringLiteral("it is on a file system mounted noexec, where programs cannot run");
    return QString();
}

namespace {

// Destroyed after external_dir, which is defined below it.
struct MadeDirectories {
    QStringList paths;
    ~MadeDirectories()
    {
        for (auto it = paths.crbegin(); it != paths.crend(); ++it)
            QDir().rmdir(*it); // only where it is empty
    }
};
MadeDirectories made_directories;

} // namespace

void remove_at_exit_if_made(const QString &path)
{
    if (!path.isEmpty() && !QFileInfo::exists(path))
        made_directories.paths << path;
}

// Defined together, in this order, so that the directory is destroyed last,
// after everything that names its files.
WorkingDir external_dir;

// Only stores its arguments. external_dir is constructed before main runs, so making the directory
// here would come before the signal handlers are in place.
WorkingDir::WorkingDir(CandidateList candidates_, NoexecTest noexec_, bool needs_exec_)
    : candidates(std::move(candidates_)), noexec(std::move(noexec_)), needs_exec(needs_exec_)
{
}

WorkingDir::~WorkingDir()
{
    const termination::SignalBlocker blocked;
    dir.reset();
    termination::set_directory(nullptr);
    if (!made_parent.isEmpty())
        QDir().rmdir(made_parent);
}

void WorkingDir::make() const
{
    std::call_once(once, [this] {
        QStringList tried;   // "TMPDIR "/x": why", one per candidate passed over
        QStringList passed;  // their names alone
        for (const Candidate &candidate : candidates()) {
            parent = candidate.path;
            const QString clean = candidate.path.isEmpty()
                                      ? QString()
                                      : QDir::cleanPath(QDir::current().absoluteFilePath(candidate.path));
            const bool existed = clean.isEmpty() || QFileInfo::exists(clean);
            QString reason = unusable_reason(candidate, needs_exec, noexec);
            // A directory made only to hold this one does not outlive it.
            const bool made_here = !existed && QFileInfo::exists(clean);
            if (reason.isEmpty()) {
                // Made and announced to the signal handler in one step.
                const termination::SignalBlocker blocked;
                auto made = std::make_unique<QTemporaryDir>(
                    QDir::cleanPath(QDir::current().absoluteFilePath(candidate.path))
                    + QStringLiteral("/upgrade_XXXXXX"));
                const QString not_private = made->isValid() ? platform::make_private(made->path()) : QString();
                if (made->isValid() && not_private.isEmpty()) {
                    dir = std::move(made);
                    termination::set_directory(QFile::encodeName(dir->path()).constData());
                } else if (made->isValid()) {
                    reason = QStringLiteral("the directory made in it cannot be made private (%1)").arg(not_private);
                } else {
                    reason = QStringLiteral("no directory can be made in it (%1)").arg(made->errorString());
                }
            }
            if (made_here && !dir)
                QDir().rmdir(clean);
            if (dir) {
                if (made_here)
                    made_parent = clean;
                if (passed.isEmpty())
                    qInfo().noquote() << QStringLiteral("Working directory \"%1\" in %2")
                                             .arg(dir->path(), describe(candidate));
                else
                    qInfo().noquote() << QStringLiteral("Working directory \"%1\" in %2, because %3 cannot be used")
                                             .arg(dir->path(), describe(candidate), passed.join(QStringLiteral(", ")));
                return;
            }
            qWarning().noquote() << QStringLiteral("Working directory not in %1: %2")
                                        .arg(describe(candidate), reason);
            tried << QStringLiteral("  %1: %2").arg(describe(candidate), reason);
            passed << describe(candidate);
        }
        error = QStringLiteral("no working directory can be made. Tried:\n%1\n"
                               "Set %2 to a writable directory%3 and start the tool again, "
                               "for example: %4")
                    .arg(tried.join(QLatin1Char('\n')), platform::temp_variable(),
                         needs_exec ? QStringLiteral(" on a file system that lets programs run") : QString(),
                         platform::temp_variable_example());
    });
}

bool WorkingDir::isValid() const
{
    make();
    return dir != nullptr;
}

QString WorkingDir::path() const
{
    make();
    return dir ? dir->path() : QString();
}

QString WorkingDir::errorString() const
{
    make();
    return error;
}

QString WorkingDir::location() const
{
    make();
    return parent;
}

// Each name is defined once, here; the map that extraction reads is made of
// them below, in this file, so that they exist before it does.
const QString desired_FW_fileName_dfu = QStringLiteral("firmware.dfu");
const QString desired_FW_fileName_bin = QStringLiteral("firmware.bin");
const QString uploaded_FW_fileName_bin = QStringLiteral("uploaded_FW.bin");
const QString uploaded_FW_info_fileName_bin = QStringLiteral("uploaded_FW_info.bin");
const QString uploaded_OTP_fileName_bin = QStringLiteral("uploaded_OTP.bin");
const QString dfu_util_executable_fileName = QStringLiteral(LUMETRA_DFU_UTIL_NAME);

namespace {
// "" where libusb is linked into the carried dfu-util (the Windows build).
const QString libusb_library_fileName = QStringLiteral(LUMETRA_LIBUSB_NAME);
} // namespace

std::map<ID, QString> basename{
    {dfu_util_executable, dfu_util_executable_fileName},
    {libusb_library, libusb_library_fileName},
    {desired_FW_dfu, desired_FW_fileName_dfu},
    {desired_FW_bin, desired_FW_fileName_bin},
    {uploaded_FW_bin, uploaded_FW_fileName_bin},
    {uploaded_FW_info_bin, uploaded_FW_info_fileName_bin},
    {uploaded_OTP_bin, uploaded_OTP_fileName_bin},
};

QString working_file(const QString &name)
{
    return external_dir.path() + QLatin1Char('/') + name;
}

bool extract_resources(std::vector<ID> ids, bool strict, QString *error)
{
    if (!external_dir.isValid()) {
        qInfo() << "Failed to create temporary directory:" << external_dir.errorString();
        if (error)
            *error = external_dir.errorString();
        return false;
    }
    bool result = true;
    const QString prefix = QStringLiteral(":resources/");
    for (const ID id : ids) {
        const QString &name = basename[id];
        // A dfu-util with libusb inside carries no file of it.
        if (id == libusb_library && name.isEmpty()) {
            qInfo().noquote() << QStringLiteral("Not extracted: libusb, which is linked into the carried %1")
                                     .arg(basename[dfu_util_executable]);
            continue;
        }
        // Their resources exist only in the build that carries dfu-util.
        if (!have_carried_dfu_util() && (id == dfu_util_executable || id == libusb_library)) {
            qInfo() << "Not extracted " << name << "(not carried: this build runs the installed dfu-util)";
            continue;
        }
        const QString source = prefix + name;
        const QString target = working_file(name);
        QString reason;
        if (copy_file(source, target, &reason)) {
            qDebug() << "Extracted " << name;
        } else {
            qInfo() << "Failed to extract " << name;
            if (error && result)
                *error = name + QStringLiteral(": ") + reason;
            result = false;
        }
    }
    return result || !strict;
}

} // namespace Files
