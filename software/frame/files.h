#pragma once
// The private working directory and the names of the files that are handed
// to dfu-util or written by it; the directory goes away at program exit.

#include <QString>
#include <QTemporaryDir>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace Files {

enum ID : int {
    dfu_util_executable = 0,
    libusb_library,
    desired_FW_dfu,
    desired_FW_bin,
    uploaded_FW_bin,
    uploaded_FW_info_bin,
    uploaded_OTP_bin,
};

// A directory the working directory may be made in, and what named it.
struct Candidate {
    QString what;                 // "TMPDIR", "/tmp", "XDG_RUNTIME_DIR", ...
    QString path;                 // as named; empty when the variable is unset
    bool make_if_missing = false; // ~/.cache is made when it is not there
};

// The directories tried, in order: TMPDIR when it is set and not empty, else
// the system temporary directory; then /tmp, $XDG_RUNTIME_DIR and ~/.cache.
// A directory named twice is tried once.
std::vector<Candidate> working_dir_candidates();

// Whether the working directory must let programs run: only in the build
// that carries dfu-util, which runs its copy from there. The one place that
// decides it.
bool working_dir_runs_programs();

// Whether dir lies on a file system mounted noexec (statvfs ST_NOEXEC).
bool mounted_noexec(const QString &dir);

// Why the working directory cannot be made in the candidate ("it does not
// exist", ...), or an empty text when it can. ~/.cache is made here if missing.
QString unusable_reason(const Candidate &candidate, bool needs_exec,
                        const std::function<bool(const QString &)> &noexec = mounted_noexec);

// The private working directory, "upgrade_XXXXXX" in the first candidate that
// can hold it; each one passed over is logged with its reason, and so is the
// choice. It is made on first use, not at load: start-up asks for it once the
// signal handlers are in place, so that a signal can never leave it behind.
// Removed with all its files when the program exits.
class WorkingDir {
public:
    using CandidateList = std::function<std::vector<Candidate>()>;
    using NoexecTest = std::function<bool(const QString &)>;

    explicit WorkingDir(CandidateList candidates = working_dir_candidates,
                        NoexecTest noexec = mounted_noexec, bool needs_exec = working_dir_runs_programs());
    ~WorkingDir();
    WorkingDir(const WorkingDir &) = delete;
    WorkingDir &operator=(const WorkingDir &) = delete;

    bool isValid() const;
    QString path() const;        // empty when it could not be made
    // Why it could not be made: every directory tried with its reason, and
    // what to set.
    QString errorString() const;
    QString location() const;    // the directory it is made in, or the last one tried

private:
    void make() const;

    CandidateList candidates;
    NoexecTest noexec;
    bool needs_exec;
    mutable std::once_flag once;
    mutable std::unique_ptr<QTemporaryDir> dir;
    mutable QString parent;
    mutable QString error;
    // A candidate made to hold it ("~/.cache"): removed with it when empty.
    mutable QString made_parent;
};

extern WorkingDir external_dir;

// A working file's path: the working directory, "/", the name. The one way
// working-file paths are made.
QString working_file(const QString &name);

// A directory that something this program runs may make outside the working
// directory only because it needs one for a while (Qt's runtime directory
// where XDG_RUNTIME_DIR is unset): if it does not exist now, it is removed at
// exit, when it is still empty. Call before whatever may make it.
void remove_at_exit_if_made(const QString &path);

// Where Qt makes its runtime directory when XDG_RUNTIME_DIR is unset (empty
// where it makes none).
QString qt_runtime_fallback();

// Gives back to the system the pages of [data, data + size) that lie wholly
// inside it: read-only data of the program's own file, which it reads again
// from there if it is touched again.
void release_program_pages(const void *data, qint64 size);

// File name of every working file; read by extract_resources only.
extern std::map<ID, QString> basename;

extern const QString desired_FW_fileName_dfu;
extern const QString desired_FW_fileName_bin;
extern const QString uploaded_FW_fileName_bin;
extern const QString uploaded_FW_info_fileName_bin;
extern const QString uploaded_OTP_fileName_bin;
extern const QString dfu_util_executable_fileName;

// Copies the resource ":resources/<name>" of each id into external_dir.
// False when the directory is not valid; otherwise true when every copy
// succeeded, and always true when strict is false. error, when given, gets
// the first failure as "<name>: <reason>" (or the directory's error text).
// A build that runs the installed dfu-util carries no dfu-util and no libusb:
// those two ids are skipped, with a log line, and do not fail.
bool extract_resources(std::vector<ID> ids, bool strict, QString *error = nullptr);

} // namespace Files
