// Product catalogue and product identity.

#include "device/product_catalogue.h"
#include "device/product_info.h"
#include "device_fixtures.h"

#include <QtTest>

#include <sstream>

using namespace Device;

namespace {
// Another file's global built from the catalogue before main runs.
const Type early_type = to_Type(QStringLiteral("SKLD"));
// The order in which globals of different source files are initialised is unspecified, so this
// value comes out right only if the catalogue can be used whichever file goes first. Code 4 has to
// be found in it already for the name to be stored.
const QString early_name = make_ProductInfo(ProductInfoRaw{4, {{0xFF, 0xFF, 0xFF}}}).product_name();

// Makes values that no catalogue row carries, such as 5, so that the fallbacks for a missing row
// can be reached.
Type raw(int value) { return static_cast<Type>(value); }

// Splits the bytes as a unit's identity is laid out here: the product code first, then the three
// further bytes. The array must hold at least four bytes, as the indices are fixed.
ProductInfo info_of(const QByteArray &four)
{
    // Plain char may be signed: without the cast 0x8C could arrive as -116 instead of 140, and the
    // braces below would refuse the narrowing.
    const auto b = [&four](int i) { return static_cast<std::uint8_t>(four[i]); };
    return make_ProductInfo(ProductInfoRaw{b(0), {{b(1), b(2), b(3)}}});
}
} // namespace

// Qt Test runs the private slots in the order of their declaration. A slot with a _data partner
// runs once per row of the table that partner fills, and a failed check leaves that run of the
// slot at once. The tests go from the catalogue itself through lookups and texts to the identities
// built on top of them. Apart from the two constants made before main, each test builds its own
// input.
class TestProduct : public QObject {
    Q_OBJECT
private slots:
    void catalogue_rows_in_order_data();
    void catalogue_rows_in_order();
    void find_members();
    void to_Type_byte_data();
    void to_Type_byte();
    void to_Type_text_data();
    void to_Type_text();
    void predicates_data();
    void predicates();
    void texts_of_type_data();
    void texts_of_type();
    void type_debug_stream_keeps_quoting();
    void usable_during_static_initialisation();

    void make_ProductInfo_data();
    void make_ProductInfo();
    void equality_data();
    void equality();
    void hand_made_identities_data();
    void hand_made_identities();
    void info_debug_stream_keeps_quoting();
};

// Row labels count from 1 and the index from 0, so "9" checks products[8]. Types travel as int,
// which needs no metatype registration and shows plain numbers when a comparison fails.
void TestProduct::catalogue_rows_in_order_data()
{
    QTest::addColumn<int>("row");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("tag");
    QTest::addColumn<QString>("code_name");
    QTest::addColumn<QString>("product_name");
    QTest::addColumn<QString>("product_name_full");
    QTest::newRow("1") << 0 << 0 << "invalid" << "Invalid" << "N/A" << "N/A";
    QTest::newRow("2") << 1 << 255 << "undefined" << "Undefined" << "?" << "?";
    QTest::newRow("3") << 2 << 3 << "ORVN" << "Orvane" << "Vanta-6" << "Vanta-6 Radiq";
    QTest::newRow("4") << 3 << 4 << "TLSM" << "Talsum" << "Vanta-7" << "Lumetra Vanta-7";
    QTest::newRow("5") << 4 << 0x2B << "BRVX" << "Brivex" << "Q3" << "Q3 Radiq";
    QTest::newRow("6") << 5 << 0x0B << "Q3W" << "Q3w" << "Q3 Workline" << "Q3 Workline";
    QTest::newRow("7") << 6 << 0x84 << "NUVL" << "Nuvolt" << "C7Z" << "Lumetra C7Z";
    QTest::newRow("8") << 7 << 0x1E << "DMRA" << "Demora" << "C40" << "Lumetra C40";
    QTest::newRow("9") << 8 << 0x8C << "SKLD" << "Skelda" << "M50"
                       << "Lumetra M50 Plus<br>Lumetra M50";
    QTest::newRow("10") << 9 << 254 << "unknown" << "Unknown" << "unknown" << "unknown";
}

