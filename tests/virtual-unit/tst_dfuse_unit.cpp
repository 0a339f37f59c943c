// The emulated boot loader's model without a USB stack: flash semantics, the
// sector map, the DfuSe request sequence dfu-util uses, and its error paths.
#include <QTemporaryDir>
#include <QTest>

#include <fstream>

#include "bootloader/dfuse_unit.h"

using vunit::Unit;

namespace {

// The cast keeps only the low 8 bits, so a value outside 0 to 255 would wrap instead of failing.
std::vector<uint8_t> bytes(std::initializer_list<int> list)
{
    std::vector<uint8_t> v;
    for (int b : list)
        v.push_back(static_cast<uint8_t>(b));
    return v;
}

// Five bytes, the address with its low byte first: 0x41 with 0x08004010 becomes 41 10 40 00 08.
std::vector<uint8_t> address_command(uint8_t command, uint32_t address)
{
    return {command, static_cast<uint8_t>(address), static_cast<uint8_t>(address >> 8),
            static_cast<uint8_t>(address >> 16), static_cast<uint8_t>(address >> 24)};
}

// Builds the scenario in memory, without a file, so valid has to be set by hand. The 4 given to
// otp_area() is the code that upload() finds again at byte 4.
vunit::Scenario erased_unit(vunit::Fault fault = vunit::Fault::none)
{
    vunit::Scenario sc;
    sc.otp = bootloader::otp_area(4);
    // Programming can only clear bits, so from 0xff each byte can take whatever value a test
    // writes, and an untouched byte still reads 0xff.
    sc.flash.assign(vunit::flash_size, 0xff);
    sc.fault = fault;
    sc.valid = true;
    return sc;
}

// A block 0 command followed by the two GETSTATUS polls dfu-util makes.
// Returns the state shown by the second poll.
int command(Unit* u, const std::vector<uint8_t>& cmd, int* status = nullptr)
{
    // Sending the command alone does not show its result: the first poll must report dfuDNBUSY and
    // the second gives the outcome. Tests that need the busy reply itself make these requests on
    // their own.
    u->request(vunit::DNLOAD, 0, static_cast<uint16_t>(cmd.size()), cmd);
    const vunit::Reply busy = u->request(vunit::GETSTATUS, 0, 6, {});
    // The size is tested before byte 4 is read. The -1 makes a caller's comparison with a DFU
    // state fail, and *status is left as it was.
    if (busy.data.size() != 6 || busy.data[4] != vunit::dfuDNBUSY)
        return -1;
    const vunit::Reply done = u->request(vunit::GETSTATUS, 0, 6, {});
    // In the six-byte reply, byte 0 is the status and byte 4 the state; bytes 1 to 3 hold the poll
    // time that chip_timing() decodes.
    if (status)
        *status = done.data[0];
    return done.data[4];
}

// The flash steps carried out since the last call, as "E 08000000 16384;...".
QString steps(Unit* u)
{
    // Taking the steps also removes them from the unit, so a check sees only what happened since
    // the previous one. Adding or dropping a call changes what the next comparison expects.
    QString text;
    for (const vunit::FlashStep& s : u->take_steps())
        text += QString("%1 %2 %3;").arg(QChar(s.kind)).arg(s.address, 8, 16, QChar('0')).arg(s.bytes);
    return text;
}

} // namespace

// Each test builds its own Unit, so no flash content or DFU state passes from one test or data row
// to the next. The requests are plain calls that return a Reply, whose flags (stall, leave,
// vanish, restart) stand for what would happen on the bus.
class TestDfuseUnit : public QObject {
    Q_OBJECT

private slots:
    // Offsets count from the start of the flash. Four sectors of 16K end at 65536, one of 64K ends
    // at 131072, and seven of 128K (5 to 11) fill the rest up to 1048576.
    void sectors_data()
    {
        QTest::addColumn<uint>("offset");
        QTest::addColumn<int>("sector");
        QTest::newRow("first byte") << 0u << 0;
        QTest::newRow("end of the first 16K") << 16383u << 0;
        QTest::newRow("last 16K sector") << 65535u << 3;
        QTest::newRow("the 64K sector") << 65536u << 4;
        QTest::newRow("end of the 64K sector") << 131071u << 4;
        QTest::newRow("first 128K sector") << 131072u << 5;
        // 394000 - 131072 = 262928, which is two whole 128K sectors and 784 bytes, so this lies in
        // sector 5 + 2 = 7.
        QTest::newRow("middle of the carried image") << 394000u << 7;
        QTest::newRow("last byte") << 1048575u << 11;
    }

