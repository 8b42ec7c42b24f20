// Concurrency stress: the communication thread loops against the in-process
// PLC with faults injected, while several host threads read the image, queue
// writes and one-time reads, rebuild the read list, overfill the write queue
// and write to addresses whose ids they share, for a bounded time and a
// bounded number of exchanges; FinishCallBack calls exports too.
//
// Faults on: replies dropped, corrupted, short, long, late (held past the
// host's time-out, then dropped by the host's quiet line) and with lower-case
// checksum letters. No late reply reaches another frame here (the soak covers
// that), so every good reply is the frame's own.
//
// What the host threads do besides reading:
//   * writes with ids of their own (AddListWriteVar), host writes
//     (SetRegisterData, one pending per address) and one-time reads, at most
//     40 of them outstanding per thread;
//   * bursts: every 200 ms each thread floods the write queue with 300 writes
//     and 100 host writes to addresses of their own, one pending per address,
//     well past 1024 entries together, so the queue refuses some; a burst
//     ends when every thread has flooded, and during the first one the
//     communication thread takes nothing, so that burst is refused some
//     however the threads are scheduled;
//   * writes whose ids they share: thread k writes "D" and "M" at address
//     100 + 10k (D100, M100 for the first) at stations 1, 2 and 300 with
//     SetRegisterData, all reported as (0, 100 + 10k); at most four pending.
//     They are offered only while no burst runs and the queue is short enough
//     that nothing the others add meanwhile can fill it, so none is refused
//     and the harness knows every one the driver holds;
//   * FinishCallBack queues a further write after some reports of a write,
//     calls ComCommunication and DataCom (which must do nothing there), reads
//     the image and now and then rebuilds the read list.
//
// Checked:
//   * a host read of a read block sees the values of one reply only: the PLC
//     fills each requested block with one generation number per reply, so a
//     read that shows two numbers saw part of two replies;
//   * nothing deadlocks: a watchdog ends the test with a message when a thread
//     stops making progress;
//   * every queued write and one-time read with ids of its own, and every
//     refused one, ends in exactly one callback: 1 with its values in the
//     PLC's memory at that moment, or 2;
//   * a refused write never shows in the image: when its refusal is reported
//     the image holds anything but its value (flood values are unique per
//     address, and one write per address is pending at a time);
//   * the shared-ids writes, per address in the order offered: every frame
//     is that of the next one queued (one for station 300 in multi-station
//     mode has none); every report covers the writes settled since the last
//     one (those the queue no longer holds); result 1 only when each of them
//     got a good reply or was rewritten whole by a later one that did, and the
//     PLC then holds the values of the last of them at every element; result 2
//     only when one of them failed; each is covered by exactly one report;
//   * DataCom returns exactly what its reply and the words call for, and
//     returns 0 inside FinishCallBack, where ComCommunication gives null.
//
// Environment: TALMO_STRESS_SECONDS (default 2, per station mode), TALMO_STRESS_EXCHANGES
// (default 400000), TALMO_STRESS_STALL_SECONDS (watchdog, default 30).
#include "stress_support.h"

#include "driver/driver.h"
#include "fuzz/frame_checks.h"

#include <gtest/gtest.h>

#include <QList>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

using talmo::stress::Ledger;
using talmo::stress::StressLink;

