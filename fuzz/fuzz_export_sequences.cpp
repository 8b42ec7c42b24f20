// Fuzz target: sequences of driver calls with arbitrary arguments and
// arbitrary ComInfo words (maxFrameWords, retryLimit, multiStation, writeMode
// and the rest, at and beyond their ranges), the replies coming from the
// in-process PLC model (sometimes damaged) or straight from the input.
//
// Besides the calls themselves the input can:
//   * deliver late replies: the model's reply to a frame given up on (no
//     reply, a damaged or a bad one) is handed to DataCom as the reply to the
//     frame after it; the model still answers that frame, and its reply is
//     then the one on the line for the next, as on a link without sequence
//     numbers where nothing drops a late reply;
//   * set the driver's own ComInfo words (failCount, jobFrames,
//     jobFramesDone, readCycleDone) and retryLimit to INT_MIN, -1, 0, 1 or
//     INT_MAX between any two calls, also between ComCommunication and DataCom;
//   * have FinishCallBack call exports: queue writes and once-reads (also
//     through SetRegisterData), rebuild the read list, read, set ComInfo
//     words, and call ComCommunication and DataCom, which must do nothing
//     there;
//   * use stations outside 0..255 in multi-station mode, for queued
//     variables, host reads and host writes.
//
// Checked after every call:
//   * every frame handed out has requestLength equal to the size of its
//     request, STX ... ETX with a correct checksum, its variable's station in
//     the station digits and replyLength equal to 10 + dataLength; a frame
//     built in multi-station mode is for a station in 0..255;
//   * DataCom returns exactly what the reply and the words call for: 1 for a
//     good reply, 0 for a failed one while failCount + 1 is at most retryLimit
//     (negatives as 0), else the status number; failCount moves accordingly;
//     0 while the driver is unbound; inside FinishCallBack 0 and nothing
//     changes, and ComCommunication there gives null;
//   * the write and once-read lists never hold more than 1024 entries, and
//     the driver serves their variables in the order it took them;
//   * reports, against the harness's own copy of both queues (which variables
//     the driver took, in which order, which it settled): FinishCallBack runs
//     only inside ComCommunication or DataCom, with hostTag and a result of 1
//     or 2. In DataCom it reports the frame's variable only. Result 1 comes
//     only from DataCom, for a frame whose reply was good, and every earlier
//     variable the report speaks for (same ids, still queued when it was
//     settled) got a good reply as well, or, where SetRegisterData chose the
//     ids, was rewritten whole by a later one that did. ComCommunication
//     reports only failures: refusals and variables settled without a frame.
//     With a callback registered, every settled variable and every refusal
//     gets its report before the call that settled it returns;
//   * a SetRegisterData that a full queue refuses whole leaves the image and
//     the station cache as they were;
//   * a host read never delivers more than the largest area holds, and in
//     multi-station mode only zeros for a station outside 0..255;
//   * the station cache never holds a station outside 0..255;
// and, through AddressSanitizer and UndefinedBehaviorSanitizer, that nothing
// reads or writes outside an area and no arithmetic overflows.
#include "fuzz/frame_checks.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/image_checks.h"

#include "driver/driver.h"
#include "plc_model.h"

#include <QList>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

using namespace talmo::fuzz;

namespace {

constexpr int kListLimit = 1024;
// The most bytes one host read can deliver: 9000 "D" words.
constexpr int kLargestRead = 2 * 9000;
// Exports the callbacks of one input may call at most.
constexpr int kNestedCalls = 64;
// Reply kinds of an exchange (the low four bits of its byte); the rest give
// the model's reply unchanged.
enum ReplyKind : uint8_t { kNone = 0, kRaw, kChopped, kAppended, kChanged, kLate };

uint64_t pairOf(int32_t a, int32_t b) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(a)) << 32) | static_cast<uint32_t>(b);
}
uint64_t idsOf(const ComVar& v) {
    return pairOf(v.id1, v.id2);
}
// The harness marks every variable it queues with a serial number in extra1,
// which the driver carries into its blocks and frames; with the start address
// it names one variable.
uint64_t tagOf(const ComVar& v) {
    return pairOf(v.extra1, v.address);
}

