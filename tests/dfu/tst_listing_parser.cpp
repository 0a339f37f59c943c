// The device listing parser and the scan, on listings as dfu-util 0.11 prints them.

#include "dfu/command.h"
#include "dfu/listing_parser.h"
#include "helpers/log_capture.h"

#include <QtTest>

namespace {

const QString fake_child = QStringLiteral(FAKE_CHILD);

const QString banner = QStringLiteral(
    "dfu-util 0.11\n\n"
    "Copyright 2005-2009 Weston Schmidt, Harald Welte and OpenMoko Inc.\n"
    "Copyright 2010-2021 Tormod Volden and Stefan Schmidt\n"
    "This program is Free Software and has ABSOLUTELY NO WARRANTY\n"
    "Please report bugs to http://sourceforge.net/p/dfu-util/tickets/\n\n");

// One listing line of a unit in its boot loader, for alternate setting alt.
QString line(int alt, const QString &serial, const QString &head = QStringLiteral("Found DFU: [0483:df11] ver=2200"))
{
    static const char *const names[] = {
        "@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg",
        "@Option Bytes  /0x1FFFC000/01*016 e",
        "@OTP Memory /0x1FFF7800/01*512 e,01*016 e",
        "@Device Feature/0xFFFF0000/01*004 e",
    };
    return QStringLiteral("%1, devnum=5, cfg=1, intf=0, path=\"1-1\", alt=%2, name=\"%3\", serial=\"%4\"")
        .arg(head).arg(alt).arg(QLatin1String(names[alt % 4]), serial);
}

// The lines of one unit, highest alternate setting first, as dfu-util lists them.
QString unit(const QString &serial, int alts = 4, const QString &end = QStringLiteral("\n"))
{
    QString text;
    for (int alt = alts - 1; alt >= 0; --alt)
        text += line(alt, serial) + end;
    return text;
}

// A text as the debug stream writes it (the lines here hold no backslashes).
QString quoted(QString text)
{
    return QLatin1Char('"') + text.replace(QLatin1Char('"'), QLatin1String("\\\"")) + QLatin1Char('"');
}

} // namespace

class TestListingParser : public QObject {
    Q_OBJECT

private slots:
    void patterns()
    {
        QCOMPARE(DfuUtilParser::prefix_RE, QStringLiteral("^Found DFU: \\[0483:df11\\] ver=2200"));
        QCOMPARE(DfuUtilParser::prefix_RE.size(), 34);
        QCOMPARE(DfuUtilParser::extract_serial_RE, QStringLiteral("serial=\\\"([0-9a-fA-F]+)\\\""));
        QCOMPARE(DfuUtilParser::extract_serial_RE.size(), 25);
    }

