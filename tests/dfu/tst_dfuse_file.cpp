// The DfuSe file reader and the check of the carried raw image against the
// carried DfuSe file: the real files, damaged copies and malformed files.

#include "dfu/dfuse_file.h"

#include <QtTest>
#include <utility>
#include <QTemporaryDir>

namespace {

// Loads one shipped file whole. A file that cannot be opened ends the run through qFatal, so
// callers use the bytes without a check of their own.
QByteArray read_resource(const char *name)
{
    QFile file(QStringLiteral(RESOURCES_DIR "/%1").arg(QLatin1String(name)));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing %s", name);
    return file.readAll();
}

// Overwrites four bytes in place, lowest byte first: 0x08004000 becomes 00 40 00 08. The array
// must already reach to at + 4, since the helper is meant to patch a field, not to append one.
void put32(QByteArray *b, int at, quint32 v)
{
    for (int i = 0; i < 4; ++i)
        (*b)[at + i] = char(v >> (8 * i));
}

QByteArray le32(quint32 v)
{
    QByteArray b(4, '\0');
    put32(&b, 0, v);
    return b;
}

// The CRC field made right again after a change.
QByteArray with_crc(QByteArray file)
{
    // The CRC covers all bytes but the last four, which hold the CRC itself. Any change to the
    // contents has to come before this step.
    put32(&file, file.size() - 4, DFU::dfu_crc(file.left(file.size() - 4)));
    return file;
}

// Recipe for a file made by dfuse(). The defaults give a file the reader accepts. The announced
// numbers are written as they stand and do not alter what is really put in, so one changed field
// gives one contradiction.
struct Shape {
    int version = 1;
    int targets = 1;                 // as announced
    QByteArray signature = "Target";
    quint32 element_size = 64;       // as its header says; 64 bytes follow
    quint32 elements = 1;            // as announced
    int slack_in_target = 0;         // bytes after the element, counted in the target's size
    int after_targets = 0;           // bytes between the target and the suffix
    int suffix_length = 16;
};

// A small DfuSe file: one target, one element of 64 bytes at 0x08000000.
QByteArray dfuse(const Shape &s)
{
    // The element comes to 4 + 4 + 64 = 72 bytes: address, announced size, data. Only the size
    // field follows element_size; the data stays 64 bytes long.
    const QByteArray data(64, '\x5a');
    QByteArray element = le32(0x08000000) + le32(s.element_size) + data;
    // The target prefix takes 6 + 1 + 4 + 255 + 4 + 4 = 274 bytes: signature, alternate setting,
    // named flag, padded name, size and element count. The size field counts the element and the
    // slack, so it is 72 by default and 80 with 8 bytes of slack.
    QByteArray target = s.signature + char(0) + le32(1) + QByteArray("ST...").leftJustified(255, '\0')
                        + le32(quint32(element.size() + s.slack_in_target)) + le32(s.elements) + element
                        + QByteArray(s.slack_in_target, '\0');
    QByteArray body = "DfuSe" + QByteArray(1, char(s.version)) + le32(0) + char(s.targets) + target
                      + QByteArray(s.after_targets, '\0');
    // The size field at offset 6 lies behind the 5 signature bytes and the version byte. It counts
    // the 16 suffix bytes too: 11 + 274 + 72 + 16 = 373 for the default shape.
    put32(&body, 6, quint32(body.size() + 16));
    // The ID fields are little-endian, so 11 df reads as 0xdf11 and 83 04 as 0x0483. The suffix
    // stays 16 bytes long whatever its length byte says, and its last four are zero until with_crc
    // fills them.
    QByteArray suffix = QByteArray::fromHex("0000" "11df" "8304" "1a01") + "UFD" + char(s.suffix_length) + le32(0);
    return with_crc(body + suffix);
}

} // namespace

