#pragma once
// Reads the cases of tests/dfu/fixtures: what the real dfu-util 0.11 printed
// in the virtual unit, per case NAME.stdout, .stderr, .exit, .args, .chunks.

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QVector>

namespace fixtures {

inline QByteArray read(const QString &name, const char *kind)
{
    QFile file(QStringLiteral(DFU_FIXTURES "/%1.%2").arg(name, QLatin1String(kind)));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing fixture %s.%s", qPrintable(name), kind);
    return file.readAll();
}

inline int exit_code(const QString &name)
{
    return read(name, "exit").trimmed().toInt();
}

// Standard output cut as dfu-util's pipe delivered it.
inline QVector<QByteArray> stdout_chunks(const QString &name)
{
    const QByteArray all = read(name, "stdout");
    QVector<QByteArray> chunks;
    int at = 0;
    for (const QByteArray &line : read(name, "chunks").split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() != 3 || fields[1] != "out")
            continue;
        const int n = fields[2].toInt();
        chunks.append(all.mid(at, n));
        at += n;
    }
    if (at != all.size())
        qFatal("the chunks of %s do not add up to its standard output", qPrintable(name));
    return chunks;
}

} // namespace fixtures
