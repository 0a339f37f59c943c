// The scan of dfu-util's device listing, on listings as dfu-util 0.11 prints
// them: the unit's, other STM32 boot loaders', other makers' boards.

#include "dfu/command.h"
#include "dfu/listing_parser.h"
#include "dfu_fixtures.h"
#include "helpers/log_capture.h"

#include <QtTest>

Q_DECLARE_METATYPE(DFU::ScanProblem)

namespace {

// The scan accepts a chip only if its flash can hold this many bytes. The f405 map offers 4*16 +
// 64 + 7*128 = 1024 KiB, or 1048576 bytes, which is enough.
constexpr qint64 image_size = 788000; // software/resources/firmware.bin

// FAKE_CHILD must expand to a string literal, since QStringLiteral takes nothing else.
const QString fake_child = QStringLiteral(FAKE_CHILD);

// Text that stands before the device lines. Rows that put it in front expect the same units as
// without it, so the scan has to pass over lines that describe no device.
const QString banner = QStringLiteral(
    "dfu-util 0.11\n\n"
    "Copyright 2005-2009 Weston Schmidt, Harald Welte and OpenMoko Inc.\n"
    "Copyright 2010-2021 Tormod Volden and Stefan Schmidt\n"
    "This program is Free Software and has ABSOLUTELY NO WARRANTY\n"
    "Please report bugs to http://sourceforge.net/p/dfu-util/tickets/\n\n");

// The alternate settings' names, setting 0 first, as each boot loader prints them.
const QStringList f405{"@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg",
                       "@Option Bytes  /0x1FFFC000/01*016 e", "@OTP Memory /0x1FFF7800/01*512 e,01*016 e",
                       "@Device Feature/0xFFFF0000/01*004 e"};
// Flash of 512*2 KiB is large enough for the image, so this chip fails on its one-time area alone:
// 1 KiB from 0x1FFF7000 ends at 0x1FFF73FF and does not reach 0x1FFF7800.
const QStringList l4{"@Internal Flash   /0x08000000/512*0002Kg", "@Option Bytes   /0x1FFF7800/01*040 e",
                     "@OTP Memory   /0x1FFF7000/01*0001Ke", "@Device Feature   /0xFFFF0000/01*004 e"};
// Two banks with the f405 layout each, 2 MiB together. The map has commas inside the quoted name,
// so a listing line cannot simply be split at commas.
const QStringList f42x{"@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg,04*016Kg,01*064Kg,07*128Kg",
                       "@Option Bytes  /0x1FFFC000/01*016 e/0x1FFEC000/01*016 e",
                       "@OTP Memory /0x1FFF7800/01*512 e,01*016 e", "@Device Feature/0xFFFF0000/01*004 e"};
// The same as f405 except for the flash: 4*16 + 64 + 3*128 = 512 KiB, or 524288 bytes, less than
// the 788000 of the image.
const QStringList f401{"@Internal Flash  /0x08000000/04*016Kg,01*064Kg,03*128Kg",
                       "@Option Bytes  /0x1FFFC000/01*016 e", "@OTP Memory /0x1FFF7800/01*512 e,01*016 e",
                       "@Device Feature/0xFFFF0000/01*004 e"};

// The lines of one device, highest alternate setting first, as dfu-util lists them.
QString device(const QString &serial, const QString &path = QStringLiteral("1-1"), int devnum = 5,
               const QStringList &names = f405, const QString &id = QStringLiteral("[0483:df11] ver=2200"))
{
    // One line per name, where the position in the list is the alternate setting number: four
    // names give alt=3 down to alt=0, so setting 0, the flash, comes last.
    QString text;
    for (int alt = names.size() - 1; alt >= 0; --alt)
        text += QStringLiteral("Found DFU: %1, devnum=%2, cfg=1, intf=0, path=\"%3\", alt=%4, name=\"%5\", "
                               "serial=\"%6\"\n")
                    .arg(id).arg(devnum).arg(path).arg(alt).arg(names[alt], serial);
    // The text ends with a line feed. Rows that chop characters off the end count on that, and
    // several devices can be joined with a plus.
    return text;
}

// Gives the standard output half of a recorded dfu-util run. The error output half is read
// separately where a row needs it.
QString fixture(const char *name)
{
    return QString::fromUtf8(fixtures::read(QLatin1String(name), "stdout"));
}

// This serial is also the one in the recorded listings of the unit, so it cannot be changed here
// without breaking the rows that use those fixtures.
const QString serial_1 = QStringLiteral("315A28A0B956");
const QString serial_2 = QStringLiteral("3267349C3131");
const QString text_serial = QStringLiteral("STM32FxSTM32");

} // namespace