    void sectors()
    {
        QFETCH(uint, offset);
        QFETCH(int, sector);
        QCOMPARE(vunit::sector_of(offset), sector);
        // The sector is a half-open range: its start belongs to it, start plus length belongs to
        // the next. This ties the three functions of the map to one another.
        QVERIFY(vunit::sector_start(sector) <= offset);
        QVERIFY(offset < vunit::sector_start(sector) + vunit::sector_length(sector));
    }

    // As on the chip: programming clears bits only, so a write without an
    // erase leaves a mix of old and new; an erase works on whole sectors.
    void flash_programming_only_clears_bits()
    {
        Unit u(erased_unit());
        // The first byte of sector 1, so that at - 1 is the last byte of sector 0 and an erase
        // reaching too far would show.
        const uint32_t at = vunit::flash_base + 16384;
        QCOMPARE(u.program(at, bytes({0x0f, 0x3c})), vunit::OK);
        // Each cell becomes old AND new: 0x0f & 0xf0 = 0x00, while 0x3c & 0x3c stays 0x3c.
        QCOMPARE(u.program(at, bytes({0xf0, 0x3c})), vunit::OK);
        std::vector<uint8_t> got;
        // Reads one byte more on each side, to show that the writes touched nothing but their two
        // cells.
        QVERIFY(u.read(at - 1, 4, &got));
        QCOMPARE(got, bytes({0xff, 0x00, 0x3c, 0xff}));

        // An address inside the sector is enough: the bytes at its start, 100 before the given
        // address, are erased too.
        QCOMPARE(u.erase_sector(at + 100), vunit::OK);
        QVERIFY(u.read(at - 1, 4, &got));
        QCOMPARE(got, bytes({0xff, 0xff, 0xff, 0xff}));
        QCOMPARE(u.program(at - 1, bytes({0x00})), vunit::OK);
        QCOMPARE(u.erase_sector(at), vunit::OK);
        QVERIFY(u.read(at - 1, 1, &got));
        QCOMPARE(got, bytes({0x00}));   // the sector before is untouched

        QCOMPARE(u.erase_sector(vunit::otp_base), vunit::errTARGET);
        // Two bytes from the last flash address would end one past the flash, so the write is
        // refused.
        QCOMPARE(u.program(vunit::flash_base + vunit::flash_size - 1, bytes({1, 2})), vunit::errADDRESS);
    }

    void download_with_leave_data()
    {
        QTest::addColumn<int>("transfer_size");
        QTest::newRow("the chip's 2048") << 2048;
        QTest::newRow("the stock gadgetfs 256") << 256;
    }

