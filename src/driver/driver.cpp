#include "driver/driver.h"

#include "driver/status.h"
#include "driver/words.h"
#include "image/decode_reply.h"
#include "image/host_io.h"
#include "image/read_list.h"
#include "protocol/framing.h"

#include <QMutexLocker>

#include <algorithm>

using talmo::loadWord;
using talmo::storeWord;

namespace {

// Entries the write queue holds at most; a variable offered to a full queue is
// dropped. The once-read queue's limit is the one its blocks are cut to.
constexpr size_t kWriteListLimit = 1024;

// The status-number offset a variable carries.
int statusOffset(const ComVar& var) {
    return (var.id1 >= 0 && var.id1 <= 11) ? var.id1 : 0;
}

const ComVar& varOf(const ComVar& var) {
    return var;
}
const ComVar& varOf(const QueuedVar& entry) {
    return entry.var;
}

template <typename List> QList<ComVar> toQList(const List& list) {
    QList<ComVar> out;
    for (const auto& entry : list) {
        out.append(varOf(entry));
    }
    return out;
}

uint64_t idKey(const ComVar& var) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(var.id1)) << 32) |
           static_cast<uint32_t>(var.id2);
}

// A later write that covers every element of an earlier one: once it is
// carried out, the PLC holds its values there, whatever became of the earlier.
bool supersedes(const ComVar& later, const ComVar& earlier) {
    return later.regType == earlier.regType && later.station == earlier.station &&
           later.address == earlier.address && later.count >= earlier.count;
}

} // namespace

Talmo_Vudivoru::Talmo_Vudivoru() = default;

// Lists, frames and the image free themselves; nothing is sent and no callback
// is made for pending writes.
Talmo_Vudivoru::~Talmo_Vudivoru() = default;

// ---- set-up ---------------------------------------------------------------------

void Talmo_Vudivoru::SetComInfo(ComInfo* info) {
    if (info != nullptr) {
        storeWord(info->bindReset1, 0);
        storeWord(info->bindReset2, 0);
    }
    comInfo.store(info);
}

void Talmo_Vudivoru::FlashLocalRegister(void* a, void* b, void* c) {
    localRegisters[0] = a;
    localRegisters[1] = b;
    localRegisters[2] = c;
}

void Talmo_Vudivoru::RegistCallBackFuncIntf(FinishCallBackFn finish, AuxCallBackFn aux) {
    finishCallBack.store(finish);
    auxCallBack.store(aux);
}

// ---- lists ------------------------------------------------------------------------

int Talmo_Vudivoru::AddListReadVar(const ComVar& var) {
    // The lock costs nothing for a host that calls this during set-up, and keeps
    // one that does not from corrupting the list.
    QMutexLocker lock(&listMutex);
    readList.push_back(var);
    return static_cast<int>(readList.size());
}

int Talmo_Vudivoru::AddListWriteVar(const ComVar& var) {
    int size = 0;
    QueueWrite(var, false, &size);
    return size;
}

bool Talmo_Vudivoru::QueueWrite(const ComVar& var, bool driverIds, int* size) {
    QMutexLocker lock(&listMutex);
    const bool taken = writeList.size() < kWriteListLimit;
    if (taken) {
        writeList.push_back(QueuedVar{var, driverIds, false});
    } else {
        NoteRefusal(var);
    }
    *size = static_cast<int>(writeList.size());
    return taken;
}

void Talmo_Vudivoru::NoteRefusal(const ComVar& var) {
    if (refusedIds.insert(idKey(var)).second) {
        refusals.push_back(FinishReport{var.id1, var.id2, 2});
        refusalsWaiting.store(true);
    }
}

void Talmo_Vudivoru::TakeRefusals() {
    if (!refusalsWaiting.exchange(false)) {
        return;
    }
    pendingReports.insert(pendingReports.end(), refusals.begin(), refusals.end());
    refusals.clear();
    refusedIds.clear();
}