// Tests three layers: make_DfuseFile parses bytes, check_carried_image compares a raw image with a
// DfuSe file in memory, and check_carried_files does so from paths. Qt Test runs a slot once for
// each row of the slot with the same name and the ending _data, so the columns added there must
// match the QFETCH names and types.
class TestDfuseFile : public QObject {
    Q_OBJECT

private slots:
    // Pins the parsed fields of the shipped pair to fixed values, and the element's data to the
    // raw image. Shipping another image means new numbers here and in the rows below.
    void carried_files()
    {
        const QByteArray raw = read_resource("firmware.bin");
        const QByteArray packed = read_resource("firmware.dfu");
        const DFU::DfuseFile file = DFU::make_DfuseFile(packed);
        QVERIFY2(file.valid, qPrintable(file.error));
        QCOMPARE(file.version, 1);
        QCOMPARE(file.image_size, quint32(packed.size())); // dfuse-pack counts the suffix in
        QCOMPARE(file.targets.size(), 1);
        QCOMPARE(file.targets[0].alt, 0);
        QVERIFY(file.targets[0].named);
        QCOMPARE(file.targets[0].name, QStringLiteral("ST..."));
        QCOMPARE(file.targets[0].elements.size(), 1);
        QCOMPARE(file.targets[0].elements[0].address, quint32(0x08000000));
        QVERIFY(file.targets[0].elements[0].data == raw);
        QCOMPARE(file.vendor, quint16(0x0483));
        QCOMPARE(file.product, quint16(0xdf11));
        QCOMPARE(file.device, quint16(0));
        QCOMPARE(file.dfu_version, quint16(0x011a));
        QCOMPARE(file.crc, quint32(0xBAE14565)); // what "dfu-suffix -c" prints for it
        QVERIFY(file.crc_holds());
        // The standard check value of CRC-32, not inverted at the end.
        QCOMPARE(DFU::dfu_crc("123456789"), quint32(~0xCBF43926u));
    }

    // The files as the tool carries them: the pair is intact; a byte changed
    // in the raw image, a file that cannot be read, each is refused with its reason.
    void carried_files_on_disk_data()
    {
        // An empty damage string leaves both files as they are. The reasons are fragments looked
        // for inside the full text, because that text can hold a temporary path or a computed CRC.
        QTest::addColumn<QString>("damage");
        QTest::addColumn<bool>("intact");
        QTest::addColumn<QString>("reason");
        QTest::newRow("as carried") << "" << true << "";
        QTest::newRow("raw image, one byte changed")
            << "raw byte" << false << "the raw image differs from the DfuSe element at 0x08000000, first at byte 394000";
        QTest::newRow("DfuSe file, one byte changed") << "dfuse byte" << false << "suffix CRC does not hold";
        QTest::newRow("raw image missing") << "raw missing" << false << "the carried raw image ";
        QTest::newRow("DfuSe file missing") << "dfuse missing" << false << "the carried DfuSe file ";
    }

    void carried_files_on_disk()
    {
        QFETCH(QString, damage);
        QFETCH(bool, intact);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QByteArray raw = read_resource("firmware.bin");
        QByteArray packed = read_resource("firmware.dfu");
        // XOR with a non-zero value is sure to change the byte, whatever it was. Offset 394000 is
        // the middle of the 788000 bytes, so a comparison of the beginning alone would miss it.
        if (damage == "raw byte")
            raw[394000] = char(raw[394000] ^ 0x5A);
        // Offset 1000 lies inside the element's data, which starts at 293. The CRC and the
        // comparison with the raw image are therefore both upset; the row looks for the CRC part
        // of the reason.
        if (damage == "dfuse byte")
            packed[1000] = char(packed[1000] ^ 0x5A);
        const QString raw_path = dir.filePath("firmware.bin");
        const QString dfuse_path = dir.filePath("firmware.dfu");
        // Copies go to a temporary directory, so the shipped files stay untouched. Each QFile
        // closes at the end of its turn, which puts the bytes on disk before the check opens the
        // paths.
        for (const auto &file : {std::make_pair(raw_path, raw), std::make_pair(dfuse_path, packed)}) {
            QFile f(file.first);
            QVERIFY(f.open(QIODevice::WriteOnly));
            QCOMPARE(f.write(file.second), qint64(file.second.size()));
        }
        if (damage == "raw missing")
            QVERIFY(QFile::remove(raw_path));
        if (damage == "dfuse missing")
            QVERIFY(QFile::remove(dfuse_path));

        const DFU::CarriedImageCheck check = DFU::check_carried_files(raw_path, dfuse_path);
        QCOMPARE(check.intact, intact);
        // An empty fragment is contained in any text, so this line proves nothing for the intact
        // row. The next one does, as it wants an empty reason exactly when the pair is intact.
        QVERIFY2(check.reason.contains(reason), qPrintable(check.reason));
        QCOMPARE(check.reason.isEmpty(), intact);
        if (damage.endsWith("missing"))
            QVERIFY2(check.reason.contains(damage == "raw missing" ? raw_path : dfuse_path), qPrintable(check.reason));
    }