void TestProduct::catalogue_rows_in_order()
{
    QFETCH(int, row);
    QFETCH(int, code);
    QFETCH(QString, tag);
    QFETCH(QString, code_name);
    QFETCH(QString, product_name);
    QFETCH(QString, product_name_full);
    // Comes before the indexing, so a shorter table ends the test here instead of being read past
    // its end. A product added to the catalogue fails every row until this count and the data
    // follow.
    QCOMPARE(products.size(), std::size_t(10));
        const Product &p = products[std::size_t(row)];
    QCOMPARE(int(p.type), code);
    QCOMPARE(p.tag, tag);
    QCOMPARE(p.code_name, code_name);
    QCOMPARE(p.product_name, product_name);
    QCOMPARE(p.product_name_full, product_name_full);
}

// Covers the three ways to look up a row: by type, by code byte and by tag. A miss is reported as
// end(), so callers must compare before they dereference.
void TestProduct::find_members()
{
    QVERIFY(products.find(Talsum) != products.end());
    QCOMPARE(products.find(Talsum)->tag, QStringLiteral("TLSM"));
    QCOMPARE(products.find(std::uint8_t(0x8C))->type, Skelda);
    QCOMPARE(products.find(QStringLiteral("BRVX"))->type, Brivex);
    QVERIFY(products.find(raw(5)) == products.end());
    QVERIFY(products.find(std::uint8_t(5)) == products.end());
    // Tags match by exact case.
    QVERIFY(products.find(QStringLiteral("brvx")) == products.end());
    QVERIFY(products.find(QString()) == products.end());
}

void TestProduct::to_Type_byte_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("expected");
    QTest::newRow("04") << 0x04 << int(Talsum);
    QTest::newRow("2B") << 0x2B << int(Brivex);
    QTest::newRow("FF") << 0xFF << int(undefined);
    QTest::newRow("00") << 0x00 << int(invalid);
    QTest::newRow("FE") << 0xFE << int(unknown);
    // A code without a row falls back to unknown, the same answer as for the stored code 0xFE, so
    // the result alone cannot tell the two apart.
    QTest::newRow("05 no row") << 0x05 << int(unknown);
}

void TestProduct::to_Type_byte()
{
    QFETCH(int, code);
    QFETCH(int, expected);
    QCOMPARE(int(to_Type(std::uint8_t(code))), expected);
}

void TestProduct::to_Type_text_data()
{
    QTest::addColumn<QString>("tag");
    QTest::addColumn<int>("expected");
    QTest::newRow("TLSM") << "TLSM" << int(Talsum);
    QTest::newRow("lower case") << "tlsm" << int(unknown);
    // Only the tag column is searched; "Talsum" is the code name of the row tagged "TLSM".
    QTest::newRow("code name is no tag") << "Talsum" << int(unknown);
    QTest::newRow("empty") << "" << int(invalid);
    QTest::newRow("unknown") << "unknown" << int(unknown);
    QTest::newRow("invalid") << "invalid" << int(invalid);
    QTest::newRow("undefined") << "undefined" << int(undefined);
}

void TestProduct::to_Type_text()
{
    QFETCH(QString, tag);
    QFETCH(int, expected);
    QCOMPARE(int(to_Type(tag)), expected);
}

void TestProduct::predicates_data()
{
    QTest::addColumn<int>("value");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<bool>("known");
    QTest::newRow("invalid") << 0 << false << false;
    QTest::newRow("undefined") << 255 << false << false;
    QTest::newRow("unknown") << 254 << true << false;
    // The predicates judge the value alone: 5 has no row and still counts as valid and known. A
    // true is_known therefore does not promise that find succeeds.
    QTest::newRow("raw 5") << 5 << true << true;
    QTest::newRow("Talsum") << 4 << true << true;
}

void TestProduct::predicates()
{
    QFETCH(int, value);
    QFETCH(bool, valid);
    QFETCH(bool, known);
    QCOMPARE(is_valid(raw(value)), valid);
    QCOMPARE(is_known(raw(value)), known);
}

