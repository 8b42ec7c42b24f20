// The driver object: all state of one link, the set-up and list calls, the
// communication cycle and the host's data calls. The exports forward to the one
// instance the library holds; tests make their own instances.
// Its layout is not part of the host interface.
#ifndef TALMO_DRIVER_DRIVER_H
#define TALMO_DRIVER_DRIVER_H

#include "Talmo_Vudivoru.h"
#include "driver/read_ring.h"
#include "image/register_image.h"

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QString>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

// Kinds of the current job.
enum TalmoJobKind : int32_t {
    kJobRead = 0,
    kJobWrite = 1,
    kJobOnceRead = 2,
    kJobNone = 100,
};

// An entry of the write or once-read queue.
struct QueuedVar {
    ComVar var;
    // Entries with these ids may hold different elements: the driver chose
    // the ids (SetRegisterData: 0 and the start address), or cut one variable
    // into blocks that share its ids (a once-read). A failure is then carried
    // to the later entry with the same ids unless that one covers every
    // element of the failed one (NotifyFinished).
    bool idsShared = false;
    // An earlier entry with the same ids failed and left its report to this
    // one: this entry reports a failure whatever its own outcome.
    bool carriesFailure = false;
    // A write whose values are in the register image already: stored when it
    // was queued or when its frame was built. One whose frame was built while
    // the link was in error, and that was not queued then, gets its values
    // into the image when the PLC acknowledges it.
    bool inImage = false;
    // The variable's register type, resolved when it was queued.
    talmo::TypeCode code;
};

// A frame as the driver keeps it: the host's record, and the area a read
// frame's reply is decoded into, found once when the frame is built.
struct FrameRecord : ComFrame {
    std::optional<talmo::RegType> area;
};

// An entry of the cyclic read list, with the frame it is read in. A read
// block's request is the same in every cycle (it depends on the block alone),
// so it is built once and kept here between its exchanges: it goes to the
// frame list when the entry's job starts and comes back with the good reply.
// A rebuilt list starts without frames; an abandoned frame is dropped and
// built again.
struct ReadEntry {
    ComVar var;
    std::unique_ptr<FrameRecord> frame;
    // The block's register type, resolved when it joined the list.
    talmo::TypeCode code;
};

// One FinishCallBack to make once the list lock is released.
struct FinishReport {
    int32_t id1 = 0;
    int32_t id2 = 0;
    int32_t result = 0;
};

// Of the class, only the constructor and the destructor are exported (the
// public header names the class); every other member stays inside the
// library, and tests reach them through the object library.
class Talmo_Vudivoru {
public:
    TALMO_EXPORT Talmo_Vudivoru();
    TALMO_EXPORT ~Talmo_Vudivoru();
    Talmo_Vudivoru(const Talmo_Vudivoru&) = delete;
    Talmo_Vudivoru& operator=(const Talmo_Vudivoru&) = delete;

    // ---- set-up and lists ----
    void SetComInfo(ComInfo* info);
    void FlashLocalRegister(void* a, void* b, void* c);
    void RegistCallBackFuncIntf(FinishCallBackFn finish, AuxCallBackFn aux);
    int AddListReadVar(const ComVar& var);
    int AddListWriteVar(const ComVar& var);
    int AddListOnceReadVar(ComVar& var);
    int ReCreatReadVarList(const QList<ComReadItem>& items);

    // ---- communication cycle ----
    ComFrame* ComCommunication();
    int DataCom(const QByteArray& reply);

    // ---- data exchange ----
    int GetRegisterData(const QString& regType, int address, int station, QByteArray& data,
                        int count);
    int SetRegisterData(const QString& regType, int address, int station, const QByteArray& data,
                        int count);