    void carried_check_data()
    {
        QTest::addColumn<QByteArray>("raw");
        QTest::addColumn<QByteArray>("packed");
        QTest::addColumn<bool>("intact");
        QTest::addColumn<QString>("reason");
        const QByteArray raw = read_resource("firmware.bin");
        const QByteArray packed = read_resource("firmware.dfu");
        // Offset of the element's data: 11 bytes of file prefix, 274 of target prefix and 8 of
        // element header make 293.
        const int data_at = 11 + 274 + 8;
        const QString unreadable = QStringLiteral("the DfuSe file cannot be read: ");

        QTest::newRow("the carried files") << raw << packed << true << "";
        QByteArray changed = raw;
        changed[394000] = char(changed[394000] ^ 0x01);
        QTest::newRow("raw image, one byte changed")
            << changed << packed << false
            << "the raw image differs from the DfuSe element at 0x08000000, first at byte 394000";
        QTest::newRow("raw image one byte short") << raw.left(raw.size() - 1) << packed << false
                                                  << "the raw image has 787999 bytes, the DfuSe element at 0x08000000 "
                                                     "788000";
        QByteArray broken_crc = packed;
        // The last byte is the highest of the little-endian CRC: 0xBA ^ 0xFF = 0x45. The computed
        // value stays as it was, since the CRC does not cover its own field.
        broken_crc[broken_crc.size() - 1] = char(broken_crc[broken_crc.size() - 1] ^ 0xff);
        QTest::newRow("DfuSe file with a broken CRC")
            << raw << broken_crc << false
            << "the DfuSe file's suffix CRC does not hold (stored 0x45E14565, computed 0xBAE14565)";
        QByteArray damaged = packed;
        // File offset 1293 is byte 1000 of the element, the position the reason gives. The CRC is
        // left stale on purpose, so both findings are expected, joined by a semicolon.
        damaged[data_at + 1000] = char(damaged[data_at + 1000] ^ 0x10);
        QTest::newRow("DfuSe file with a byte changed")
            << raw << damaged << false
            << QStringLiteral("the DfuSe file's suffix CRC does not hold (stored 0xBAE14565, computed 0x%1); the raw "
                              "image differs from the DfuSe element at 0x08000000, first at byte 1000")
                   .arg(QString::number(DFU::dfu_crc(damaged.left(damaged.size() - 4)), 16)
                            .toUpper()
                            .rightJustified(8, QLatin1Char('0')));
        QByteArray elsewhere = packed;
        // The address field stands 8 bytes before the data, at 285. The CRC is made right again in
        // the row, which leaves the address as the only thing wrong.
        put32(&elsewhere, data_at - 8, 0x08004000);
        QTest::newRow("element at another address") << raw << with_crc(elsewhere) << false
                                                    << "the DfuSe file has no element at 0x08000000";
        QTest::newRow("DfuSe file truncated") << raw << packed.left(packed.size() - 100) << false
                                              << unreadable + "no DFU suffix (\"UFD\")";
        // The kept suffix gets the file past the suffix check, so the target's size is what fails:
        // 788000 data bytes and the 8 of the element header are announced, but only about 400000
        // follow.
        QTest::newRow("DfuSe file cut in its middle, suffix kept")
            << raw << packed.left(400000) + packed.right(16) << false
            << unreadable + "target 0: 788008 bytes, beyond the end of the file";
        QTest::newRow("raw image in place of the DfuSe file") << raw << raw << false
                                                              << unreadable + "no DFU suffix (\"UFD\")";
        QTest::newRow("empty DfuSe file") << raw << QByteArray() << false
                                          << unreadable + "0 bytes are too few for a DfuSe prefix and a DFU suffix";
    }

