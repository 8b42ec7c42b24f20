#include "driver/driver.h"

#include "driver/words.h"
#include "image/host_io.h"
#include "image/read_list.h"

#include <QMutexLocker>

#include <algorithm>
#include <array>
#include <vector>

using talmo::loadWord;
using talmo::storeWord;

namespace {

// Entries the write queue holds at most; a variable offered to a full queue is
// refused. The once-read queue's limit is the one its blocks are cut to.
constexpr size_t kWriteListLimit = 1024;

const ComVar& varOf(const QueuedVar& entry) {
    return entry.var;
}

// Copies front to back, so the first element is the next in turn; the caller holds listMutex for
// the whole copy.
template <typename List> QList<ComVar> toQList(const List& list) {
    QList<ComVar> out;
    for (const auto& entry : list) {
        out.append(varOf(entry));
    }
    return out;
}

// The one-character text a host write carries in auxText: the low 8 bits of
// its address as a character. The 256 texts are made once and shared.
QString auxTextOf(int address) {
    static const std::array<QString, 256> texts = [] {
        std::array<QString, 256> t;
        for (size_t c = 0; c < t.size(); ++c) {
            t[c] = QString(QChar(static_cast<ushort>(c)));
        }
        return t;
    }();
    // The mask keeps the index within 0..255 even for a negative address: 321 gives 65, the text
    // "A", and -1 gives 255.
    return texts[static_cast<size_t>(address & 0xFF)];
}

// Packs both ids into one key, id1 in the high half. The casts through uint32_t stop a negative
// id2 from spreading its sign bits over id1: ids 0 and -1 give 0x00000000FFFFFFFF.
uint64_t idKey(const ComVar& var) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(var.id1)) << 32) |
           static_cast<uint32_t>(var.id2);
}

} // namespace

Talmo_Vudivoru::Talmo_Vudivoru() = default;

// Lists, frames and the image free themselves; nothing is sent and no callback
// is made for pending writes.
Talmo_Vudivoru::~Talmo_Vudivoru() = default;

// ---- set-up ---------------------------------------------------------------------

void Talmo_Vudivoru::SetComInfo(ComInfo* info) {
    // The two words are cleared before the pointer is published, so the reset comes ahead of
    // anything a thread does with a record it loads from comInfo. Null unbinds the record.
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
    readList.push_back(ReadEntry{var, nullptr, talmo::TypeCode::of(var.regType)});
    return static_cast<int>(readList.size());
}

int Talmo_Vudivoru::AddListWriteVar(const ComVar& var) {
    int size = 0;
    QueueWrite(var, talmo::TypeCode::of(var.regType), false, false, &size);
    return size;
}

bool Talmo_Vudivoru::QueueWrite(const ComVar& var, talmo::TypeCode code, bool idsShared,
                                bool inImage, int* size) {
    QMutexLocker lock(&listMutex);
    const bool taken = writeList.size() < kWriteListLimit;
    if (taken) {
        writeList.push_back(QueuedVar{var, idsShared, false, inImage, code});
    } else {
        NoteRefusal(var);
    }
    *size = static_cast<int>(writeList.size());
    return taken;
}

void Talmo_Vudivoru::NoteRefusal(const ComVar& var) {
    // The insert succeeds only for an id pair not yet waiting, so a host that keeps offering the
    // same variable to a full queue gets one report, and the vector does not grow with each
    // attempt.
    if (refusedIds.insert(idKey(var)).second) {
        refusals.push_back(FinishReport{var.id1, var.id2, TalmoFinishAbandoned});
        refusalsWaiting.store(true);
    }
}