// A later write that rewrites every element of an earlier one.
bool rewritesWhole(const ComVar& later, const ComVar& earlier) {
    return later.regType == earlier.regType && later.station == earlier.station &&
           later.address == earlier.address && later.count >= earlier.count;
}

// A variable the driver took into one of its queues.
struct Tracked {
    ComVar var;
    bool driverIds = false; // queued by SetRegisterData: ids 0 and the start address
    bool acked = false;     // its last frame got a good reply
};

// Variables settled together under one report, in queue order.
using Chain = std::vector<uint64_t>;

// The harness's copy of one of the driver's queues.
class QueueMirror {
public:
    void take(uint64_t tag, uint64_t ids) {
        queued_.push_back(Entry{tag, ids});
        ++perIds_[ids];
    }
    bool empty() const { return queued_.empty(); }
    uint64_t headTag() const { return queued_.front().tag; }

    // The driver holds `size` entries: those it popped since are settled. A
    // settled variable leaves its report to a later one with the same ids
    // that is still queued, else its report closes a chain.
    void sync(int size, std::vector<Chain>& closed) {
        TALMO_FUZZ_CHECK(size >= 0 && static_cast<size_t>(size) <= queued_.size(),
                         "a queue holds %d entries, the harness queued %zu", size, queued_.size());
        while (queued_.size() > static_cast<size_t>(size)) {
            const Entry e = queued_.front();
            queued_.pop_front();
            std::vector<uint64_t>& waiting = waiting_[e.ids];
            waiting.push_back(e.tag);
            if (--perIds_[e.ids] == 0) {
                closed.push_back(std::move(waiting));
                waiting_.erase(e.ids);
                perIds_.erase(e.ids);
            }
        }
    }

private:
    struct Entry {
        uint64_t tag;
        uint64_t ids;
    };
    std::deque<Entry> queued_;
    std::unordered_map<uint64_t, int> perIds_;
    std::unordered_map<uint64_t, Chain> waiting_;
};

enum class Call { None, ComCommunication, DataCom };

// Variables a full queue refused, by ids. Whether a once-read block or a
// SetRegisterData variable was refused is not always known (the queue may
// have just filled up), so those may have a report.
struct Refusals {
    std::unordered_set<uint64_t> certain;
    std::unordered_set<uint64_t> maybe;
    bool hostWrite = false; // SetRegisterData, ids (0, some address)

    void clear() {
        certain.clear();
        maybe.clear();
        hostWrite = false;
    }
};

struct Run {
    Run(FuzzInput& input, Talmo_Vudivoru& d) : in(input), driver(d) {}

    FuzzInput& in;
    Talmo_Vudivoru& driver;
    ComInfo info{};
    talmo::sim::PlcModel plc{{1, 2}};
    bool bound = true;
    bool callbackSet = true;
    bool unloading = false;

    // The harness's view of the queues.
    std::unordered_map<uint64_t, Tracked> tracked;
    QueueMirror writes;
    QueueMirror onceReads;
    std::vector<Chain> closed; // settled, report due
    // Refusals wait for the next ComCommunication, which reports them before
    // anything else; those noted while it runs wait for the one after.
    Refusals refused;
    Refusals refusedDue;
    int32_t nextSerial = 1;

    // The cycle call under way and its frame.
    Call call = Call::None;
    uint64_t frameTag = 0; // the frame's variable, 0 for a read-list frame
    bool frameGood = false;

    bool nestedOn = false;
    int nestedLeft = kNestedCalls;
    int nestedMade = 0;

    QByteArray late;             // the reply still on the line for the next frame
    size_t cacheEntriesSeen = 0; // station cache entries checked so far
};

Run* run = nullptr;

void syncQueues(Run& r) {
    r.writes.sync(r.driver.writeListSize(), r.closed);
    r.onceReads.sync(r.driver.onceReadListSize(), r.closed);
}

