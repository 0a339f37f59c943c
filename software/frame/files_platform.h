#pragma once
// Between the working directory's rules (files.cpp) and the file system of
// the platform (files_posix.cpp, files_windows.cpp): the places it may go,
// and the checks that take the system's own words.

#include "frame/files.h"

#include <QString>

#include <vector>

namespace Files::platform {

// The places the working directory may go, in order, before a directory
// named twice is dropped (files.h: working_dir_candidates).
std::vector<Candidate> candidates();

// Makes the directory path (one level, for this user only); empty on
// success, otherwise the system's reason.
QString make_directory(const QString &path);

// Why nothing can be made in the directory dir (an existing directory):
// empty when something can.
QString not_writable_reason(const QString &dir);

// The root of a file system ("/", or a drive's "C:/"), as the reason that
// passes it over names it.
QString root_text();

// After the working directory has been made: makes it this user's alone,
// where the way it was made did not already. Empty on success, else why.
QString make_private(const QString &dir);

// The variable that names the temporary directory, and how a user sets it
// before starting the tool again (the last sentence of the error text).
QString temp_variable();
QString temp_variable_example();

} // namespace Files::platform