// The exchange tests and clears the flag in one step, so a cycle without refusals copies nothing.
// NoteRefusal also runs under listMutex, so no refusal can slip in between the flag and the
// clearing. Emptying refusedIds lets the same ids be reported again after a later refusal.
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
    // The blocks share the variable's register type, resolved once here.
    const talmo::TypeCode code = talmo::TypeCode::of(var.regType);
    const talmo::OnceReadCut cut =
        talmo::buildOnceReadBlocks(var, code, loadWord(info->maxFrameWords));
    var.address = cut.lastAddress;
    var.count = cut.lastCount;

    QMutexLocker lock(&listMutex);
    // Read whole or not at all: a block queued already (same ids, station,
    // type, address and count) is read for this variable too, and every other
    // block must fit the queue beside what it holds. Otherwise nothing of the
    // variable is queued and it is reported as failed.
    if (cut.tooLong) {
        NoteRefusal(var);
        return static_cast<int>(onceReadList.size());
    }
    std::vector<bool> fresh(static_cast<size_t>(cut.blocks.size()));
    size_t freshCount = 0;
    for (int i = 0; i < cut.blocks.size(); ++i) {
        const ComVar& block = cut.blocks.at(i);
        const bool queued = std::any_of(
            onceReadList.begin(), onceReadList.end(), [&block, code](const QueuedVar& queuedEntry) {
                const ComVar& entry = queuedEntry.var;
                return entry.id1 == block.id1 && entry.id2 == block.id2 &&
                       entry.station == block.station && entry.address == block.address &&
                       entry.count == block.count &&
                       talmo::sameType(queuedEntry.code, entry.regType, code, block.regType);
            });
        fresh[static_cast<size_t>(i)] = !queued;
        freshCount += queued ? 0 : 1;
    }
    if (onceReadList.size() + freshCount > static_cast<size_t>(talmo::kOnceReadBlockLimit)) {
        NoteRefusal(var);
        return static_cast<int>(onceReadList.size());
    }
    for (int i = 0; i < cut.blocks.size(); ++i) {
        if (fresh[static_cast<size_t>(i)]) {
            // Its blocks share its ids: a failed one is carried to the last.
            onceReadList.push_back(QueuedVar{cut.blocks.at(i), true, false, false, code});
        }
    }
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
    std::vector<talmo::RegType> types;
    if (!items.isEmpty()) {
        ComVar tmpl{};
        tmpl.id1 = 0;
        tmpl.id2 = -1;
        tmpl.direction = 0;
        tmpl.extra1 = loadWord(info->varDefault1);
        tmpl.extra2 = loadWord(info->varDefault2);
        tmpl.station = loadWord(info->stationNo);
        blocks = talmo::buildReadBlocks(items, tmpl, loadWord(info->maxFrameWords), &types);
    }

    QMutexLocker lock(&listMutex);
    readList.clear();
    ++readListGeneration;
    if (items.isEmpty()) {
        return 0;
    }
    readProgress = 0;
    storeWord(info->readCycleDone, 0);
    for (int i = 0; i < blocks.size(); ++i) {
        readList.push_back(
            ReadEntry{blocks.at(i), nullptr, talmo::TypeCode(types[static_cast<size_t>(i)])});
    }
    return static_cast<int>(readList.size());
}

// Lists the entries from the head, not in storage order: with A, B, C stored and B's turn next,
// the result is B, C, A.
QList<ComVar> Talmo_Vudivoru::readListSnapshot() {
    QMutexLocker lock(&listMutex);
    QList<ComVar> out;
    readList.forEach([&out](const ReadEntry& entry) { out.append(entry.var); });
    return out;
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

// ---- data exchange -----------------------------------------------------------------

void Talmo_Vudivoru::WriteVarToImage(const ComInfo& info, const ComVar& var, talmo::TypeCode code) {
    const bool multi = loadWord(info.multiStation) != 0;
    QMutexLocker lock(&imageMutex);
    talmo::WriteVarToImage(image, multi, var, code);
}

// Returns 1 on every path. With no record bound or an unknown register type, data is left as the
// caller passed it.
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
    tmpl.auxText = auxTextOf(address);
    tmpl.station = loadWord(info->multiStation) == 0 ? loadWord(info->stationNo) : station;

    if (loadWord(info->writeMode) != TalmoWriteModeToPlc) {
        tmpl.address = address;
        tmpl.count = count;
        tmpl.data = data;
        WriteVarToImage(*info, tmpl, talmo::TypeCode::of(regType));
        return 1;
    }
    const std::optional<talmo::RegType> type = talmo::regTypeFromText(regType);
    if (!type || *type == talmo::RegType::X) {
        return 0;
    }
    struct Queueing {
        Talmo_Vudivoru* driver;
        ComInfo* info;
        talmo::TypeCode code;
        int last;
    } queueing{this, info, talmo::TypeCode(type), 0};
    talmo::forEachHostWrite(
        tmpl, *type, address, count, data, loadWord(info->maxFrameWords),
        [](void* context, ComVar&& var) {
            auto& q = *static_cast<Queueing*>(context);
            // A variable the full queue refuses is reported as failed and its
            // values stay out of the image: the PLC will never get them.
            const bool linkDown = q.driver->linkError.load(std::memory_order_relaxed) != 0;
            if (q.driver->QueueWrite(var, q.code, true, linkDown, &q.last) && linkDown) {
                q.driver->WriteVarToImage(*q.info, var, q.code);
            }
        },
        &queueing);
    return queueing.last;
}