void track(Run& r, QueueMirror& queue, const ComVar& var, bool driverIds) {
    const uint64_t tag = tagOf(var);
    TALMO_FUZZ_CHECK(r.tracked.emplace(tag, Tracked{var, driverIds, false}).second,
                     "harness: two queued variables with serial %d and address %d", var.extra1,
                     var.address);
    queue.take(tag, idsOf(var));
}

// Tracks the `added` entries at the end of the queue.
void trackAdded(Run& r, QueueMirror& queue, const QList<ComVar>& list, int added, bool driverIds) {
    for (int i = static_cast<int>(list.size()) - added; i < list.size(); ++i) {
        track(r, queue, list.at(i), driverIds);
    }
}

ComVar makeVar(FuzzInput& in, int direction) {
    ComVar var{};
    var.id1 = in.flag() ? static_cast<int32_t>(in.u8() % 14) - 1 : in.edgy();
    var.id2 = in.flag() ? static_cast<int32_t>(in.u8() % 4) : in.edgy();
    var.direction = in.u8() < 16 ? in.edgy() : direction;
    var.regType = regTypeText(in);
    var.address = in.edgy();
    var.count = in.edgy();
    var.station = in.flag() ? 1 : in.edgy();
    var.data = in.bytes(300);
    return var;
}

QList<ComReadItem> makeItems(FuzzInput& in) {
    QList<ComReadItem> items;
    const int n = in.u8() % 9;
    for (int i = 0; i < n; ++i) {
        ComReadItem item;
        item.regType = regTypeText(in);
        item.address = in.edgy();
        item.count = in.edgy();
        item.auxText = in.text(2);
        items.append(item);
    }
    return items;
}

void queueWrite(Run& r, ComVar var) {
    syncQueues(r);
    var.extra1 = r.nextSerial++;
    const int before = r.driver.writeListSize();
    r.driver.AddListWriteVar(var);
    if (r.driver.writeListSize() == before + 1) {
        track(r, r.writes, var, false);
    } else {
        TALMO_FUZZ_CHECK(before == kListLimit, "a write refused by a queue of %d entries", before);
        r.refused.certain.insert(idsOf(var));
    }
}

void queueOnceRead(Run& r, ComVar var) {
    syncQueues(r);
    var.extra1 = r.nextSerial++;
    const int before = r.driver.onceReadListSize();
    r.driver.AddListOnceReadVar(var);
    const int after = r.driver.onceReadListSize();
    if (after > before) {
        trackAdded(r, r.onceReads, r.driver.onceReadListSnapshot(), after - before, false);
    }
    // A once-read is queued whole or refused whole: a refused one leaves the
    // queue as it was (as does one already queued, or one with no block).
    if (after == kListLimit || after == before) {
        r.refused.maybe.insert(idsOf(var));
    }
}

void hostWrite(Run& r) {
    const QString type = regTypeText(r.in);
    const int address = r.in.edgy();
    const int station = r.in.edgy();
    const QByteArray values = r.in.bytes(300);
    const int count = r.in.edgy();
    syncQueues(r);
    const int before = r.driver.writeListSize();
    // A full queue refuses every variable of the call: nothing may change.
    const bool allRefused = before == kListLimit && r.bound && r.info.writeMode == 2;
    talmo::RegisterImage image;
    if (allRefused) {
        r.driver.withImage([&](talmo::RegisterImage& img) { image = img; });
    }
    // The variables SetRegisterData makes carry varDefault1 in extra1.
    const int32_t kept = r.info.varDefault1;
    r.info.varDefault1 = r.nextSerial++;
    r.driver.SetRegisterData(type, address, station, values, count);
    r.info.varDefault1 = kept;
    const int after = r.driver.writeListSize();
    if (after > before) {
        trackAdded(r, r.writes, r.driver.writeListSnapshot(), after - before, true);
    }
    if (after == kListLimit) {
        r.refused.hostWrite = true;
    }
    if (allRefused) {
        r.driver.withImage([&](talmo::RegisterImage& img) {
            TALMO_FUZZ_CHECK(sameImage(image, img), "a refused SetRegisterData changed the image");
        });
    }
}

