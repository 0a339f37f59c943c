#pragma once
// The private working directory and the names of the files that are handed
// to dfu-util or written by it; the directory goes away at program exit.

#include <QString>
#include <QTemporaryDir>

#include <map>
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

// Created at load under the system temporary directory; removed with all
// its files when the program exits.
extern QTemporaryDir external_dir;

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
// succeeded, and always true when strict is false.
bool extract_resources(std::vector<ID> ids, bool strict);

} // namespace Files
