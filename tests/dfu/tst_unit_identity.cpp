// Memory maps in alternate-setting names, the listing line that carries them,
// and the rule that tells the unit's boot loader from other STM32 ones.

#include "dfu/memory_map.h"
#include "dfu/unit_identity.h"
#include "dfu_fixtures.h"

#include <QtTest>

namespace {

// Large enough to tell the chips apart in the identity rows: from 0x08000000 it ends at
// 0x080C0620, inside a 1 MB flash (1048576 bytes) but well past a 512 KB one (524288 bytes).
constexpr qint64 image_size = 788000; // software/resources/firmware.bin

// "08000000 4x16384 rew, ..."
QString segments_text(const DFU::MemoryMap &map)
{
    // Flattens the map into one string, so a single comparison covers the order, start, page
    // count, page size and access of its segments, and a failure prints both texts.
    QStringList texts;
    for (const DFU::MemorySegment &s : map.segments) {
        QString flags;
        // The flags come out in the fixed order r, e, w, whatever the type letter: a gives "r", e
        // gives "rw", g gives "rew".
        if (s.readable())
            flags += QLatin1Char('r');
        if (s.erasable())
            flags += QLatin1Char('e');
        if (s.writable())
            flags += QLatin1Char('w');
        texts.append(QStringLiteral("%1 %2x%3 %4")
                         .arg(QString::number(s.start, 16).toUpper().rightJustified(8, QLatin1Char('0')))
                         .arg(s.pages)
                         .arg(s.page_size)
                         .arg(flags));
        // Checks the segment's own size against its pages. The cast widens before the
        // multiplication, so the product is computed in 64 bits. No expected text holds this
        // suffix, so a mismatch fails the row.
        if (s.size() != quint64(s.pages) * s.page_size)
            texts.last() += QStringLiteral(" (end does not fit)");
    }
    // A map without segments gives an empty string, which is what the rows with rejected segments
    // expect.
    return texts.join(QStringLiteral(", "));
}

// Parses the recorded standard output of a fixture. Lines that are not valid listing lines are
// dropped without a message, so callers compare the size of the result where a lost line would
// matter.
QVector<DFU::ListingLine> listing(const QString &fixture)
{
    QVector<DFU::ListingLine> lines;
    for (const QString &text : QString::fromUtf8(fixtures::read(fixture, "stdout")).split(QLatin1Char('\n'))) {
        const DFU::ListingLine line = DFU::make_ListingLine(text);
        if (line.valid)
            lines.append(line);
    }
    return lines;
}

// "alt|name" entries, or the lines of a listing fixture as "listing:NAME".
QVector<DFU::AltSetting> settings(const QStringList &entries)
{
    // Entries keep their order, and a listing expands in place. The row with the 528-byte OTP area
    // depends on this: its own setting 2 must come before the listing's.
    QVector<DFU::AltSetting> result;
    for (const QString &entry : entries) {
        // The prefix is 8 characters long, hence mid(8) for the fixture name below.
        if (entry.startsWith(QLatin1String("listing:"))) {
            for (const DFU::ListingLine &line : listing(entry.mid(8)))
                result.append(DFU::AltSetting{line.alt, line.name});
            continue;
        }
        // Splits at the first bar only, so "0|Flash" becomes setting 0 named "Flash" and any later
        // bar would stay in the name.
        const int bar = entry.indexOf(QLatin1Char('|'));
        result.append(DFU::AltSetting{entry.left(bar).toInt(), entry.mid(bar + 1)});
    }
    return result;
}

// Two segments, 512 bytes at 0x1FFF7800 and 16 bytes at 0x1FFF7A00. The leading "2|" is the
// alternate setting in which the identity check looks for the OTP area.
const QString unit_otp = QStringLiteral("2|@OTP Memory /0x1FFF7800/01*512 e,01*016 e");

} // namespace

