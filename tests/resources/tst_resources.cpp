// The carried resources: what the collections hold, that each file is
// its source byte for byte and stored as intended, and that the generated
// files have the shape the rest of the program relies on.

#include <QDirIterator>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QResource>
#include <QtEndian>
#include <QtTest>

namespace {

QByteArray read_all(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.readAll();
}

QString source(const char* name)
{
    return QStringLiteral(RESOURCE_DIR "/") + QLatin1String(name);
}

// The layout file keeps line breaks raw inside its strings, which strict JSON
// forbids; escape them the way the layout reader accepts them.
QByteArray escape_raw_line_feeds(const QByteArray& text)
{
    QByteArray out;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string && c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
        if (escaped)
            escaped = false;
        else if (in_string && c == '\\')
            escaped = true;
        else if (c == '"')
            in_string = !in_string;
    }
    return out;
}

} // namespace

class TestResources : public QObject {
    Q_OBJECT

private slots:
    void collection_contents();
    void file_matches_source_data();
    void file_matches_source();
    void firmware_image_layout();
    void dfuse_file_carries_the_image();
    void background_is_a_665_by_517_jpeg();
    void layout_file_parses();
};

void TestResources::collection_contents()
{
    QStringList found;
    QDirIterator it(QStringLiteral(":/resources"), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        found << it.next();
    found.sort();

    QStringList expected{
        ":/resources/background.jpg", ":/resources/background@2x.jpg", ":/resources/firmware.bin",
        ":/resources/firmware.dfu",   ":/resources/settings_GUI.json",
    };
    // The build that loads the installed faces carries none.
    if (LUMETRA_CARRY_FONTS)
        expected << ":/resources/LumetraSans-Bold.otf" << ":/resources/LumetraSans-Regular.otf";
    // The build that runs the installed dfu-util carries neither.
    if (LUMETRA_CARRY_DFU_UTIL)
        expected << ":/resources/" DFU_UTIL_NAME;
    // A dfu-util with libusb linked in (Windows) comes without it.
    if (LUMETRA_CARRY_DFU_UTIL && *LIBUSB_NAME)
        expected << ":/resources/" LIBUSB_NAME;
    expected.sort();
    QCOMPARE(found, expected);
}

void TestResources::file_matches_source_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("source_file");
    QTest::addColumn<bool>("compressed");

    for (const char* name : {"firmware.bin", "firmware.dfu", "background.jpg", "background@2x.jpg"})
        QTest::newRow(name) << QString::fromLatin1(name) << source(name) << false;
    if (LUMETRA_CARRY_FONTS) {
        for (const char* name : {"LumetraSans-Regular.otf", "LumetraSans-Bold.otf"})
            QTest::newRow(name) << QString::fromLatin1(name) << source(name) << false;
    }
    QTest::newRow("settings_GUI.json")
        << QStringLiteral("settings_GUI.json") << source("settings_GUI.json") << true;
    if (LUMETRA_CARRY_DFU_UTIL) {
        QTest::newRow("dfu-util") << QStringLiteral(DFU_UTIL_NAME) << QStringLiteral(DFU_UTIL_FILE)
                                  << false;
        if (*LIBUSB_NAME)
            QTest::newRow("libusb") << QStringLiteral(LIBUSB_NAME) << QStringLiteral(LIBUSB_FILE) << false;
    }
}

void TestResources::file_matches_source()
{
    QFETCH(QString, name);
    QFETCH(QString, source_file);
    QFETCH(bool, compressed);

    const QString path = QStringLiteral(":resources/") + name;
    const QResource res(path);
    QVERIFY2(res.isValid(), qPrintable(path));

    const QByteArray original = read_all(source_file);
    QVERIFY2(!original.isEmpty(), qPrintable(source_file));
    QCOMPARE(res.uncompressedSize(), qint64(original.size()));
    QCOMPARE(QFileInfo(path).size(), qint64(original.size()));
    QVERIFY(read_all(path) == original);

    QCOMPARE(res.compressionAlgorithm() != QResource::NoCompression, compressed);
    if (!compressed)
        QCOMPARE(res.size(), qint64(original.size()));
}