    // The sequence of a download with leave: set the pointer, erase, write
    // blocks 2 and 3 relative to the pointer, the zero-length leave request.
    void download_with_leave()
    {
        QFETCH(int, transfer_size);
        vunit::Scenario sc = erased_unit();
        sc.transfer_size = static_cast<uint16_t>(transfer_size);
        Unit u(sc);
        const uint16_t size = sc.transfer_size;
        // 0x4010 is deliberately not the start of a sector; the logged step shows the start,
        // 08004000.
        QCOMPARE(command(&u, address_command(0x41, vunit::flash_base + 0x4010)), int(vunit::dfuDNLOAD_IDLE));
        // The step is logged with the whole sector, once the chip has done it.
        QCOMPARE(steps(&u), QString("E 08004000 16384;"));
        QCOMPARE(command(&u, address_command(0x41, vunit::flash_base)), int(vunit::dfuDNLOAD_IDLE));
        // Setting the pointer is no flash step: the log checked next holds only the erase before
        // it.
        QCOMPARE(command(&u, address_command(0x21, vunit::flash_base + 0x100)), int(vunit::dfuDNLOAD_IDLE));
        QCOMPARE(steps(&u), QString("E 08000000 16384;"));
        // Block n goes to the pointer plus (n - 2) * size, so with 2048 block 3 starts at
        // 0x08000900. The fill bytes 0x52 and 0x53 tell the two blocks apart.
        for (uint16_t n : {2, 3}) {
            u.request(vunit::DNLOAD, n, size, std::vector<uint8_t>(size, static_cast<uint8_t>(0x50 + n)));
            QCOMPARE(int(u.request(vunit::GETSTATUS, 0, 6, {}).data[4]), int(vunit::dfuDNBUSY));
            // While the unit reports busy nothing is logged yet; the write appears only with the
            // poll that ends it.
            QCOMPARE(steps(&u), QString());
            QCOMPARE(int(u.request(vunit::GETSTATUS, 0, 6, {}).data[4]), int(vunit::dfuDNLOAD_IDLE));
            QCOMPARE(steps(&u), QString("P %1 %2;").arg(vunit::flash_base + 0x100 + (n - 2) * size, 8, 16, QChar('0'))
                                    .arg(size));
        }
        std::vector<uint8_t> got;
        // One byte more at each end: got[0] and got.back() must still be erased, got[1] to
        // got[size] are block 2 and the next size bytes block 3.
        QVERIFY(u.read(vunit::flash_base + 0xff, 2 * size + 2, &got));
        QCOMPARE(int(got.front()), 0xff);
        QCOMPARE(int(got[1]), 0x52);
        QCOMPARE(int(got[size]), 0x52);
        QCOMPARE(int(got[size + 1]), 0x53);
        QCOMPARE(int(got[2 * size]), 0x53);
        QCOMPARE(int(got.back()), 0xff);

        // Uploads count blocks in the same size and refuse longer ones.
        u.request(vunit::ABORT, 0, 0, {});
        // The ABORT has to come first, since an upload from dfuDNLOAD_IDLE stalls (see
        // requests_out_of_turn()).
        QCOMPARE(u.request(vunit::UPLOAD, 3, size, {}).data, std::vector<uint8_t>(size, 0x53));
        QCOMPARE(steps(&u), QString("R %1 %2;").arg(vunit::flash_base + 0x100 + size, 8, 16, QChar('0')).arg(size));
        QVERIFY(u.request(vunit::UPLOAD, 4, static_cast<uint16_t>(size + 1), {}).stall);
        QCOMPARE(steps(&u), QString());
        // The refused upload left the unit in dfuERROR, which has to be cleared before it takes
        // another command.
        u.request(vunit::CLRSTATUS, 0, 0, {});
        // Also brings the unit back to dfuDNLOAD_IDLE: a zero-length download from dfuIDLE would
        // stall instead of starting the leave.
        QCOMPARE(command(&u, address_command(0x21, vunit::flash_base + 0x100)), int(vunit::dfuDNLOAD_IDLE));

        QVERIFY(!u.request(vunit::DNLOAD, 2, 0, {}).stall);
        const vunit::Reply manifest = u.request(vunit::GETSTATUS, 0, 6, {});
        QCOMPARE(int(manifest.data[4]), int(vunit::dfuMANIFEST));
        QVERIFY(manifest.leave);
    }

    void chip_timing_data()
    {
        QTest::addColumn<QString>("profile");
        QTest::addColumn<int>("block");      // 0: a command, else a data block of 2048 bytes
        QTest::addColumn<QByteArray>("command");
        QTest::addColumn<int>("poll_ms");    // bwPollTimeout of the first GETSTATUS
        QTest::addColumn<int>("busy_us");
        // The length is passed explicitly because the command holds zero bytes, at which a
        // QByteArray made from the pointer alone would end.
        const auto erase = [](uint32_t offset) {
            const std::vector<uint8_t> c = address_command(0x41, vunit::flash_base + offset);
            return QByteArray(reinterpret_cast<const char*>(c.data()), int(c.size()));
        };
        const QByteArray pointer = [] {
            const std::vector<uint8_t> c = address_command(0x21, vunit::flash_base);
            return QByteArray(reinterpret_cast<const char*>(c.data()), int(c.size()));
        }();
        // instant: the scenario's poll values (defaults 5 and 0), no time taken.
        QTest::newRow("instant erase") << "instant" << 0 << erase(0x40000) << 5 << 0;
        QTest::newRow("instant block") << "instant" << 2 << QByteArray() << 0 << 0;
        QTest::newRow("typical 16K erase") << "typical" << 0 << erase(0x4000) << 250 << 250000;
        QTest::newRow("typical 64K erase") << "typical" << 0 << erase(0x10000) << 550 << 550000;
        QTest::newRow("typical 128K erase") << "typical" << 0 << erase(0xC0000) << 1000 << 1000000;
        // 2048 bytes are 512 units of four, at 16 us each: 8192 us, reported as 9 ms because the
        // poll time is rounded up. The worst case is 51200 us, reported as 52.
        QTest::newRow("typical block") << "typical" << 2 << QByteArray() << 9 << 512 * 16;
        // The erase command alone, without an address, erases the whole flash.
        QTest::newRow("typical mass erase") << "typical" << 0 << QByteArray(1, 0x41) << 8000 << 8000000;
        QTest::newRow("typical pointer") << "typical" << 0 << pointer << 1 << 0;
        QTest::newRow("worst 16K erase") << "worst" << 0 << erase(0) << 500 << 500000;
        // The last byte of the flash, in sector 11.
        QTest::newRow("worst 128K erase") << "worst" << 0 << erase(0xFFFFF) << 2000 << 2000000;
        QTest::newRow("worst block") << "worst" << 2 << QByteArray() << 52 << 512 * 100;
    }