int Talmo_Vudivoru::AddListOnceReadVar(ComVar& var) {
    ComInfo* info = comInfo.load();
    if (info == nullptr || var.address < 0) {
        return 0;
    }
    var.spare3 = 0;
    var.spare4 = 0;
    if (loadWord(info->multiStation) == 0) {
        var.station = loadWord(info->stationNo);
    }
    int32_t lastAddress = var.address;
    int32_t lastCount = var.count;
    const QVector<ComVar> blocks =
        talmo::buildOnceReadBlocks(var, loadWord(info->maxFrameWords), lastAddress, lastCount);

    QMutexLocker lock(&listMutex);
    for (const ComVar& block : blocks) {
        bool queued = false;
        for (const QueuedVar& queuedEntry : onceReadList) {
            const ComVar& entry = queuedEntry.var;
            if (entry.id1 == block.id1 && entry.id2 == block.id2 &&
                entry.station == block.station && entry.regType == block.regType &&
                entry.address == block.address && entry.count == block.count) {
                queued = true;
                break;
            }
        }
        if (queued) {
            continue; // the queued block reports for both
        }
        if (onceReadList.size() < static_cast<size_t>(talmo::kOnceReadBlockLimit)) {
            onceReadList.push_back(QueuedVar{block, false, false});
        } else {
            NoteRefusal(block);
        }
    }
    var.address = lastAddress;
    var.count = lastCount;
    return static_cast<int>(onceReadList.size());
}

int Talmo_Vudivoru::ReCreatReadVarList(const QList<ComReadItem>& items) {
    ComInfo* info = comInfo.load();
    if (info == nullptr) {
        return 0;
    }
    // The blocks are built before the lock is taken, so a long item list never
    // holds up the communication thread; the list is swapped in at once.
    QVector<ComVar> blocks;
    if (!items.isEmpty()) {
        ComVar tmpl{};
        tmpl.id1 = 0;
        tmpl.id2 = -1;
        tmpl.direction = 0;
        tmpl.extra1 = loadWord(info->varDefault1);
        tmpl.extra2 = loadWord(info->varDefault2);
        tmpl.station = loadWord(info->stationNo);
        blocks = talmo::buildReadBlocks(items, tmpl, loadWord(info->maxFrameWords));
    }

    QMutexLocker lock(&listMutex);
    readList.clear();
    if (items.isEmpty()) {
        return 0;
    }
    readProgress = 0;
    storeWord(info->readCycleDone, 0);
    readList.assign(blocks.cbegin(), blocks.cend());
    return static_cast<int>(readList.size());
}

QList<ComVar> Talmo_Vudivoru::readListSnapshot() {
    QMutexLocker lock(&listMutex);
    return toQList(readList);
}

QList<ComVar> Talmo_Vudivoru::writeListSnapshot() {
    QMutexLocker lock(&listMutex);
    return toQList(writeList);
}

QList<ComVar> Talmo_Vudivoru::onceReadListSnapshot() {
    QMutexLocker lock(&listMutex);
    return toQList(onceReadList);
}

int Talmo_Vudivoru::readListSize() {
    QMutexLocker lock(&listMutex);
    return static_cast<int>(readList.size());
}

int Talmo_Vudivoru::writeListSize() {
    QMutexLocker lock(&listMutex);
    return static_cast<int>(writeList.size());
}

int Talmo_Vudivoru::onceReadListSize() {
    QMutexLocker lock(&listMutex);
    return static_cast<int>(onceReadList.size());
}

// ---- communication cycle --------------------------------------------------------------

