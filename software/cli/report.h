#pragma once
// --report: one JSON line per attempt appended to a file that several
// processes on one bench may share.

#include <QJsonObject>
#include <QString>

namespace cli {

// Appends the object as one line, whole: the file is opened for appending,
// locked (flock) and written in one piece, so that lines of processes that
// report at once never mix. False with *error when the file cannot be written.
bool append_report_line(const QString &path, const QJsonObject &object, QString *error = nullptr);

} // namespace cli