// Qt Test runs each private slot as a test and calls the slot of the same name with _data first to
// fill its table. QFETCH finds a column by name and type, so both must agree between the two
// slots.
class TestUnitIdentity : public QObject {
    Q_OBJECT

private slots:
    void memory_maps_data()
    {
        // Each row below must stream its values in the order in which these columns are added.
        QTest::addColumn<QString>("alt_name");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("segments");
        QTest::addColumn<QStringList>("warnings");
        // Expected once per segment whose size is followed by a space, so a map with two such
        // segments lists it twice.
        const QString spaces = QStringLiteral("Non-valid multiplier ' ', assuming bytes");

        // Starts are derived by adding up sizes: 4 x 16 KB from 0x08000000 reach 0x08010000, 64 KB
        // more reach 0x08020000. The trailing spaces belong to the name and are kept.
        QTest::newRow("the unit's flash") << DFU::unit_flash_map << true << "Internal Flash  "
                                          << "08000000 4x16384 rew, 08010000 1x65536 rew, 08020000 7x131072 rew"
                                          << QStringList();
        QTest::newRow("the unit's OTP area") << "@OTP Memory /0x1FFF7800/01*512 e,01*016 e" << true << "OTP Memory "
                                             << "1FFF7800 1x512 rw, 1FFF7A00 1x16 rw" << QStringList{spaces, spaces};
        // The text says type a, which elsewhere gives "r" only; for this area the result must be
        // "rw", as for type e.
        QTest::newRow("feature area takes type e") << "@Device Feature/0xFFFF0000/01*004 a" << true
                                                   << "Device Feature" << "FFFF0000 1x4 rw" << QStringList{spaces};
        QTest::newRow("STM32L4 flash") << "@Internal Flash  /0x08000000/0256*02Kg" << true << "Internal Flash  "
                                       << "08000000 256x2048 rew" << QStringList();
        QTest::newRow("STM32L4 OTP area") << "@OTP Memory /0x1FFF7000/01*0001Ke" << true << "OTP Memory "
                                          << "1FFF7000 1x1024 rw" << QStringList();
        // The second bank has no address of its own. It follows from the first, whose 1 MB ends at
        // 0x08100000.
        QTest::newRow("dual-bank F42x")
            << "@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg,04*016Kg,01*064Kg,07*128Kg" << true
            << "Internal Flash  "
            << "08000000 4x16384 rew, 08010000 1x65536 rew, 08020000 7x131072 rew, "
               "08100000 4x16384 rew, 08110000 1x65536 rew, 08120000 7x131072 rew"
            << QStringList();
        // A further slash starts a new block at its own address; without it the second segment
        // would continue at 0x08008000.
        QTest::newRow("two address blocks, M") << "@Flash /0x08000000/02*016Ka/0x90000000/02*001Mg" << true << "Flash "
                                               << "08000000 2x16384 r, 90000000 2x1048576 rew" << QStringList();
        // With a single letter after the size there is no multiplier left: g is taken as the type
        // and the pages stay at 4 bytes.
        QTest::newRow("type letter as multiplier")
            << "@SRAM /0x20000000/04*004g" << true << "SRAM " << "20000000 4x4 rew"
            << QStringList{"Non-valid multiplier 'g', interpreted as type identifier instead"};
        // A bad type stops the segments altogether: the well-formed second one is not listed
        // either, while the map stays valid and keeps its name.
        QTest::newRow("type of two letters") << "@X /0x08000000/01*016Kgx,01*016Kg" << true << "X " << ""
                                             << QStringList{"Parsing type identifier 'gx' failed for segment 1"};
        QTest::newRow("no type") << "@X /0x08000000/01*016K" << true << "X " << ""
                                 << QStringList{"No valid type for segment 1"};
        // The count does not fit 32 bits, and must be reported instead of wrapping into a
        // plausible small number.
        QTest::newRow("count beyond int") << "@X /0x08000000/99999999999*016Kg" << true << "X " << ""
                                          << QStringList{"Segment 1 is empty or beyond 4 GiB"};
        // 0xFFFF0000 plus 2 x 64 KB is 0x100010000, which is 64 KB past the 32-bit address space.
        QTest::newRow("beyond 4 GiB") << "@X /0xFFFF0000/02*064Kg" << true << "X " << ""
                                      << QStringList{"Segment 1 is empty or beyond 4 GiB"};
        QTest::newRow("name only") << "@Flash" << true << "Flash" << "" << QStringList();
        // Without the leading @, or with nothing between @ and the slash, the text is no memory
        // map: invalid, with no name, segments or warnings.
        QTest::newRow("no @") << "Internal Flash  /0x08000000/04*016Kg" << false << "" << "" << QStringList();
        QTest::newRow("empty name") << "@/0x08000000/04*016Kg" << false << "" << "" << QStringList();
    }

