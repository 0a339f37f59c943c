// The simulated units over time: two units with their own memories written
// at the same time by two processes, each coming back on its own; a unit
// plugged in beside a known one; what a write leaves behind when it fails,
// is cut off or comes back changed; and the progress bars as they reach a
// pipe while the simulated write runs.

#include "helpers/file_io.h"
#include "sim/simulator.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <signal.h>

#include "helpers/test_platform.h"

#if defined(Q_OS_WIN)
// The number only names the row: Windows ends a process with TerminateProcess.
#define SIGKILL 9
#endif

namespace {

const QString serial_1 = QStringLiteral("315A28A0B956");
const QString serial_2 = QStringLiteral("3267349C3131");

// End of the flash sectors (4 x 16K, 64K, 7 x 128K) that N bytes cover.
int covered_end(int n)
{
    int end = 0;
    for (int size : {16384, 16384, 16384, 16384, 65536}) {
        if (end >= n)
            return end;
        end += size;
    }
    while (end < n)
        end += 131072;
    return end;
}

// The first byte count at which a bar of TOTAL bytes in 2048-byte blocks
// reaches STEP of its 25 steps.
qint64 first_at_step(int step, qint64 total)
{
    if (step == 25)
        return total;
    qint64 done = 0;
    while (25 * done / total < step)
        done += 2048;
    return done;
}

// One bar line of dfu-util 0.11, as printed.
QString bar_line(const QString &phase, qint64 done, qint64 total)
{
    const int step = int(25 * done / total);
    return QString("\r%1\t[%2%3] %4% %5 bytes")
        .arg(phase)
        .arg(QString(step, '='))
        .arg(QString(25 - step, ' '))
        .arg(100 * done / total, 3)
        .arg(done, 12);
}

} // namespace

class TestSimUnits : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> state;
    std::unique_ptr<QTemporaryDir> work;
    QByteArray image;   // the carried image
    QByteArray image_b; // another image of the same size
    QString image_path, image_b_path;

    static QString script() { return simulator::entry(); }

    QString file(const QString &name) const { return work->filePath(name); }
    QString state_file(const QString &name) const { return state->filePath(name); }

    void start(QProcess &process, const QString &name, const QStringList &args) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DFU_UTIL_SIM_STATE", state->path());
        env.insert("DFU_UTIL_SIM_FIRMWARE", image_path);
        env.remove("DFU_UTIL_SIM_FAST");
        process.setProcessEnvironment(env);
        process.start(script(), QStringList{"--dfu-util-command", name} + args);
    }

    // Runs a command to its end; returns its exit code (-1 for a crash or hang).
    int run(const QString &name, const QStringList &args, QByteArray *out = nullptr) const
    {
        QProcess process;
        start(process, name, args);
        if (!process.waitForFinished(60000)) {
            process.kill();
            process.waitForFinished();
            return -1;
        }
        if (out)
            *out = process.readAllStandardOutput();
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }

    bool load(const QString &config) const { return run("setup_prepared_config", {config}) == 0; }

    static QStringList unit(const QString &serial) { return {"-d", ",0483:df11", "-S", serial}; }
    static QStringList port(const QString &path) { return {"-d", ",0483:df11", "-p", path}; }

    static QStringList write_args(const QStringList &select, const QString &path)
    {
        return select + QStringList{"-a", "0", "-s", "0x08000000:leave", "-D", path};
    }

    // The first LENGTH bytes of the unit's flash, read as the tool reads them.
    QByteArray flash(const QStringList &select, int length) const
    {
        const QString path = file("flash-read.bin");
        QFile::remove(path);
        if (run("upload_FW", select + QStringList{"-a", "0", "-s", QString("0x08000000:%1").arg(length), "-U", path}) != 0)
            return QByteArray();
        return read_file(path);
    }

    QByteArray otp(const QStringList &select) const
    {
        const QString path = file("otp-read.bin");
        QFile::remove(path);
        if (run("upload_OTP", select + QStringList{"-a", "2", "-s", "0x1FFF7800:512", "-U", path}) != 0)
            return QByteArray();
        return read_file(path);
    }

    // Path and device number of each listed unit, in the listing's order.
    QStringList listed() const
    {
        QByteArray out;
        if (run("list", {"-d", ",0483:df11", "-l"}, &out) != 0)
            return {"listing failed"};
        QStringList found;
        const QRegularExpression line(R"re(devnum=(\d+), .*path="([\d-]+)", alt=0, .*serial="(\w+)")re");
        for (QRegularExpressionMatchIterator it = line.globalMatch(QString::fromLatin1(out)); it.hasNext();) {
            const QRegularExpressionMatch m = it.next();
            found << m.captured(2) + " " + m.captured(1) + " " + m.captured(3);
        }
        return found;
    }