// Qt Test runs each private slot as a test, and runs a slot that has a partner with the suffix
// _data once per row of that partner.
class TestListingParser : public QObject {
    Q_OBJECT

private slots:
    // The values of a row are streamed in the order of the columns, and scan() fetches them by
    // column name and type, so a new column has to be added in both places and in each row.
    void scan_data()
    {
        QTest::addColumn<QString>("listing");
        QTest::addColumn<QString>("filter_serial");
        QTest::addColumn<QString>("filter_path");
        QTest::addColumn<bool>("exact");          // a service build's exact flash map
        QTest::addColumn<DFU::ScanProblem>("problem");
        // The order of the entries counts: it is the order in which the scan returns the devices.
        QTest::addColumn<QStringList>("units");   // "serial path devnum"
        QTest::addColumn<QString>("detail");      // a part of it

        using P = DFU::ScanProblem;
        // What device(serial_1) yields with its default path and device number.
        const QString one = serial_1 + " 1-1 5";
        const QString none_attached;

        QTest::newRow("the unit (real listing)") << fixture("list_unit") << "" << "" << false << P::none
                                                 << QStringList{serial_1 + " 1-1 2"} << "";
        // The unit's own flash map has to pass the exact comparison too.
        QTest::newRow("the unit, service build") << fixture("list_unit") << "" << "" << true << P::none
                                                 << QStringList{serial_1 + " 1-1 2"} << "";
        // Having no unit is not a problem in itself: the problem stays none, but scan() still
        // expects code 1.
        QTest::newRow("no unit (real listing)") << fixture("list_no_unit") << "" << "" << false << P::none
                                                << QStringList() << "";
        QTest::newRow("CR LF line ends") << device(serial_1).replace("\n", "\r\n") << "" << "" << false
                                         << P::none << QStringList{one} << "";
        // The line without its line feed is alternate setting 0, the flash, so dropping an
        // unterminated line would lose the setting that the flash check needs.
        QTest::newRow("no final line feed") << banner + device(serial_1).chopped(1) << "" << "" << false
                                            << P::none << QStringList{one} << "";
        // Keeps settings 0 to 2. A missing setting 3 does not disqualify a unit.
        QTest::newRow("setting 3 not listed") << device(serial_1, "1-1", 5, f405.mid(0, 3)) << "" << ""
                                              << false << P::none << QStringList{one} << "";

        // Text serials: dfu-util's -S names such a unit exactly, while it is the only one.
        QTest::newRow("text serial (real listing)")
            << fixture("list_text_serial") << "" << "" << false << P::none
            << QStringList{text_serial + " 1-1 15"} << "";
        // Equal serials do not merge two devices into one: path and device number tell them apart.
        QTest::newRow("two units with one text serial")
            << device(text_serial) + device(text_serial, "1-2", 6) << "" << "" << false << P::several_units
            << QStringList{text_serial + " 1-1 5", text_serial + " 1-2 6"} << "2 units are attached";
        QTest::newRow("two units with one text serial, by path")
            << device(text_serial) + device(text_serial, "1-2", 6) << "" << "1-2" << false << P::none
            << QStringList{text_serial + " 1-2 6"} << "";
        // The serial filter leaves both units in, so the choice is still open and the problem
        // remains.
        QTest::newRow("two units with one text serial, by serial")
            << device(text_serial) + device(text_serial, "1-2", 6) << text_serial << "" << false
            << P::several_units << QStringList{text_serial + " 1-1 5", text_serial + " 1-2 6"} << "";

        // The message quotes the offending line, and the expected part stops before the device
        // number.
        QTest::newRow("serial UNKNOWN (real listing)")
            << fixture("list_serial_unknown") << "" << "" << false << P::unreadable_serial << QStringList()
            << "the serial number of the unit cannot be read, so it cannot be addressed alone: Found DFU: "
               "[0483:df11] ver=2200, devnum=";
        QTest::newRow("empty serial") << device(QString()) << "" << "" << false << P::unreadable_serial
                                      << QStringList() << "cannot be read";
        // Alters the line of setting 1 only. The search text must match the format of device()
        // exactly, otherwise nothing is replaced and the row tests an ordinary unit.
        QTest::newRow("serials differ between settings")
            << device(serial_1).replace(QString("alt=1, name=\"%1\", serial=\"%2\"").arg(f405[1], serial_1),
                                        QString("alt=1, name=\"%1\", serial=\"%2\"").arg(f405[1], serial_2))
            << "" << "" << false << P::unreadable_serial << QStringList() << "";

        QTest::newRow("two units") << device(serial_1) + device(serial_2, "1-2", 6) << "" << "" << false
                                   << P::several_units << QStringList{one, serial_2 + " 1-2 6"}
                                   << "serial \"315A28A0B956\" on path 1-1, serial \"3267349C3131\" on path 1-2";
        QTest::newRow("two units, by serial") << device(serial_1) + device(serial_2, "1-2", 6) << serial_2
                                              << "" << false << P::none << QStringList{serial_2 + " 1-2 6"}
                                              << "";
        QTest::newRow("two units, by path") << device(serial_1) + device(serial_2, "1-2", 6) << "" << "1-1"
                                            << false << P::none << QStringList{one} << "";
        // Both filters must hold for the same device. Here serial_1 is on path 1-1 while path 1-2
        // has serial_2, so nothing is left, and that is no problem.
        QTest::newRow("two units, filter matches neither")
            << device(serial_1) + device(serial_2, "1-2", 6) << serial_1 << "1-2" << false << P::none
            << QStringList() << "";
        // The same path and serial, another device number: the unit came back, or another one is there.
        QTest::newRow("one path, two device numbers")
            << device(serial_1) + device(serial_1, "1-1", 7) << "" << "" << false << P::several_units
            << QStringList{one, serial_1 + " 1-1 7"} << "";
        // With a second unit present, the count decides: the result is several_units rather than
        // unreadable_serial, and the unit without a readable serial is still listed.
        QTest::newRow("a unit beside one whose serial is UNKNOWN")
            << device(serial_1) + device("UNKNOWN", "1-2", 6) << "" << "" << false << P::several_units
            << QStringList{one, "UNKNOWN 1-2 6"} << "";

        // Another maker's board is no unit and does not hide one.
        QTest::newRow("beside another maker's board (real listing)")
            << fixture("list_other_board") << "" << "" << false << P::none
            << QStringList{serial_1 + " 1-1 16"} << "";
        // Reported only because no unit is there; beside a unit, as in the row before, the other
        // board goes unmentioned.
        QTest::newRow("another maker's board alone")
            << device("0001", "2-1", 9, QStringList{"Flash"}, "[1209:2444] ver=0200") << "" << "" << false
            << P::another_device << QStringList()
            << "the device [1209:2444] ver=0200 on path 2-1 (devnum 9, serial \"0001\") is not an STM32 "
               "boot loader of version 2200";
        // Vendor and product match the unit, so the version alone rules this device out.
        QTest::newRow("another boot loader version")
            << device(serial_1, "1-1", 5, f405, "[0483:df11] ver=2100") << "" << "" << false
            << P::another_device << QStringList() << "ver=2100";
        // Run-time lines are ignored altogether: the result is the same as with nothing attached,
        // not another_device.
        QTest::newRow("a run-time device") << device(serial_1).replace("Found DFU", "Found Runtime") << ""
                                           << "" << false << P::none << QStringList() << "";

        // Other STM32 boot loaders of version 2200 with four settings.
        QTest::newRow("STM32L4")
            << device("2064378D5739", "1-1", 5, l4) << "" << "" << false << P::another_device << QStringList()
            << "alternate setting 2 (\"@OTP Memory   /0x1FFF7000/01*0001Ke\") has no readable 512-byte area "
               "at 0x1FFF7800";
        // The one-time area is where the unit has it, so the row reaches the flash size check:
        // 524288 bytes available against 788000 needed.
        QTest::newRow("STM32F401, text serial")
            << device(text_serial, "1-1", 5, f401) << "" << "" << false << P::another_device << QStringList()
            << "has no readable, erasable and writable flash for 788000 bytes";
        // The ordinary check asks only for enough flash, so a larger chip passes as a unit.
        QTest::newRow("dual-bank STM32F42x") << device("3859377E3436", "1-1", 5, f42x) << "" << "" << false
                                             << P::none << QStringList{"3859377E3436 1-1 5"} << "";
        // The same listing as in the row before, now refused, because the exact check wants the
        // very map of the unit's chip and not just enough room.
        QTest::newRow("dual-bank STM32F42x, service build")
            << device("3859377E3436", "1-1", 5, f42x) << "" << "" << true << P::another_device
            << QStringList() << "is not the flash of the unit's chip";
        QTest::newRow("the unit beside an STM32L4")
            << device(serial_1) + device("2064378D5739", "1-2", 6, l4) << "" << "" << false << P::none
            << QStringList{one} << "";
        // The filter applies before the kind of device is reported, otherwise the expected problem
        // would be another_device.
        QTest::newRow("an STM32L4 on another path than the filter's")
            << device("2064378D5739", "1-2", 6, l4) << "" << "1-1" << false << P::none << QStringList() << "";

        // A line cut short may be the unit's own: not taken for another device.
        QTest::newRow("last line cut") << device(serial_1).chopped(40) << "" << "" << false << P::unreadable_line
                                       << QStringList() << "a listing line cannot be read: Found DFU:";
        QTest::newRow("empty text") << QString() << "" << "" << false << P::none << QStringList() << "";
    }