namespace {

constexpr int kStation = 1;
constexpr int kHostThreads = 4;
constexpr int kMaxOutstanding = 40; // per thread: writes, host writes and one-time reads
constexpr int kMaxFollowUps = 8;    // per thread: writes the callback queued, outstanding
constexpr int kSharedWindow = 4;    // per thread: shared-ids writes not yet reported
// Shared-ids writes are offered only while the write queue holds at most this
// many entries: what the other threads can add meanwhile (kMaxOutstanding,
// kMaxFollowUps and kSharedWindow each, one late flood write) stays far below
// the rest of the 1024.
constexpr int kSharedQueueBound = 400;
constexpr int kFloodWrites = 300; // per thread and burst
constexpr int kFloodSets = 100;
constexpr auto kBurstEvery = std::chrono::milliseconds(200);

// Ids of the jobs: id1 names the kind and the thread.
constexpr int kWriteIds = 100;
constexpr int kOnceReadIds = 200;
constexpr int kFollowUpIds = 300;
constexpr int kFloodIds = 400;

// The screen items. Each becomes a read block of its own (maxFrameWords 16;
// the gaps between items of one type are wider than a block), so a host read
// inside an item lies inside one block. Counts in host units: bits, words,
// 16-bit units for "32CV".
struct Item {
    const char* type;
    int address;
    int count;
};
constexpr std::array<Item, 9> kItems{{
    {"D", 0, 16},
    {"D", 200, 12},
    {"D", 300, 16},
    {"TV", 50, 10},
    {"M", 200, 128},
    {"M", 1000, 128},
    {"X", 0, 64},
    {"32CV", 0, 8},
    {"32CV", 40, 8},
}};

// Writes go to areas no read block touches. Thread k writes:
//   "D" and "M" 100 + 10k             shared ids (SetRegisterData)
//   "D" and "M" 5000 + 100k ..+99     AddListWriteVar, and the callback's writes
//   "D" 6000 + 100k ..+99             SetRegisterData
//   "D" 7000 + 300k ..+299            flood, AddListWriteVar
//   "D" 8200 + 100k ..+99             flood, SetRegisterData
int sharedAddress(int thread) {
    return 100 + 10 * thread;
}
int writeBase(int thread) {
    return 5000 + 100 * thread;
}
int setBase(int thread) {
    return 6000 + 100 * thread;
}
int floodWriteBase(int thread) {
    return 7000 + kFloodWrites * thread;
}
constexpr int kFloodSetBase = 8200;
int floodSetBase(int thread) {
    return kFloodSetBase + kFloodSets * thread;
}

using Clock = std::chrono::steady_clock;

enum class Call { None, ComCommunication, DataCom };

// A shared-ids write as the driver holds it.
struct SharedWrite {
    QString type;
    int station = 0; // as the driver keeps it: stationNo in single-station mode
    int address = 0;
    int count = 0;
    QByteArray data;
    bool framed = false; // its frame was handed out
    bool done = false;   // settled
    bool acked = false;  // its frame got a good reply
};

// One thread's shared-ids address. The owner holds the mutex while it offers
// a write; the communication thread while it identifies a frame or checks a
// report.
struct SharedBook {
    std::mutex mutex;
    std::deque<SharedWrite> pending; // offered, not yet reported, in queue order
    long long offered = 0;
    long long reports = 0;
};

struct Context {
    explicit Context(const talmo::sim::FaultOptions& faults) : link(faults) {}

    ComInfo info{};
    Talmo_Vudivoru driver;
    StressLink link;
    Ledger ledger;
    std::array<std::atomic<int>, kHostThreads> outstanding{};
    std::array<std::atomic<int>, kHostThreads> followUps{};
    // Progress counters, one per thread (0: communication thread).
    std::array<std::atomic<long long>, kHostThreads + 1> progress{};
    std::atomic<bool> stop{false};
    std::atomic<bool> finished{false};
    std::atomic<long long> torn{0};
    std::atomic<long long> hostReads{0};
    long long exchanges = 0;
    char tornExample[160] = {};
    std::atomic<bool> tornNoted{false};

    // Bursts start and end under the gate, and shared-ids writes are offered
    // under it, so none is offered while a burst fills the queue.
    std::mutex gate;
    std::atomic<bool> burst{false};
    std::atomic<long long> burstId{0};
    // Threads done flooding the current burst: it ends when all are.
    std::atomic<int> flooded{0};
    // The first burst is held: the communication thread takes nothing from
    // the queue until every thread has flooded it, so that burst surely
    // fills it past its bound, however the threads are scheduled. The
    // others race the communication thread.
    std::atomic<bool> held{false};
    std::atomic<bool> heldDone{false};

    std::array<SharedBook, kHostThreads> shared;

