// How long the read-back comparison takes and how much memory it needs, for
// images of the carried size and larger. Run by hand:
//   build/normal/bench/bench_compare [megabytes]
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTextStream>

#include <sys/resource.h>

#include "dfu/transfer.h"

namespace {

// The kernel keeps this as a high-water mark that never falls, so the difference between two
// readings shows only growth past the highest use so far.
long peak_rss_kib()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

bool write_file(const QString& path, qint64 size)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QByteArray block(64 * 1024, '\0');
    // 131 is odd, so the pattern runs through all 256 byte values before it repeats; both files
    // get the same one.
    for (int i = 0; i < block.size(); ++i)
        block[i] = static_cast<char>((i * 131) & 0xFF);
    for (qint64 written = 0; written < size;) {
        // The last block is cut to fit: 788000 bytes are twelve full blocks (786432) and one of
        // 1568.
        const qint64 n = qMin<qint64>(block.size(), size - written);
        if (file.write(block.constData(), n) != n)
            return false;
        written += n;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    const int megabytes = argc > 1 ? QString(argv[1]).toInt() : 64;
    QTemporaryDir dir;
    const QList<qint64> sizes{788000, qint64(megabytes) * 1024 * 1024};
    for (const qint64 size : sizes) {
        const QString a = dir.path() + "/a.bin", b = dir.path() + "/b.bin";
        if (!write_file(a, size) || !write_file(b, size))
            return 1;
        // Read after both files are written, so that the memory used for writing them does not
        // count as growth.
        const long before = peak_rss_kib();
        QElapsedTimer timer;
        timer.start();
        const int rounds = 5;
        bool equal = true;
        // The call stands left of the && so that a round still runs after an earlier one has found
        // a difference.
        for (int i = 0; i < rounds; ++i)
            equal = DFU::compare_FW_bin_files(a, b) && equal;
        out << "compare " << size << " bytes: " << (timer.nsecsElapsed() / 1e6 / rounds) << " ms a run, "
            << (equal ? "equal" : "DIFFERENT") << ", peak RSS grew by " << (peak_rss_kib() - before)
            << " KiB\n";
        out.flush();
    }
    return 0;
}