    // Scans one listing and compares units, problem, code and detail with the row.
    void scan()
    {
        QFETCH(QString, listing);
        QFETCH(QString, filter_serial);
        QFETCH(QString, filter_path);
        QFETCH(bool, exact);
        QFETCH(DFU::ScanProblem, problem);
        QFETCH(QStringList, units);
        QFETCH(QString, detail);

        // Has to exist before the scan runs, so that the last check sees what the scan logged.
        LogCapture log;
        const DFU::ScanResult scan = DFU::scan_for_units(listing, image_size, exact, {filter_serial, filter_path});
        QStringList found;
        // Rebuilds the "serial path devnum" form of the units column, so one list comparison
        // covers number, order and identity of the devices.
        for (const DFU::DeviceItem &item : scan.devices)
            found << QStringLiteral("%1 %2 %3").arg(item.serial, item.path).arg(item.devnum);
        QCOMPARE(found, units);
        // Compared as numbers, so that a failure prints both values.
        QCOMPARE(int(scan.problem), int(problem));
        // Code 0 means exactly one unit and no problem. An empty listing has problem none but zero
        // units and so gives 1.
        QCOMPARE(scan.code, problem == DFU::ScanProblem::none && units.size() == 1 ? 0 : 1);
        QVERIFY2(scan.detail.contains(detail), qPrintable(scan.detail));
        // Whatever part of the text the row asks for, a reported problem must come with some
        // explanation.
        if (problem != DFU::ScanProblem::none)
            QVERIFY(!scan.detail.isEmpty());
        // The scan runs every half second: it logs nothing of its own.
        QCOMPARE(log.lines(), QStringList());
    }