void TestResources::firmware_image_layout()
{
    const QByteArray image = read_all(QStringLiteral(":resources/firmware.bin"));
    QCOMPARE(image.size(), 788000);

    // The block is found by the first occurrence of each marker.
    QCOMPARE(image.indexOf(QByteArray("\x12\x47\x23\x01", 4)), 428);
    QCOMPARE(image.indexOf(QByteArray("\x13\x47\x23\x01", 4)), 1076);
    QCOMPARE(image.mid(432, 4), QByteArray("\x04\xFF\xFF\xFF", 4));
    QCOMPARE(image.mid(468, 3), QByteArray("C3\0", 3));
}

void TestResources::dfuse_file_carries_the_image()
{
    // DfuSe layout: an 11-byte file prefix, a 274-byte target prefix, then
    // one element (address, size, data) and the 16-byte DFU suffix.
    const QByteArray dfu = read_all(QStringLiteral(":resources/firmware.dfu"));
    const QByteArray image = read_all(QStringLiteral(":resources/firmware.bin"));
    QCOMPARE(dfu.size(), 11 + 274 + 8 + image.size() + 16);
    QVERIFY(dfu.startsWith("DfuSe"));
    const auto* element = reinterpret_cast<const uchar*>(dfu.constData()) + 11 + 274;
    QCOMPARE(qFromLittleEndian<quint32>(element), quint32(0x08000000));
    QCOMPARE(qFromLittleEndian<quint32>(element + 4), quint32(image.size()));
    QVERIFY2(dfu.mid(11 + 274 + 8, image.size()) == image,
             "firmware.dfu was not made from the current firmware.bin");
}

void TestResources::background_is_a_665_by_517_jpeg()
{
    QImageReader reader(QStringLiteral(":resources/background.jpg"));
    QCOMPARE(reader.format(), QByteArray("jpeg"));
    const QImage picture = reader.read();
    QVERIFY2(!picture.isNull(), qPrintable(reader.errorString()));
    QCOMPARE(picture.size(), QSize(665, 517));

    // The same picture at twice the size, for sharp windows at higher scales.
    QImageReader twice(QStringLiteral(":resources/background@2x.jpg"));
    QCOMPARE(twice.format(), QByteArray("jpeg"));
    const QImage large = twice.read();
    QVERIFY2(!large.isNull(), qPrintable(twice.errorString()));
    QCOMPARE(large.size(), QSize(1330, 1034));
    // Drawn from the same generator: scaled down, it is the smaller picture.
    const QImage down = large.scaled(picture.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                            .convertToFormat(QImage::Format_RGB32);
    const QImage small = picture.convertToFormat(QImage::Format_RGB32);
    qint64 difference = 0;
    for (int y = 0; y < small.height(); ++y)
        for (int x = 0; x < small.width(); ++x)
            difference += qAbs(qGray(small.pixel(x, y)) - qGray(down.pixel(x, y)));
    QVERIFY2(difference < 6 * qint64(small.width()) * small.height(),
             qPrintable(QString("mean difference %1").arg(double(difference) / (small.width() * small.height()))));
}

void TestResources::layout_file_parses()
{
    const QByteArray raw = read_all(QStringLiteral(":resources/settings_GUI.json"));
    QVERIFY(raw.contains("\"text\": \"\n<span"));  // label "2" starts with a raw line feed

    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(escape_raw_line_feeds(raw), &error);
    QCOMPARE(error.error, QJsonParseError::NoError);
    QVERIFY(doc.isObject());
    QCOMPARE(doc.object().value("circles").toArray().size(), 1);
    QCOMPARE(doc.object().value("labels").toArray().size(), 63);
}

QTEST_GUILESS_MAIN(TestResources)
#include "tst_resources.moc"