void TestProduct::texts_of_type_data()
{
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("text");
    // A value without a row has a text of its own, distinct from the "unknown" of the catalogue's
    // row for 254.
    QTest::newRow("raw 5") << 5 << "impossible type";
    QTest::newRow("unknown") << 254 << "unknown";
    QTest::newRow("Skelda") << 0x8C << "SKLD";
}

void TestProduct::texts_of_type()
{
    QFETCH(int, value);
    QFETCH(QString, text);
    QCOMPARE(to_QString(raw(value)), text);
    QCOMPARE(QString::fromStdString(to_string(raw(value))), text);
    std::ostringstream os;
    // The closing bar shows that the operator adds nothing after the text and that the stream can
    // be written on.
    os << raw(value) << '|';
    QCOMPARE(QString::fromStdString(os.str()), text + '|');
}

// The type is written without quotes, yet the text after it must still follow the stream's own
// setting: quoted by default, bare after noquote(). An operator that changed the setting and did
// not restore it would fail one of the two lines.
void TestProduct::type_debug_stream_keeps_quoting()
{
    LogLines log;
    qDebug() << Talsum << QStringLiteral("after") << raw(5);
    qDebug().noquote() << Skelda << QStringLiteral("after");
    QCOMPARE(LogLines::lines(), QStringList({QStringLiteral("D: TLSM \"after\" impossible type"),
                                             QStringLiteral("D: SKLD after")}));
}

// Checks values stored before main. Had the tag lookup missed at that time, early_type would hold
// unknown for good.
void TestProduct::usable_during_static_initialisation()
{
    QCOMPARE(early_type, Skelda);
    QCOMPARE(early_name, QStringLiteral("Vanta-7"));
}

// The number in parentheses is the type in decimal. All four bytes follow in hex when a further
// byte differs from ff or the type is unknown.
void TestProduct::make_ProductInfo_data()
{
    QTest::addColumn<QByteArray>("four");
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("raw_code");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("full_name");
    using fixtures::bytes;
    QTest::newRow("04 ff ff ff") << bytes({4, 0xFF, 0xFF, 0xFF}) << 4 << 4
                                 << "ProductInfo: TLSM (4)" << "Vanta-7" << "Lumetra Vanta-7";
    QTest::newRow("further bytes set") << bytes({4, 0x01, 0xFF, 0xFF}) << 4 << 4
                                       << "ProductInfo: TLSM (4) [04 01 ff ff]" << "Vanta-7"
                                       << "Lumetra Vanta-7";
    QTest::newRow("hex padding") << bytes({0x8C, 0xFF, 0x0A, 0x00}) << 0x8C << 0x8C
                                 << "ProductInfo: SKLD (140) [8c ff 0a 00]" << "M50"
                                 << "Lumetra M50 Plus<br>Lumetra M50";
    // Code 7 has no row, so the type becomes 254 while raw_code keeps the 7, which the text shows
    // only in its brackets.
    QTest::newRow("no row") << bytes({7, 0xFF, 0xFF, 0xFF}) << 254 << 7
                            << "ProductInfo: unknown (254) [07 ff ff ff]" << "unknown" << "unknown";
    QTest::newRow("stored 254") << bytes({0xFE, 0xFF, 0xFF, 0xFF}) << 254 << 254
                                << "ProductInfo: unknown (254) [fe ff ff ff]" << "unknown"
                                << "unknown";
    QTest::newRow("00") << bytes({0, 0xFF, 0xFF, 0xFF}) << 0 << 0 << "ProductInfo: invalid (0)"
                        << "N/A" << "N/A";
    QTest::newRow("ff") << bytes({0xFF, 0xFF, 0xFF, 0xFF}) << 255 << 255
                        << "ProductInfo: undefined (255)" << "?" << "?";
}

void TestProduct::make_ProductInfo()
{
    QFETCH(QByteArray, four);
    QFETCH(int, type);
    QFETCH(int, raw_code);
    QFETCH(QString, text);
    QFETCH(QString, name);
    QFETCH(QString, full_name);
    const ProductInfo info = info_of(four);
    QCOMPARE(int(info.type), type);
    QCOMPARE(info.raw_code, raw_code);
    // Compares the three further bytes with everything after the code byte, so their order counts
    // too.
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(info.ext.data()), 3), four.mid(1));
    QCOMPARE(QString(info), text);
    QCOMPARE(info.product_name(), name);
    QCOMPARE(info.product_name_full(), full_name);
}

