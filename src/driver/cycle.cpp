// The communication cycle: which job comes next, the frame it is sent in, the
// judging of the reply, retries, and the settling and reporting of a job.
#include "driver/driver.h"

#include "driver/status.h"
#include "driver/words.h"
#include "image/decode_reply.h"
#include "image/read_list.h"
#include "protocol/framing.h"

#include <QMutexLocker>

#include <algorithm>
#include <cstdint>

using talmo::loadWord;
using talmo::storeWord;

namespace {

// Jobs one list may start in a row before the next list has its turn.
constexpr int32_t kTurnsInARow = 5;

// A later write that covers every element of an earlier one: once it is
// carried out, the PLC holds its values there, whatever became of the earlier.
bool supersedes(const QueuedVar& later, const QueuedVar& earlier) {
    return talmo::sameType(later.code, later.var.regType, earlier.code, earlier.var.regType) &&
           later.var.station == earlier.var.station && later.var.address == earlier.var.address &&
           later.var.count >= earlier.var.count;
}

} // namespace

// ---- communication cycle --------------------------------------------------------------

ComFrame* Talmo_Vudivoru::ComCommunication() {
    if (inCallBack.load()) {
        return nullptr;
    }
    ComInfo* info = comInfo.load();
    if (sentFrame) {
        if (info != nullptr && refusalsWaiting.load()) {
            {
                QMutexLocker lock(&listMutex);
                TakeRefusals();
            }
            DeliverReports(*info);
        }
        return sentFrame.get();
    }
    if (info == nullptr) {
        return nullptr;
    }
    {
        QMutexLocker lock(&listMutex);
        TakeRefusals();
        StartJob(*info);
    }
    DeliverReports(*info);
    return sentFrame.get();
}

void Talmo_Vudivoru::StartJob(ComInfo& info) {
    // An entry whose register type has no frame is settled at once (a write or
    // once-read is reported as failed, a read-list entry leaves the list) and
    // the next job is tried, so such an entry never stalls the lists behind it.
    for (;;) {
        if (!writeList.empty() && writeTurns < kTurnsInARow) {
            jobKind = kJobWrite;
            BuildWriteRequest(info, writeList.front());
            if (sentFrame) {
                ++writeTurns;
                return;
            }
            NotifyFinished(writeList, true);
            writeList.pop_front();
        } else if (!onceReadList.empty() && onceReadTurns < kTurnsInARow) {
            jobKind = kJobOnceRead;
            BuildReadRequest(info, onceReadList.front().var, onceReadList.front().code);
            if (sentFrame) {
                ++onceReadTurns;
                return;
            }
            NotifyFinished(onceReadList, true);
            onceReadList.pop_front();
        } else if (!readList.empty()) {
            jobKind = kJobRead;
            QueueListedRead(info, readList.front());
            if (sentFrame) {
                writeTurns = 0;
                onceReadTurns = 0;
                return;
            }
            readList.pop_front();
        } else {
            writeTurns = 0;
            onceReadTurns = 0;
            storeWord(info.readCycleDone, 1);
            return;
        }
    }
}

std::unique_ptr<FrameRecord> Talmo_Vudivoru::takeFrameRecord() {
    return spareFrame ? std::move(spareFrame) : std::make_unique<FrameRecord>();
}

void Talmo_Vudivoru::QueueFrame(ComInfo& info, std::unique_ptr<FrameRecord> frame) {
    sentFrame = std::move(frame);
    storeWord(info.jobFramesDone, 0);
    storeWord(info.jobFrames, 1);
}

bool Talmo_Vudivoru::Addressable(const ComInfo& info, const ComVar& var) {
    // In single-station mode every frame carries the low 8 bits of stationNo,
    // as set by the host; a station of its own that a variable names in
    // multi-station mode must be one the link can address, or the frame would
    // reach another PLC.
    return loadWord(info.multiStation) == 0 || talmo::isLinkStation(var.station);
}

void Talmo_Vudivoru::BuildReadRequest(ComInfo& info, const ComVar& var, talmo::TypeCode code) {
    if (!Addressable(info, var)) {
        return;
    }
    // Only elements of the area are asked for: a variable wholly outside it
    // gets no frame (and leaves its list like an entry of a type without
    // one); one partly inside is read for that part.
    int32_t address = 0;
    int32_t count = 0;
    switch (talmo::readPartOf(var, code, &address, &count)) {
    case talmo::ReadPart::Outside:
        return;
    case talmo::ReadPart::Clipped: {
        ComVar part = var;
        part.address = address;
        part.count = count;
        QueueReadFrame(info, part, code);
        return;
    }
    case talmo::ReadPart::Whole:
        QueueReadFrame(info, var, code);
        return;
    }
}

