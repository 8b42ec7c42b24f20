// Reading a write back (--verify-writes): once the PLC has acknowledged a
// write, one-time reads of the range written (AddListOnceReadVar), and a look
// at what they brought. Only then does the write count as written.
//
// The acknowledgement alone cannot tell: a word write's acknowledgement is the
// same bytes for every word write to a station, so a second copy of an earlier
// one (a relay or repeater that sends a reply twice, a reply held back until
// the next request) answers a write the PLC never got, and the driver takes
// it as good. A read-back's reply carries the values; a stray one that holds
// exactly the values written can only come from a PLC that held them.
//
// Every block gets ids of its own (id1 kId1, id2 counting up), so the driver
// reports each (FinishCallBack) and a block abandoned is never hidden behind
// a later one of the same variable; at most kWindow are queued at a time, the
// next as each is reported. The blocks are cut here, each one frame: words at
// most maxFrameWords units, bits at most the bits one frame of maxFrameWords
// bytes holds from the block's first bit on.
#ifndef TALMO_HOST_WRITE_CHECK_H
#define TALMO_HOST_WRITE_CHECK_H

#include "driver_api.h"
#include "screen_items.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <mutex>
#include <vector>

namespace talmo::host {

class WriteReadBack {
public:
    // id1 of every read-back block: outside 0..11, so status numbers carry
    // no offset, and apart from the ids other one-time reads use.
    static constexpr int kId1 = 0x5242;
    static constexpr int kWindow = 32;

    // `queued` is called after each block is queued (the loop's wake-up:
    // it may be idle, or holding read cycles apart).
    explicit WriteReadBack(const DriverApi& api, std::function<void()> queued = {})
        : api_(api), queued_(std::move(queued)) {}

    // Starts reading back `units` (SetRegisterData's count: bits, or 16-bit
    // units) of `regType` from `address` (driver numbering) on `station`, in
    // blocks of one frame each. A read-back still running is given up
    // (its late reports are ignored). Returns the number of blocks; 0 when
    // there is nothing to read.
    int start(const QString& regType, int address, int station, int units, int maxFrameWords);
    // A FinishCallBack, on whatever thread the driver makes it; ignores those
    // that are not of the read-back running. True when it was one of its
    // blocks.
    bool finished(int id1, int id2, int result);

    bool done() const;
    int blocks() const;
    int failedBlocks() const;

private:
    struct Block {
        ComVar var;
        int result = 0; // 0 pending, 1 read, 2 abandoned or refused
    };
    // Queues blocks up to the window; never with the mutex held (the driver
    // may report from inside AddListOnceReadVar).
    void queueMore();

    DriverApi api_;
    std::function<void()> queued_;
    mutable std::mutex mutex_;
    std::vector<Block> blocks_;
    int firstId2_ = 0;
    int nextId2_ = 0;
    size_t nextToQueue_ = 0;
    int settled_ = 0;
    int failed_ = 0;
};

// What a finished read-back says of a write.
struct ReadBackVerdict {
    enum class Kind { Holds, Differs, NotRead };
    Kind kind = Kind::NotRead;
    QByteArray bytes; // Differs: what the PLC holds (GetRegisterData's bytes)
    QString text;     // Differs: those values in the item's format; NotRead: why
};

// "1 frame", "2 frames" (or another noun): counts in the outcomes of writes.
QString framesText(qint64 n, const QString& noun = QStringLiteral("frame"));

// Compares the image after a finished read-back with what was written (the
// bytes SetRegisterData took). Bits compare by state (a byte of 1 sets a bit,
// any other clears it).
ReadBackVerdict judgeReadBack(const DriverApi& api, const WriteReadBack& readBack,
                              const WriteAssignment& write, int station, WordOrder order);

} // namespace talmo::host

#endif
