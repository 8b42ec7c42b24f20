/*
 * Confirms a write by reading its range back and comparing the bytes. start() cuts the range into
 * blocks of one frame and hands the first ones to the driver; each report through finished()
 * settles a block and lets queueMore() hand over the next. Once done() holds, judgeReadBack()
 * fetches the item's bytes and gives the verdict. The block list and its counters are guarded by
 * mutex_, which is released before calls to the driver or to queued_.
 */
#include "write_check.h"

#include "item_values.h"
#include "value_kind.h"

#include <algorithm>

namespace talmo::host {

namespace {

// The ids of read-back blocks count up over every read-back of the process,
// so a report of a read-back given up is never taken for one of the next.
int g_nextId2 = 0;
// Separate from mutex_, which guards one object only: the counter is shared by all read-backs of
// the process.
std::mutex g_id2Mutex;

int takeId2s(int n) {
    std::lock_guard<std::mutex> lock(g_id2Mutex);
    // Restart at 0 when the run would not fit, so the ids of one read-back stay consecutive;
    // finished() turns an id into an index by subtraction.
    if (g_nextId2 > 0x3FFFFFFF - n) {
        g_nextId2 = 0;
    }
    const int first = g_nextId2;
    g_nextId2 += n;
    return first;
}

} // namespace

int WriteReadBack::start(const QString& regType, int address, int station, int units,
                         int maxFrameWords) {
    std::vector<Block> cut;
    const int frame = std::max(maxFrameWords, 1);
    // The type resolved once, by its place among the twelve.
    const int type = regTypeIndexOf(regType);
    // A type not found has a negative index; it skips the lookup and is cut as words.
    const bool bits = type >= 0 && valueKindAt(type) == ValueKind::Bit;
    const bool counters = type >= 0 && valueKindAt(type) == ValueKind::Counter32;
    for (int done = 0; done < units;) {
        ComVar var{};
        var.id1 = kId1;
        var.direction = 0;
        var.regType = regType;
        var.station = station;
        int n = 0;
        if (bits) {
            // A one-time read of c bits from a asks for (a % 8 + c) / 8 + 1
            // bytes: at most `frame` of them.
            const int at = address + done;
            // With frame 64 and at 5, n is at most 512 - 1 - 5 = 506, and (5 + 506) / 8 + 1 = 64
            // bytes.
            n = std::min(units - done, 8 * frame - 1 - at % 8);
            var.address = at;
        } else if (counters) {
            // Two units a counter; the address counts counters.
            n = std::min(units - done, std::max(2, frame - frame % 2));
            var.address = address + done / 2;
        } else {
            n = std::min(units - done, frame);
            var.address = address + done;
        }
        var.count = n;
        cut.push_back({var, 0});
        done += n;
    }
    const int first = takeId2s(static_cast<int>(cut.size()));
    for (size_t i = 0; i < cut.size(); ++i) {
        cut[i].var.id2 = first + static_cast<int>(i);
    }
    {
        // The list, id range and counters change under one lock, so a late report meets either the
        // old run or the new one, not a mixture.
        std::lock_guard<std::mutex> lock(mutex_);
        blocks_ = std::move(cut);
        firstId2_ = first;
        nextId2_ = first + static_cast<int>(blocks_.size());
        nextToQueue_ = 0;
        settled_ = 0;
        failed_ = 0;
    }
    queueMore();
    return blocks();
}

void WriteReadBack::queueMore() {
    for (;;) {
        ComVar var;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Queued minus settled is what is still outstanding: 40 queued and 8 settled fill the
            // window of 32.
            if (nextToQueue_ >= blocks_.size() ||
                static_cast<int>(nextToQueue_) - settled_ >= kWindow) {
                return;
            }
            // Copied, and the index advanced, under the lock: two threads cannot take the same
            // block, and start() may replace the list meanwhile.
            var = blocks_[nextToQueue_++].var;
        }
        if (api_.AddListOnceReadVar(&var) <= 0) {
            // A refused block is settled as failed here, which frees its place in the window and
            // lets done() come true.
            finished(kId1, var.id2, 2);
        } else if (queued_) {
            queued_();
        }
    }
}

bool WriteReadBack::finished(int id1, int id2, int result) {
    if (id1 != kId1) {
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (id2 < firstId2_ || id2 >= nextId2_) {
            return false;
        }
        Block& block = blocks_[static_cast<size_t>(id2 - firstId2_)];
        // Counting a repeated report again would make done() true too early.
        if (block.result != 0) {
            return true; // reported already
        }
        block.result = result == 1 ? 1 : 2;
        ++settled_;
        failed_ += block.result == 2 ? 1 : 0;
    }
    queueMore();
    return true;
}

bool WriteReadBack::done() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // With no blocks this is true at once.
    return settled_ >= static_cast<int>(blocks_.size());
}

int WriteReadBack::blocks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(blocks_.size());
}

int WriteReadBack::failedBlocks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failed_;
}

QString framesText(qint64 n, const QString& noun) {
    return QStringLiteral("%1 %2%3").arg(n).arg(noun, n == 1 ? QString() : QStringLiteral("s"));
}

ReadBackVerdict judgeReadBack(const DriverApi& api, const WriteReadBack& readBack,
                              const WriteAssignment& write, int station, WordOrder order) {
    ReadBackVerdict v;
    if (!readBack.done()) {
        v.text = QStringLiteral("the read-back did not finish");
        return v;
    }
    // A failed block brought no values, so the image could not vouch for its part of the range.
    if (readBack.failedBlocks() > 0) {
        v.text = QStringLiteral("%1 of %2 abandoned")
                     .arg(readBack.failedBlocks())
                     .arg(framesText(readBack.blocks(), QStringLiteral("read-back frame")));
        return v;
    }
    const ScreenItem& item = write.target;
    v.bytes = readItemBytes(api, item, station);
    bool same = v.bytes.size() == write.data.size();
    if (same && item.kind() == ValueKind::Bit) {
        for (int i = 0; i < v.bytes.size(); ++i) {
            same = same && (v.bytes.at(i) == 1) == (write.data.at(i) == 1);
        }
    } else {
        // Raw bytes are compared, not decoded values, so a NaN float still matches itself.
        same = same && v.bytes == write.data;
    }
    if (same) {
        v.kind = ReadBackVerdict::Kind::Holds;
        return v;
    }
    v.kind = ReadBackVerdict::Kind::Differs;
    ItemReading reading;
    reading.status = ItemStatus::Ok;
    reading.values = valuesFrom(item.format, v.bytes, item.count,
                                item.kind() == ValueKind::Word ? order : WordOrder::LowFirst);
    v.text = readingText(item, reading);
    return v;
}

} // namespace talmo::host