void hostRead(Run& r) {
    const QString type = regTypeText(r.in);
    const int address = r.in.edgy();
    const int station = r.in.edgy();
    QByteArray out = r.in.bytes(16);
    const int count = r.in.edgy();
    const int before = static_cast<int>(out.size());
    r.driver.GetRegisterData(type, address, station, out, count);
    // From a start at or past 0 a read delivers at most an area's worth; from a
    // start below 0 it may also deliver the zeros below 0 that precede the
    // area, within its bound of positions.
    const qsizetype largest =
        address >= 0 ? kLargestRead : qsizetype{4} * qsizetype{talmo::kMaxReadPositions};
    TALMO_FUZZ_CHECK(out.size() <= std::max<qsizetype>(before, largest),
                     "a host read delivered %d bytes", static_cast<int>(out.size()));
    // A type outside the twelve leaves the data untouched.
    if (r.bound && r.info.multiStation != 0 && !talmo::isLinkStation(station) &&
        talmo::regTypeFromText(type)) {
        TALMO_FUZZ_CHECK(out.count('\0') == out.size(),
                         "a host read for station %d delivered values", station);
    }
}

void setWord(FuzzInput& in, ComInfo& info) {
    const int32_t v = in.edgy();
    switch (in.u8() % 12) {
    case 0:
        info.maxFrameWords = v;
        break;
    case 1:
        info.retryLimit = v;
        break;
    case 2:
        info.multiStation = v;
        break;
    case 3:
        info.writeMode = v;
        break;
    case 4:
        info.stationNo = v;
        break;
    case 5:
        info.varDefault1 = v;
        break;
    case 6:
        info.varDefault2 = v;
        break;
    case 7:
        info.hostTag = v;
        break;
    case 8:
        info.failCount = v;
        break;
    case 9:
        info.jobFrames = v;
        break;
    case 10:
        info.jobFramesDone = v;
        break;
    default:
        info.readCycleDone = v;
        break;
    }
}

// Result 1 for the chain closed by the frame's variable: the frame got a good
// reply, and every earlier variable got one too, or the host chose the ids
// (one variable: the later one's outcome is the truth), or a later variable
// that got a good reply rewrote it whole.
void checkSuccess(const Run& r, const Chain& chain) {
    TALMO_FUZZ_CHECK(r.frameGood, "success reported for a frame whose reply was not good");
    const auto good = [&](size_t i) {
        return i + 1 == chain.size() ? r.frameGood : r.tracked.at(chain[i]).acked;
    };
    for (size_t i = 0; i + 1 < chain.size(); ++i) {
        const Tracked& earlier = r.tracked.at(chain[i]);
        const Tracked& next = r.tracked.at(chain[i + 1]);
        if ((!earlier.driverIds && !next.driverIds) || earlier.acked) {
            continue;
        }
        bool rewritten = false;
        for (size_t j = i + 1; j < chain.size() && !rewritten; ++j) {
            rewritten = good(j) && rewritesWhole(r.tracked.at(chain[j]).var, earlier.var);
        }
        TALMO_FUZZ_CHECK(rewritten,
                         "success reported for ids (%d, %d) although the earlier %s %d of station "
                         "%d failed and no later write rewrote it",
                         earlier.var.id1, earlier.var.id2, qPrintable(earlier.var.regType),
                         earlier.var.address, earlier.var.station);
    }
}

void forget(Run& r, const Chain& chain) {
    for (uint64_t tag : chain) {
        r.tracked.erase(tag);
    }
}

// Finds and removes the closed chain `pick` accepts.
template <typename Pick> bool takeClosed(Run& r, Pick pick, Chain* out) {
    for (size_t k = 0; k < r.closed.size(); ++k) {
        if (pick(r.closed[k])) {
            *out = std::move(r.closed[k]);
            r.closed.erase(r.closed.begin() + static_cast<long>(k));
            return true;
        }
    }
    return false;
}