void Talmo_Vudivoru::QueueListedRead(ComInfo& info, ReadEntry& entry) {
    // The station is judged on every turn: the kept frame depends on the
    // block alone, whether it may be sent on the mode of the record bound now.
    if (!Addressable(info, entry.var)) {
        return;
    }
    sentReadGeneration = readListGeneration;
    if (entry.frame) {
        QueueFrame(info, std::move(entry.frame));
        return;
    }
    BuildReadRequest(info, entry.var, entry.code);
}

void Talmo_Vudivoru::KeepAnswered(std::unique_ptr<FrameRecord> frame) {
    // The head entry is the one whose frame was sent: entries are added
    // behind it, and only a rebuild (a new generation) replaces it.
    if (jobKind == kJobRead && sentReadGeneration == readListGeneration && !readList.empty() &&
        !readList.front().frame) {
        readList.front().frame = std::move(frame);
        return;
    }
    spareFrame = std::move(frame);
}

void Talmo_Vudivoru::QueueReadFrame(ComInfo& info, const ComVar& var, talmo::TypeCode code) {
    std::unique_ptr<FrameRecord> frame = takeFrameRecord();
    if (talmo::protocol::buildReadFrame(var, code, *frame)) {
        frame->area = code.area();
        QueueFrame(info, std::move(frame));
    } else {
        spareFrame = std::move(frame);
    }
}

void Talmo_Vudivoru::BuildWriteRequest(ComInfo& info, QueuedVar& entry) {
    const ComVar& var = entry.var;
    if (!Addressable(info, var)) {
        return; // settled as failed; nothing reaches the image either
    }
    std::unique_ptr<FrameRecord> frame = takeFrameRecord();
    if (talmo::protocol::buildWriteFrame(var, entry.code, *frame)) {
        // Only a reply to a frame of direction 0 is ever decoded.
        frame->area = var.direction == 0 ? entry.code.area() : std::nullopt;
        QueueFrame(info, std::move(frame));
    } else {
        spareFrame = std::move(frame);
    }
    // The image shows the values being written before the PLC acknowledges
    // them; while the link is in error SetRegisterData has stored them
    // already, or the acknowledgement will (SettleJob).
    if (linkError.load(std::memory_order_relaxed) == 0) {
        WriteVarToImage(info, var, entry.code);
        entry.inImage = true;
    }
}

Talmo_Vudivoru::Verdict Talmo_Vudivoru::CheckReply(const QByteArray& reply) const {
    const ComFrame& head = *sentFrame;
    // The lengths are tested before the content: a reply one byte short is a
    // wrong length however sound its bytes.
    const int id1 = head.var.id1;
    if (reply.isEmpty()) {
        return {talmo::StatusCode(talmo::kOutcomeNoReply, id1), false};
    }
    if (reply.size() != head.replyLength) {
        return {talmo::StatusCode(talmo::kOutcomeWrongLength, id1), false};
    }
    switch (talmo::protocol::ValidateReply(reply, head.var.direction)) {
    case talmo::protocol::kReplyRead:
        return {talmo::StatusCode(talmo::kOutcomeGood, id1), true};
    case talmo::protocol::kReplyWriteAck:
        return {talmo::StatusCode(talmo::kOutcomeGood, id1), false};
    default:
        return {talmo::StatusCode(talmo::kOutcomeBadReply, id1), false};
    }
}

void Talmo_Vudivoru::StoreReadReply(const ComInfo& info, const QByteArray& reply) {
    const bool multi = loadWord(info.multiStation) != 0;
    // Held for the whole reply: a host read sees all of its values or none.
    const FrameRecord& head = *sentFrame;
    QMutexLocker lock(&imageMutex);
    talmo::DecodeReply(image, multi, head, head.area, reply);
}