private slots:
    void initTestCase()
    {
        image = read_file(CARRIED_DIR "/firmware.bin");
        QCOMPARE(image.size(), 788000);
        image_b = image;
        for (int i = 0; i < image_b.size(); i += 97)
            image_b[i] = char(image_b[i] ^ 0xa5);
    }

    void init()
    {
        state = std::make_unique<QTemporaryDir>();
        work = std::make_unique<QTemporaryDir>();
        QVERIFY(state->isValid() && work->isValid());
        QVERIFY(write_file(state_file("fast"), {}));
        image_path = file("image.bin");
        image_b_path = file("image_b.bin");
        QVERIFY(write_file(image_path, image));
        QVERIFY(write_file(image_b_path, image_b));
    }

    void cleanup()
    {
        state.reset();
        work.reset();
    }

    void concurrent_writes_data()
    {
        QTest::addColumn<QStringList>("first");
        QTest::addColumn<QStringList>("second");
        QTest::newRow("by serial") << unit(serial_1) << unit(serial_2);
        QTest::newRow("by path") << port("1-1") << port("1-2");
        QTest::newRow("by path and serial") << port("1-1") + QStringList{"-S", serial_1}
                                            << port("1-2") + QStringList{"-S", serial_2};
    }

    // Two processes write two units at once while a third lists the bus:
    // each unit ends with its own image, leaves and comes back on its own,
    // and its OTP area stays as it was.
    void concurrent_writes()
    {
        QFETCH(QStringList, first);
        QFETCH(QStringList, second);
        QVERIFY(load("two_units"));
        // The second unit is another product, so that its OTP area differs.
        QByteArray otp_2 = read_file(state_file("unit2/otp.bin"));
        QCOMPARE(otp_2.size(), 512);
        otp_2[4] = 3;
        QVERIFY(write_file(state_file("unit2/otp.bin"), otp_2));
        const QByteArray otp_1 = otp(first);
        QCOMPARE(otp_1.size(), 512);
        QVERIFY(write_file(state_file("download_ms"), "1500\n"));
        QVERIFY(write_file(state_file("return_ms"), "1000\n"));

        QProcess a, b;
        start(a, "download_FW", write_args(first, image_path));
        start(b, "download_FW", write_args(second, image_b_path));
        int listings = 0;
        while (a.state() != QProcess::NotRunning || b.state() != QProcess::NotRunning) {
            const QStringList units = listed();
            QVERIFY2(units.size() <= 2 && !units.contains("listing failed"), qPrintable(units.join(", ")));
            ++listings;
            // Without an event loop a process's state changes only in its waits.
            a.waitForFinished(20);
            b.waitForFinished(20);
        }
        QCOMPARE(a.exitStatus(), QProcess::NormalExit);
        QCOMPARE(b.exitStatus(), QProcess::NormalExit);
        QCOMPARE(a.exitCode(), 0);
        QCOMPARE(b.exitCode(), 0);
        QVERIFY(listings > 3);

        QTRY_COMPARE_WITH_TIMEOUT(listed().size(), 2, 30000);
        QCOMPARE(listed(), (QStringList{"1-1 7 " + serial_1, "1-2 8 " + serial_2}));
        QVERIFY(flash(first, image.size()) == image);
        QVERIFY(flash(second, image.size()) == image_b);
        QCOMPARE(otp(first), otp_1);
        QCOMPARE(otp(second), otp_2);
    }

    // A write to one unit leaves the other attached and untouched, also while
    // it is read at the same time; the written unit comes back alone, with
    // the next device number.
    void write_leaves_other_unit_alone()
    {
        QVERIFY(load("two_units"));
        const QByteArray flash_2 = read_file(state_file("unit2/flash.bin"));
        const QByteArray otp_2 = otp(unit(serial_2));
        QVERIFY(write_file(state_file("download_ms"), "1000\n"));
        QVERIFY(write_file(state_file("return_ms"), "2000\n"));

        QProcess writer;
        start(writer, "download_FW", write_args(unit(serial_1), image_path));
        int reads = 0;
        while (writer.state() != QProcess::NotRunning) {
            QCOMPARE(otp(unit(serial_2)), otp_2);
            ++reads;
            writer.waitForFinished(10);
        }
        QCOMPARE(writer.exitStatus(), QProcess::NormalExit);
        QCOMPARE(writer.exitCode(), 0);
        QVERIFY(reads > 1);
        QCOMPARE(listed(), QStringList{"1-2 6 " + serial_2});
        QTRY_COMPARE_WITH_TIMEOUT(listed().size(), 2, 30000);
        QCOMPARE(listed(), (QStringList{"1-1 7 " + serial_1, "1-2 6 " + serial_2}));
        QCOMPARE(read_file(state_file("unit2/flash.bin")), flash_2);
        QVERIFY(flash(port("1-1"), image.size()) == image);
    }

    // A second unit plugged in keeps the first as it is: its memory, and
    // its absence after a write until its own return.
    void second_unit_plugged_in()
    {
        QVERIFY(load("older_revision"));
        QVERIFY(write_file(state_file("return_ms"), "1500\n"));
        QCOMPARE(run("download_FW", write_args(unit(serial_1), image_path)), 0);
        QVERIFY(listed().isEmpty());
        QVERIFY(load("plug_second_unit"));
        QCOMPARE(listed(), QStringList{"1-2 6 " + serial_2});
        QTRY_COMPARE_WITH_TIMEOUT(listed().size(), 2, 30000);
        QCOMPARE(listed(), (QStringList{"1-1 7 " + serial_1, "1-2 6 " + serial_2}));
        QVERIFY(flash(unit(serial_1), image.size()) == image);
        QCOMPARE(flash(unit(serial_2), 2048).mid(428 + 40, 3), QByteArray("C2\0", 3));
    }

    // Two units with the same text serial, and a unit swapped for another
    // with that serial: the path and the device number tell them apart.
    void text_serials()
    {
        QVERIFY(load("two_text_serial"));
        QCOMPARE(listed(), (QStringList{"1-1 5 STM32FxSTM32", "1-2 6 STM32FxSTM32"}));
        QVERIFY(load("text_serial"));
        QCOMPARE(listed(), QStringList{"1-1 5 STM32FxSTM32"});
        QCOMPARE(flash(unit("STM32FxSTM32"), 2048).mid(428 + 40, 3), QByteArray("C2\0", 3));
        QVERIFY(load("text_serial_other_unit"));
        QCOMPARE(listed(), QStringList{"1-1 8 STM32FxSTM32"});
        QVERIFY(flash(unit("STM32FxSTM32"), image.size()) == image);
    }

    void write_outcomes_data()
    {
        QTest::addColumn<QString>("config");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("after");  // the unit afterwards: "returns", "stays" or "gone"
        QTest::addColumn<bool>("erased");    // the covered sectors erased (else the flash is untouched)
        QTest::addColumn<int>("programmed"); // bytes of the image in the flash, -1: all but one
        QTest::addColumn<bool>("block_readable");

        QTest::newRow("normal write") << "older_revision" << 0 << "returns" << true << 788000 << true;
        QTest::newRow("leave not confirmed") << "leave_unconfirmed" << 74 << "returns" << true << 788000 << true;
        QTest::newRow("leave not confirmed, image corrupt")
            << "leave_unconfirmed_corrupts" << 74 << "returns" << true << -1 << true;
        QTest::newRow("comes back with an unreadable block")
            << "returns_unreadable_block" << 0 << "returns" << true << 788000 << false;
        QTest::newRow("claim fails: nothing erased") << "write_claim_fails" << 74 << "stays" << false << 0 << true;
        QTest::newRow("file ID mismatch: nothing erased")
            << "write_file_id_mismatch" << 64 << "stays" << false << 0 << true;
        QTest::newRow("erase fails: nothing erased") << "erase_fails" << 74 << "stays" << false << 0 << true;
        QTest::newRow("first block fails") << "write_fails" << 74 << "stays" << true << 0 << true;
        // The first block from 40 % on fails: all before it is programmed.
        QTest::newRow("block stalls") << "write_stalls" << 74 << "stays" << true << 315392 << true;
        QTest::newRow("unplugged") << "vanishes_during_write" << 74 << "gone" << true << 315392 << true;
    }

    // What the flash holds after a write, and whether the unit leaves and
    // comes back: the covered sectors are erased once the erase has begun,
    // the blocks written stay, the rest of the flash keeps its content.
    void write_outcomes()
    {
        QFETCH(QString, config);
        QFETCH(int, code);
        QFETCH(QString, after);
        QFETCH(bool, erased);
        QFETCH(int, programmed);
        QFETCH(bool, block_readable);
        QVERIFY(load(config));
        const int end = covered_end(image.size());
        QByteArray before = read_file(state_file("flash.bin"));
        before.replace(end, 4, "keep");
        QVERIFY(write_file(state_file("flash.bin"), before));
        QVERIFY(write_file(state_file("return_ms"), "500\n"));

        QCOMPARE(run("download_FW", write_args(unit(serial_1), image_path)), code);
        if (after == "returns") {
            QVERIFY(listed().isEmpty());
            QTRY_COMPARE_WITH_TIMEOUT(listed().size(), 1, 30000);
        } else {
            QCOMPARE(listed().size(), after == "stays" ? 1 : 0);
        }

        const QByteArray flash_after = read_file(state_file("flash.bin"));
        QCOMPARE(flash_after.size(), before.size());
        if (!erased) {
            QCOMPARE(flash_after, before);
        } else if (programmed < 0) {
            int differing = 0;
            for (int i = 0; i < image.size(); ++i)
                differing += flash_after[i] != image[i];
            QCOMPARE(differing, 1);
        } else {
            QCOMPARE(flash_after.left(programmed), image.left(programmed));
            QCOMPARE(flash_after.mid(programmed, end - programmed), QByteArray(end - programmed, '\xff'));
        }
        QCOMPARE(flash_after.mid(end), before.mid(end));
        if (after != "gone") {
            const QString block = file("block.bin");
            const int read = run("upload_FW", unit(serial_1) + QStringList{"-a", "0", "-s", "0x08000000:2048", "-U", block});
            QCOMPARE(read == 0, block_readable);
        }
    }

    // The unit comes back with another revision in its information block.
    void returns_other_revision()
    {
        QVERIFY(load("returns_other_revision"));
        QVERIFY(write_file(state_file("return_ms"), "200\n"));
        QCOMPARE(run("download_FW", write_args(unit(serial_1), image_path)), 0);
        QTRY_COMPARE_WITH_TIMEOUT(listed().size(), 1, 30000);
        const QByteArray back = flash(unit(serial_1), image.size());
        QCOMPARE(back.mid(428 + 40, 32), QByteArray("C1") + QByteArray(30, '\0'));
        QCOMPARE(back.left(468), image.left(468));
        QCOMPARE(back.mid(500), image.mid(500));
    }

    void cut_off_data()
    {
        QTest::addColumn<int>("signal");
        QTest::addColumn<QByteArray>("after"); // the output after which the signal comes
#if !defined(Q_OS_WIN)
        // Windows has no signal to send a console program without a console.
        QTest::newRow("SIGTERM in the download") << int(SIGTERM) << QByteArray("Download\t[=====");
        QTest::newRow("SIGINT in the download") << int(SIGINT) << QByteArray("Download\t[=====");
#endif
        QTest::newRow("SIGKILL in the erase") << int(SIGKILL) << QByteArray("Erase   \t[==");
    }

    // A write cut off by a signal keeps the erased sectors erased and what
    // was programmed before the signal; the unit stays in its boot loader.
    void cut_off()
    {
        QFETCH(int, signal);
        QFETCH(QByteArray, after);
        QVERIFY(load("older_revision"));
        const QByteArray before = read_file(state_file("flash.bin"));
        QVERIFY(write_file(state_file("erase_ms"), "1500\n"));
        QVERIFY(write_file(state_file("download_ms"), "3000\n"));

        QProcess writer;
        start(writer, "download_FW", write_args(unit(serial_1), image_path));
        QByteArray out;
        QTRY_VERIFY_WITH_TIMEOUT((writer.waitForReadyRead(50), out += writer.readAllStandardOutput(), out.contains(after)),
                                 30000);
        if (signal == SIGKILL)
            QVERIFY(test_platform::kill_now(writer.processId()));
#if !defined(Q_OS_WIN)
        else
            QCOMPARE(::kill(pid_t(writer.processId()), signal), 0);
#endif
        QVERIFY(writer.waitForFinished(30000));
        QCOMPARE(writer.exitStatus(), QProcess::CrashExit);

        QCOMPARE(listed().size(), 1);
        const QByteArray flash_after = read_file(state_file("flash.bin"));
        const int end = covered_end(image.size());
        int programmed = 0;
        while (programmed < image.size() && flash_after[programmed] == image[programmed])
            ++programmed;
        if (signal == SIGKILL)
            QCOMPARE(programmed, 0);
        else
            QVERIFY2(programmed >= 788000 / 5 && programmed < image.size(), qPrintable(QString::number(programmed)));
        QCOMPARE(flash_after.mid(programmed, end - programmed), QByteArray(end - programmed, '\xff'));
        QCOMPARE(flash_after.mid(end), before.mid(end));
    }

    void bars_in_a_pipe_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QStringList>("phases");
        QTest::newRow("write") << "download_FW" << QStringList{"Erase   ", "Download"};
        QTest::newRow("read-back") << "upload_FW" << QStringList{"Upload"};
    }

    // The bars arrive as they are printed, spread over the simulated time:
    // 0.11's format byte for byte, a line for each of the 25 steps (and one
    // more when the second changes), "<phase> done." when full.
    void bars_in_a_pipe()
    {
        QFETCH(QString, command);
        QFETCH(QStringList, phases);
        QVERIFY(load(command == "upload_FW" ? "desired_revision" : "older_revision"));
        QVERIFY(write_file(state_file("erase_ms"), "1200\n"));
        QVERIFY(write_file(state_file("download_ms"), "3500\n"));
        QVERIFY(write_file(state_file("readback_ms"), "3500\n"));
        const QStringList args = command == "upload_FW"
            ? unit(serial_1) + QStringList{"-a", "0", "-s", "0x08000000:788000", "-U", file("back.bin")}
            : write_args(unit(serial_1), image_path);

        QProcess process;
        QElapsedTimer clock;
        QList<QPair<qint64, QByteArray>> chunks;
        clock.start();
        start(process, command, args);
        while (process.state() != QProcess::NotRunning || process.bytesAvailable() > 0) {
            process.waitForReadyRead(20);
            const QByteArray chunk = process.readAllStandardOutput();
            if (!chunk.isEmpty())
                chunks.append({clock.elapsed(), chunk});
        }
        QCOMPARE(process.exitCode(), 0);

        QByteArray out;
        for (const auto &chunk : chunks)
            out += chunk.second;
        const QString text = QString::fromLatin1(out);
        // When a chunk holding the given text arrived.
        auto arrival = [&](const QByteArray &what) {
            QByteArray seen;
            for (const auto &chunk : chunks) {
                seen += chunk.second;
                if (seen.contains(what))
                    return chunk.first;
            }
            return qint64(-1);
        };
        for (const QString &phase : phases) {
            const int total = 788000;
            // Every step's first line as dfu-util prints it, in order.
            int from = 0;
            for (int step = 0; step <= 25; ++step) {
                const int at = text.indexOf(bar_line(phase, first_at_step(step, total), total), from);
                QVERIFY2(at >= 0, qPrintable(phase + " step " + QString::number(step)));
                from = at;
            }
            QVERIFY(text.mid(from).startsWith(bar_line(phase, total, total) + "\n" + phase + " done.\n"));

            const QByteArray name = phase.toLatin1() + "\t[";
            const qint64 first = arrival(name);
            const qint64 half = arrival(bar_line(phase, first_at_step(13, total), total).toLatin1());
            const qint64 done = arrival(phase.toLatin1() + " done.");
            QVERIFY(first >= 0 && half > first && done > half);
            // Paced: the half and the end come well after the start (lower bounds only).
            QVERIFY2(done - first >= (phase == "Erase   " ? 800 : 2500), qPrintable(QString::number(done - first)));
            QVERIFY2(done - half >= (phase == "Erase   " ? 300 : 1000), qPrintable(QString::number(done - half)));
        }
        QVERIFY2(chunks.size() >= 25, qPrintable(QString::number(chunks.size())));
        // Over 3.5 s the second changes at least three times: a line that repeats its step.
        const QRegularExpression repeat(R"(\r(Download|Upload)\t\[(=*) *\][^\r]*\r\1\t\[\2 )");
        QVERIFY(repeat.match(text).hasMatch());
    }

    // The state file no_progress: no bar at all, the rest as usual.
    void no_bars()
    {
        QVERIFY(load("older_revision"));
        QVERIFY(write_file(state_file("no_progress"), {}));
        QByteArray out;
        QCOMPARE(run("download_FW", write_args(unit(serial_1), image_path), &out), 0);
        QVERIFY(!out.contains('\r'));
        QVERIFY(!out.contains("done."));
        QVERIFY(out.endsWith("Downloading element to address = 0x08000000, size = 788000\n"
                             "File downloaded successfully\nSubmitting leave request...\n"
                             "Transitioning to dfuMANIFEST state\n"));
    }
};

QTEST_GUILESS_MAIN(TestSimUnits)
#include "tst_sim_units.moc"