ComFrame* Talmo_Vudivoru::ComCommunication() {
    if (inCallBack.load()) {
        return nullptr;
    }
    ComInfo* info = comInfo.load();
    if (!sendFrameList.empty()) {
        if (info != nullptr && refusalsWaiting.load()) {
            {
                QMutexLocker lock(&listMutex);
                TakeRefusals();
            }
            DeliverReports(*info);
        }
        return sendFrameList.empty() ? nullptr : sendFrameList.front().get();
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
    return sendFrameList.empty() ? nullptr : sendFrameList.front().get();
}

void Talmo_Vudivoru::StartJob(ComInfo& info) {
    // An entry whose register type has no frame is settled at once (a write or
    // once-read is reported as failed, a read-list entry leaves the list) and
    // the next job is tried, so such an entry never stalls the lists behind it.
    for (;;) {
        if (!writeList.empty() && writeTurns <= 4) {
            jobKind = kJobWrite;
            BuildWriteRequest(info, writeList.front().var);
            if (!sendFrameList.empty()) {
                ++writeTurns;
                return;
            }
            NotifyFinished(writeList, true);
            writeList.pop_front();
        } else if (!onceReadList.empty() && onceReadTurns <= 4) {
            jobKind = kJobOnceRead;
            BuildReadRequest(info, onceReadList.front().var);
            if (!sendFrameList.empty()) {
                ++onceReadTurns;
                return;
            }
            NotifyFinished(onceReadList, true);
            onceReadList.pop_front();
        } else if (!readList.empty()) {
            jobKind = kJobRead;
            BuildReadRequest(info, readList.front());
            if (!sendFrameList.empty()) {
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

std::unique_ptr<ComFrame> Talmo_Vudivoru::takeFrameRecord() {
    return spareFrame ? std::move(spareFrame) : std::make_unique<ComFrame>();
}

void Talmo_Vudivoru::QueueFrame(ComInfo& info, std::unique_ptr<ComFrame> frame) {
    sendFrameList.push_back(std::move(frame));
    storeWord(info.jobFramesDone, 0);
    storeWord(info.jobFrames, 1);
}

void Talmo_Vudivoru::ClearFrames() {
    sendFrameList.clear();
}

bool Talmo_Vudivoru::Addressable(const ComInfo& info, const ComVar& var) {
    // In single-station mode every frame carries the low 8 bits of stationNo,
    // as set by the host; a station of its own that a variable names in
    // multi-station mode must be one the link can address, or the frame would
    // reach another PLC.
    return loadWord(info.multiStation) == 0 || talmo::isLinkStation(var.station);
}

void Talmo_Vudivoru::BuildReadRequest(ComInfo& info, const ComVar& var) {
    if (!Addressable(info, var)) {
        return;
    }
    std::unique_ptr<ComFrame> frame = takeFrameRecord();
    if (talmo::protocol::buildReadFrame(var, *frame)) {
        QueueFrame(info, std::move(frame));
    } else {
        spareFrame = std::move(frame);
    }
}

void Talmo_Vudivoru::BuildWriteRequest(ComInfo& info, const ComVar& var) {
    if (!Addressable(info, var)) {
        return; // settled as failed; nothing reaches the image either
    }
    std::unique_ptr<ComFrame> frame = takeFrameRecord();
    if (talmo::protocol::buildWriteFrame(var, *frame)) {
        QueueFrame(info, std::move(frame));
    } else {
        spareFrame = std::move(frame);
    }
    // The image shows the values being written before the PLC acknowledges
    // them; while the link is in error SetRegisterData has stored them already.
    if (linkError.load(std::memory_order_relaxed) == 0) {
        WriteVarToImage(info, var);
    }
}

int Talmo_Vudivoru::CheckReply(const ComInfo& info, const QByteArray& reply) {
    const ComFrame& head = *sendFrameList.front();
    const int offset = statusOffset(head.var);
    if (reply.isEmpty()) {
        return talmo::StatusCode(talmo::kOutcomeNoReply, offset);
    }
    if (reply.size() != head.replyLength) {
        return talmo::StatusCode(talmo::kOutcomeWrongLength, offset);
    }
    switch (talmo::protocol::ValidateReply(reply, head.var.direction)) {
    case talmo::protocol::kReplyRead: {
        const bool multi = loadWord(info.multiStation) != 0;
        QMutexLocker lock(&imageMutex);
        talmo::DecodeReply(image, multi, head, reply);
        return talmo::StatusCode(talmo::kOutcomeGood, offset);
    }
    case talmo::protocol::kReplyWriteAck:
        return talmo::StatusCode(talmo::kOutcomeGood, offset);
    default:
        return talmo::StatusCode(talmo::kOutcomeBadReply, offset);
    }
}

int Talmo_Vudivoru::DataCom(const QByteArray& reply) {
    ComInfo* info = comInfo.load();
    if (info == nullptr || sendFrameList.empty() || inCallBack.load()) {
        return 0;
    }
    const int status = CheckReply(*info, reply);
    if (status == 1) {
        linkError.store(0, std::memory_order_relaxed);
        spareFrame = std::move(sendFrameList.front());
        sendFrameList.pop_front();
        const int32_t done = loadWord(info->jobFramesDone) + 1;
        storeWord(info->jobFramesDone, done);
        if (done < loadWord(info->jobFrames)) {
            return 1;
        }
        {
            QMutexLocker lock(&listMutex);
            if (loadWord(info->readCycleDone) == 0) {
                ++readProgress;
                if (readProgress > static_cast<int32_t>(readList.size())) {
                    readProgress = 0;
                    storeWord(info->readCycleDone, 1);
                }
            }
            SettleJob();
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
        ClearFrames();
        linkError.store(1, std::memory_order_relaxed);
        SettleJob();
    }
    DeliverReports(*info);
    return status;
}

void Talmo_Vudivoru::SettleJob() {
    const bool failed = linkError.load(std::memory_order_relaxed) != 0;
    switch (jobKind) {
    case kJobWrite:
        if (!writeList.empty()) {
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
            readList.push_back(std::move(readList.front()));
            readList.pop_front();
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
        // only of the last one. Where the driver chose the ids, the later one
        // may be another variable (another type or station): it then reports
        // this one's failure too, unless it rewrites every element this one
        // wrote, so that its own outcome is the truth for them.
        if (head.driverIds || it->driverIds) {
            if (head.carriesFailure || (failed && !supersedes(it->var, head.var))) {
                it->carriesFailure = true;
            }
        }
        return;
    }
    pendingReports.push_back(
        FinishReport{head.var.id1, head.var.id2, (failed || head.carriesFailure) ? 2 : 1});
}

void Talmo_Vudivoru::DeliverReports(const ComInfo& info) {
    if (pendingReports.empty()) {
        return;
    }
    std::vector<FinishReport> reports;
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

// ---- data exchange -----------------------------------------------------------------

void Talmo_Vudivoru::WriteVarToImage(const ComInfo& info, const ComVar& var) {
    const bool multi = loadWord(info.multiStation) != 0;
    QMutexLocker lock(&imageMutex);
    talmo::WriteVarToImage(image, multi, var);
}

int Talmo_Vudivoru::GetRegisterData(const QString& regType, int address, int station,
                                    QByteArray& data, int count) {
    ComInfo* info = comInfo.load();
    const std::optional<talmo::RegType> type = talmo::regTypeFromText(regType);
    if (info == nullptr || !type) {
        return 1;
    }
    const bool multi = loadWord(info->multiStation) != 0;
    QMutexLocker lock(&imageMutex);
    talmo::readImage(image, multi, *type, address, station, count, data);
    return 1;
}

int Talmo_Vudivoru::SetRegisterData(const QString& regType, int address, int station,
                                    const QByteArray& data, int count) {
    ComInfo* info = comInfo.load();
    if (info == nullptr) {
        return 0;
    }
    ComVar tmpl{};
    tmpl.direction = 1;
    tmpl.extra1 = loadWord(info->varDefault1);
    tmpl.extra2 = loadWord(info->varDefault2);
    tmpl.regType = regType;
    tmpl.auxText = QString(QChar(static_cast<ushort>(address & 0xFF)));
    tmpl.station = loadWord(info->multiStation) == 0 ? loadWord(info->stationNo) : station;

    if (loadWord(info->writeMode) != 2) {
        tmpl.address = address;
        tmpl.count = count;
        tmpl.data = data;
        WriteVarToImage(*info, tmpl);
        return 1;
    }
    const std::optional<talmo::RegType> type = talmo::regTypeFromText(regType);
    if (!type || *type == talmo::RegType::X) {
        return 0;
    }
    const QVector<ComVar> vars =
        talmo::splitHostWrite(tmpl, *type, address, count, data, loadWord(info->maxFrameWords));
    int last = 0;
    for (const ComVar& var : vars) {
        // A variable the full queue refuses is reported as failed and its
        // values stay out of the image: the PLC will never get them.
        if (QueueWrite(var, true, &last) && linkError.load(std::memory_order_relaxed) != 0) {
            WriteVarToImage(*info, var);
        }
    }
    return last;
}