void checkReport(Run& r, uint64_t ids, int result) {
    Chain chain;
    if (r.call == Call::DataCom) {
        const bool found = r.frameTag != 0 &&
                           takeClosed(
                               r, [&](const Chain& c) { return c.back() == r.frameTag; }, &chain);
        TALMO_FUZZ_CHECK(found, "a report in DataCom for a variable the frame did not settle");
        TALMO_FUZZ_CHECK(idsOf(r.tracked.at(chain.back()).var) == ids,
                         "a report in DataCom with other ids than the frame's variable");
        if (result == 1) {
            checkSuccess(r, chain);
        }
        forget(r, chain);
        return;
    }
    TALMO_FUZZ_CHECK(result == 2, "success reported in ComCommunication, where no reply is judged");
    // Refusals are reported first, then what the call settled; the refusals
    // that may not have happened come last.
    Refusals& due = r.refusedDue;
    if (due.certain.erase(ids) > 0) {
        return;
    }
    if (takeClosed(
            r, [&](const Chain& c) { return idsOf(r.tracked.at(c.back()).var) == ids; }, &chain)) {
        forget(r, chain);
        return;
    }
    if (due.maybe.erase(ids) > 0) {
        return;
    }
    TALMO_FUZZ_CHECK(due.hostWrite && (ids >> 32) == 0,
                     "a report for ids (%d, %d) with nothing settled and nothing refused",
                     static_cast<int32_t>(ids >> 32), static_cast<int32_t>(ids));
}

void nestedCall(Run& r);

void onFinish(int hostTag, int id1, int id2, int result) {
    Run& r = *run;
    TALMO_FUZZ_CHECK(!r.unloading, "FinishCallBack called while the driver was destroyed");
    TALMO_FUZZ_CHECK(result == 1 || result == 2, "FinishCallBack got the result %d", result);
    TALMO_FUZZ_CHECK(hostTag == r.info.hostTag, "FinishCallBack got hostTag %d, not %d", hostTag,
                     r.info.hostTag);
    TALMO_FUZZ_CHECK(r.call != Call::None, "FinishCallBack outside ComCommunication and DataCom");
    syncQueues(r);
    checkReport(r, pairOf(id1, id2), result);
    if (r.nestedOn && r.nestedLeft > 0) {
        --r.nestedLeft;
        ++r.nestedMade;
        nestedCall(r);
    }
}

// Before a cycle call: a bound ComCommunication takes every refusal noted.
void beforeCycleCall(Run& r, Call call) {
    r.call = call;
    if (call == Call::ComCommunication && r.bound) {
        r.refusedDue = std::move(r.refused);
        r.refused.clear();
    }
}

// After a cycle call: every report due was made (or, with no callback
// registered, dropped).
void afterCycleCall(Run& r) {
    r.call = Call::None;
    syncQueues(r);
    if (r.callbackSet) {
        TALMO_FUZZ_CHECK(r.closed.empty(), "%zu settled variable(s) got no report",
                         r.closed.size());
        TALMO_FUZZ_CHECK(r.refusedDue.certain.empty(), "%zu refusal(s) got no report",
                         r.refusedDue.certain.size());
    }
    for (const Chain& chain : r.closed) {
        forget(r, chain);
    }
    r.closed.clear();
    r.refusedDue.clear();
}

// The model's reply, or damage done to it, or bytes from the input.
QByteArray damaged(FuzzInput& in, unsigned kind, QByteArray reply) {
    switch (kind) {
    case kNone:
        return QByteArray();
    case kRaw:
        return in.bytes(600);
    case kChopped:
        if (!reply.isEmpty()) {
            reply.chop(1 + static_cast<int>(in.below(static_cast<uint32_t>(reply.size()))));
        }
        return reply;
    case kAppended:
        reply.append(in.bytes(8));
        return reply;
    case kChanged:
        if (!reply.isEmpty()) {
            const int at = static_cast<int>(in.below(static_cast<uint32_t>(reply.size())));
            reply[at] = static_cast<char>(in.u8());
        }
        return reply;
    default:
        return reply;
    }
}

