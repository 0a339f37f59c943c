// The readers of what dfu-util prints while it transfers and when it fails:
// progress bars as they arrive, the stage a write reached, the reason of a
// failure; on the real outputs of tests/dfu/fixtures and on cut and broken ones.

#include "dfu/failure_reason.h"
#include "dfu/progress_reader.h"
#include "dfu/write_stage.h"
#include "dfu_fixtures.h"

#include <QRegularExpression>
#include <QtTest>

using DFU::Phase;
using DFU::ProgressStep;

// Qt Test stores each table cell as a QVariant, so the enum needs this declaration for addColumn
// and QFETCH. It has to stand at global scope, before the class that uses it.
Q_DECLARE_METATYPE(DFU::WriteStage)

namespace {

// Passed as the program's path for the Linux fixtures. The reason expected for "unknown_option"
// begins with exactly this path, so the two have to change together.
const QString started_by = QStringLiteral("/tmp/upgrade_x/dfu-util");

// Steps are compared as text, so that a failed QCOMPARE prints readable values. A step of 32768
// bytes out of 788000 becomes "download 32768/788000 4%", with " ended" added when the step closes
// its phase.
QString step_text(const ProgressStep &s)
{
    return QStringLiteral("%1 %2/%3 %4%")
               .arg(DFU::phase_name(s.phase))
               .arg(s.bytes_done)
               .arg(s.bytes_total)
               .arg(s.percent)
           + (s.ended ? QStringLiteral(" ended") : QString());
}

// An empty vector gives an empty string, which is what the tables expect for a chunk that
// completes no step.
QString steps_text(const QVector<ProgressStep> &steps)
{
    QStringList texts;
    for (const ProgressStep &s : steps)
        texts.append(step_text(s));
    return texts.join(QStringLiteral("; "));
}

// One entry per run of a phase: "download 0..788000/788000 100% ended".
QString runs_text(const QVector<ProgressStep> &steps)
{
    QStringList runs;
    // The inner loop moves i on to the last step of the run, and the outer ++i then starts the
    // next one. An ended step closes its run even if the same phase follows, so two finished
    // downloads in a row would show as two entries, not one.
    for (int i = 0; i < steps.size(); ++i) {
        // The reference stays bound to the run's first step while i moves on, so the byte range
        // can be written from both ends.
        const ProgressStep &first = steps[i];
        while (i + 1 < steps.size() && steps[i + 1].phase == first.phase && !steps[i].ended)
            ++i;
        const ProgressStep &last = steps[i];
        runs.append(QStringLiteral("%1 %2..%3/%4 %5%").arg(DFU::phase_name(first.phase)).arg(first.bytes_done)
                        .arg(last.bytes_done).arg(last.bytes_total).arg(last.percent)
                    + (last.ended ? QStringLiteral(" ended") : QString()));
    }
    return runs.join(QStringLiteral(", "));
}

// Builds one progress bar as dfu-util prints it: a leading carriage return, the phase, a tab, 25
// cells, then padded numbers and no line end. bar(download, 1, 4, 32768) gives one '=' and 24
// spaces, "  4%" and the count right-aligned in 12 places. Keep filled within 0 to 25, or the bar
// no longer has 25 cells.
QByteArray bar(const char *phase, int filled, int percent, qint64 bytes)
{
    return QStringLiteral("\r%1\t[%2%3] %4% %5 bytes")
        .arg(QLatin1String(phase))
        .arg(QString(filled, QLatin1Char('=')), QString(25 - filled, QLatin1Char(' ')))
        .arg(percent, 3)
        .arg(bytes, 12)
        .toUtf8();
}

// The size in this line is where the total of erase and download steps comes from: rows that begin
// with it pass an upload_total of 0 and still expect "/788000".
const QByteArray element = "Downloading element to address = 0x08000000, size = 788000\n";
// The three trailing spaces bring the name to the width of "Download". They belong to the printed
// form, and the done line carries them too, as "Erase    done.".
const char *const erase_phase = "Erase   "; // not "erase": Qt 6 has a function of that name
const char *const download = "Download";
const char *const upload = "Upload";

} // namespace

