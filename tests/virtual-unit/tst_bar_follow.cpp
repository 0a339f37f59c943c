// The comparison of the window's bar with the unit's own flash steps, on
// made-up traces in the very lines the boot loader and the program driver print.
#include <QRegularExpression>
#include <QTest>

#include <algorithm>
#include <cmath>

#include "virtual-unit/bar_follow.h"

using namespace bar_follow;

namespace {

constexpr quint32 base = 0x08000000;
constexpr quint32 image = 788000; // the carried image: ends inside the 11th sector

// Where the unit stands after each step, in percent of the phase.
struct Event {
    double ms;
    double percent;
};

struct Phase {
    QString lines;
    QVector<Event> events;
};

QString unit_line(const char* kind, quint32 address, quint32 bytes, double ms)
{
    return QString("%1 0x%2 %3 %4\n").arg(kind).arg(address, 8, 16, QChar('0')).arg(bytes).arg(ms, 0, 'f', 3);
}

// Sector by sector, as far as the image reaches; a sector every `each` ms.
Phase erasing(double from, double each)
{
    Phase p;
    quint32 at = 0;
    for (int s = 0; at < image; ++s) {
        const quint32 length = s < 4 ? 16384 : s == 4 ? 65536 : 131072;
        const double ms = from + (s + 1) * each;
        p.lines += unit_line("erased", base + at, length, ms);
        at += length;
        p.events.append({ms, 100.0 * std::min(at, image) / image});
    }
    return p;
}

// 2048-byte blocks (the last one short) from `address`, one every `each` ms.
Phase blocks(const char* kind, quint32 address, quint32 bytes, double from, double each)
{
    Phase p;
    int n = 0;
    for (quint32 done = 0; done < bytes; ++n) {
        const quint32 block = std::min<quint32>(2048, bytes - done);
        const double ms = from + (n + 1) * each;
        p.lines += unit_line(kind, address + done, block, ms);
        done += block;
        p.events.append({ms, 100.0 * done / bytes});
    }
    return p;
}

// The same lines with the bar hidden.
QString hidden(QString lines)
{
    return lines.replace(QRegularExpression("^(BAR\\|[^|]*)\\|1\\|", QRegularExpression::MultilineOption),
                         "\\1|0|");
}

QString bar_line(double ms, int value, const QString& format, int maximum = 100)
{
    return QString("BAR|%1|1|0|%2|%3|%4\n").arg(ms, 0, 'f', 3).arg(maximum).arg(value).arg(format);
}

// A bar that shows 0 at the phase's start and then follows its steps `delay`
// ms later, `behind` points behind (negative: ahead), in whole percent as
// dfu-util counts them.
QString bar_after(const Phase& p, const QString& format, double delay, double behind)
{
    QString out = bar_line(p.events.first().ms - 200, 0, format);
    for (const Event& e : p.events) {
        const int value = int(std::floor(std::clamp(e.percent - behind, 0.0, 100.0)));
        out += bar_line(e.ms + delay, value, format);
    }
    return out;
}

// The unit's steps of a whole upgrade: a small information read, the erase
// (a sector every 600 ms), the write (a block every 8 ms), the unit away,
// another small read and the read-back (a block every 3 ms).
struct Upgrade {
    Phase info = blocks("read", base + 0x4000, 2048, 0, 5);
    Phase erase = erasing(1000, 600);
    Phase write = blocks("programmed", base, image, 8000, 8);
    Phase info_again = blocks("read", base + 0x4000, 2048, 15000, 5);
    Phase read = blocks("read", base, image, 16000, 3);

    QString unit() const
    {
        return "ready\n" + info.lines + erase.lines + write.lines + "left\nready\n" + info_again.lines + read.lines;
    }
};

} // namespace