// The tracked variable of a frame of the write or once-read queue, else 0.
uint64_t frameTagOf(Run& r, const ComFrame& frame) {
    const int32_t kind = r.driver.currentJobKind();
    if (kind != kJobWrite && kind != kJobOnceRead) {
        return 0;
    }
    const uint64_t tag = tagOf(frame.var);
    TALMO_FUZZ_CHECK(r.tracked.count(tag) == 1, "a frame of the %s queue for no queued variable",
                     kind == kJobWrite ? "write" : "once-read");
    return tag;
}

void exchange(Run& r) {
    Talmo_Vudivoru& driver = r.driver;
    const bool fresh = driver.pendingFrames() == 0;
    const int32_t multi = r.info.multiStation;
    beforeCycleCall(r, Call::ComCommunication);
    ComFrame* pending = driver.ComCommunication();
    afterCycleCall(r);
    if (pending == nullptr) {
        return;
    }
    const ComFrame frame = *pending;
    const char* fault = frameFault(frame);
    TALMO_FUZZ_CHECK(fault == nullptr, "%s: %s", fault, frame.request.toHex().constData());
    if (fresh) {
        TALMO_FUZZ_CHECK(multi == 0 || talmo::isLinkStation(frame.var.station),
                         "a multi-station frame for station %d", frame.var.station);
    }
    r.frameTag = frameTagOf(r, frame);
    if (fresh && r.frameTag != 0) {
        const QueueMirror& queue = driver.currentJobKind() == kJobWrite ? r.writes : r.onceReads;
        TALMO_FUZZ_CHECK(!queue.empty() && queue.headTag() == r.frameTag,
                         "a frame for a variable that is not at the head of its queue");
    }

    // The request reaches the PLC whatever becomes of its reply.
    const QByteArray answer = r.plc.handleRequest(frame.request);
    const uint8_t how = r.in.u8();
    const bool useLate = (how & 0x0F) == kLate && !r.late.isEmpty();
    const QByteArray replyBytes = useLate ? r.late : damaged(r.in, how & 0x0Fu, answer);
    if ((how & 0x70) == 0x70) {
        pokeDriverWord(r.in, r.info);
    }
    const ExactBuffer reply(replyBytes);
    const RetryWords words = retryWordsOf(r.info);
    const int nestedBefore = r.nestedMade;
    r.frameGood = goodReply(frame, replyBytes);
    beforeCycleCall(r, Call::DataCom);
    const int result = driver.DataCom(reply.view());
    afterCycleCall(r);
    TALMO_FUZZ_CHECK(isDataComResult(result), "DataCom returned %d", result);
    if (r.bound) {
        // A callback may have set failCount since.
        const bool failCountKnown = r.nestedMade == nestedBefore;
        const std::string wrong = dataComFault(frame, replyBytes, words, result,
                                               failCountKnown ? &r.info.failCount : nullptr);
        TALMO_FUZZ_CHECK(wrong.empty(), "%s", wrong.c_str());
    } else {
        TALMO_FUZZ_CHECK(result == 0, "DataCom of an unbound driver gave %d", result);
    }
    const auto it = r.tracked.find(r.frameTag);
    if (r.bound && it != r.tracked.end()) {
        it->second.acked = result == 1;
    }
    r.frameTag = 0;
    // A reply taken from the line puts this frame's own reply behind it; a
    // frame given up on leaves its reply to arrive late.
    r.late = (useLate || result != 1) ? answer : QByteArray();
}

