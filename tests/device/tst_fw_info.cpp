// Decoding of the firmware information block.

#include "device/fw_info.h"
#include "device_fixtures.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <vector>

using namespace Device;
using fixtures::bytes;
using fixtures::erased;
using fixtures::field;
using fixtures::fw_block;
using fixtures::place;
using Pairs = fixtures::Pairs;

namespace {
const Pairs two_pairs{{"Date", "2023-04-12"}, {"Version", "v2.7.1"}};

QStringList keys_and_values(const QVector<Detail> &details)
{
    QStringList out;
    for (const Detail &d : details)
        out << d.first << d.second;
    return out;
}

// Start of the debug line for the two marker positions, where -1 stands for a marker that was not
// found. Its double spaces count, because logs are compared as exact text.
QString index_message(int beg, int end)
{
    return QStringLiteral("D: index_beg =  %1 index_end =  %2").arg(beg).arg(end);
}
// Adds the byte count left for pairs, end - beg - 72, where 72 is marker 4, code 1, ext 3, name 32
// and revision 32.
QString distance_message(int beg, int end, int pair_bytes)
{
    return index_message(beg, end) + QStringLiteral(" nr_of_pair_bytes = %1").arg(pair_bytes);
}
} // namespace

// Qt Test runs the private slots in this order and calls a slot once per row of its namesake
// ending in _data, so both names must change together.
class TestFwInfo : public QObject {
    Q_OBJECT
private slots:
    void decode_data();
    void decode();
    void text_form_data();
    void text_form();
    void debug_stream_keeps_quoting();
    void get_string_data();
    void get_string();
    void local_strlen_data();
    void local_strlen();
    void from_file();
    void embedded_firmware();
};

void TestFwInfo::decode_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("raw_code");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("revision");
    QTest::addColumn<QStringList>("details"); // key, value, key, value, ...
    QTest::addColumn<QStringList>("log");

    const QByteArray flash = erased(2048);
    const QStringList none;
    const QStringList two{"Date", "2023-04-12", "Version", "v2.7.1"};

    QTest::newRow("typical") << place(flash, 428, fw_block(4, "Vanta-7 main", "C3", two_pairs))
                             << true << 4 << 4 << "Vanta-7 main" << "C3" << two << none;
    QTest::newRow("no pairs") << place(flash, 0, fw_block(4, "n", "r")) << true << 4 << 4 << "n"
                              << "r" << none << none;
    QTest::newRow("latest placement") << place(flash, 1948 - 72, fw_block(4, "n", "r")) << true
                                      << 4 << 4 << "n" << "r" << none << none;
    // An unknown code does not invalidate the block: type becomes 254 while raw_code keeps the 7
    // that was stored.
    QTest::newRow("code without row") << place(flash, 0, fw_block(7, "n", "r")) << true << 254 << 7
                                      << "n" << "r" << none << none;
    // The length 7 is passed because the constructor without it would stop at the NUL and leave
    // out the junk this row is about.
    QTest::newRow("utf-8, bytes after NUL ignored")
        << place(flash, 0, fw_block(4, "Blitz \xc3\x9c", QByteArray("C3\0junk", 7))) << true << 4
        << 4 << QString::fromUtf8("Blitz \xc3\x9c") << "C3" << none << none;
    // The first begin marker counts. Taking the one at 1000 would put the end marker, at 172,
    // before it and reject the block.
    QTest::newRow("second begin marker after the block")
        << place(place(flash, 100, fw_block(4, "n", "r")), 1000, fixtures::fw_begin) << true << 4
        << 4 << "n" << "r" << none << none;

    // Details end at the first empty key or value.
    QTest::newRow("second key empty")
        << place(flash, 0, fw_block(4, "n", "r", {{"k1", "v1"}, {"", "v2"}, {"k3", "v3"}})) << true
        << 4 << 4 << "n" << "r" << QStringList{"k1", "v1"} << none;
    QTest::newRow("second value empty")
        << place(flash, 0, fw_block(4, "n", "r", {{"k1", "v1"}, {"k2", ""}, {"k3", "v3"}})) << true
        << 4 << 4 << "n" << "r" << QStringList{"k1", "v1"} << none;
    QByteArray unterminated = place(flash, 0, fw_block(4, "n", "r", two_pairs));
    // The name field starts at 8, after the marker, the code and the three ext bytes. Filling all
    // 32 bytes removes its NUL, which gives an empty name but leaves the block valid and the
    // revision at 40 readable.
    unterminated.replace(8, 32, QByteArray(32, 'A'));
    QTest::newRow("name without NUL") << unterminated << true << 4 << 4 << "" << "r" << two << none;

    // Rejected blocks.
    QTest::newRow("erased") << flash << false << 0 << 0 << "" << "" << none
                            << QStringList{index_message(-1, -1)};
    QTest::newRow("no end marker") << place(flash, 10, fixtures::fw_begin) << false << 0 << 0 << ""
                                   << "" << none << QStringList{index_message(10, -1)};
    // Both markers exist and 2100 - 1950 - 72 = 78 is no multiple of 64, yet no log line is
    // expected: the position is refused before the distance is reported.
    QTest::newRow("placed too late") << place(place(erased(2200), 1950, fixtures::fw_begin), 2100,
                                              fixtures::fw_end)
                                     << false << 0 << 0 << "" << "" << none << none;
    // The data is 2200 bytes long so that the end marker at 1972 fits; the refusal comes from its
    // position, not from truncated data.
    QTest::newRow("end marker too late") << place(erased(2200), 1900, fw_block(4, "n", "r"))
                                         << false << 0 << 0 << "" << "" << none << none;
    QTest::newRow("end before begin")
        << place(place(flash, 100, fixtures::fw_begin), 20, fixtures::fw_end) << false << 0 << 0
        << "" << "" << none << QStringList{distance_message(100, 20, -152)};
    QTest::newRow("distance not a whole pair")
        << place(place(flash, 100, fixtures::fw_begin), 100 + 72 + 100, fixtures::fw_end) << false
        << 0 << 0 << "" << "" << none << QStringList{distance_message(100, 272, 100)};
}

