#pragma once
// The private working directory and the names of the files that are handed
// to dfu-util or written by it; the directory goes away at program exit.

#include <QString>
#include <QTemporaryDir>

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

// The private working directory, "upgrade_XXXXXX" under the system temporary
// directory. It is made on first use, not at load: start-up asks for it once
// the signal handlers are in place, so that a signal can never leave it
// behind. Removed with all its files when the program exits.
class WorkingDir {
public:
    WorkingDir() = default;
    ~WorkingDir();
    WorkingDir(const WorkingDir &) = delete;
    WorkingDir &operator=(const WorkingDir &) = delete;

    bool isValid() const;
    QString path() const;        // empty when it could not be made
    QString errorString() const; // why it could not be made
    QString location() const;    // the directory it is made in

private:
    void make() const;

    mutable std::once_flag once;
    mutable std::unique_ptr<QTemporaryDir> dir;
    mutable QString parent;
};

extern WorkingDir external_dir;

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
