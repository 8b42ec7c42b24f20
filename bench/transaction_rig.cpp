/*
 * Builds the rig that replays one kind of driver transaction. A case picked from a fixed table
 * becomes either entries in the driver's read list or one prepared write variable, and the
 * constructor then runs real exchanges to capture the good replies. Later runs reuse those stored
 * replies, so building a reply costs nothing inside a measurement.
 */
#include "transaction_rig.h"

#include <algorithm>

namespace talmo::bench {

namespace {

ComVar variable(const char* regType, int32_t address, int32_t count, int32_t direction) {
    ComVar var{};
    var.id1 = 1;
    var.id2 = address;
    var.direction = direction;
    var.regType = QString::fromLatin1(regType);
    var.address = address;
    var.station = 1;
    var.count = count;
    return var;
}

} // namespace

const std::vector<TransactionCase>& transactionCases() {
    // Built on the first call and never changed afterwards, so the pointers findTransactionCase
    // returns stay valid. Counts are in the kind's own unit: counter_read_8 holds 16 because a
    // 32CV counter takes two 16-bit units.
    static const std::vector<TransactionCase> cases{
        {"bit_read_1", TransactionKind::BitRead, 1},
        {"bit_read_16", TransactionKind::BitRead, 16},
        {"word_read_1", TransactionKind::WordRead, 1},
        {"word_read_16", TransactionKind::WordRead, 16},
        {"word_read_127", TransactionKind::WordRead, 127},
        {"counter_read_8", TransactionKind::CounterRead, 16},
        {"bit_force", TransactionKind::BitForce, 1},
        {"word_write_16", TransactionKind::WordWrite, 16},
        {"multi_read_16_s1", TransactionKind::WordRead, 16, 1},
        {"multi_read_16_s16", TransactionKind::WordRead, 16, 16},
        {"multi_read_16_s256", TransactionKind::WordRead, 16, 256},
    };
    return cases;
}

const TransactionCase* findTransactionCase(const QString& name) {
    for (const TransactionCase& c : transactionCases()) {
        if (name == QLatin1String(c.name)) {
            return &c;
        }
    }
    return nullptr;
}

TransactionRig::TransactionRig(const TransactionCase& c, bool multiStation)
    : driver_(std::make_unique<Talmo_Vudivoru>()) {
    info_.maxFrameWords = 127;
    info_.stationNo = 1;
    info_.retryLimit = 2;
    info_.multiStation = multiStation || c.stations > 0 ? 1 : 0;
    info_.writeMode = 2;
    // The driver is handed the address of info_, which is declared before driver_ and therefore
    // destroyed after it.
    driver_->SetComInfo(&info_);

    switch (c.kind) {
    case TransactionKind::BitRead:
        driver_->AddListReadVar(variable("M", 0, c.count, 0));
        break;
    case TransactionKind::WordRead:
        for (int k = 0; k < std::max(c.stations, 1); ++k) {
            ComVar var = variable("D", 100, c.count, 0);
            // Stations count from 1 and wrap to one byte: k = 255 gives 256 & 0xFF = 0, the 256th
            // station.
            var.station = c.stations > 0 ? (k + 1) & 0xFF : 1;
            driver_->AddListReadVar(var);
        }
        break;
    case TransactionKind::CounterRead:
        driver_->AddListReadVar(variable("32CV", 0, c.count, 0));
        break;
    case TransactionKind::BitForce:
        writeVar_ = variable("M", 5, 1, 1);
        writeVar_.data = QByteArray(1, '\1');
        writes_ = true;
        break;
    case TransactionKind::WordWrite:
        writeVar_ = variable("D", 100, c.count, 1);
        writeVar_.data = QByteArray(2 * c.count, '\0');
        for (int i = 0; i < writeVar_.data.size(); ++i) {
            // Gives neighbouring bytes different values: 11, 48, 85 and so on, keeping the low
            // eight bits, so i = 7 gives 270, stored as 14.
            writeVar_.data[i] = static_cast<char>(i * 37 + 11);
        }
        writes_ = true;
        break;
    }

    // The first frame shows what the reply looks like; answering it also
    // takes the driver through one whole transaction before any measurement.
    if (writes_) {
        driver_->AddListWriteVar(writeVar_);
    }
    // Sized for every station byte, whatever the case uses; run() takes a non-empty table as its
    // sign to choose the reply by station.
    if (c.stations > 0) {
        // One round of the read list shows each station's reply.
        stationReplies_.resize(256);
        for (int k = 0; k < c.stations; ++k) {
            ComFrame* frame = driver_->ComCommunication();
            if (frame == nullptr) {
                return;
            }
            QByteArray& reply = stationReplies_[static_cast<size_t>(frame->var.station & 0xFF)];
            reply = goodReplyTo(*frame);
            reply_ = reply;
            // Read before DataCom, which frees the frame.
            requestLength_ = frame->requestLength;
            driver_->DataCom(reply);
        }
        return;
    }
    ComFrame* frame = driver_->ComCommunication();
    if (frame != nullptr) {
        reply_ = goodReplyTo(*frame);
        requestLength_ = frame->requestLength;
        driver_->DataCom(reply_);
    }
}

} // namespace talmo::bench
