// Decoding of the OTP area.

#include "device/otp_info.h"
#include "device_fixtures.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace Device;
using fixtures::bytes;
using fixtures::erased;
using fixtures::otp_area;
using fixtures::otp_record;
using fixtures::place;

namespace {
// Expected for codes 0 and 0xFF; the I: prefix is added by LogLines for info messages.
const QString not_used = QStringLiteral("I: Device not used, has invalid info in its OTP info.");
QString unknown_type(const char *product)
{
    return QStringLiteral("I: Unknown device type according to OTP info,  \"%1\"")
        .arg(QLatin1String(product));
}
QByteArray extra_of(const OTP_Info &info)
{
    return QByteArray(reinterpret_cast<const char *>(info.extra.data()), 8);
}
} // namespace

class TestOtpInfo : public QObject {
    Q_OBJECT
private slots:
    void decode_data();
    void decode();
    void text_form_data();
    void text_form();
    void from_file();
};

void TestOtpInfo::decode_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<bool>("blank");
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("raw_code");
    QTest::addColumn<QByteArray>("ext");
    QTest::addColumn<QByteArray>("extra");
    QTest::addColumn<QStringList>("log");

    const QByteArray ff3 = fixtures::no_ext;
    const QByteArray zero8(8, '\0');
    const QByteArray extra = bytes({1, 2, 3, 4, 5, 6, 7, 8});

    // No data at all counts as blank, just as an erased area does; both leave the defaults, ext
    // all 0xFF and extra all zero.
    QTest::newRow("empty") << QByteArray() << false << true << 0 << 0 << ff3 << zero8
                           << QStringList();
    QTest::newRow("erased") << erased(512) << false << true << 0 << 0 << ff3 << zero8
                            << QStringList();
    // Zeros are not the erased state, so blank is false although no marker is found.
    QTest::newRow("all zero") << QByteArray(512, '\0') << false << false << 0 << 0 << ff3 << zero8
                              << QStringList();
    QTest::newRow("slot 0, code 4") << otp_area({{0, otp_record(4, ff3, extra)}}) << true << false
                                    << 4 << 4 << ff3 << extra << QStringList();
    // Both records are aligned and complete; the later one, at 16, decides, so the result is code
    // 4 and not 3.
    QTest::newRow("last record wins") << otp_area({{0, otp_record(3)}, {16, otp_record(4)}}) << true
                                      << false << 4 << 4 << ff3 << zero8 << QStringList();
    QTest::newRow("last slot 496") << otp_area({{496, otp_record(0x2B)}}) << true << false << 0x2B
                                   << 0x2B << ff3 << zero8 << QStringList();
    // The area grows to 528 bytes here. Offset 512 is a multiple of 16 and the record is complete,
    // so it is the limit of 496 that refuses it, without a log line.
    QTest::newRow("aligned but beyond 496") << place(erased(512), 512, otp_record(4)) << false
                                            << false << 0 << 0 << ff3 << zero8 << QStringList();
    // The last marker decides. It stands at 8, inside the record at 0, and 8 is no multiple of 16,
    // so the result is invalid even though a good code is stored at the start.
    QTest::newRow("last marker misaligned") << otp_area({{0, otp_record(4)}, {8, fixtures::otp_marker}})
                                            << false << false << 0 << 0 << ff3 << zero8
                                            << QStringList();
    QTest::newRow("misaligned marker before a record")
        << otp_area({{8, fixtures::otp_marker}, {32, otp_record(4)}}) << true << false << 4 << 4
        << ff3 << zero8 << QStringList();
    QTest::newRow("further bytes set") << otp_area({{0, otp_record(4, bytes({1, 0xFF, 0xFF}))}})
                                       << true << false << 4 << 4 << bytes({1, 0xFF, 0xFF})
                                       << zero8 << QStringList();
    QTest::newRow("code 0") << otp_area({{0, otp_record(0)}}) << false << false << 0 << 0 << ff3
                            << zero8 << QStringList{not_used};
    QTest::newRow("code ff") << otp_area({{0, otp_record(0xFF)}}) << false << false << 255 << 255
                             << ff3 << zero8 << QStringList{not_used};
    // The log line still says 254 while the final type is 0, so the message is made before type is
    // reset. raw_code, ext and extra keep what was stored. The firmware decoder differs: there the
    // same code leaves the block valid with type 254.
    QTest::newRow("code without row") << otp_area({{0, otp_record(7, ff3, extra)}}) << false
                                      << false << 0 << 7 << ff3 << extra
                                      << QStringList{unknown_type("ProductInfo: unknown (254) [07 ff ff ff]")};
    QTest::newRow("stored 254") << otp_area({{0, otp_record(0xFE)}}) << false << false << 0 << 254
                                << ff3 << zero8
                                << QStringList{unknown_type("ProductInfo: unknown (254) [fe ff ff ff]")};

    // Fewer than 16 bytes after an accepted marker: nothing is read past the data.
    QTest::newRow("short, record cut") << otp_record(4).left(10) << false << false << 0 << 0 << ff3
                                       << zero8 << QStringList();
    // The marker at 16 is aligned but has only its own 4 bytes of the 16 a record needs, so
    // nothing is decoded, not even a raw code.
    QTest::newRow("short, marker at the end") << erased(16) + fixtures::otp_marker << false << false
                                              << 0 << 0 << ff3 << zero8 << QStringList();
    QTest::newRow("short, exactly one record") << otp_record(4) << true << false << 4 << 4 << ff3
                                               << zero8 << QStringList();
}