// Qt Test runs each slot once per row of the table filled by the slot of the same name plus
// "_data". Columns are fetched by name, so a renamed column has to be renamed in its QFETCH as
// well.
class TestDfuOutput : public QObject {
    Q_OBJECT

private slots:
    void real_runs_data()
    {
        QTest::addColumn<QString>("fixture");
        // A cell must have exactly its column's type, hence qint64(0) and not a plain 0. A bare
        // string literal is stored as a QString, so it suits the QString columns, while QByteArray
        // columns need an explicit QByteArray.
        QTest::addColumn<qint64>("upload_total");
        QTest::addColumn<QString>("runs");
        const QString erased = QStringLiteral("erase 0..788000/788000 100% ended");
        const QString written = QStringLiteral("download 0..788000/788000 100% ended");
        QTest::newRow("download, instant flash") << "download_instant" << qint64(0) << erased + ", " + written;
        QTest::newRow("download, the chip's times") << "download_typical" << qint64(0) << erased + ", " + written;
        QTest::newRow("leave unanswered") << "download_leave_unanswered" << qint64(0) << erased + ", " + written;
        // The erase run completes, then only the download's bar at 0 bytes appears. Without a done
        // line the run must not be marked as ended.
        QTest::newRow("write fails") << "download_write_fails" << qint64(0)
                                     << erased + ", download 0..0/788000 0%";
        QTest::newRow("erase fails") << "download_erase_fails" << qint64(0) << "erase 0..0/788000 0%";
        // The last bar before the loss stands at 315392 of 788000 bytes, about 40.02%, and the run
        // stays open at 40%.
        QTest::newRow("unit vanishes in the write") << "download_vanishes" << qint64(0)
                                                    << erased + ", download 0..315392/788000 40%";
        // No bar is printed, so no steps are expected, and the check on the newest bar in
        // real_runs never applies.
        QTest::newRow("no unit") << "download_no_unit" << qint64(0) << "";
        // Uploads get their total from the caller, here the full 788000 bytes; the rows below pass
        // 2048 and 512 in the same way.
        QTest::newRow("full read-back") << "readback_typical" << qint64(788000) << "upload 0..788000/788000 100% ended";
        QTest::newRow("unit vanishes in the read-back") << "readback_vanishes" << qint64(788000)
                                                        << "upload 0..315392/788000 40%";
        QTest::newRow("information block") << "info_read" << qint64(2048) << "upload 0..2048/2048 100% ended";
        QTest::newRow("OTP area") << "otp_read" << qint64(512) << "upload 0..512/512 100% ended";
        QTest::newRow("OTP read stalls") << "otp_read_fails" << qint64(512) << "upload 0..0/512 0%";
    }

