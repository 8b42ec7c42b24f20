// One driver set up to run a single kind of transaction over and over: the
// host's two calls ComCommunication and DataCom, answered with a prepared
// good reply, as the communication thread runs them. Shared by the Google
// Benchmark suite and the instruction-count binary.
#ifndef TALMO_BENCH_TRANSACTION_RIG_H
#define TALMO_BENCH_TRANSACTION_RIG_H

#include "driver/driver.h"
#include "good_reply.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <vector>

namespace talmo::bench {

enum class TransactionKind {
    BitRead,     // "M" block of `count` bytes
    WordRead,    // "D" block of `count` words
    CounterRead, // "32CV" block of `count` 16-bit units
    BitForce,    // one "M" bit set (write job)
    WordWrite,   // "D" block of `count` words (write job)
};

struct TransactionCase {
    const char* name; // stable name used in reports: "word_read_16"
    TransactionKind kind;
    int count;
    // Multi-station mode with one block per station read in turn, for this
    // many stations (1, 2, ... and 0 as the 256th); 0: single-station mode.
    int stations = 0;
};

// The cases reported: bit reads of 1 and 16 bytes, word reads of 1, 16 and
// 127 units, a 32CV read of 8 counters, a bit force and a 16-word write;
// and 16-word reads in multi-station mode from 1, 16 and 256 stations
// (multi_read_16_s1, _s16, _s256).
const std::vector<TransactionCase>& transactionCases();
const TransactionCase* findTransactionCase(const QString& name);

// goodReplyTo(frame): the good reply a PLC gives to a frame (good_reply.h).

class TransactionRig {
public:
    explicit TransactionRig(const TransactionCase& c, bool multiStation = false);

    // One transaction. A write transaction first queues the prepared write
    // variable (AddListWriteVar), as SetRegisterData does. Returns DataCom's
    // result (1 when all went well).
    int run() {
        if (writes_) {
            driver_->AddListWriteVar(writeVar_);
        }
        ComFrame* frame = driver_->ComCommunication();
        if (frame == nullptr) {
            // After five write jobs in a row the cycle gives the other lists
            // a turn; with nothing else queued that turn is one empty call.
            frame = driver_->ComCommunication();
        }
        if (frame == nullptr) {
            return 0;
        }
        return driver_->DataCom(
            stationReplies_.empty()
                ? reply_
                : stationReplies_[static_cast<size_t>(frame->var.station & 0xFF)]);
    }

    Talmo_Vudivoru& driver() { return *driver_; }
    const QByteArray& reply() const { return reply_; }
    int requestLength() const { return requestLength_; }

private:
    ComInfo info_{};
    std::unique_ptr<Talmo_Vudivoru> driver_;
    ComVar writeVar_{};
    bool writes_ = false;
    QByteArray reply_;
    // The good reply to each station's frame, by station (multi-station).
    std::vector<QByteArray> stationReplies_;
    int requestLength_ = 0;
};

} // namespace talmo::bench

#endif
