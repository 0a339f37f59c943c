#pragma once
// Shared by the fuzz targets: a message handler that drops the decoders' log
// lines (they are still built, only not printed), and a check that stops the
// run when a decoder breaks one of its own rules.

#include <QtGlobal>

#include <cstdio>
#include <cstdlib>

namespace fuzz {

inline void drop_message(QtMsgType, const QMessageLogContext &, const QString &) {}

inline void quiet_logging()
{
    qInstallMessageHandler(drop_message);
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
