#pragma once
// The platform's side of --report (report.h): a line appended whole to a
// file that several processes share, under a lock they all take.

#include <QByteArray>
#include <QString>

namespace cli::report_file {

// Opens path for appending (made if missing), takes the file's exclusive
// lock (waiting for it: flock on POSIX systems, LockFileEx on Windows),
// writes bytes at its end and lets go. A write that stops part-way is taken
// back. False with *error (when given) when the bytes are not in the file.
bool append_locked(const QString &path, const QByteArray &bytes, QString *error);

// Whether path can be opened for appending (it is made if missing).
bool can_append(const QString &path, QString *error);

} // namespace cli::report_file