    // ---- observation, for tests and tools (each takes the lock it needs) ----
    int readListSize();
    int writeListSize();
    int onceReadListSize();
    QList<ComVar> readListSnapshot();
    QList<ComVar> writeListSnapshot();
    QList<ComVar> onceReadListSnapshot();
    int pendingFrames() const { return sentFrame ? 1 : 0; }
    bool linkErrorSet() const { return linkError.load(std::memory_order_relaxed) != 0; }
    int32_t currentJobKind() const { return jobKind; }
    // Runs fn on the image with imageMutex held.
    template <typename Fn> void withImage(Fn&& fn) {
        QMutexLocker lock(&imageMutex);
        fn(image);
    }

private:
    // Starts one job from the lists; listMutex is held. The record is loaded
    // once per export call and handed down, so a concurrent unbind never
    // leaves a half-run call without it.
    void StartJob(ComInfo& info);
    void BuildReadRequest(ComInfo& info, const ComVar& var, talmo::TypeCode code);
    // Queues the frame of the read-list entry at the head: its kept frame, or
    // one built now. listMutex is held.
    void QueueListedRead(ComInfo& info, ReadEntry& entry);
    // Where the record of an answered frame goes: back to its read-list entry
    // when it is that entry's kept frame, else kept for the next frame.
    // listMutex is held.
    void KeepAnswered(std::unique_ptr<FrameRecord> frame);
    void BuildWriteRequest(ComInfo& info, QueuedVar& entry);
    // Builds and queues the read frame of a variable that lies in its area.
    void QueueReadFrame(ComInfo& info, const ComVar& var, talmo::TypeCode code);
    // The judgement of a reply to the head frame: its status number, and
    // whether it is a good read reply whose data are to be stored.
    struct Verdict {
        int status;
        bool readData;
    };
    Verdict CheckReply(const QByteArray& reply) const;
    // Stores the data of a good read reply to the head frame into the image
    // or the station cache.
    void StoreReadReply(const ComInfo& info, const QByteArray& reply);
    // Settles the finished job; listMutex is held.
    void SettleJob(const ComInfo& info);
    // Notes the report for the head of `list`, which finished (failed: it was
    // abandoned or could not be sent), unless a later entry takes it over.
    // listMutex is held; the report is made by DeliverReports.
    void NotifyFinished(std::deque<QueuedVar>& list, bool failed);
    // Queues a write; false when the queue is full (the refusal is then
    // waiting to be reported). listMutex is not held.
    bool QueueWrite(const ComVar& var, talmo::TypeCode code, bool idsShared, bool inImage,
                    int* size);
    // A variable the full queue could not take: reported as failed at the
    // next ComCommunication. listMutex is held.
    void NoteRefusal(const ComVar& var);
    // Moves waiting refusals to the reports; listMutex is held.
    void TakeRefusals();
    // Makes the noted FinishCallBacks, with no lock held, so a callback may
    // call any export. Communication thread only.
    // The check is inline: most cycle calls have nothing to report.
    void DeliverReports(const ComInfo& info) {
        if (!pendingReports.empty()) {
            DeliverPendingReports(info);
        }
    }
    void DeliverPendingReports(const ComInfo& info);
    // A frame may be built for the variable: in multi-station mode its station
    // must be one the link can address.
    static bool Addressable(const ComInfo& info, const ComVar& var);
    void WriteVarToImage(const ComInfo& info, const ComVar& var, talmo::TypeCode code);
    // A frame record to build the next request in: the one the last good reply
    // freed, or a new one.
    std::unique_ptr<FrameRecord> takeFrameRecord();
    void QueueFrame(ComInfo& info, std::unique_ptr<FrameRecord> frame);

    void* localRegisters[3] = {nullptr, nullptr, nullptr};
    std::atomic<ComInfo*> comInfo{nullptr};
    talmo::ReadRing<ReadEntry> readList;
    // Counts rebuilds of the read list (listMutex): a frame taken from an
    // entry of an earlier list never returns to an entry of this one.
    uint64_t readListGeneration = 0;
    uint64_t sentReadGeneration = 0;
    std::deque<QueuedVar> writeList;
    std::deque<QueuedVar> onceReadList;
    // Reports of the job being settled, made once the lock is released.
    // Communication thread only.
    std::vector<FinishReport> pendingReports;
    std::vector<FinishReport> deliveringReports;
    // Refused variables waiting for the next ComCommunication, once per id
    // pair (listMutex).
    std::vector<FinishReport> refusals;
    std::unordered_set<uint64_t> refusedIds;
    std::atomic<bool> refusalsWaiting{false};
    // Set while FinishCallBack runs: ComCommunication and DataCom called from
    // inside it do nothing.
    std::atomic<bool> inCallBack{false};
    // The frame being sent: a job is one frame, and a new one is built only
    // when none is pending. In its own allocation: the pointer the host holds
    // stays valid until DataCom removes that frame.
    std::unique_ptr<FrameRecord> sentFrame;
    // The record of the last frame a good reply removed, kept for the next
    // frame so a steady cycle allocates none.
    std::unique_ptr<FrameRecord> spareFrame;
    QMutex listMutex;
    QMutex imageMutex;
    int32_t jobKind = kJobNone;
    int32_t writeTurns = 0;
    int32_t onceReadTurns = 0;
    int32_t readProgress = 0;
    std::atomic<uint8_t> linkError{0};
    // Registered from any host thread, called on the communication thread.
    std::atomic<FinishCallBackFn> finishCallBack{nullptr};
    std::atomic<AuxCallBackFn> auxCallBack{nullptr};
    talmo::RegisterImage image; // also holds the station cache
};

#endif