void TestOtpInfo::decode()
{
    QFETCH(QByteArray, data);
    QFETCH(bool, valid);
    QFETCH(bool, blank);
    QFETCH(int, type);
    QFETCH(int, raw_code);
    QFETCH(QByteArray, ext);
    QFETCH(QByteArray, extra);
    QFETCH(QStringList, log);

    LogLines lines;
    // A copy of exactly its size, so that any read past the end is caught.
    const QByteArray exact(data.constData(), data.size());
    const OTP_Info info = make_OTP_Info(exact);
    QCOMPARE(info.valid, valid);
    QCOMPARE(info.blank, blank);
    // QCOMPARE needs the same type on both sides, so the enum is cast to the column's int.
    QCOMPARE(int(info.product.type), type);
    QCOMPARE(info.product.raw_code, raw_code);
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(info.product.ext.data()), 3), ext);
    QCOMPARE(extra_of(info), extra);
    QCOMPARE(LogLines::lines(), log);
}

void TestOtpInfo::text_form_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("name");
    QTest::newRow("valid") << otp_area({{0, otp_record(4)}})
                           << "OTP info:\nMarker valid\nProduct: ProductInfo: TLSM (4)\n"
                           << "Vanta-7";
    // An ext other than ff ff ff adds the four stored bytes in brackets, code first; the product
    // name is unaffected.
    QTest::newRow("further bytes set") << otp_area({{0, otp_record(4, bytes({1, 0xFF, 0xFF}))}})
                                       << "OTP info:\nMarker valid\n"
                                          "Product: ProductInfo: TLSM (4) [04 01 ff ff]\n"
                                       << "Vanta-7";
    // With type reset to 0, the text shows neither the 7 nor the brackets and equals that of a
    // blank area; blank and raw_code still tell the two apart.
    QTest::newRow("code without row, reset") << otp_area({{0, otp_record(7)}})
                                             << "OTP info:\nMarker invalid\n"
                                                "Product: ProductInfo: invalid (0)\n"
                                             << "N/A";
    QTest::newRow("blank") << erased(512)
                           << "OTP info:\nMarker invalid\nProduct: ProductInfo: invalid (0)\n"
                           << "N/A";
}

void TestOtpInfo::text_form()
{
    QFETCH(QByteArray, data);
    QFETCH(QString, text);
    QFETCH(QString, name);
    LogLines lines; // keeps the decoder's messages out of the test output
    const OTP_Info info = make_OTP_Info(data);
    QCOMPARE(QString(info), text);
    QCOMPARE(info.product_name(), name);
}

void TestOtpInfo::from_file()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // True only when the file opened and took every byte; for empty content 0 == 0 passes. f is
    // closed as the lambda returns, so the bytes are written out before a decoder reads the file.
    const auto write = [&dir](const QString &name, const QByteArray &content) {
        QFile f(dir.filePath(name));
        return f.open(QIODevice::WriteOnly) && f.write(content) == content.size();
    };
    QVERIFY(write("record.bin", otp_area({{0, otp_record(4)}})));
    QVERIFY(write("empty.bin", QByteArray()));

    // A file that cannot be read is neither valid nor blank, while the empty one below is blank,
    // so a read failure is not mistaken for an erased area.
    const OTP_Info missing = make_OTP_Info(dir.filePath("missing.bin"));
    QCOMPARE(missing.valid, false);
    QCOMPARE(missing.blank, false);
    QCOMPARE(int(missing.product.type), 0);

    const OTP_Info record = make_OTP_Info(dir.filePath("record.bin"));
    QCOMPARE(record.valid, true);
    QCOMPARE(record.product.type, Talsum);

    const OTP_Info empty = make_OTP_Info(dir.filePath("empty.bin"));
    QCOMPARE(empty.valid, false);
    QCOMPARE(empty.blank, true);
}

// Runs the slots under a QCoreApplication, so no display is needed. The moc output follows because
// the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestOtpInfo)
#include "tst_otp_info.moc"
