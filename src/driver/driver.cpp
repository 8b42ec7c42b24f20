#include "driver/driver.h"

#include "driver/status.h"
#include "driver/words.h"
#include "image/decode_reply.h"
#include "image/host_io.h"
#include "image/read_list.h"
#include "protocol/framing.h"

#include <QMutexLocker>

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

template <typename List> QList<ComVar> toQList(const List& list) {
    QList<ComVar> out;
    for (const ComVar& var : list) {
        out.append(var);
    }
    return out;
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
    QMutexLocker lock(&listMutex);
    if (writeList.size() < kWriteListLimit) {
        writeList.push_back(var);
    }
    return static_cast<int>(writeList.size());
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
        for (const ComVar& entry : onceReadList) {
            if (entry.id1 == block.id1 && entry.id2 == block.id2 &&
                entry.station == block.station && entry.regType == block.regType &&
                entry.address == block.address && entry.count == block.count) {
                queued = true;
                break;
            }
        }
        if (!queued && onceReadList.size() < static_cast<size_t>(talmo::kOnceReadBlockLimit)) {
            onceReadList.push_back(block);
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
    if (!sendFrameList.empty()) {
        return sendFrameList.front().get();
    }
    ComInfo* info = comInfo.load();
    if (info == nullptr) {
        return nullptr;
    }
    {
        QMutexLocker lock(&listMutex);
        StartJob(*info);
    }
    return sendFrameList.empty() ? nullptr : sendFrameList.front().get();
}

void Talmo_Vudivoru::StartJob(ComInfo& info) {
    // An entry whose register type has no frame is settled at once (a write or
    // once-read is reported as failed, a read-list entry leaves the list) and
    // the next job is tried, so such an entry never stalls the lists behind it.
    for (;;) {
        if (!writeList.empty() && writeTurns <= 4) {
            jobKind = kJobWrite;
            BuildWriteRequest(info, writeList.front());
            if (!sendFrameList.empty()) {
                ++writeTurns;
                return;
            }
            NotifyFinished(info, writeList, 2);
            writeList.pop_front();
        } else if (!onceReadList.empty() && onceReadTurns <= 4) {
            jobKind = kJobOnceRead;
            BuildReadRequest(info, onceReadList.front());
            if (!sendFrameList.empty()) {
                ++onceReadTurns;
                return;
            }
            NotifyFinished(info, onceReadList, 2);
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

void Talmo_Vudivoru::BuildReadRequest(ComInfo& info, const ComVar& var) {
    std::unique_ptr<ComFrame> frame = takeFrameRecord();
    if (talmo::protocol::buildReadFrame(var, *frame)) {
        QueueFrame(info, std::move(frame));
    } else {
        spareFrame = std::move(frame);
    }
}

void Talmo_Vudivoru::BuildWriteRequest(ComInfo& info, const ComVar& var) {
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
    if (info == nullptr || sendFrameList.empty()) {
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
        QMutexLocker lock(&listMutex);
        if (loadWord(info->readCycleDone) == 0) {
            ++readProgress;
            if (readProgress > static_cast<int32_t>(readList.size())) {
                readProgress = 0;
                storeWord(info->readCycleDone, 1);
            }
        }
        SettleJob(*info);
        return 1;
    }

    QMutexLocker lock(&listMutex);
    readProgress = 0;
    storeWord(info->readCycleDone, 0);
    const int32_t fails = loadWord(info->failCount) + 1;
    storeWord(info->failCount, fails);
    if (fails <= loadWord(info->retryLimit)) {
        return 0;
    }
    storeWord(info->failCount, 0);
    ClearFrames();
    linkError.store(1, std::memory_order_relaxed);
    SettleJob(*info);
    return status;
}

void Talmo_Vudivoru::SettleJob(const ComInfo& info) {
    switch (jobKind) {
    case kJobWrite:
        if (!writeList.empty()) {
            NotifyFinished(info, writeList);
            writeList.pop_front();
        }
        break;
    case kJobOnceRead:
        if (!onceReadList.empty()) {
            NotifyFinished(info, onceReadList);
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

void Talmo_Vudivoru::NotifyFinished(const ComInfo& info, const std::deque<ComVar>& list,
                                    int result) {
    const ComVar& head = list.front();
    for (auto it = list.begin() + 1; it != list.end(); ++it) {
        if (it->id1 == head.id1 && it->id2 == head.id2) {
            return; // a later request for the same variable is still queued
        }
    }
    const FinishCallBackFn callBack = finishCallBack.load();
    if (callBack == nullptr) {
        return;
    }
    if (result == 0) {
        result = linkError.load(std::memory_order_relaxed) != 0 ? 2 : 1;
    }
    callBack(loadWord(info.hostTag), head.id1, head.id2, result);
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
        last = AddListWriteVar(var);
        if (linkError.load(std::memory_order_relaxed) != 0) {
            WriteVarToImage(*info, var);
        }
    }
    return last;
}