// An export called from inside FinishCallBack.
void nestedCall(Run& r) {
    FuzzInput& in = r.in;
    switch (in.u8() % 8) {
    case 0:
        queueWrite(r, makeVar(in, 1));
        break;
    case 1:
        hostWrite(r);
        break;
    case 2:
        queueOnceRead(r, makeVar(in, 0));
        break;
    case 3:
        r.driver.ReCreatReadVarList(makeItems(in));
        break;
    case 4: {
        const int pending = r.driver.pendingFrames();
        TALMO_FUZZ_CHECK(r.driver.ComCommunication() == nullptr,
                         "ComCommunication inside FinishCallBack gave a frame");
        TALMO_FUZZ_CHECK(r.driver.pendingFrames() == pending,
                         "ComCommunication inside FinishCallBack changed the frames");
        break;
    }
    case 5: {
        const int pending = r.driver.pendingFrames();
        const int32_t failCount = r.info.failCount;
        const ExactBuffer reply(in.flag() ? r.late : in.bytes(64));
        TALMO_FUZZ_CHECK(r.driver.DataCom(reply.view()) == 0,
                         "DataCom inside FinishCallBack did something");
        TALMO_FUZZ_CHECK(r.driver.pendingFrames() == pending && r.info.failCount == failCount,
                         "DataCom inside FinishCallBack changed the frames or failCount");
        break;
    }
    case 6:
        hostRead(r);
        break;
    default:
        if (in.flag()) {
            pokeDriverWord(in, r.info);
        } else {
            setWord(in, r.info);
        }
        break;
    }
}

TALMO_FUZZ_NO_COVERAGE void checkStationCache(Run& r) {
    r.driver.withImage([&](talmo::RegisterImage& img) {
        const auto& entries = img.stationCache().entries();
        for (; r.cacheEntriesSeen < entries.size(); ++r.cacheEntriesSeen) {
            const int32_t station = entries[r.cacheEntriesSeen].station;
            TALMO_FUZZ_CHECK(talmo::isLinkStation(station), "the station cache holds station %d",
                             station);
        }
    });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    auto owned = std::make_unique<Talmo_Vudivoru>();
    Talmo_Vudivoru& driver = *owned;
    Run r(in, driver);
    run = &r;

    r.info.maxFrameWords = 16;
    r.info.stationNo = 1;
    r.info.retryLimit = 2;
    r.info.writeMode = 2;
    driver.SetComInfo(&r.info);
    driver.RegistCallBackFuncIntf(onFinish, nullptr);

    for (int op = 0; op < 256 && !in.empty(); ++op) {
        switch (in.u8() % 13) {
        case 0:
            setWord(in, r.info);
            break;
        case 1:
            r.bound = in.u8() >= 16;
            driver.SetComInfo(r.bound ? &r.info : nullptr);
            break;
        case 2:
            driver.AddListReadVar(makeVar(in, 0));
            break;
        case 3: {
            const ComVar var = makeVar(in, 1);
            const int copies = in.flag() ? 1 : 1 + static_cast<int>(in.u16() % 1100);
            for (int i = 0; i < copies; ++i) {
                queueWrite(r, var);
            }
            break;
        }
        case 4:
            queueOnceRead(r, makeVar(in, 0));
            break;
        case 5: {
            const QList<ComReadItem> items = makeItems(in);
            driver.ReCreatReadVarList(items);
            break;
        }
        case 6:
            hostRead(r);
            break;
        case 7:
            hostWrite(r);
            break;
        case 8:
            r.callbackSet = in.u8() >= 32;
            driver.RegistCallBackFuncIntf(r.callbackSet ? onFinish : nullptr, nullptr);
            break;
        case 9:
            if (driver.pendingFrames() == 0) {
                const ExactBuffer reply(in.bytes(64));
                TALMO_FUZZ_CHECK(driver.DataCom(reply.view()) == 0,
                                 "DataCom without a pending frame did something");
            }
            break;
        case 10: {
            const int rounds = 1 + in.u8() % 32;
            for (int i = 0; i < rounds; ++i) {
                exchange(r);
            }
            break;
        }
        case 11:
            pokeDriverWord(in, r.info);
            break;
        default:
            r.nestedOn = in.flag();
            break;
        }
        TALMO_FUZZ_CHECK(driver.writeListSize() <= kListLimit, "write list holds %d",
                         driver.writeListSize());
        TALMO_FUZZ_CHECK(driver.onceReadListSize() <= kListLimit, "once-read list holds %d",
                         driver.onceReadListSize());
        checkStationCache(r);
    }
    // Unloading with work pending: no callback.
    driver.RegistCallBackFuncIntf(onFinish, nullptr);
    r.unloading = true;
    owned.reset();
    run = nullptr;
    return 0;
}