    // Fed as the pipe delivered it, whole, and byte by byte: the same steps,
    // each as soon as its bar is complete, never backwards within a phase.
    void real_runs()
    {
        QFETCH(QString, fixture);
        QFETCH(qint64, upload_total);
        QFETCH(QString, runs);
        const QVector<QByteArray> chunks = fixtures::stdout_chunks(fixture);
        // An independent reading of the bars to hold the reader against. It accepts just the
        // padded phase names and exactly 25 cells, and its second group is the byte count.
        static const QRegularExpression bar_pattern(
            QStringLiteral("(Erase   |Download|Upload)\\t\\[[= ]{25}\\] +\\d+% +(\\d+) bytes"));

        DFU::ProgressReader reader(upload_total);
        QVector<ProgressStep> steps;
        QByteArray so_far;
        for (const QByteArray &chunk : chunks) {
            steps += reader.feed(chunk);
            // All output so far is searched again after each chunk, because a bar may begin in one
            // chunk and end in a later one.
            so_far += chunk;
            // The newest bar printed so far is already a step.
            QRegularExpressionMatchIterator it = bar_pattern.globalMatch(QString::fromUtf8(so_far));
            // -1 means that no complete bar has been printed yet; 0 cannot serve for this, as the
            // first bar of a phase really shows 0 bytes.
            qint64 newest = -1;
            while (it.hasNext())
                newest = it.next().captured(2).toLongLong();
            if (newest >= 0) {
                QVERIFY2(!steps.isEmpty(), qPrintable(QString::fromUtf8(chunk)));
                // Only the bytes are compared. The last step may already be the ended one, which
                // repeats the count of the bar before it, so the check holds after the done line
                // too.
                QCOMPARE(steps.last().bytes_done, newest);
            }
        }
        QCOMPARE(runs_text(steps), runs);

        // Each way of feeding gets a fresh reader, since a reader carries its unfinished text and
        // its phase from one call to the next.
        DFU::ProgressReader whole(upload_total);
        QCOMPARE(steps_text(whole.feed(fixtures::read(fixture, "stdout"))), steps_text(steps));
        DFU::ProgressReader bytewise(upload_total);
        QVector<ProgressStep> single;
        const QByteArray all = fixtures::read(fixture, "stdout");
        // One byte per call is the hardest split: every bar, the size line and every done line
        // arrive in pieces, and the steps must still match.
        for (int i = 0; i < all.size(); ++i)
            single += bytewise.feed(all.mid(i, 1));
        QCOMPARE(steps_text(single), steps_text(steps));

        for (int i = 1; i < steps.size(); ++i) {
            // Bytes may fall only where a new run begins: erase ends at 788000 and download starts
            // again from 0. Such pairs are skipped.
            if (steps[i].phase != steps[i - 1].phase || steps[i - 1].ended)
                continue;
            // The comparison is >= and not >, because the ended step has the same bytes and
            // percent as the full bar before it. The last check still forbids two identical steps
            // in a row.
            QVERIFY(steps[i].bytes_done >= steps[i - 1].bytes_done);
            QVERIFY(steps[i].percent >= steps[i - 1].percent);
            QVERIFY(!(steps[i] == steps[i - 1]));
        }
    }

