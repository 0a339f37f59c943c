#pragma once
// --report: one JSON line per attempt appended to a file that several
// processes on one bench may share.

#include <QJsonObject>
#include <QString>

namespace cli {

// Appends the object as one line, whole: the file is opened for appending,
// locked (report_file.h) and written in one piece, so that lines of processes that
// report at once never mix. A line that cannot be written whole (a full disk)
// is taken back: the file ends with the last whole line. False with *error
// when the line is not in the file.
bool append_report_line(const QString &path, const QJsonObject &object, QString *error = nullptr);

// Before anything is written to a unit: whether the report file can be
// opened for appending (it is made if missing). False with *error.
bool report_place_usable(const QString &path, QString *error);

} // namespace cli