    // An erase or program step reports its time in the first GETSTATUS and
    // keeps the chip busy that long; the flash changes only when it is done.
    void chip_timing()
    {
        QFETCH(QString, profile);
        QFETCH(int, block);
        QFETCH(QByteArray, command);
        QFETCH(int, poll_ms);
        QFETCH(int, busy_us);
        vunit::Scenario sc = erased_unit();
        // The profile must be filled in before the Unit is made from the scenario; an unknown name
        // returns false.
        QVERIFY(vunit::timing_profile(profile.toStdString(), &sc.timing));
        Unit u(sc);
        // The fetched command hides the helper command() here, so the test sends the request and
        // both polls itself.
        const std::vector<uint8_t> data = block ? std::vector<uint8_t>(vunit::chip_transfer_size, 0)
                                                : std::vector<uint8_t>(command.begin(), command.end());
        u.request(vunit::DNLOAD, static_cast<uint16_t>(block), static_cast<uint16_t>(data.size()), data);
        const vunit::Reply busy = u.request(vunit::GETSTATUS, 0, 6, {});
        QCOMPARE(int(busy.data[4]), int(vunit::dfuDNBUSY));
        // Three bytes, lowest first: 1000 ms arrives as E8 03 00, that is 0xE8 + (0x03 << 8).
        QCOMPARE(busy.data[1] | busy.data[2] << 8 | busy.data[3] << 16, poll_ms);
        QCOMPARE(int(busy.busy_us), busy_us);
        const vunit::Reply done = u.request(vunit::GETSTATUS, 0, 6, {});
        QCOMPARE(int(done.data[4]), int(vunit::dfuDNLOAD_IDLE));
        // The time is charged to the first poll only, so adding up busy_us counts a step once.
        QCOMPARE(int(done.busy_us), 0);
    }

    // Full speed carries at most 13 packets of 64 bytes in a 1 ms frame.
    void bus_time()
    {
        // 13 * 64 = 832 bytes fill one frame exactly. 32 packets take 32 * 1000 / 13 = 2461.5 us
        // and a single one 76.9 us, whatever its length.
        QCOMPARE(vunit::bus_time_us(832), 1000u);
        QCOMPARE(vunit::bus_time_us(2048), 2462u);  // 32 packets
        QCOMPARE(vunit::bus_time_us(6), 77u);       // one short packet
    }

    void upload()
    {
        vunit::Scenario sc = erased_unit();
        sc.transfer_size = 256;  // blocks that end inside the OTP area and its lock bytes
        Unit u(sc);
        // Block 0 returns the list of supported commands, not memory, and is shorter than the 256
        // bytes asked for.
        QCOMPARE(u.request(vunit::UPLOAD, 0, 256, {}).data, bytes({0x00, 0x21, 0x41, 0x92}));
        QCOMPARE(int(u.request(vunit::ABORT, 0, 0, {}).stall), 0);
        QCOMPARE(command(&u, address_command(0x21, vunit::otp_base)), int(vunit::dfuDNLOAD_IDLE));
        u.request(vunit::ABORT, 0, 0, {});
        const vunit::Reply first = u.request(vunit::UPLOAD, 2, 256, {});
        QCOMPARE(first.data.size(), size_t(256));
        QCOMPARE(first.data[4], uint8_t(4));
        QCOMPARE(int(u.state()), int(vunit::dfuUPLOAD_IDLE));
        // Blocks 2 and 3 cover the 512 bytes; block 4 is the 16 lock bytes,
        // block 5 lies beyond the area.
        QCOMPARE(u.request(vunit::UPLOAD, 4, 256, {}).data.size(), size_t(16));
        // A block shorter than requested ends the upload, so the unit is idle again without an
        // ABORT; the full block above left it in dfuUPLOAD_IDLE.
        QCOMPARE(int(u.state()), int(vunit::dfuIDLE));
        const vunit::Reply beyond = u.request(vunit::UPLOAD, 5, 256, {});
        QVERIFY(beyond.stall);
        QCOMPARE(int(u.state()), int(vunit::dfuERROR));
    }