void TestFwInfo::decode()
{
    QFETCH(QByteArray, data);
    QFETCH(bool, valid);
    QFETCH(int, type);
    QFETCH(int, raw_code);
    QFETCH(QString, name);
    QFETCH(QString, revision);
    QFETCH(QStringList, details);
    QFETCH(QStringList, log);

    // Must exist before the decoder runs: its constructor clears the shared list and installs the
    // handler, and its destructor restores the old one even when a failed QCOMPARE returns early.
    LogLines lines;
    const FW_Info info = make_FW_Info(data);
    QCOMPARE(info.valid, valid);
    QCOMPARE(int(info.product.type), type);
    QCOMPARE(info.product.raw_code, raw_code);
    QCOMPARE(info.name, name);
    QCOMPARE(info.revision, revision);
    QCOMPARE(keys_and_values(info.details), details);
    QCOMPARE(LogLines::lines(), log);
}

void TestFwInfo::text_form_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("text");
    // 31 characters are the longest key a 32-byte field can hold with its NUL; the text form pads
    // shorter keys to that width so the colons line up.
    const QByteArray long_key(31, 'K');
    QTest::newRow("details") << fw_block(4, "Vanta-7 main", "C3",
                                         {{"Date", "2023-04-12"}, {long_key, "x"}})
                             << "FW info:\n"
                                "  Type: ProductInfo: TLSM (4)\n"
                                "  Name: Vanta-7 main\n"
                                "  Rev.: C3\n"
                                "  Details:\n"
                                "    Date                           : 2023-04-12                     \n"
                                "    KKKKKKKKKKKKKKKKKKKKKKKKKKKKKKK: x                              ";
    // A bare block of 76 bytes, with no flash around it, is decoded as well. Code 7 is shown as
    // 254 followed by the four stored bytes.
    QTest::newRow("no details, unknown product")
        << fw_block(7, "n", "r")
        << "FW info:\n  Type: ProductInfo: unknown (254) [07 ff ff ff]\n  Name: n\n  Rev.: r\n"
           "  Details:";
    QTest::newRow("invalid") << erased(100) << "FW info:\n\tInvalid";
}

void TestFwInfo::text_form()
{
    QFETCH(QByteArray, data);
    QFETCH(QString, text);
    LogLines lines;
    QCOMPARE(QString(make_FW_Info(data)), text);
}

void TestFwInfo::debug_stream_keeps_quoting()
{
    LogLines lines;
    const FW_Info info = make_FW_Info(fw_block(4, "n", "r"));
    // The info is written without quotes but the QString after it must still get them, so its
    // stream operator may not leave quoting switched off. The message is sent when the temporary
    // QDebug is destroyed at the end of this statement.
    qInfo() << info << QStringLiteral("after");
    QCOMPARE(LogLines::lines(),
             QStringList{QStringLiteral("I: FW info:\n  Type: ProductInfo: TLSM (4)\n  Name: n\n"
                                        "  Rev.: r\n  Details: \"after\"")});
}