    void pieces_data()
    {
        QTest::addColumn<QByteArrayList>("chunks");
        QTest::addColumn<qint64>("upload_total");
        // One string per chunk, so the lists must have equal lengths. This fixes not only which
        // steps come but also which call returns them.
        QTest::addColumn<QStringList>("steps"); // of each chunk

        const QByteArray first = bar(download, 1, 4, 32768);
        // The last 8 bytes are "68 bytes", so the first chunk stops at "327". A reader that took
        // the digits at hand would report 327 bytes; the step has to wait for the second chunk.
        QTest::newRow("bar split in its number")
            << QByteArrayList{element + first.left(first.size() - 8), first.right(8)} << qint64(0)
            << QStringList{"", "download 32768/788000 4%"};
        // All the digits are there but "bytes" lacks its last letter, so the bar does not count as
        // complete until the "s" arrives.
        QTest::newRow("bar split before its last letter")
            << QByteArrayList{element + first.left(first.size() - 1), "s"} << qint64(0)
            << QStringList{"", "download 32768/788000 4%"};
        // Bars follow one another without any line feed. Waiting for a line end would hold all
        // three back, whereas each must give its own step, in order.
        QTest::newRow("carriage returns only, three bars in one read")
            << QByteArrayList{element + bar(download, 0, 0, 0) + first + bar(download, 2, 8, 63488)} << qint64(0)
            << QStringList{"download 0/788000 0%; download 32768/788000 4%; download 63488/788000 8%"};
        QTest::newRow("message glued to the bar's line")
            << QByteArrayList{element + bar(download, 0, 0, 0) + " failed!\n"} << qint64(0)
            << QStringList{"download 0/788000 0%"};
        // The full bar gives its step at once, and the ended step comes only when the split
        // "done." is complete. It repeats the phase, bytes and percent of the last bar.
        QTest::newRow("done line split")
            << QByteArrayList{element + bar(download, 25, 100, 788000) + "\nDownload do", "ne.\n"} << qint64(0)
            << QStringList{"download 788000/788000 100%", "download 788000/788000 100% ended"};
        QTest::newRow("erase done under its padded name")
            << QByteArrayList{element + bar(erase_phase, 25, 100, 788000), "\nErase    done.\n"} << qint64(0)
            << QStringList{"erase 788000/788000 100%", "erase 788000/788000 100% ended"};
        // A line feed after a bar does not end the phase: without "done." the second chunk yields
        // nothing.
        QTest::newRow("phase ends early, no done line")
            << QByteArrayList{element + bar(download, 10, 40, 315392), "\n"} << qint64(0)
            << QStringList{"download 315392/788000 40%", ""};
        // Traced: 63488 is a step, 32768 goes backwards and is dropped, the second 63488 is a
        // repeat and is dropped, and 65536 is a step although the percent stays at 8. Progress is
        // therefore judged by bytes as well as percent.
        QTest::newRow("backwards and repeated bars")
            << QByteArrayList{element + bar(download, 2, 8, 63488) + first + bar(download, 2, 8, 63488)
                              + bar(download, 2, 8, 65536)}
            << qint64(0) << QStringList{"download 63488/788000 8%; download 65536/788000 8%"};
        // The done line names the download while the last bar is the erase's, so it must not close
        // the erase at 50%.
        QTest::newRow("done line of another phase")
            << QByteArrayList{element + bar(erase_phase, 12, 50, 393216) + "\nDownload done.\n"} << qint64(0)
            << QStringList{"erase 393216/788000 50%"};
        // With no bar before it there is no step to repeat as ended, so the done line alone gives
        // nothing.
        QTest::newRow("done line without a bar") << QByteArrayList{"Upload done.\n"} << qint64(0)
                                                 << QStringList{""};
        // There is no size line here, so the total of 512 can come only from the constructor's
        // argument.
        QTest::newRow("upload, length from the caller")
            << QByteArrayList{"\n" + bar(upload, 0, 0, 0) + bar(upload, 25, 100, 512) + "\nUpload done.\n"}
            << qint64(512) << QStringList{"upload 0/512 0%; upload 512/512 100%; upload 512/512 100% ended"};
        // Seven near misses, none of which may give a step: too few cells, an unpadded phase name,
        // wrong cell characters, 101 percent, a letter in the count, "byte" for "bytes", and
        // control bytes before a long run of '='. One reader takes them all in turn, so leftovers
        // of one chunk must not combine with the next. The explicit length 6 is needed because the
        // literal begins with a zero byte.
        QTest::newRow("garbage")
            << QByteArrayList{"\rDownload\t[====] 10% 5 bytes",
                              "\rErase\t[" + QByteArray(25, ' ') + "]   0%            0 bytes",
                              "\rUpload\t[" + QByteArray(25, '#') + "]   0%            0 bytes",
                              bar(download, 25, 101, 800000),
                              "\rUpload\t[" + QByteArray(25, ' ') + "]   4%           12x bytes",
                              bar(upload, 1, 4, 100).replace("bytes", "byte") + "\n",
                              QByteArray("\0\xff\r\r\n\t", 6) + QByteArray(5000, '=') + " bytes"}
            << qint64(0) << QStringList{"", "", "", "", "", "", ""};
    }

    void pieces()
    {
        QFETCH(QByteArrayList, chunks);
        QFETCH(qint64, upload_total);
        QFETCH(QStringList, steps);
        // One reader serves all chunks of a row, as the split rows depend on what it kept from the
        // call before.
        DFU::ProgressReader reader(upload_total);
        QStringList got;
        for (const QByteArray &chunk : chunks)
            got.append(steps_text(reader.feed(chunk)));
        QCOMPARE(got, steps);
    }