void TestProduct::equality_data()
{
    QTest::addColumn<QByteArray>("a");
    QTest::addColumn<QByteArray>("b");
    QTest::addColumn<bool>("equal");
    using fixtures::bytes;
    QTest::newRow("same") << bytes({4, 0xFF, 0xFF, 0xFF}) << bytes({4, 0xFF, 0xFF, 0xFF}) << true;
    QTest::newRow("first further byte") << bytes({4, 0xFF, 0xFF, 0xFF})
                                        << bytes({4, 0x01, 0xFF, 0xFF}) << false;
    QTest::newRow("last further byte") << bytes({4, 0xFF, 0xFF, 0xFF})
                                       << bytes({4, 0xFF, 0xFF, 0xFE}) << false;
    QTest::newRow("other product") << bytes({4, 0xFF, 0xFF, 0xFF}) << bytes({3, 0xFF, 0xFF, 0xFF})
                                   << false;
    // Codes 7 and 9 both become unknown and their further bytes agree, so the identities are equal
    // although raw_code differs. Equality cannot be used to notice a change from one such code to
    // another.
    QTest::newRow("two codes without row") << bytes({7, 0xFF, 0xFF, 0xFF})
                                           << bytes({9, 0xFF, 0xFF, 0xFF}) << true;
}

void TestProduct::equality()
{
    QFETCH(QByteArray, a);
    QFETCH(QByteArray, b);
    QFETCH(bool, equal);
    QCOMPARE(info_of(a) == info_of(b), equal);
    // Checked as well as ==, so that the two operators cannot drift apart.
    QCOMPARE(info_of(a) != info_of(b), !equal);
}

// Field combinations that make_ProductInfo does not give for these codes: it turns byte 5 into
// unknown, never into type 5, and code 7 into unknown, not invalid.
void TestProduct::hand_made_identities_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("raw_code");
    QTest::addColumn<int>("ext0");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("name");
    QTest::newRow("type without row") << 5 << 5 << 0xFF << "ProductInfo: impossible type (5)" << "";
    QTest::newRow("reset after code 7") << 0 << 7 << 0xFF << "ProductInfo: invalid (0)" << "N/A";
    // The parentheses follow the type, 0, while the brackets open with raw_code, 07. The further
    // byte 01 is what brings the brackets in; the row above has none.
    QTest::newRow("reset, further byte set") << 0 << 7 << 0x01
                                             << "ProductInfo: invalid (0) [07 01 ff ff]" << "N/A";
}

void TestProduct::hand_made_identities()
{
    QFETCH(int, type);
    QFETCH(int, raw_code);
    QFETCH(int, ext0);
    QFETCH(QString, text);
    QFETCH(QString, name);
    ProductInfo info;
    info.type = raw(type);
    info.raw_code = raw_code;
    // Only the first further byte is set. The "01 ff ff" expected above relies on a new
    // ProductInfo holding 0xFF in the other two.
    info.ext[0] = std::uint8_t(ext0);
    QCOMPARE(QString(info), text);
    QCOMPARE(info.product_name(), name);
    // One column serves both names because they are the same in these rows; a row for a real
    // product such as Talsum would need a second.
    QCOMPARE(info.product_name_full(), name);
}

// The same rule as for the type's stream operator, here with a text that itself holds spaces and
// brackets and must still appear without quotes.
void TestProduct::info_debug_stream_keeps_quoting()
{
    LogLines log;
    const ProductInfo info = info_of(fixtures::bytes({7, 0xFF, 0xFF, 0xFF}));
    qInfo() << info << QStringLiteral("after");
    qInfo().noquote() << info << QStringLiteral("after");
    QCOMPARE(LogLines::lines(),
             QStringList({QStringLiteral("I: ProductInfo: unknown (254) [07 ff ff ff] \"after\""),
                          QStringLiteral("I: ProductInfo: unknown (254) [07 ff ff ff] after")}));
}

// Runs on a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestProduct)
#include "tst_product.moc"