class TestBarFollow : public QObject {
    Q_OBJECT

private slots:
    void compare_traces_data()
    {
        QTest::addColumn<QString>("unit");
        QTest::addColumn<QString>("bar");
        QTest::addColumn<QStringList>("failing");
        QTest::addColumn<QString>("fault");

        const Upgrade u;
        const QString noise = "WINDOW|B3: writing|button=0|status=x|bar=1|format=|value=0\nSTATUS|x\n";
        const QString erase_ok = bar_after(u.erase, "Erasing %p%", 40, 4);
        const QString write_ok = bar_after(u.write, "Writing %p%", 40, 4);
        const QString read_ok = bar_after(u.read, "Reading %p%", 40, 4);
        const QString gone = "BAR|15500.000|0|0|100|100|Writing %p%\n";

        QTest::newRow("a bar within 10 points in every phase passes")
            << u.unit() << noise + erase_ok + write_ok + gone + read_ok + noise << QStringList() << "";
        // 99 % while the last sector is erased is right: that sector holds only
        // the image's last 1568 bytes.
        QTest::newRow("a bar level with the unit passes")
            << u.unit() << bar_after(u.erase, "Erasing", 5, 0) + bar_after(u.write, "Writing", 5, 0) +
                               bar_after(u.read, "Reading", 5, 0)
            << QStringList() << "";
        // The unit writes 9.7 % in 300 ms: 25 points behind is 15 from any of those.
        QTest::newRow("a write 25 points behind fails")
            << u.unit() << erase_ok + bar_after(u.write, "Writing %p%", 40, 25) + read_ok << QStringList{"write"}
            << "points from the unit's";
        QTest::newRow("an erase 20 points behind fails")
            << u.unit() << bar_after(u.erase, "Erasing %p%", 40, 20) + write_ok + read_ok << QStringList{"erase"}
            << "points from the unit's";
        QTest::newRow("a read-back 16 points ahead fails")
            << u.unit() << erase_ok + write_ok + bar_after(u.read, "Reading %p%", 40, -16) << QStringList{"read"}
            << "points from the unit's";
        // Steps of the right size, but a second late while the unit moves on.
        QTest::newRow("a write a second late fails")
            << u.unit() << erase_ok + bar_after(u.write, "Writing %p%", 1000, 0) + read_ok << QStringList{"write"}
            << "points from the unit's";
        // Checked at every moment a value stands, not only when it is set.
        QTest::newRow("a bar standing still while the unit moves fails")
            << u.unit()
            << erase_ok + bar_line(8000, 0, "Writing %p%") + bar_line(u.write.events.last().ms + 40, 100,
                                                                       "Writing %p%") + read_ok
            << QStringList{"write"} << "the bar showed 0.0 %";
        QString full_early = erase_ok;
        full_early.replace(bar_line(u.erase.events.last().ms + 40, 100, "Erasing %p%"), "");
        full_early += bar_line(u.erase.events[u.erase.events.size() - 2].ms + 40, 1000, "Erasing %p%", 1000);
        QTest::newRow("an erase full before its last sector fails")
            << u.unit() << full_early + write_ok + read_ok << QStringList{"erase"} << "before the unit's last step";
        QString timed;
        for (int s = 0; s <= 60; ++s)
            timed += bar_line(8000 + 1000 * s, s * 100 / 60, "Upgrading firmware");
        QTest::newRow("a timed bar with other texts fails every phase")
            << u.unit() << timed + "BAR|16000.000|1|0|100|100|Uploading & verifying\n"
            << QStringList{"erase", "write", "read"} << "never showed this phase";
        QTest::newRow("a busy erase bar fails")
            << u.unit() << "BAR|1000.000|1|0|0|0|Erasing\n" + write_ok + read_ok << QStringList{"erase"}
            << "busy";
        QTest::newRow("a hidden bar does not count")
            << u.unit() << hidden(erase_ok) + write_ok + read_ok
            << QStringList{"erase"} << "never showed this phase";
    }

    void compare_traces()
    {
        QFETCH(QString, unit);
        QFETCH(QString, bar);
        QFETCH(QStringList, failing);
        QFETCH(QString, fault);

        QList<UnitStep> steps;
        for (const QString& line : unit.split('\n')) {
            UnitStep s;
            if (parse_unit_line(line, &s))
                steps.append(s);
        }
        QList<BarStamp> stamps;
        for (const QString& line : bar.split('\n')) {
            BarStamp b;
            if (parse_bar_line(line, &b))
                stamps.append(b);
        }
        const QList<PhaseResult> results = compare(steps, stamps);
        QCOMPARE(results.size(), 3);
        for (const PhaseResult& r : results) {
            const QString text = describe(r);
            const bool fails = failing.contains(phase_name(r.phase));
            QVERIFY2(r.faults.isEmpty() != fails, qPrintable(text));
            if (fails)
                QVERIFY2(r.faults.join(' ').contains(fault), qPrintable(text));
        }
        // The phases measured in the image's bytes; the read-back, not the small reads.
        QCOMPARE(results[0].unit_bytes, qint64(image));
        QCOMPARE(results[1].unit_bytes, qint64(image));
        QCOMPARE(results[2].unit_bytes, qint64(image));
        QCOMPARE(results[2].unit_first_ms, 16003.0);
    }

    void lines_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("unit");
        QTest::addColumn<bool>("bar");

        QTest::newRow("erased") << "erased 0x08020000 131072 5123.250" << true << false;
        QTest::newRow("programmed, carriage return") << "programmed 0x08000800 2048 17.5\r" << true << false;
        QTest::newRow("read") << "read 0x080c0000 1568 99" << true << false;
        QTest::newRow("erased, with its busy time") << "erased 0x08000000 16384 250.5 250.000" << true << false;
        QTest::newRow("busy time not a number") << "erased 0x08000000 16384 250.5 x" << false << false;
        QTest::newRow("unit event") << "ready" << false << false;
        QTest::newRow("bus event") << "bus ready 1234.500" << false << false;
        QTest::newRow("address not hex") << "erased 08020000 131072 5.0" << false << false;
        QTest::newRow("no time") << "programmed 0x08000800 2048" << false << false;
        QTest::newRow("bar") << "BAR|1234.500|1|0|788000|2048|Writing %p%" << false << true;
        QTest::newRow("bar, '|' in its text") << "BAR|1.000|0|0|100|5|a|b" << false << true;
        QTest::newRow("bar cut short") << "BAR|1.000|1|0|100" << false << false;
        QTest::newRow("bar, value not a number") << "BAR|1.000|1|0|100|x|Erasing" << false << false;
        QTest::newRow("window line") << "WINDOW|B3: x|button=1|status=|bar=1|format=|value=0" << false << false;
    }

    void lines()
    {
        QFETCH(QString, line);
        QFETCH(bool, unit);
        QFETCH(bool, bar);
        UnitStep s;
        BarStamp b;
        QCOMPARE(parse_unit_line(line, &s), unit);
        QCOMPARE(parse_bar_line(line, &b), bar);
        if (bar && line.endsWith("a|b"))
            QCOMPARE(b.format, QString("a|b"));
        if (unit)
            QCOMPARE(s.busy_ms, line.count(' ') == 4 ? 250.0 : 0.0);
    }
};

QTEST_APPLESS_MAIN(TestBarFollow)
#include "tst_bar_follow.moc"