    // The expected stage follows from the output together with the exit code. Real rows take both
    // from the same fixture; the rows after them cut the output or replace the code.
    void stage_data()
    {
        QTest::addColumn<QByteArray>("output");
        QTest::addColumn<int>("exit_code");
        QTest::addColumn<DFU::WriteStage>("stage");
        const struct {
            const char *fixture;
            DFU::WriteStage stage;
        } real[] = {
            {"download_typical", DFU::WriteStage::completed},
            {"download_instant", DFU::WriteStage::completed},
            {"download_leave_unanswered", DFU::WriteStage::leave_unconfirmed},
            {"download_write_fails", DFU::WriteStage::stopped_partway},
            {"download_erase_fails", DFU::WriteStage::stopped_partway},
            {"download_vanishes", DFU::WriteStage::stopped_partway},
            {"download_no_unit", DFU::WriteStage::nothing_erased},
            {"download_missing_file", DFU::WriteStage::nothing_erased},
            {"download_missing_file_no_unit", DFU::WriteStage::nothing_erased},
            {"download_outside", DFU::WriteStage::nothing_erased},
            {"download_too_large", DFU::WriteStage::nothing_erased},
            {"download_dfuse_file", DFU::WriteStage::nothing_erased},
            {"download_claimed", DFU::WriteStage::nothing_erased},
            {"unknown_option", DFU::WriteStage::nothing_erased},
            {"otp_read_no_access", DFU::WriteStage::nothing_erased},
        };
        for (const auto &row : real)
            QTest::newRow(row.fixture) << fixtures::read(QLatin1String(row.fixture), "stdout")
                                       << fixtures::exit_code(QLatin1String(row.fixture)) << row.stage;

        const QByteArray typical = fixtures::read(QStringLiteral("download_typical"), "stdout");
        const QByteArray unanswered = fixtures::read(QStringLiteral("download_leave_unanswered"), "stdout");
        // The tab in the search text matters: it skips the "Downloading element" line and finds
        // the first bar. The cut 100 bytes further on leaves a download begun but not finished,
        // with -1 as the exit code of a killed run.
        QTest::newRow("killed in the download") << typical.left(typical.indexOf("Download\t") + 100) << -1
                                                << DFU::WriteStage::stopped_partway;
        // The same output with another exit code still gives leave_unconfirmed, so being killed
        // must not turn a requested leave into a partial write.
        QTest::newRow("killed after the leave request") << unanswered << -1 << DFU::WriteStage::leave_unconfirmed;
        // The last byte is removed, so the final line has no end. It must be recognised all the
        // same.
        QTest::newRow("leave request without its line feed")
            << unanswered.left(unanswered.size() - 1) << 74 << DFU::WriteStage::leave_unconfirmed;
        // Empty output with a code of -1 must count as nothing erased, not as a write that stopped
        // partway.
        QTest::newRow("did not start") << QByteArray() << -1 << DFU::WriteStage::nothing_erased;
    }

    void stage()
    {
        QFETCH(QByteArray, output);
        QFETCH(int, exit_code);
        QFETCH(DFU::WriteStage, stage);
        // The names are compared instead of the enum values, so a failure shows which stage was
        // returned.
        const DFU::WriteStage got = DFU::write_stage(QString::fromUtf8(output), exit_code);
        QCOMPARE(DFU::write_stage_name(got), DFU::write_stage_name(stage));
    }