    // Each row after the first changes one field against the unit in same_device(), so leaving
    // that field out of the comparison makes its row fail.
    void same_device_data()
    {
        QTest::addColumn<QString>("serial");
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("devnum");
        QTest::addColumn<bool>("same");
        QTest::newRow("all equal") << serial_1 << "1-1" << 5 << true;
        QTest::newRow("another serial") << serial_2 << "1-1" << 5 << false;
        QTest::newRow("another path") << serial_1 << "1-2" << 5 << false;
        QTest::newRow("another device number") << serial_1 << "1-1" << 7 << false;
    }

    void same_device()
    {
        QFETCH(QString, serial);
        QFETCH(QString, path);
        QFETCH(int, devnum);
        QFETCH(bool, same);
        const DFU::DeviceItem unit{serial_1, "1-1", 5};
        const DFU::DeviceItem other{serial, path, devnum};
        QCOMPARE(unit.same_device(other), same);
        // The comparison must give the same answer from either side.
        QCOMPARE(other.same_device(unit), same);
    }

    // A filter's path goes to dfu-util as "-p PATH": it then opens no device
    // on another port. The stand-in lists the unit only when it gets "-p 1-2".
    void make_scan_passes_the_path()
    {
        // A copy of the whole command table, taken before the listing command is replaced.
        const auto saved = DFU::commands;
        DFU::commands[DFU::list] =
            DFU::Command{FAKE_CHILD, {"--when-args", "-p", "1-2", "--out-env", "LISTING"}};
        // Must be set before make_scan starts the child, which takes its output from this
        // inherited variable.
        qputenv("LISTING", (banner + device(serial_2, "1-2", 6)).toUtf8());
        const DFU::ScanResult by_path = DFU::make_scan(image_size, {QString(), "1-2"});
        // The same child without a filter gets no path argument and prints no unit. That shows the
        // first scan found its unit through the argument.
        const DFU::ScanResult unfiltered = DFU::make_scan(image_size);
        qunsetenv("LISTING");
        DFU::commands = saved;
        // Also guards the next line: first() must not be called on an empty list, and code 0 comes
        // with one device.
        QCOMPARE(by_path.code, 0);
        QCOMPARE(by_path.devices.first().path, QString("1-2"));
        QCOMPARE(unfiltered.devices.size(), 0);
    }