    void memory_maps()
    {
        QFETCH(QString, alt_name);
        QFETCH(bool, valid);
        QFETCH(QString, name);
        QFETCH(QString, segments);
        QFETCH(QStringList, warnings);
        const DFU::MemoryMap map = DFU::make_MemoryMap(alt_name);
        QCOMPARE(map.valid, valid);
        QCOMPARE(map.name, name);
        QCOMPARE(segments_text(map), segments);
        QCOMPARE(map.warnings, warnings);
    }

    void segment_of_an_address_data()
    {
        QTest::addColumn<quint32>("address");
        QTest::addColumn<quint32>("start"); // of the segment that holds it
        // In the unit's map: a segment's last byte is its own, not the next one's.
        QTest::newRow("last byte of the 16 KB sectors") << quint32(0x0800FFFF) << quint32(0x08000000);
        // Seven sectors of 0x20000 from 0x08020000 end at 0x08100000, so this is the highest
        // address that still has a segment.
        QTest::newRow("last byte of the flash") << quint32(0x080FFFFF) << quint32(0x08020000);
    }

    void segment_of_an_address()
    {
        QFETCH(quint32, address);
        QFETCH(quint32, start);
        const DFU::MemoryMap map = DFU::make_MemoryMap(DFU::unit_flash_map);
        const DFU::MemorySegment *segment = DFU::find_segment(map, address);
        // QVERIFY leaves the slot on a null pointer, so the next line cannot dereference one.
        QVERIFY(segment);
        QCOMPARE(segment->start, start);
    }

    // dfu-util parses the map of the setting it reads and warns on standard
    // error: the same warnings, from the names the unit listed.
    void warnings_as_dfu_util_prints_them_data()
    {
        QTest::addColumn<QString>("fixture");
        QTest::addColumn<int>("alt");
        QTest::newRow("OTP read") << "otp_read" << 2;
        QTest::newRow("information block read") << "info_read" << 0;
    }

    void warnings_as_dfu_util_prints_them()
    {
        QFETCH(QString, fixture);
        QFETCH(int, alt);
        QString name;
        // The name comes from the unit's listing, not from the read's own output; it stays empty
        // if the setting is not listed, and the comparison then runs on an empty name.
        for (const DFU::ListingLine &line : listing(QStringLiteral("list_unit"))) {
            if (line.alt == alt)
                name = line.name;
        }
        QStringList printed;
        for (const QString &line : QString::fromUtf8(fixtures::read(fixture, "stderr")).split(QLatin1Char('\n'))) {
            // Cuts the 10 characters of the program's prefix without checking for them. Every
            // non-empty line counts, so any additional message on standard error fails the test.
            if (!line.isEmpty())
                printed.append(line.mid(QStringLiteral("dfu-util: ").size()));
        }
        QCOMPARE(DFU::make_MemoryMap(name).warnings, printed);
    }