    void reason_data()
    {
        QTest::addColumn<QByteArray>("error");
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("reason");
        // Each fixture's whole error output must come down to the one line given here, without its
        // line end. An empty reason means that nothing in the output counts as a failure.
        const struct {
            const char *fixture;
            const char *reason;
        } real[] = {
            {"otp_read_fails", "dfu-util: dfuse_upload: libusb_control_transfer returned -9 (LIBUSB_ERROR_PIPE)"},
            {"readback_vanishes", "dfu-util: dfuse_upload: libusb_control_transfer returned -1 (LIBUSB_ERROR_IO)"},
            {"unknown_option", "/tmp/upgrade_x/dfu-util: invalid option -- 'x'"},
            {"upload_two_devices", "dfu-util: More than one DFU capable USB device found! Try `--list' and "
                                   "specify the serial number or disconnect all but one device"},
            {"download_no_unit", "dfu-util: No DFU capable USB device available"},
            {"download_write_fails", "dfu-util: Failed to write whole chunk: -1 of 2048 bytes"},
            {"download_erase_fails", "dfu-util: ERASE_PAGE not correctly executed"},
            {"download_leave_unanswered", "dfu-util: Error during download get_status"},
            {"download_dfuse_file", "dfu-util: This is a DfuSe file, not meant for raw download"},
            {"download_claimed", "dfu-util: Cannot claim interface - LIBUSB_ERROR_BUSY"},
            {"download_outside", "dfu-util: Last page at 0x0a0c061f is not writeable"},
            {"otp_read_no_access", "dfu-util: No DFU capable USB device available"},
            {"upload_existing_file", "dfu-util: Cannot open file /tmp/otp.bin for writing: File exists"},
            {"download_missing_file", "dfu-util: Could not open file /tmp/missing.bin for reading: No such file "
                                      "or directory"},
            // Warnings alone: runs that succeeded.
            {"otp_read", ""},
            {"download_typical", ""},
            {"list_serial_unknown", ""},
            {"list_other_board", ""},
        };
        for (const auto &row : real)
            QTest::newRow(row.fixture) << fixtures::read(QLatin1String(row.fixture), "stderr") << started_by
                                       << QString::fromUtf8(row.reason);

        // The same error output as the "unknown_option" row, but with no program path given. An
        // option error begins with the path and not with "dfu-util: ", so without the path it
        // cannot be recognised and the reason is empty.
        QTest::newRow("option error of another path, not named")
            << fixtures::read(QStringLiteral("unknown_option"), "stderr") << QString() << QString();
        // The path is matched as given, whatever the program is called, and the usage text after
        // the error is not taken for the reason.
        QTest::newRow("the simulator's path")
            << QByteArray("/opt/sim/dfu-util_simulator.sh: invalid option -- 'x'\nUsage: dfu-util [options] ...\n")
            << QStringLiteral("/opt/sim/dfu-util_simulator.sh")
            << QStringLiteral("/opt/sim/dfu-util_simulator.sh: invalid option -- 'x'");
        // The carriage return must not stay in the reason, and the later line from libusb must not
        // replace dfu-util's own.
        QTest::newRow("carriage returns, another program's line")
            << QByteArray("dfu-util: Error during download\r\nlibusb: error [op] cannot\r\n") << started_by
            << QStringLiteral("dfu-util: Error during download");
        // The last line has the prefix but no message, so the reason stays with the line before
        // it.
        QTest::newRow("bare prefix") << QByteArray("dfu-util: Lost device after RESET?\ndfu-util: \n") << started_by
                                     << QStringLiteral("dfu-util: Lost device after RESET?");
    }

    void reason()
    {
        QFETCH(QByteArray, error);
        QFETCH(QString, program);
        QFETCH(QString, reason);
        QCOMPARE(DFU::failure_reason(QString::fromUtf8(error), program), reason);
    }

    // dfu-util built for Windows, as it printed under Wine: its messages
    // bare, its option error with its native path, lines ended by "\r\n".
    void reason_of_the_windows_build_data()
    {
        QTest::addColumn<QByteArray>("error");
        QTest::addColumn<QString>("reason");
        // Follows the option errors below. Its lines have no prefix either, so reading bare lines
        // must not mistake them for a reason.
        const QByteArray usage = "Usage: dfu-util [options] ...\r\n  -h --help\t\t\tPrint this help message\r\n"
                                 "  -V --version\t\t\tPrint the version number\r\n";
        QTest::newRow("no unit") << QByteArray("No DFU capable USB device available\r\n")
                                 << "No DFU capable USB device available";
        // The second line continues the warning but does not begin with "Warning:", so it has to
        // be passed over as well to reach the error.
        QTest::newRow("warnings, then the error")
            << QByteArray("Warning: File too short for DFU suffix\r\nA valid DFU suffix will be required in a "
                          "future dfu-util release\r\nNo DFU capable USB device available\r\n")
            << "No DFU capable USB device available";
        QTest::newRow("an errno text first")
            << QByteArray("No such file or directory: Could not open file C:/w/firmware.bin for reading\r\n")
            << "No such file or directory: Could not open file C:/w/firmware.bin for reading";
        // The output has the path with backslashes while the test passes it with forward slashes.
        // The two must be matched as the same path, and the reason keeps the backslashes as
        // printed.
        QTest::newRow("option error by the native path, then the usage")
            << "C:\\Users\\u\\AppData\\Local\\Temp\\upgrade_x\\dfu-util.exe: unknown option -- x\r\n" + usage
            << "C:\\Users\\u\\AppData\\Local\\Temp\\upgrade_x\\dfu-util.exe: unknown option -- x";
        QTest::newRow("unexpected argument, then the usage")
            << "Error: Unexpected argument: foo\r\n\r\n" + usage << "Error: Unexpected argument: foo";
        QTest::newRow("the usage alone") << usage << "";
        QTest::newRow("warnings alone")
            << QByteArray("Warning: Invalid DFU suffix signature\r\nA valid DFU suffix will be required in a "
                          "future dfu-util release\r\n")
            << "";
        // Reading bare lines does not extend to lines of another program: a "libusb:" line alone
        // leaves the reason empty.
        QTest::newRow("libusb's own line") << QByteArray("libusb: warning [init] cannot open\r\n") << "";
        // The Linux build's form is still read, before any bare line after it.
        QTest::newRow("prefixed, the last word") << QByteArray("dfu-util: Error during download\r\n")
                                                 << "dfu-util: Error during download";
        // Every real run of the Linux build, its prefix taken off.
        const char *const real[] = {"otp_read_fails", "download_no_unit", "download_write_fails",
                                    "download_erase_fails", "download_leave_unanswered", "download_claimed",
                                    "otp_read", "download_typical"};
        for (const char *fixture : real) {
            QByteArray bare = fixtures::read(QLatin1String(fixture), "stderr");
            // The expected reason comes from the prefixed form, read in the default way, with the
            // prefix then removed. It has to be worked out before bare is changed below. For the
            // two runs that succeeded it is empty, so their warnings must stay unreported in bare
            // form too.
            const QString reason = DFU::failure_reason(QString::fromUtf8(bare), started_by)
                                       .remove(QRegularExpression(QStringLiteral("^dfu-util: ")));
            bare.replace("dfu-util: ", "").replace("\n", "\r\n");
            QTest::newRow(fixture) << bare << reason;
        }
    }

