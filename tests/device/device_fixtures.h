#pragma once
// Builders that lay out OTP areas and firmware information blocks from their
// fields, and a collector of log lines, for the device model tests.

#include <QByteArray>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVector>
#include <QtGlobal>

#include <cstdint>

namespace fixtures {

inline QByteArray bytes(std::initializer_list<int> list)
{
    QByteArray out;
    for (int b : list)
        out.append(static_cast<char>(b));
    return out;
}

inline QByteArray erased(int size) { return QByteArray(size, '\xFF'); }

// `data` with `part` written over it from `at`, grown with 0xFF as needed.
inline QByteArray place(QByteArray data, int at, const QByteArray &part)
{
    if (data.size() < at + part.size())
        data.append(erased(at + part.size() - data.size()));
    data.replace(at, part.size(), part);
    return data;
}

inline const QByteArray otp_marker = bytes({0x11, 0x47, 0x23, 0x01});
inline const QByteArray fw_begin = bytes({0x12, 0x47, 0x23, 0x01});
inline const QByteArray fw_end = bytes({0x13, 0x47, 0x23, 0x01});
inline const QByteArray no_ext = bytes({0xFF, 0xFF, 0xFF});

// One 16-byte OTP record.
inline QByteArray otp_record(int code, const QByteArray &ext = no_ext,
                             const QByteArray &extra = QByteArray(8, '\0'))
{
    return otp_marker + bytes({code}) + ext + extra;
}

// An erased 512-byte area with records at the given offsets, in order.
inline QByteArray otp_area(std::initializer_list<QPair<int, QByteArray>> records)
{
    QByteArray area = erased(512);
    for (const auto &r : records)
        area = place(area, r.first, r.second);
    return area;
}

// A 32-byte text field: the text, a NUL, then zero padding.
inline QByteArray field(const QByteArray &text)
{
    Q_ASSERT(text.size() < 32);
    return text + QByteArray(32 - text.size(), '\0');
}

using Pairs = QVector<QPair<QByteArray, QByteArray>>;

// A whole block from its begin marker to the end of its end marker.
inline QByteArray fw_block(int code, const QByteArray &name, const QByteArray &revision,
                           const Pairs &pairs = {}, const QByteArray &ext = no_ext)
{
    QByteArray block = fw_begin + bytes({code}) + ext + field(name) + field(revision);
    for (const auto &p : pairs)
        block += field(p.first) + field(p.second);
    return block + fw_end;
}

} // namespace fixtures

// Collects the messages of one test; restores the previous handler when done.
class LogLines {
public:
    LogLines() { previous = qInstallMessageHandler(&LogLines::handler); lines().clear(); }
    ~LogLines() { qInstallMessageHandler(previous); }
    LogLines(const LogLines &) = delete;
    LogLines &operator=(const LogLines &) = delete;

    // "D: text" for debug, "I: text" for info, "W: text" for warnings and worse.
    static QStringList &lines()
    {
        static QStringList collected;
        return collected;
    }

private:
    static void handler(QtMsgType type, const QMessageLogContext &, const QString &msg)
    {
        const char *prefix = type == QtDebugMsg ? "D: " : type == QtInfoMsg ? "I: " : "W: ";
        lines().append(QLatin1String(prefix) + msg);
    }
    QtMessageHandler previous = nullptr;
};