    void errors_data()
    {
        QTest::addColumn<int>("fault");
        QTest::addColumn<bool>("erase");
        QTest::addColumn<int>("status");
        QTest::newRow("erase fails") << int(vunit::Fault::erase_fails) << true << int(vunit::errERASE);
        QTest::newRow("write fails") << int(vunit::Fault::write_fails) << false << int(vunit::errWRITE);
    }

    // A failing command shows in the second GETSTATUS; CLRSTATUS leaves dfuERROR.
    void errors()
    {
        QFETCH(int, fault);
        QFETCH(bool, erase);
        QFETCH(int, status);
        Unit u(erased_unit(static_cast<vunit::Fault>(fault)));
        int got = 0;
        if (erase) {
            QCOMPARE(command(&u, address_command(0x41, vunit::flash_base)), int(vunit::dfuERROR));
        } else {
            u.request(vunit::DNLOAD, 2, 4, bytes({1, 2, 3, 4}));
            u.request(vunit::GETSTATUS, 0, 6, {});
            const vunit::Reply r = u.request(vunit::GETSTATUS, 0, 6, {});
            got = r.data[0];
            QCOMPARE(int(r.data[4]), int(vunit::dfuERROR));
        }
        // command() was called without a status pointer, so the status comes from one more poll.
        // It also shows that the error stays until CLRSTATUS.
        if (erase)
            got = u.request(vunit::GETSTATUS, 0, 6, {}).data[0];
        QCOMPARE(got, status);
        QCOMPARE(steps(&u), QString()); // nothing was done
        QVERIFY(!u.request(vunit::CLRSTATUS, 0, 0, {}).stall);
        QCOMPARE(int(u.state()), int(vunit::dfuIDLE));
        QCOMPARE(int(u.request(vunit::GETSTATUS, 0, 6, {}).data[0]), int(vunit::OK));
    }

    // Requests out of turn stall (where the request has no data) and enter dfuERROR.
    void requests_out_of_turn_data()
    {
        QTest::addColumn<int>("request");
        QTest::addColumn<bool>("zero_length_download");
        QTest::newRow("leave request while idle") << int(vunit::DNLOAD) << true;
        QTest::newRow("upload during a download") << int(vunit::UPLOAD) << false;
        QTest::newRow("CLRSTATUS without an error") << int(vunit::CLRSTATUS) << false;
        QTest::newRow("DETACH in DFU mode") << int(vunit::DETACH) << false;
    }

    void requests_out_of_turn()
    {
        QFETCH(int, request);
        QFETCH(bool, zero_length_download);
        Unit u(erased_unit());
        // Only the upload row needs a download under way; the other requests are already out of
        // turn in dfuIDLE.
        if (!zero_length_download && request == vunit::UPLOAD)
            QCOMPARE(command(&u, address_command(0x21, vunit::flash_base)), int(vunit::dfuDNLOAD_IDLE));
        const vunit::Reply r = u.request(static_cast<uint8_t>(request), 2, zero_length_download ? 0 : 6, {});
        QVERIFY(r.stall);
        QCOMPARE(int(u.state()), int(vunit::dfuERROR));
        QCOMPARE(int(u.request(vunit::GETSTATUS, 0, 6, {}).data[0]), int(vunit::errSTALLEDPKT));
    }

    void write_corrupts_one_cell()
    {
        vunit::Scenario sc = erased_unit(vunit::Fault::write_corrupts);
        sc.corrupt_offset = 300;
        Unit u(sc);
        // Writing 0xff to erased cells changes nothing, so any other value read back comes from
        // the fault. The write still returns OK: only reading back reveals it.
        QCOMPARE(u.program(vunit::flash_base + 256, std::vector<uint8_t>(256, 0xff)), vunit::OK);
        std::vector<uint8_t> got;
        QVERIFY(u.read(vunit::flash_base + 256, 256, &got));
        // QCOMPARE needs the same type on both sides, and std::count returns ptrdiff_t, which is
        // long on 64-bit Linux.
        QCOMPARE(std::count(got.begin(), got.end(), uint8_t(0xff)), long(255));
        // The offset counts from the start of the flash and the read began at 256, so the cell is
        // at index 44; 0xff ^ 0x5a = 0xa5.
        QCOMPARE(int(got[300 - 256]), 0xff ^ 0x5a);
    }

