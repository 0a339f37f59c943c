#pragma once
// Shared by the fuzz targets: a message handler that drops the decoders' log
// lines (they are still built, only not printed), and a check that stops the
// run when a decoder breaks one of its own rules.

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace fuzz {

inline void drop_message(QtMsgType, const QMessageLogContext &, const QString &) {}

inline void quiet_logging()
{
    qInstallMessageHandler(drop_message);
}

// Text as the program reads it from a child or a file: cut at the first NUL,
// decoded as UTF-8.
inline QString text_until_nul(const uint8_t *data, size_t size)
{
    QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<int>(size));
    const int nul = bytes.indexOf('\0');
    if (nul >= 0)
        bytes.truncate(nul);
    return QString::fromUtf8(bytes);
}

} // namespace fuzz

// A broken rule is a finding like a crash: libFuzzer saves the input.
#define FUZZ_CHECK(condition)                                                              \
    do {                                                                                   \
        if (!(condition)) {                                                                \
            std::fprintf(stderr, "%s:%d: rule broken: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                  \
        }                                                                                  \
    } while (false)
