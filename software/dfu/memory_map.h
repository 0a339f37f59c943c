#pragma once
// The memory map that a DfuSe boot loader puts into an alternate setting's
// name ("@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg"), read the
// way dfu-util reads it.

#include <QString>
#include <QStringList>
#include <QVector>
#include <QtGlobal>

namespace DFU {

struct MemorySegment {
    quint32 start = 0;
    quint32 end = 0;        // the last byte
    quint32 page_size = 0;  // bytes
    int pages = 0;
    int type = 0;           // the type letter's low three bits, as dfu-util keeps it

    bool readable() const { return type & 1; }
    bool erasable() const { return type & 2; }
    bool writable() const { return type & 4; }
    quint64 size() const { return quint64(end) - start + 1; }
};

bool operator==(const MemorySegment &a, const MemorySegment &b);

struct MemoryMap {
    bool valid = false;     // the name after "@" could be read
    QString name;           // up to the first "/", spaces kept ("Internal Flash  ")
    QVector<MemorySegment> segments;
    // What dfu-util warns about while reading it, e.g.
    // "Non-valid multiplier ' ', assuming bytes" for the unit's "01*512 e".
    QStringList warnings;
};

// "@NAME" then one or more "/0xADDRESS/" blocks, each followed by segments
// "COUNT*SIZE[MULTIPLIER]TYPE" separated by ",". MULTIPLIER is B, K or M
// (anything else: bytes, with a warning); TYPE is one letter a to g
// (readable 1, erasable 2, writable 4). Where dfu-util would overflow or reuse
// a stale position (malformed names only), this reader skips the segment or
// stops; a segment with a count or size below 1 is not taken.
MemoryMap make_MemoryMap(const QString &alt_name);

// The segment that holds address, or nullptr.
const MemorySegment *find_segment(const MemoryMap &map, quint32 address);

// Whether [start, start + length) lies in segments that all have the type
// bits of mask (1 readable, 2 erasable, 4 writable), with no gap.
bool covers(const MemoryMap &map, quint32 start, quint64 length, int mask);

} // namespace DFU