    // Communication thread only.
    Call call = Call::None;
    SharedWrite* sharedFrame = nullptr; // the shared-ids write of the pending frame
    bool frameGood = false;             // the reply DataCom is judging is good
    long long callbacks = 0;
    int followUpSeq = 0;
    std::mt19937 callbackRng{99};
    long long refusals = 0;
    long long refusedShown = 0;
    long long badResults = 0;
    long long nestedFaults = 0;
    long long sharedFaults = 0;
    std::string firstFault;
};

Context* current = nullptr;

void noteFault(Context& ctx, long long& counter, const std::string& what) {
    if (ctx.firstFault.empty()) {
        ctx.firstFault = what;
    }
    ++counter;
}

// Reads part of one item and tells whether it shows a single reply.
bool readIsWhole(Context& ctx, const Item& item, std::mt19937& rng) {
    const QString type = QString::fromLatin1(item.type);
    QByteArray data;
    if (type == QLatin1String("32CV")) {
        const int counters = item.count / 2;
        const int first = static_cast<int>(rng() % counters);
        const int n = 1 + static_cast<int>(rng() % (counters - first));
        ctx.driver.GetRegisterData(type, item.address + first, kStation, data, 2 * n);
        for (int j = 1; j < n; ++j) {
            if (data.mid(4 * j, 4) != data.mid(0, 4)) {
                return false;
            }
        }
        return true;
    }
    const int first = static_cast<int>(rng() % item.count);
    const int n = 1 + static_cast<int>(rng() % (item.count - first));
    ctx.driver.GetRegisterData(type, item.address + first, kStation, data, n);
    if (type == QLatin1String("D") || type == QLatin1String("TV")) {
        for (int j = 1; j < n; ++j) {
            if (data.mid(2 * j, 2) != data.mid(0, 2)) {
                return false;
            }
        }
        return true;
    }
    // Bits: every byte of the block holds the same eight bits, so all bits at
    // the same position within their byte must agree.
    int known[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
    for (int j = 0; j < n; ++j) {
        const int position = (item.address + first + j) % 8;
        const int bit = data.at(j);
        if (bit != 0 && bit != 1) {
            return false;
        }
        if (known[position] == -1) {
            known[position] = bit;
        } else if (known[position] != bit) {
            return false;
        }
    }
    return true;
}

void noteTorn(Context& ctx, const Item& item) {
    ctx.torn.fetch_add(1);
    bool expected = false;
    if (ctx.tornNoted.compare_exchange_strong(expected, true)) {
        std::snprintf(ctx.tornExample, sizeof ctx.tornExample,
                      "a read of %s %d..%d mixed two replies", item.type, item.address,
                      item.address + item.count - 1);
    }
}

QByteArray randomWords(int words, std::mt19937& rng) {
    QByteArray data;
    for (int i = 0; i < 2 * words; ++i) {
        data.append(static_cast<char>(rng()));
    }
    return data;
}

QByteArray word(uint16_t value) {
    QByteArray data;
    data.append(static_cast<char>(value & 0xFF));
    data.append(static_cast<char>(value >> 8));
    return data;
}

uint16_t wordOf(const QByteArray& data) {
    return static_cast<uint16_t>(static_cast<uint8_t>(data.at(0)) |
                                 (static_cast<uint8_t>(data.at(1)) << 8));
}

// The "D" word the image (or the station cache) shows at `address`.
uint16_t imageWord(Context& ctx, int address) {
    QString type = QStringLiteral("D");
    QByteArray data;
    ctx.driver.GetRegisterData(type, address, kStation, data, 1);
    return data.size() >= 2 ? wordOf(data) : 0;
}

// A write with ids of its own; registered before the driver sees it. False
// when a job with these ids is still pending.
bool queueWriteVar(Context& ctx, const ComVar& var) {
    Ledger::Entry entry;
    entry.regType = var.regType;
    entry.address = var.address;
    entry.data = var.data;
    if (!ctx.ledger.issue(var.id1, var.id2, entry)) {
        return false;
    }
    ctx.driver.AddListWriteVar(var);
    return true;
}

ComVar writeVar(int id1, int id2, int thread, std::mt19937& rng) {
    ComVar var{};
    var.id1 = id1;
    var.id2 = id2;
    var.direction = 1;
    var.station = kStation;
    if (rng() % 2 == 0) {
        var.regType = QStringLiteral("D");
        var.count = 1 + static_cast<int>(rng() % 4);
        var.address = writeBase(thread) + static_cast<int>(rng() % (100 - var.count));
        var.data = randomWords(var.count, rng);
    } else {
        var.regType = QStringLiteral("M");
        var.count = 1;
        var.address = writeBase(thread) + static_cast<int>(rng() % 100);
        var.data.append(static_cast<char>(rng() % 2));
    }
    return var;
}

void queueWrite(Context& ctx, int thread, int seq, std::mt19937& rng) {
    ctx.outstanding[static_cast<size_t>(thread)].fetch_add(1);
    if (!queueWriteVar(ctx, writeVar(kWriteIds + thread, seq, thread, rng))) {
        ctx.outstanding[static_cast<size_t>(thread)].fetch_sub(1);
    }
}

// A host write of one "D" word with a pending job of its own; false when
// the address still has one.
bool queueSetWord(Context& ctx, int address, const QByteArray& value) {
    Ledger::Entry entry;
    entry.regType = QStringLiteral("D");
    entry.address = address;
    entry.data = value;
    // One pending write per address: the driver reports two pending writes to
    // the same address once, as (0, address).
    if (!ctx.ledger.issue(0, address, entry)) {
        return false;
    }
    QString type = QStringLiteral("D");
    ctx.driver.SetRegisterData(type, address, kStation, value, 1);
    return true;
}

void queueSet(Context& ctx, int thread, std::mt19937& rng) {
    ctx.outstanding[static_cast<size_t>(thread)].fetch_add(1);
    const int address = setBase(thread) + static_cast<int>(rng() % 100);
    if (!queueSetWord(ctx, address, randomWords(1, rng))) {
        ctx.outstanding[static_cast<size_t>(thread)].fetch_sub(1);
    }
}

void queueOnceRead(Context& ctx, int thread, int seq, std::mt19937& rng) {
    const Item& item = kItems[rng() % kItems.size()];
    ComVar var{};
    var.id1 = kOnceReadIds + thread;
    var.id2 = seq;
    var.direction = 0;
    var.regType = QString::fromLatin1(item.type);
    var.address = item.address;
    var.count = item.count;
    var.station = kStation;
    Ledger::Entry entry;
    entry.isWrite = false;
    if (!ctx.ledger.issue(var.id1, var.id2, entry)) {
        return;
    }
    ctx.outstanding[static_cast<size_t>(thread)].fetch_add(1);
    ctx.driver.AddListOnceReadVar(var);
}

QList<ComReadItem> itemsOf(uint32_t mask) {
    QList<ComReadItem> items;
    for (size_t i = 0; i < kItems.size(); ++i) {
        if ((mask >> i) & 1u) {
            ComReadItem item;
            item.regType = QString::fromLatin1(kItems[i].type);
            item.address = kItems[i].address;
            item.count = kItems[i].count;
            items.append(item);
        }
    }
    return items;
}

// How many times a thread offered a value to each of its flood addresses:
// the values count from 1, so they are unique per address and never the 0 an
// untouched image holds.
using FloodCounts = std::array<uint16_t, kFloodWrites + kFloodSets>;

// One flood: writes and host writes to the thread's own flood addresses, one
// pending per address, while the burst lasts.
void flood(Context& ctx, int thread, FloodCounts& counts) {
    for (int i = 0; i < kFloodWrites && ctx.burst.load(); ++i) {
        ComVar var{};
        var.id1 = kFloodIds + thread;
        var.id2 = floodWriteBase(thread) + i;
        var.direction = 1;
        var.regType = QStringLiteral("D");
        var.address = var.id2;
        var.count = 1;
        var.station = kStation;
        var.data = word(++counts[static_cast<size_t>(i)]);
        queueWriteVar(ctx, var);
    }
    for (int i = 0; i < kFloodSets && ctx.burst.load(); ++i) {
        queueSetWord(ctx, floodSetBase(thread) + i,
                     word(++counts[static_cast<size_t>(kFloodWrites + i)]));
    }
}

// A write to the thread's shared-ids address: "D" (1 or 2 words) or "M" at
// station 1, 2 or 300, registered in its book before the driver sees it.
void offerSharedWrite(Context& ctx, int thread, std::mt19937& rng) {
    std::lock_guard<std::mutex> gate(ctx.gate);
    if (ctx.burst.load() || ctx.driver.writeListSize() > kSharedQueueBound) {
        return;
    }
    SharedBook& book = ctx.shared[static_cast<size_t>(thread)];
    std::lock_guard<std::mutex> lock(book.mutex);
    if (book.pending.size() >= kSharedWindow) {
        return;
    }
    static const int kStations[] = {1, 2, 300};
    const int station = kStations[rng() % 3];
    SharedWrite w;
    w.address = sharedAddress(thread);
    w.station = ctx.info.multiStation != 0 ? station : kStation;
    if (rng() % 2 == 0) {
        w.type = QStringLiteral("D");
        w.count = 1 + static_cast<int>(rng() % 2);
        w.data = randomWords(w.count, rng);
    } else {
        w.type = QStringLiteral("M");
        w.count = 1;
        w.data.append(static_cast<char>(rng() % 2));
    }
    book.pending.push_back(w);
    ++book.offered;
    QString type = w.type;
    ctx.driver.SetRegisterData(type, w.address, station, w.data, w.count);
}

void hostThread(Context& ctx, int thread) {
    std::mt19937 rng(static_cast<uint32_t>(1234 + thread));
    int seq = 0;
    FloodCounts floodCounts{};
    long long floodedBurst = 0;
    Clock::time_point nextBurst = Clock::now() + kBurstEvery;
    while (!ctx.stop.load()) {
        if (thread == 0 && Clock::now() >= nextBurst) {
            std::lock_guard<std::mutex> gate(ctx.gate);
            ctx.flooded.store(0);
            ctx.held.store(ctx.burstId.load() == 0);
            ctx.burstId.fetch_add(1);
            ctx.burst.store(true);
        }
        if (ctx.burst.load() && floodedBurst != ctx.burstId.load()) {
            floodedBurst = ctx.burstId.load();
            flood(ctx, thread, floodCounts);
            ctx.flooded.fetch_add(1);
            if (thread == 0) {
                // The burst lasts until every thread has flooded: one that
                // came late to it would otherwise find it over.
                while (ctx.flooded.load() < kHostThreads && !ctx.stop.load()) {
                    std::this_thread::yield();
                }
                std::lock_guard<std::mutex> gate(ctx.gate);
                ctx.burst.store(false);
                if (ctx.held.exchange(false)) {
                    ctx.heldDone.store(true);
                }
                nextBurst = Clock::now() + kBurstEvery;
            }
        }
        const uint32_t pick = rng() % 100;
        const bool mayQueue = ctx.outstanding[static_cast<size_t>(thread)].load() < kMaxOutstanding;
        if (pick < 50 || (!mayQueue && pick < 90)) {
            const Item& item = kItems[rng() % kItems.size()];
            if (!readIsWhole(ctx, item, rng)) {
                noteTorn(ctx, item);
            }
            ctx.hostReads.fetch_add(1);
        } else if (pick < 65) {
            queueWrite(ctx, thread, ++seq, rng);
        } else if (pick < 75) {
            queueSet(ctx, thread, rng);
        } else if (pick < 85) {
            queueOnceRead(ctx, thread, ++seq, rng);
        } else if (pick < 95) {
            offerSharedWrite(ctx, thread, rng);
        } else {
            const uint32_t all = (1u << kItems.size()) - 1;
            const QList<ComReadItem> items = itemsOf(rng() % 4 == 0 ? all : (rng() & all) | 1u);
            ctx.driver.ReCreatReadVarList(items);
        }
        ctx.progress[static_cast<size_t>(thread) + 1].fetch_add(1);
    }
}

// ---- the shared-ids writes, on the communication thread ----

// The thread whose shared-ids address the ids name, else -1.
int sharedThreadOf(int id1, int id2) {
    for (int t = 0; t < kHostThreads; ++t) {
        if (id1 == 0 && id2 == sharedAddress(t)) {
            return t;
        }
    }
    return -1;
}

// A write the driver sends no frame for: a station the link cannot address.
bool frameless(const Context& ctx, const SharedWrite& w) {
    return ctx.info.multiStation != 0 && !talmo::isLinkStation(w.station);
}

// A fresh frame: if it is a shared-ids write, it is the next one queued of its
// address; those before it without a frame were settled meanwhile.
void identifySharedFrame(Context& ctx, const ComFrame& frame) {
    ctx.sharedFrame = nullptr;
    const int t = sharedThreadOf(frame.var.id1, frame.var.id2);
    if (t < 0) {
        return;
    }
    SharedBook& book = ctx.shared[static_cast<size_t>(t)];
    std::lock_guard<std::mutex> lock(book.mutex);
    for (SharedWrite& w : book.pending) {
        if (w.done) {
            continue;
        }
        if (frameless(ctx, w)) {
            w.done = true; // settled without a frame before this one was built
            continue;
        }
        const ComVar& v = frame.var;
        if (w.framed || v.regType != w.type || v.station != w.station || v.address != w.address ||
            v.count != w.count || v.data != w.data) {
            noteFault(ctx, ctx.sharedFaults,
                      "a frame for " + v.regType.toStdString() + " " + std::to_string(v.address) +
                          " is not that of the next shared-ids write queued");
            return;
        }
        w.framed = true;
        ctx.sharedFrame = &w;
        return;
    }
    noteFault(ctx, ctx.sharedFaults, "a frame for a shared-ids write nobody offered");
}

bool rewritesWhole(const SharedWrite& later, const SharedWrite& earlier) {
    return later.type == earlier.type && later.station == earlier.station &&
           later.address == earlier.address && later.count >= earlier.count;
}

// After a success: the PLC holds, at every element the writes touched, the
// value of the last of them.
bool lastValuesInPlc(Context& ctx, const std::deque<SharedWrite>& pending, size_t n) {
    std::map<std::tuple<QString, int, int>, uint32_t> expected;
    for (size_t i = 0; i < n; ++i) {
        const SharedWrite& w = pending[i];
        for (int e = 0; e < w.count; ++e) {
            const uint32_t value = w.type == QLatin1String("M") ? (w.data.at(0) == 1 ? 1u : 0u)
                                                                : wordOf(w.data.mid(2 * e, 2));
            expected[std::make_tuple(w.type, w.station, w.address + e)] = value;
        }
    }
    talmo::sim::PlcModel& plc = ctx.link.model();
    for (const auto& [where, value] : expected) {
        const talmo::sim::DeviceInfo* device = talmo::sim::findDevice(std::get<0>(where));
        if (!plc.servesStation(std::get<1>(where)) ||
            plc.valueOf(std::get<1>(where), *device, std::get<2>(where)) != value) {
            return false;
        }
    }
    return true;
}

// A report (0, shared address of thread t): it covers the writes the queue no
// longer holds.
void sharedReport(Context& ctx, int t, int result) {
    SharedBook& book = ctx.shared[static_cast<size_t>(t)];
    std::lock_guard<std::mutex> lock(book.mutex);
    ++book.reports;
    if (ctx.call == Call::DataCom && ctx.sharedFrame != nullptr) {
        ctx.sharedFrame->done = true;
        ctx.sharedFrame->acked = ctx.frameGood;
    }
    int queued = 0;
    for (const ComVar& v : ctx.driver.writeListSnapshot()) {
        queued += (v.id1 == 0 && v.id2 == sharedAddress(t)) ? 1 : 0;
    }
    const std::string where =
        "report " + std::to_string(result) + " for (0, " + std::to_string(sharedAddress(t)) + ")";
    if (queued >= static_cast<int>(book.pending.size())) {
        noteFault(ctx, ctx.sharedFaults, where + " with no write settled");
        return;
    }
    const size_t n = book.pending.size() - static_cast<size_t>(queued);
    std::deque<SharedWrite>& p = book.pending;
    bool failed = false;    // a write that reached the PLC neither itself nor through a later one
    bool anyFailed = false; // a write whose own frame failed
    for (size_t i = 0; i < n; ++i) {
        if (!p[i].done && frameless(ctx, p[i])) {
            p[i].done = true; // settled without a frame by this ComCommunication
        }
        if (!p[i].done) {
            noteFault(ctx, ctx.sharedFaults, where + " covers a write still waiting for its reply");
        }
        bool rewritten = false;
        for (size_t j = i + 1; j < n && !rewritten; ++j) {
            rewritten = p[j].acked && rewritesWhole(p[j], p[i]);
        }
        failed = failed || (!p[i].acked && !rewritten);
        anyFailed = anyFailed || !p[i].acked;
    }
    const bool last = ctx.call == Call::DataCom
                          ? &p[n - 1] == ctx.sharedFrame
                          : ctx.call == Call::ComCommunication && frameless(ctx, p[n - 1]);
    if (!last) {
        noteFault(ctx, ctx.sharedFaults, where + " is not for the write just settled");
    }
    if (result == 1 && (failed || !lastValuesInPlc(ctx, p, n))) {
        noteFault(ctx, ctx.sharedFaults, where + " though a write it covers did not reach the PLC");
    }
    if (result == 2 && !anyFailed) {
        noteFault(ctx, ctx.sharedFaults, where + " though every write it covers got a good reply");
    }
    for (size_t i = 0; i < n; ++i) {
        if (&p.front() == ctx.sharedFrame) {
            ctx.sharedFrame = nullptr;
        }
        p.pop_front();
    }
}

// ---- FinishCallBack ----

int threadOfSet(int address) {
    if (address >= 6000 && address < 6000 + 100 * kHostThreads) {
        return (address - 6000) / 100;
    }
    return -1;
}

// Calls from inside the callback: ComCommunication and DataCom do nothing; a
// further write after some reports of a write; a read list rebuilt now and
// then.
void callFromCallback(Context& ctx, int id1) {
    ++ctx.callbacks;
    if (ctx.callbacks % 16 == 0) {
        QByteArray reply = talmo::fuzz::soundReply(10, QByteArray());
        if (ctx.driver.ComCommunication() != nullptr || ctx.driver.DataCom(reply) != 0) {
            noteFault(ctx, ctx.nestedFaults,
                      "ComCommunication or DataCom did something inside FinishCallBack");
        }
    }
    if (ctx.callbacks % 128 == 0) {
        ctx.driver.ReCreatReadVarList(itemsOf(ctx.callbacks % 256 == 0 ? 0x1FFu : 0x0FFu));
    }
    const int t = id1 - kWriteIds;
    if (t >= 0 && t < kHostThreads && ctx.callbacks % 3 == 0 &&
        ctx.followUps[static_cast<size_t>(t)].load() < kMaxFollowUps) {
        ctx.followUps[static_cast<size_t>(t)].fetch_add(1);
        if (!queueWriteVar(ctx,
                           writeVar(kFollowUpIds + t, ++ctx.followUpSeq, t, ctx.callbackRng))) {
            ctx.followUps[static_cast<size_t>(t)].fetch_sub(1);
        }
    }
}

// A flood write settled. Reported inside ComCommunication, it was refused
// (a taken one to station 1 always gets a frame, so its report comes from
// DataCom): the image must not show its value. Flood values are unique per
// address and never 0, so nothing else could have put that value there.
void floodSettled(Context& ctx, const Ledger::Entry& e) {
    if (ctx.call != Call::ComCommunication) {
        return;
    }
    ++ctx.refusals;
    const uint16_t value = wordOf(e.data);
    const uint16_t shown = imageWord(ctx, e.address);
    if (shown == value) {
        noteFault(ctx, ctx.refusedShown,
                  "the image shows " + std::to_string(shown) + " at D" + std::to_string(e.address) +
                      ", the value of a refused write");
    }
}

// Runs on the communication thread with no driver lock held.
void onFinish(int /*hostTag*/, int id1, int id2, int result) {
    Context& ctx = *current;
    const int shared = sharedThreadOf(id1, id2);
    if (shared >= 0) {
        sharedReport(ctx, shared, result);
    } else {
        Ledger::Entry e;
        if (ctx.ledger.settle(id1, id2, result, ctx.link.model(), kStation, false, &e)) {
            const bool floodSet = id1 == 0 && id2 >= kFloodSetBase;
            if (floodSet || (id1 >= kFloodIds && id1 < kFloodIds + kHostThreads)) {
                floodSettled(ctx, e);
            }
        }
        int thread = -1;
        if (id1 >= kWriteIds && id1 < kWriteIds + kHostThreads) {
            thread = id1 - kWriteIds;
        } else if (id1 >= kOnceReadIds && id1 < kOnceReadIds + kHostThreads) {
            thread = id1 - kOnceReadIds;
        } else if (id1 == 0) {
            thread = threadOfSet(id2);
        } else if (id1 >= kFollowUpIds && id1 < kFollowUpIds + kHostThreads) {
            ctx.followUps[static_cast<size_t>(id1 - kFollowUpIds)].fetch_sub(1);
        }
        if (thread >= 0) {
            ctx.outstanding[static_cast<size_t>(thread)].fetch_sub(1);
        }
    }
    callFromCallback(ctx, id1);
}

// One exchange of the communication thread; false when there was no frame.
bool exchangeOnce(Context& ctx) {
    const bool fresh = ctx.driver.pendingFrames() == 0;
    ctx.call = Call::ComCommunication;
    ComFrame* pending = ctx.driver.ComCommunication();
    ctx.call = Call::None;
    if (pending == nullptr) {
        return false;
    }
    const ComFrame frame = *pending; // DataCom may free the original
    if (fresh) {
        identifySharedFrame(ctx, frame);
    }
    const QByteArray reply = ctx.link.answer(frame).bytes;
    const talmo::fuzz::RetryWords words = talmo::fuzz::retryWordsOf(ctx.info);
    ctx.frameGood = talmo::fuzz::goodReply(frame, reply);
    ctx.call = Call::DataCom;
    const int r = ctx.driver.DataCom(reply);
    ctx.call = Call::None;
    ctx.link.judged(r == 1);
    const std::string fault =
        talmo::fuzz::dataComFault(frame, reply, words, r, &ctx.info.failCount);
    if (!talmo::fuzz::isDataComResult(r) || !fault.empty()) {
        noteFault(ctx, ctx.badResults,
                  fault.empty() ? "DataCom returned " + std::to_string(r) : fault);
    }
    if (r != 0 && ctx.sharedFrame != nullptr) {
        // Settled; reported already unless a later write of its address waits.
        const int t = sharedThreadOf(frame.var.id1, frame.var.id2);
        std::lock_guard<std::mutex> lock(ctx.shared[static_cast<size_t>(t)].mutex);
        ctx.sharedFrame->done = true;
        ctx.sharedFrame->acked = r == 1;
        ctx.sharedFrame = nullptr;
    }
    ++ctx.exchanges;
    return true;
}

// Ends the process with a message when a thread stops progressing: a
// deadlock (or a livelock) in the driver would otherwise hang the test.
void watchdog(Context& ctx, std::chrono::seconds stall) {
    std::array<long long, kHostThreads + 1> last{};
    std::array<Clock::time_point, kHostThreads + 1> since;
    since.fill(Clock::now());
    while (!ctx.finished.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const bool hostsRun = !ctx.stop.load();
        for (size_t t = 0; t < last.size(); ++t) {
            const long long now = ctx.progress[t].load();
            if (now != last[t] || (t > 0 && !hostsRun)) {
                last[t] = now;
                since[t] = Clock::now();
            } else if (Clock::now() - since[t] > stall) {
                std::fprintf(stderr,
                             "stress watchdog: %s made no progress for %lld s (at step %lld): "
                             "the driver deadlocked or stopped serving\n",
                             t == 0 ? "the communication thread" : "a host thread",
                             static_cast<long long>(stall.count()), now);
                std::fflush(stderr);
                std::_Exit(3);
            }
        }
    }
}

// Run once with the register image (single station) and once with the station
// cache (multi-station), whose entries host reads create while replies fill
// them.
class ConcurrencyStress : public testing::TestWithParam<int> {};

TEST_P(ConcurrencyStress, HostThreadsAgainstTheCommunicationLoop) {
    talmo::sim::FaultOptions faults;
    faults.drop = 0.04;
    faults.corrupt = 0.04;
    faults.shortReply = 0.02;
    faults.longReply = 0.02;
    faults.late = 0.02;
    faults.lowerCase = 0.02;
    faults.seed = 7;
    Context ctx(faults);
    current = &ctx;

    ctx.info.maxFrameWords = 16;
    ctx.info.stationNo = kStation;
    ctx.info.retryLimit = 2;
    ctx.info.writeMode = 2;
    ctx.info.multiStation = GetParam();
    ctx.driver.SetComInfo(&ctx.info);
    ctx.driver.RegistCallBackFuncIntf(onFinish, nullptr);
    const QList<ComReadItem> all = itemsOf((1u << kItems.size()) - 1);
    ASSERT_EQ(ctx.driver.ReCreatReadVarList(all), static_cast<int>(kItems.size()))
        << "each item must make a read block of its own";

    const auto seconds = std::chrono::seconds(talmo::stress::envNumber("TALMO_STRESS_SECONDS", 2));
    const long long maxExchanges = talmo::stress::envNumber("TALMO_STRESS_EXCHANGES", 400000);
    const auto stall =
        std::chrono::seconds(talmo::stress::envNumber("TALMO_STRESS_STALL_SECONDS", 30));

    std::thread dog(watchdog, std::ref(ctx), stall);
    std::vector<std::thread> hosts;
    for (int t = 0; t < kHostThreads; ++t) {
        hosts.emplace_back(hostThread, std::ref(ctx), t);
    }
    const Clock::time_point end = Clock::now() + seconds;
    // However busy the machine, the run lasts until the held burst is over.
    while ((ctx.exchanges < maxExchanges && Clock::now() < end) || !ctx.heldDone.load()) {
        if (ctx.held.load() || !exchangeOnce(ctx)) {
            std::this_thread::yield();
        }
        ctx.progress[0].fetch_add(1);
    }
    ctx.stop.store(true);
    for (std::thread& t : hosts) {
        t.join();
    }
    // Drain: serve until every queued write and one-time read has ended. The
    // faults go on, so some end abandoned.
    long long rounds = 0;
    while ((ctx.driver.writeListSize() > 0 || ctx.driver.onceReadListSize() > 0 ||
            ctx.driver.pendingFrames() > 0) &&
           rounds < 1000000) {
        exchangeOnce(ctx);
        ctx.progress[0].fetch_add(1);
        ++rounds;
    }
    // Refusals wait for a ComCommunication.
    exchangeOnce(ctx);
    ctx.finished.store(true);
    dog.join();

    long long sharedOffered = 0;
    long long sharedReports = 0;
    long long sharedUnreported = 0;
    for (SharedBook& book : ctx.shared) {
        sharedOffered += book.offered;
        sharedReports += book.reports;
        sharedUnreported += static_cast<long long>(book.pending.size());
    }
    current = nullptr;

    const Ledger::Totals w = ctx.ledger.writes();
    const Ledger::Totals o = ctx.ledger.onceReads();
    std::printf("stress: %lld exchanges, %lld host reads, %lld bursts; faults %s\n"
                "stress: writes issued %lld, acknowledged %lld, abandoned %lld, lost %lld, "
                "refused %lld; once-reads issued %lld, done %lld, abandoned %lld; shared-ids "
                "writes %lld in %lld reports, %lld unreported; callbacks %lld\n",
                ctx.exchanges, ctx.hostReads.load(), ctx.burstId.load(),
                ctx.link.tally().describe().c_str(), w.issued, w.acknowledged, w.abandoned,
                w.pending(), ctx.refusals, o.issued, o.acknowledged, o.abandoned, sharedOffered,
                sharedReports, sharedUnreported, ctx.callbacks);

    EXPECT_EQ(ctx.driver.writeListSize(), 0) << "the write queue did not drain";
    EXPECT_EQ(ctx.driver.onceReadListSize(), 0) << "the once-read queue did not drain";
    EXPECT_EQ(ctx.torn.load(), 0) << ctx.tornExample;
    EXPECT_EQ(ctx.badResults, 0) << ctx.firstFault;
    EXPECT_EQ(ctx.ledger.unexpected(), 0) << "callbacks for no pending job or with a bad result";
    EXPECT_EQ(w.pending(), 0) << "writes that never got their callback";
    EXPECT_EQ(w.notInPlc, 0) << "acknowledged writes whose values were not in the PLC";
    EXPECT_EQ(o.pending(), 0) << "one-time reads that never got their callback";
    EXPECT_EQ(ctx.refusedShown, 0) << ctx.firstFault;
    EXPECT_EQ(ctx.sharedFaults, 0) << ctx.firstFault;
    EXPECT_EQ(sharedUnreported, 0) << "shared-ids writes covered by no report";
    EXPECT_EQ(ctx.nestedFaults, 0) << ctx.firstFault;
    EXPECT_GT(w.issued, 0);
    EXPECT_GT(ctx.refusals, 0) << "no burst filled the write queue";
    EXPECT_GT(sharedOffered, sharedReports) << "no report covered more than one shared-ids write";
    EXPECT_GT(sharedReports, 0);
    EXPECT_GT(ctx.link.tally().total(), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, ConcurrencyStress, testing::Values(0, 1),
                         [](const testing::TestParamInfo<int>& info) {
                             return info.param == 0 ? std::string("SingleStation")
                                                    : std::string("MultiStation");
                         });

} // namespace
