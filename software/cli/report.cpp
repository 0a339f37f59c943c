/*
 * Turns an attempt's JSON object into one compact line ending in a newline and hands it to the
 * locked append.
 */
#include "cli/report.h"

#include "cli/report_file.h"

#include <QJsonDocument>

namespace cli {

bool append_report_line(const QString &path, const QJsonObject &object, QString *error)
{
    return report_file::append_locked(path, QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n', error);
}

bool report_place_usable(const QString &path, QString *error)
{
    return report_file::can_append(path, error);
}

} // namespace cli