int Talmo_Vudivoru::DataCom(const QByteArray& reply) {
    ComInfo* info = comInfo.load();
    if (info == nullptr || !sentFrame || inCallBack.load()) {
        return 0;
    }
    const Verdict verdict = CheckReply(reply);
    const int status = verdict.status;
    if (status == TalmoGood) {
        if (verdict.readData) {
            StoreReadReply(*info, reply);
        }
        linkError.store(0, std::memory_order_relaxed);
        std::unique_ptr<FrameRecord> answered = std::move(sentFrame);
        // The host owns the record and may have written any value: counted
        // where the sum cannot overflow, stored at most INT32_MAX.
        const int64_t done = int64_t{loadWord(info->jobFramesDone)} + 1;
        storeWord(info->jobFramesDone, static_cast<int32_t>(std::min<int64_t>(done, INT32_MAX)));
        if (done < loadWord(info->jobFrames)) {
            spareFrame = std::move(answered);
            return 1;
        }
        {
            QMutexLocker lock(&listMutex);
            KeepAnswered(std::move(answered));
            if (loadWord(info->readCycleDone) == 0) {
                ++readProgress;
                if (readProgress > static_cast<int32_t>(readList.size())) {
                    readProgress = 0;
                    storeWord(info->readCycleDone, 1);
                }
            }
            SettleJob(*info);
        }
        DeliverReports(*info);
        return 1;
    }

    {
        QMutexLocker lock(&listMutex);
        readProgress = 0;
        storeWord(info->readCycleDone, 0);
        // The host owns failCount and retryLimit and may write any value: a
        // negative count is taken as 0, a negative limit as 0 (abandon at the
        // first failure), and the sum is formed where it cannot overflow.
        const int64_t fails = std::max<int64_t>(loadWord(info->failCount), 0) + 1;
        const int64_t limit = std::max<int64_t>(loadWord(info->retryLimit), 0);
        if (fails <= limit) {
            storeWord(info->failCount, static_cast<int32_t>(fails));
            return 0;
        }
        storeWord(info->failCount, 0);
        sentFrame.reset();
        linkError.store(1, std::memory_order_relaxed);
        SettleJob(*info);
    }
    DeliverReports(*info);
    return status;
}

void Talmo_Vudivoru::SettleJob(const ComInfo& info) {
    const bool failed = linkError.load(std::memory_order_relaxed) != 0;
    switch (jobKind) {
    case kJobWrite:
        if (!writeList.empty()) {
            // Acknowledged, and its values never reached the image (its frame
            // was built while the link was in error): they go there now, as
            // the PLC holds them.
            if (!failed && !writeList.front().inImage) {
                WriteVarToImage(info, writeList.front().var, writeList.front().code);
            }
            NotifyFinished(writeList, failed);
            writeList.pop_front();
        }
        break;
    case kJobOnceRead:
        if (!onceReadList.empty()) {
            NotifyFinished(onceReadList, failed);
            onceReadList.pop_front();
        }
        break;
    case kJobRead:
        if (!readList.empty()) {
            readList.rotate();
        }
        break;
    default:
        break;
    }
}

void Talmo_Vudivoru::NotifyFinished(std::deque<QueuedVar>& list, bool failed) {
    const QueuedVar& head = list.front();
    for (auto it = list.begin() + 1; it != list.end(); ++it) {
        if (it->var.id1 != head.var.id1 || it->var.id2 != head.var.id2) {
            continue;
        }
        // A later request with the same ids is still queued; the host hears
        // only of the last one. Where the ids are shared (the driver chose
        // them, or cut a once-read into blocks), the later one may hold other
        // elements (another block, type or station): it then reports this
        // one's failure too, unless it covers every element this one did, so
        // that its own outcome is the truth for them.
        if (head.idsShared || it->idsShared) {
            if (head.carriesFailure || (failed && !supersedes(*it, head))) {
                it->carriesFailure = true;
            }
        }
        return;
    }
    pendingReports.push_back(
        FinishReport{head.var.id1, head.var.id2,
                     (failed || head.carriesFailure) ? TalmoFinishAbandoned : TalmoFinishGood});
}

void Talmo_Vudivoru::DeliverPendingReports(const ComInfo& info) {
    // Delivered from a vector of the driver's own, whose storage is kept for
    // the next reports; what a callback that threw left in it is dropped.
    std::vector<FinishReport>& reports = deliveringReports;
    reports.clear();
    reports.swap(pendingReports);
    const FinishCallBackFn callBack = finishCallBack.load();
    if (callBack == nullptr) {
        return;
    }
    // Cleared on every way out, a callback that throws included.
    struct InCallBack {
        std::atomic<bool>& flag;
        explicit InCallBack(std::atomic<bool>& f) : flag(f) { flag.store(true); }
        ~InCallBack() { flag.store(false); }
        InCallBack(const InCallBack&) = delete;
        InCallBack& operator=(const InCallBack&) = delete;
    } guard(inCallBack);
    for (const FinishReport& report : reports) {
        callBack(loadWord(info.hostTag), report.id1, report.id2, report.result);
    }
}