    void listing_lines()
    {
        const QVector<DFU::ListingLine> unit = listing(QStringLiteral("list_unit"));
        // Must precede the indexing below: QCOMPARE returns from the slot on a mismatch, so
        // unit[3] is reached only when it exists.
        QCOMPARE(unit.size(), 4);
        QCOMPARE(unit[0].alt, 3);
        QCOMPARE(unit[3].alt, 0);
        QCOMPARE(unit[3].name, DFU::unit_flash_map);
        QCOMPARE(unit[3].serial, QStringLiteral("315A28A0B956"));
        QCOMPARE(unit[3].vendor, quint16(0x0483));
        QCOMPARE(unit[3].product, quint16(0xdf11));
        QCOMPARE(unit[3].version, quint16(0x2200));
        QCOMPARE(unit[3].path, QStringLiteral("1-1"));
        QCOMPARE(unit[3].cfg, 1);
        QCOMPARE(unit[3].intf, 0);

        const QVector<DFU::ListingLine> both = listing(QStringLiteral("list_other_board"));
        QCOMPARE(both.size(), 5);
        QCOMPARE(both[4].vendor, quint16(0x1209));
        QCOMPARE(both[4].product, quint16(0x2444));
        QCOMPARE(both[4].version, quint16(0x0200));
        QCOMPARE(both[4].devnum, 2);
        QCOMPARE(both[4].path, QStringLiteral("2-1"));
        QCOMPARE(both[4].name, QStringLiteral("Flash"));
        QCOMPARE(both[4].serial, QStringLiteral("0001"));
        // Both devices appear in one listing, and the device number tells their lines apart.
        QVERIFY(both[0].devnum != both[4].devnum);
        // value(0) gives a default line when nothing was parsed, so an empty listing fails the
        // comparison instead of reading out of range.
        QCOMPARE(listing(QStringLiteral("list_serial_unknown")).value(0).serial, QStringLiteral("UNKNOWN"));
        QCOMPARE(listing(QStringLiteral("list_text_serial")).value(0).serial, QStringLiteral("STM32FxSTM32"));

        // Printed raw between quotes, the name may hold one; a "\r" end is dropped.
        const DFU::ListingLine quoted = DFU::make_ListingLine(QStringLiteral(
            "Found DFU: [0483:df11] ver=2200, devnum=7, cfg=1, intf=0, path=\"3-1.2\", alt=1, "
            "name=\"@A \"b\"/0x08000000/01*016Kg\", serial=\"AB\"\r"));
        QVERIFY(quoted.valid);
        // Ending the name at the first quote after its start would give only "@A ".
        QCOMPARE(quoted.name, QStringLiteral("@A \"b\"/0x08000000/01*016Kg"));
        QCOMPARE(quoted.serial, QStringLiteral("AB"));
        QCOMPARE(quoted.path, QStringLiteral("3-1.2"));

        // A run-time entry, an entry without a serial and an ordinary message must all be refused,
        // since listing() relies on this flag to skip them.
        for (const QString &other : {
                 QStringLiteral("Found Runtime: [0483:df11] ver=2200, devnum=5, cfg=1, intf=0, path=\"1-1\", "
                                "alt=0, name=\"x\", serial=\"AA\""),
                 QStringLiteral("Found DFU: [0483:df11] ver=2200, devnum=5, cfg=1, intf=0, path=\"1-1\", alt=0, "
                                "name=\"x\""),
                 QStringLiteral("Deducing device DFU version from functional descriptor length"),
             })
            QVERIFY2(!DFU::make_ListingLine(other).valid, qPrintable(other));
    }