    void reason_of_the_windows_build()
    {
        QFETCH(QByteArray, error);
        QFETCH(QString, reason);
        // Written with forward slashes on purpose, unlike the path in the option error row.
        const QString program = QStringLiteral("C:/Users/u/AppData/Local/Temp/upgrade_x/dfu-util.exe");
        // also_bare lets lines without the "dfu-util: " prefix count; reason() leaves this
        // argument out and so tests the default.
        QCOMPARE(DFU::failure_reason(QString::fromUtf8(error), program, DFU::Messages::also_bare), reason);
    }

    // Windows ends dfu-util's lines with "\r\n" (its bars still begin with a
    // bare "\r"): the readers see the same runs and stages.
    void windows_line_ends_data()
    {
        QTest::addColumn<QString>("fixture");
        QTest::addColumn<qint64>("upload_total");
        for (const char *name : {"download_typical", "download_instant", "download_leave_unanswered",
                                 "download_write_fails", "download_erase_fails", "download_vanishes",
                                 "download_no_unit"})
            QTest::newRow(name) << QString::fromLatin1(name) << qint64(0);
        QTest::newRow("readback_typical") << "readback_typical" << qint64(788000);
        QTest::newRow("otp_read") << "otp_read" << qint64(512);
    }

    void windows_line_ends()
    {
        QFETCH(QString, fixture);
        QFETCH(qint64, upload_total);
        const QByteArray unix_out = fixtures::read(fixture, "stdout");
        QByteArray windows_out = unix_out;
        // Only line feeds are changed, so the lone carriage returns that begin the bars stay as
        // they are.
        windows_out.replace("\n", "\r\n");
        DFU::ProgressReader unix_reader(upload_total), windows_reader(upload_total);
        // The Unix reading is the reference here; real_runs checks that one against fixed values
        // for these same fixtures.
        QCOMPARE(steps_text(windows_reader.feed(windows_out)), steps_text(unix_reader.feed(unix_out)));
        const int code = fixtures::exit_code(fixture);
        // Both calls get the same exit code, so a difference in stage can come only from the line
        // ends.
        QCOMPARE(DFU::write_stage_name(DFU::write_stage(QString::fromUtf8(windows_out), code)),
                 DFU::write_stage_name(DFU::write_stage(QString::fromUtf8(unix_out), code)));
    }
};

QTEST_APPLESS_MAIN(TestDfuOutput)
#include "tst_dfu_output.moc"