    void parse_data()
    {
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QStringList>("serials");
        QTest::addColumn<QStringList>("debug_lines");

        const QString serial = QStringLiteral("315A28A0B956");
        const QStringList one{serial};
        const QStringList none;

        QTest::newRow("empty text") << QString() << "no_dfu_device" << none << none;
        QTest::newRow("banner only") << banner << "no_dfu_device" << none << none;
        QTest::newRow("one unit") << unit(serial) << "one_dfu_device" << one << none;
        QTest::newRow("one unit after banner")
            << banner + unit(serial) << "one_dfu_device" << one << none;
        QTest::newRow("CR LF line ends")
            << unit(serial, 4, "\r\n") << "one_dfu_device" << one << none;
        QTest::newRow("no final line feed")
            << unit(serial).chopped(1) << "one_dfu_device" << one << none;
        QTest::newRow("lower-case serial")
            << unit("315a28a0b956") << "one_dfu_device" << QStringList{"315a28a0b956"} << none;
        QTest::newRow("three lines") << unit(serial, 3) << "invalid_dfu_device" << one << none;
        QTest::newRow("five lines")
            << unit(serial) + line(0, serial) + "\n" << "invalid_dfu_device" << one << none;
        QTest::newRow("two units")
            << unit(serial) + unit("2087389E5753") << "multiple_dfu_devices"
            << QStringList{serial, "2087389E5753"} << none;
        QTest::newRow("unit listed again after another")
            << unit(serial, 2) + unit("2087389E5753") + unit(serial, 2) << "multiple_dfu_devices"
            << QStringList{serial, "2087389E5753", serial} << none;
        QTest::newRow("mixed-case serials")
            << line(3, "315A28A0B956") + "\n" + line(2, "315A28A0B956") + "\n"
                   + line(1, "315a28a0b956") + "\n" + line(0, "315a28a0b956") + "\n"
            << "multiple_dfu_devices" << QStringList{"315A28A0B956", "315a28a0b956"} << none;

        // Lines that are not a suitable boot loader do not count towards the four.
        const QString others = line(0, "AAAA", "Found DFU: [1d50:6017] ver=0100") + "\n"
            + line(0, "BBBB", "Found DFU: [0483:df12] ver=2200") + "\n"
            + line(0, "CCCC", "Found DFU: [0483:df11] ver=2100") + "\n"
            + line(0, "DDDD", "Found Runtime: [0483:df11] ver=2200") + "\n"
            + line(0, "EEEE", " Found DFU: [0483:df11] ver=2200") + "\n"
            + "dfu-util: Cannot open DFU device 0483:df11 found on devnum 5 (LIBUSB_ERROR_ACCESS)\n";
        QTest::newRow("other devices ignored")
            << others + unit(serial) + others << "one_dfu_device" << one << none;
        QTest::newRow("other devices only") << others << "no_dfu_device" << none << none;

        // A suitable line without a readable serial ends the parse at once.
        const QString unknown = line(1, "UNKNOWN");
        QTest::newRow("serial UNKNOWN")
            << line(3, serial) + "\n" + line(2, serial) + "\n" + unknown + "\n" + line(0, serial) + "\n"
            << "no_dfu_device" << one << QStringList{quoted(unknown)};
        const QString no_serial = QStringLiteral(
            "Found DFU: [0483:df11] ver=2200, devnum=5, cfg=1, intf=0, path=\"1-1\", alt=0");
        QTest::newRow("serial missing, before a good unit")
            << no_serial + "\n" + unit(serial) << "no_dfu_device" << none
            << QStringList{quoted(no_serial)};
        QTest::newRow("empty serial")
            << unit(serial) + line(0, QString()) + "\n" << "no_dfu_device" << one
            << QStringList{quoted(line(0, QString()))};
    }

    void parse()
    {
        QFETCH(QString, output);
        QFETCH(QString, status);
        QFETCH(QStringList, serials);
        QFETCH(QStringList, debug_lines);

        LogCapture log;
        const DfuUtilParser parser(output);
        QCOMPARE(parser.status_as_string(), status);
        QCOMPARE(parser.serials, serials);
        QCOMPARE(log.lines(QtDebugMsg), debug_lines);
        QCOMPARE(log.lines().size(), debug_lines.size());

        const DFU::ScanResult scan = DFU::scan_for_devices(output);
        QCOMPARE(scan.code, status == "one_dfu_device" ? 0 : 1);
        QStringList found;
        for (const DFU::DeviceItem &item : scan.devices)
            found << item.serial;
        QCOMPARE(found, serials);
    }

    void status_names()
    {
        DfuUtilParser parser{QString()};
        const QStringList names{"no_dfu_device", "one_dfu_device", "invalid_dfu_device",
                                "multiple_dfu_devices", ""};
        for (int value = 0; value < names.size(); ++value) {
            parser.status = DfuUtilParser::Status(value);
            QCOMPARE(parser.status_as_string(), names[value]);
        }
    }

    void make_scan_data()
    {
        QTest::addColumn<QString>("exit_code");
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("devices");
        QTest::newRow("listing exits 0") << "0" << 0 << 1;
        // A failed listing is not parsed, whatever it printed.
        QTest::newRow("listing fails") << "1" << 1 << 0;
    }

    void make_scan()
    {
        QFETCH(QString, exit_code);
        QFETCH(int, code);
        QFETCH(int, devices);
        const auto saved = DFU::commands;
        DFU::commands[DFU::list].program = fake_child;
        DFU::commands[DFU::list].args = QStringList{"--out", banner + unit("315A28A0B956"), "--exit", exit_code};

        LogCapture log;
        const DFU::ScanResult scan = DFU::make_scan();
        DFU::commands = saved;
        // A healthy scan loop leaves no trace in the log.
        if (code == 0)
            QCOMPARE(log.lines(), QStringList{});
        QCOMPARE(scan.code, code);
        QCOMPARE(scan.devices.size(), devices);
        if (devices)
            QCOMPARE(scan.devices.first().serial, QStringLiteral("315A28A0B956"));
    }
};

QTEST_GUILESS_MAIN(TestListingParser)
#include "tst_listing_parser.moc"
