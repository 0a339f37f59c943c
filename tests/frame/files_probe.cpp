// Extracts working files as start-up does and reports what it found:
//   files_probe strict|lax ID...
// prints "result=...", "dir=..." and one "name permissions size" line per
// file in the working directory, then exits (which removes the directory).

#include "frame/files.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    const bool strict = !args.isEmpty() && args.takeFirst() == QLatin1String("strict");
    std::vector<Files::ID> ids;
    for (const QString &arg : args)
        ids.push_back(Files::ID(arg.toInt()));

    const bool result = Files::extract_resources(ids, strict);

    std::printf("result=%s\n", result ? "true" : "false");
    std::printf("dir=%s\n", qPrintable(Files::external_dir.path()));
    if (!Files::external_dir.isValid())
        return 0;
    const QDir dir(Files::external_dir.path());
    for (const QFileInfo &info : dir.entryInfoList(QDir::Files, QDir::Name)) {
        // Owner, group and other bits as in chmod; the "user" bits would
        // say what the current user (root included) may do instead.
        const unsigned p = unsigned(info.permissions());
        const unsigned mode = ((p >> 12) & 7) << 6 | ((p >> 4) & 7) << 3 | (p & 7);
        std::printf("%s %03o %lld\n", qPrintable(info.fileName()), mode, info.size());
    }
    return 0;
}