void TestFwInfo::get_string_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("start");
    QTest::addColumn<QString>("text");
    const QByteArray data = QByteArray(4, 'x') + field("hello") + QByteArray(32, 'A')
                            + QByteArray(31, 'B') + QByteArray(1, '\0');
    QTest::newRow("terminated") << data << 4 << "hello";
    QTest::newRow("starts with NUL") << QByteArray(40, '\0') << 0 << "";
    QTest::newRow("no NUL in 32 bytes") << data << 36 << "";
    QTest::newRow("31 bytes, NUL last, at the end") << data << data.size() - 32 << QString(31, 'B');
    // From 69 only 31 bytes are left. They do contain a NUL, but the field must fit as a whole, so
    // the result is empty.
    QTest::newRow("runs past the end") << data << data.size() - 31 << "";
    QTest::newRow("start beyond the end") << data << data.size() + 5 << "";
    QTest::newRow("negative start") << data << -1 << "";
    // The length 3 takes in the literal's NUL, so the row is refused for its size and not for a
    // missing terminator.
    QTest::newRow("short data") << QByteArray("ab", 3) << 0 << "";
}

void TestFwInfo::get_string()
{
    QFETCH(QByteArray, data);
    QFETCH(int, start);
    QFETCH(QString, text);
    const QByteArray exact(data.constData(), data.size());
    QCOMPARE(Device::get_string(exact, start), text);
}

void TestFwInfo::local_strlen_data()
{
    QTest::addColumn<int>("nul_at");
    QTest::addColumn<int>("length");
    QTest::newRow("first byte") << 0 << 0;
    QTest::newRow("middle") << 5 << 5;
    QTest::newRow("last byte") << 31 << 31;
    QTest::newRow("none") << -1 << -1;
}

void TestFwInfo::local_strlen()
{
    QFETCH(int, nul_at);
    QFETCH(int, length);
    std::vector<char> field(32, 'a'); // exactly one field: nothing beyond it may be read
    // Skipped for -1, which the cast to size_t would turn into a huge index.
    if (nul_at >= 0)
        field[std::size_t(nul_at)] = '\0';
    QCOMPARE(Device::local_strlen(field.data()), length);
}

void TestFwInfo::from_file()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile f(dir.filePath("info.bin"));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(place(erased(2048), 0, fw_block(4, "n", "C3")));
    // Closing writes out the buffered bytes, which the decoder then reads by path.
    f.close();

    LogLines lines;
    const FW_Info info = make_FW_Info(dir.filePath("info.bin"));
    QVERIFY(info.valid);
    QCOMPARE(info.revision, QStringLiteral("C3"));

    const FW_Info missing = make_FW_Info(dir.filePath("missing.bin"));
    QVERIFY(!missing.valid);
    QCOMPARE(QString(missing), QStringLiteral("FW info:\n\tInvalid"));
    // Covers both calls: a missing file is silent, unlike erased data, which reports both markers
    // as -1.
    QCOMPARE(LogLines::lines(), QStringList());
}

void TestFwInfo::embedded_firmware()
{
    const FW_Info info = make_FW_Info(QStringLiteral(":/resources/firmware.bin"));
    QVERIFY(info.valid);
    QCOMPARE(info.product.type, Talsum);
    // The extra parentheses keep the macro from splitting its arguments at the commas between the
    // braces.
    QCOMPARE(info.product.ext, (ExtBytes{{0xFF, 0xFF, 0xFF}}));
    QCOMPARE(info.revision, QStringLiteral("C3"));
    QCOMPARE(info.details.size(), 9);

    // Five fixed lines and nine details give 14 entries; a newline at the end of the text would
    // add an empty fifteenth.
    const QStringList lines = QString(info).split('\n');
    QCOMPARE(lines.value(1), QStringLiteral("  Type: ProductInfo: TLSM (4)"));
    QCOMPARE(lines.value(4), QStringLiteral("  Details:"));
    QCOMPARE(lines.size(), 5 + 9);
    for (int i = 5; i < lines.size(); ++i)
        QVERIFY2(lines[i].startsWith("    ") && lines[i].mid(4 + 31, 2) == ": ",
                 qPrintable(lines[i]));
}

QTEST_GUILESS_MAIN(TestFwInfo)
#include "tst_fw_info.moc"