    void make_scan_data()
    {
        QTest::addColumn<QString>("out");
        QTest::addColumn<QString>("err");
        // Text rather than a number, since it is handed to the child as a command line argument.
        QTest::addColumn<QString>("exit_code");
        QTest::addColumn<QString>("path");
        // Holds the numeric value of the ScanProblem, so reordering that enum changes what these
        // rows expect.
        QTest::addColumn<int>("problem");
        QTest::addColumn<int>("devices");
        QTest::addColumn<QString>("detail");
        const QString access = fixture("list_no_access");
        // The error output of the same recorded run. The access failure is told there, while the
        // exit code in these rows is 0.
        const QString access_err = QString::fromUtf8(fixtures::read("list_no_access", "stderr"));
        QTest::newRow("listing exits 0") << banner + device(serial_1) << "" << "0" << "" << 0 << 1 << "";
        QTest::newRow("by path") << banner + device(serial_1) << "" << "0" << "1-1" << 0 << 1 << "";
        // A failed listing is not parsed, whatever it printed.
        QTest::newRow("listing fails") << banner + device(serial_1) << "" << "1" << "" << 1 << 0 << "exit code 1";
        QTest::newRow("no access (real listing)") << access << access_err << "0" << "" << 2 << 0
                                                  << "dfu-util: Cannot open DFU device 0483:df11 found on devnum";
        // The access failure takes precedence over the other device in the listing, which alone
        // would be reported as not being a unit.
        QTest::newRow("no access beside another device")
            << banner + device(serial_1, "1-1", 5, l4) << access_err << "0" << "" << 2 << 0
            << "LIBUSB_ERROR_ACCESS";
        // A usable unit outweighs the access error: no problem is reported, and make_scan() then
        // also requires that nothing was logged.
        QTest::newRow("no access beside the unit") << banner + device(serial_1) << access_err << "0" << ""
                                                   << 0 << 1 << "";
    }

    void make_scan()
    {
        QFETCH(QString, out);
        QFETCH(QString, err);
        QFETCH(QString, exit_code);
        QFETCH(QString, path);
        QFETCH(int, problem);
        QFETCH(int, devices);
        QFETCH(QString, detail);
        const auto saved = DFU::commands;
        // Only program and arguments are replaced here; the rest of the listing command stays as
        // it was.
        DFU::commands[DFU::list].program = fake_child;
        DFU::commands[DFU::list].args = QStringList{"--out", out, "--err", err, "--exit", exit_code};

        LogCapture log;
        const DFU::ScanResult scan = DFU::make_scan(image_size, {QString(), path});
        // Put back before the first check, as a failing check leaves the function early.
        DFU::commands = saved;
        // A healthy scan loop leaves no trace in the log.
        if (problem == 0)
            QCOMPARE(log.lines(), QStringList{});
        QCOMPARE(int(scan.problem), problem);
        // The same rule as in scan(): success needs one device and no problem.
        QCOMPARE(scan.code, problem == 0 && devices == 1 ? 0 : 1);
        QCOMPARE(scan.devices.size(), devices);
        QVERIFY2(scan.detail.contains(detail), qPrintable(scan.detail));
    }
};

// Supplies a main() with a QCoreApplication, so the test needs no display. The moc include after
// it is needed because the Q_OBJECT class is declared in a .cpp file.
QTEST_GUILESS_MAIN(TestListingParser)
#include "tst_listing_parser.moc"