    void carried_check()
    {
        QFETCH(QByteArray, raw);
        QFETCH(QByteArray, packed);
        QFETCH(bool, intact);
        QFETCH(QString, reason);
        const DFU::CarriedImageCheck check = DFU::check_carried_image(raw, packed);
        // The whole text has to match here, unlike in the test on disk, because no path enters it.
        QCOMPARE(check.reason, reason);
        QCOMPARE(check.intact, intact);
    }

    void malformed_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("error");
        // The shape is set back to its defaults before each change, so a row carries one fault
        // only. As dfuse() computes the CRC last, these shapes have a matching CRC and are refused
        // for their structure.
        Shape s;
        QTest::newRow("a small whole file") << dfuse(s) << "";
        s = Shape();
        s.version = 2;
        QTest::newRow("version 2") << dfuse(s) << "DfuSe version 2, not 1";
        s = Shape();
        s.signature = "Tarxet";
        QTest::newRow("no Target signature") << dfuse(s) << "target 0 without its \"Target\" signature";
        s = Shape();
        s.targets = 2;
        QTest::newRow("two targets announced, one there") << dfuse(s) << "target 1 beyond the end of the file";
        s = Shape();
        // The target has 72 bytes, 8 of them the element header, so 64 remain for an element that
        // claims 100.
        s.element_size = 100;
        QTest::newRow("element beyond its target") << dfuse(s)
                                                   << "target 0, element 0: 100 bytes, beyond the end of its target";
        s = Shape();
        s.elements = 2;
        QTest::newRow("two elements announced, one there") << dfuse(s)
                                                           << "target 0, element 1 beyond the end of its target";
        s = Shape();
        s.slack_in_target = 8;
        QTest::newRow("bytes left in the target") << dfuse(s) << "target 0: its elements fill 72 of its 80 bytes";
        s = Shape();
        s.after_targets = 8;
        QTest::newRow("bytes after the last target") << dfuse(s)
                                                     << "8 bytes between the last target and the DFU suffix";
        s = Shape();
        s.suffix_length = 17;
        QTest::newRow("suffix of 17 bytes") << dfuse(s) << "a DFU suffix of 17 bytes, not 16";
        QByteArray no_prefix = dfuse(Shape());
        // This change comes after the CRC was computed, so the CRC is stale as well; the missing
        // prefix is still the error expected.
        no_prefix[0] = 'd';
        QTest::newRow("no DfuSe prefix") << no_prefix << "no DfuSe prefix";
    }

    void malformed()
    {
        QFETCH(QByteArray, file);
        QFETCH(QString, error);
        const DFU::DfuseFile read = DFU::make_DfuseFile(file);
        QCOMPARE(read.error, error);
        QCOMPARE(read.valid, error.isEmpty());
        if (read.valid) {
            QVERIFY(read.crc_holds());
            // value(0) gives a default object when the list is empty, so a missing target or
            // element fails the comparison instead of reading out of range.
            QCOMPARE(read.targets.value(0).elements.value(0).data, QByteArray(64, '\x5a'));
        } else {
            // A refused file yields no targets at all, not even those read before the fault, as in
            // the row with two targets announced and one present.
            QVERIFY(read.targets.isEmpty());
        }
    }
};

// No application object is made, so nothing tested here may depend on one. The moc file is
// included below because the Q_OBJECT class is defined in this source file.
QTEST_APPLESS_MAIN(TestDfuseFile)
#include "tst_dfuse_file.moc"