    // A unit pulled during the write drops off at the block that reaches the
    // offset; one that restarts early leaves without answering the leave.
    void leaving_faults()
    {
        vunit::Scenario sc = erased_unit(vunit::Fault::vanishes_during_write);
        sc.vanish_offset = 4096;
        Unit pulled(sc);
        QCOMPARE(command(&pulled, address_command(0x21, vunit::flash_base)), int(vunit::dfuDNLOAD_IDLE));
        const std::vector<uint8_t> block(2048, 0x12);
        // Block 3 covers offsets 2048 to 4095 and ends just short of 4096; block 4 starts exactly
        // there. The two polls in between finish block 3.
        QVERIFY(!pulled.request(vunit::DNLOAD, 3, 2048, block).vanish);
        pulled.request(vunit::GETSTATUS, 0, 6, {});
        pulled.request(vunit::GETSTATUS, 0, 6, {});
        QVERIFY(pulled.request(vunit::DNLOAD, 4, 2048, block).vanish);

        Unit early(erased_unit(vunit::Fault::restarts_before_status));
        QCOMPARE(command(&early, address_command(0x21, vunit::flash_base)), int(vunit::dfuDNLOAD_IDLE));
        QVERIFY(!early.request(vunit::DNLOAD, 2, 0, {}).stall);
        const vunit::Reply r = early.request(vunit::GETSTATUS, 0, 6, {});
        // The reply carries no status bytes here, so restart has to be looked at before data is
        // indexed.
        QVERIFY(r.restart);
        QVERIFY(r.data.empty());
    }

    void scenario_files_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<int>("otp_code");      // byte 4 of the OTP area
        QTest::addColumn<int>("flash_byte");    // byte 428 + 40 of the flash (revision)
        QTest::addColumn<bool>("serial_readable");
        QTest::newRow("block and product") << "otp=3\nflash=block:3:B7\n" << true << 3 << int('B') << true;
        QTest::newRow("blank and erased") << "# comment\notp=blank\nflash=erased\n" << true << 0xff << 0xff << true;
        // Keys not given keep their defaults, here OTP code 4 and a flash image with revision
        // letter C.
        QTest::newRow("unreadable serial") << "serial=UNKNOWN\n" << true << 4 << int('C') << false;
        // For a rejected file the remaining columns are only fillers: scenario_files() returns
        // before it compares them.
        QTest::newRow("unknown key") << "colour=red\n" << false << 0 << 0 << true;
        QTest::newRow("bad flash") << "flash=block:x\n" << false << 0 << 0 << true;
        QTest::newRow("bad fault") << "fault=melts\n" << false << 0 << 0 << true;
        QTest::newRow("timing and transfer size") << "timing=worst\ntransfer_size=256\n" << true << 4 << int('C') << true;
        QTest::newRow("bad timing") << "timing=slow\n" << false << 0 << 0 << true;
        QTest::newRow("bad transfer size") << "transfer_size=1024\n" << false << 0 << 0 << true;
    }

    void scenario_files()
    {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QFETCH(int, otp_code);
        QFETCH(int, flash_byte);
        QFETCH(bool, serial_readable);
        QTemporaryDir dir;
        const std::string path = dir.filePath("unit.conf").toStdString();
        // The temporary stream is destroyed at the end of this statement, which writes out and
        // closes the file before make_Scenario() opens it.
        std::ofstream(path) << text.toStdString();
        const vunit::Scenario sc = vunit::make_Scenario(path, "");
        QCOMPARE(sc.valid, valid);
        // An error text is present exactly when the scenario is invalid.
        QCOMPARE(sc.error.empty(), valid);
        if (!valid)
            return;
        // The name is that of the file, without directory and extension.
        QCOMPARE(sc.name, std::string("unit"));
        QCOMPARE(int(sc.otp.at(4)), otp_code);
        QCOMPARE(int(sc.flash.at(428 + 40)), flash_byte);
        QCOMPARE(sc.serial_readable, serial_readable);
    }
};

// No application object is created: the model is driven by direct calls and needs no event loop.
QTEST_APPLESS_MAIN(TestDfuseUnit)
#include "tst_dfuse_unit.moc"