    void identity_data()
    {
        QTest::addColumn<QStringList>("settings");
        QTest::addColumn<qint64>("image");
        QTest::addColumn<bool>("exact");
        QTest::addColumn<bool>("is_unit");
        QTest::addColumn<QString>("reason");
        // Its first megabyte is laid out like the unit's flash. The rows below use mid(2) to drop
        // the "0|" where the reason quotes the name alone.
        const QString dual_bank =
            QStringLiteral("0|@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg,04*016Kg,01*064Kg,07*128Kg");

        QTest::newRow("the unit") << QStringList{"listing:list_unit"} << image_size << false << true << "";
        QTest::newRow("the unit, exact map") << QStringList{"listing:list_unit"} << image_size << true << true << "";
        QTest::newRow("the unit with a text serial")
            << QStringList{"listing:list_text_serial"} << image_size << false << true << "";
        // One byte more than the unit's map holds: 64 KB + 64 KB + 896 KB = 1048576.
        QTest::newRow("an image beyond the unit's flash")
            << QStringList{"listing:list_unit"} << qint64(1048577) << false << false
            << "alternate setting 0 (\"" + DFU::unit_flash_map
                   + "\") has no readable, erasable and writable flash for 1048577 bytes from 0x08000000";
        // The flash, 512 x 2 KB, would hold the image. The OTP area decides: setting 2 starts at
        // 0x1FFF7000, and setting 1 does not stand in for it although it starts at 0x1FFF7800.
        QTest::newRow("STM32L4") << QStringList{"3|@Device Feature/0xFFFF0000/01*004 e",
                                                "2|@OTP Memory /0x1FFF7000/01*0001Ke",
                                                "1|@Option Bytes  /0x1FFF7800/01*040 e",
                                                "0|@Internal Flash  /0x08000000/0512*02Kg"}
                                 << image_size << false << false
                                 << "alternate setting 2 (\"@OTP Memory /0x1FFF7000/01*0001Ke\") has no readable "
                                    "512-byte area at 0x1FFF7800";
        QTest::newRow("dual-bank F42x") << QStringList{unit_otp, dual_bank} << image_size << false << true << "";
        // The same settings pass the row above, because the image fits. Only the exact comparison
        // of the map turns them down.
        QTest::newRow("dual-bank F42x, exact map")
            << QStringList{unit_otp, dual_bank} << image_size << true << false
            << "alternate setting 0 (\"" + dual_bank.mid(2) + "\") is not the flash of the unit's chip (\""
                   + DFU::unit_flash_map + "\")";
        // 64 KB + 64 KB + 384 KB make 524288 bytes, less than the image needs.
        QTest::newRow("F401 with 512 KB")
            << QStringList{unit_otp, "0|@Internal Flash  /0x08000000/04*016Kg,01*064Kg,03*128Kg"} << image_size
            << false << false
            << "alternate setting 0 (\"@Internal Flash  /0x08000000/04*016Kg,01*064Kg,03*128Kg\") has no readable, "
               "erasable and writable flash for 788000 bytes from 0x08000000";
        // This setting 0 has no segments either, yet the reason names setting 2: the OTP area is
        // checked before the flash.
        QTest::newRow("another maker's board, one setting") << QStringList{"0|Flash"} << image_size << false << false
                                                            << "no alternate setting 2 (the OTP area)";
        QTest::newRow("no setting 0") << QStringList{unit_otp, "1|@Option Bytes  /0x1FFFC000/01*016 e"} << image_size
                                      << false << false << "no alternate setting 0 (the flash)";
        QTest::newRow("read-only flash")
            << QStringList{unit_otp, "0|@Internal Flash  /0x08000000/04*016Ka,01*064Ka,07*128Ka"} << image_size
            << false << false
            << "alternate setting 0 (\"@Internal Flash  /0x08000000/04*016Ka,01*064Ka,07*128Ka\") has no readable, "
               "erasable and writable flash for 788000 bytes from 0x08000000";
        // Type e: readable and writable; a write erases its sectors first.
        QTest::newRow("flash that cannot be erased")
            << QStringList{unit_otp, "0|@Internal Flash  /0x08000000/04*016Ke,01*064Ke,07*128Ke"} << image_size
            << false << false
            << "alternate setting 0 (\"@Internal Flash  /0x08000000/04*016Ke,01*064Ke,07*128Ke\") has no readable, "
               "erasable and writable flash for 788000 bytes from 0x08000000";
        // The sizes add up to 983040 bytes, enough for the image, but 0x08010000 to 0x0801FFFF is
        // not covered. The flash must be continuous from its start.
        QTest::newRow("a gap in the flash")
            << QStringList{unit_otp, "0|@Internal Flash  /0x08000000/04*016Kg/0x08020000/07*128Kg"} << image_size
            << false << false
            << "alternate setting 0 (\"@Internal Flash  /0x08000000/04*016Kg/0x08020000/07*128Kg\") has no readable, "
               "erasable and writable flash for 788000 bytes from 0x08000000";
        // As many bytes as the unit's 512 + 16, but in one segment: the area must be a segment of
        // exactly 512 bytes. The listing brings a second setting 2, and the first one counts.
        QTest::newRow("OTP area of 528 bytes") << QStringList{"2|@OTP Memory /0x1FFF7800/01*528 e", "listing:list_unit"}
                                               << image_size << false << false
                                               << "alternate setting 2 (\"@OTP Memory /0x1FFF7800/01*528 e\") has no "
                                                  "readable 512-byte area at 0x1FFF7800";
        // Same addresses and sizes as the unit; only the type d, which is not readable, makes the
        // difference.
        QTest::newRow("OTP area that cannot be read")
            << QStringList{"2|@OTP Memory /0x1FFF7800/01*512 d,01*016 e", "0|" + DFU::unit_flash_map} << image_size
            << false << false
            << "alternate setting 2 (\"@OTP Memory /0x1FFF7800/01*512 d,01*016 e\") has no readable 512-byte area at "
               "0x1FFF7800";
    }

    void identity()
    {
        QFETCH(QStringList, settings);
        QFETCH(qint64, image);
        QFETCH(bool, exact);
        QFETCH(bool, is_unit);
        QFETCH(QString, reason);
        // The leading :: is needed because QFETCH has declared a local variable that hides the
        // settings() function.
        const DFU::IdentityCheck check = DFU::check_unit_identity(::settings(settings), image, exact);
        // Compared before the flag, so that a wrong verdict shows its reason text and not just
        // true against false.
        QCOMPARE(check.reason, reason);
        QCOMPARE(check.is_unit, is_unit);
    }
};

// Runs the tests without creating an application object, so nothing tested here may depend on one
// or on its event loop.
QTEST_APPLESS_MAIN(TestUnitIdentity)
#include "tst_unit_identity.moc"
