// Fault soak: a million exchanges in process (driver and PLC model, no I/O)
// with every kind of reply fault, lost requests and late replies, writes, host
// writes, one-time reads, read list rebuilds, station mode changes and the
// host writing the driver's retry words mixed in.
//
// Faults on: replies dropped, corrupted (one data or checksum digit), short,
// long, with lower-case checksum letters, or late (held past the host's
// time-out); requests lost on the way (the PLC stays silent).
//
// Late replies and the host's guard. The link has no sequence numbers, and
// the driver takes any reply of the right length as the answer to the
// pending frame; guarding against late replies is the host's (see DataCom in
// the header). This soak's host does what the header asks (StressLink): after
// a frame it gave up on it waits for a quiet line and drops what arrives
// meanwhile, and it hands a reply whose echo (station and command) differs to
// DataCom as a bad one. It does not raise its time-out after late replies:
// that only makes fewer replies late, and leaving it out keeps more of them
// on the line. Most late replies end within the quiet line and are dropped;
// a share (25 %) outlasts it and is read as the reply to the next frame. When
// its echo matches it is handed over as it is, flagged "wrong frame", and the
// driver may take it: an acknowledgement for a write whose request was lost
// is then a false success that no guard of this host can see. The ledger
// counts acknowledgements by a wrong frame and the false successes among
// them apart; every other acknowledgement must be true.
//
// The host's words: failCount is set to INT_MAX, INT_MIN or -1 every 1000
// exchanges, and retryLimit runs through 2, INT_MIN, -1, 0 and INT_MAX, a
// stretch of 12500 exchanges each (every other stretch back at 2).
//
// Checked:
//   * heap use stays flat: measured with the queues drained at half time and
//     at the end, it may not grow by more than a small tolerance;
//   * every queued write and one-time read ends in exactly one callback; an
//     acknowledged write's values are in the PLC unless the reply that
//     acknowledged it was another request's; zero lost;
//   * every DataCom returns exactly what its reply and the words call for
//     (1, 0 while failCount + 1 is at most retryLimit with negatives as 0, or
//     the status number) and failCount moves accordingly;
//   * every kind of fault was injected, late replies were both dropped by the
//     quiet line and delivered to the next frame, and the host's echo check
//     rejected some of those.
//
// TALMO_SOAK_EXCHANGES sets the number of exchanges (default 1000000, or
// 100000 in a sanitizer build).
#include "stress_support.h"

#include "driver/driver.h"
#include "fuzz/frame_checks.h"

#include <gtest/gtest.h>

#include <QList>

#include <array>
#include <climits>
#include <cstdio>
#include <random>
#include <string>

using talmo::stress::Delivery;
using talmo::stress::Ledger;
using talmo::stress::StressLink;

namespace {

constexpr int kStation = 1;
#if defined(TALMO_STRESS_SANITIZED)
constexpr long long kDefaultExchanges = 100000;
#else
constexpr long long kDefaultExchanges = 1000000;
#endif
// Allowed heap growth between the two measurements: a few queued records and
// allocator slack, far below what one leaked record per exchange would add.
constexpr long long kHeapTolerance = 64 * 1024;

// The host's words: failCount set every kFailCountEvery exchanges, retryLimit
// changed every kRetryLimitEvery.
constexpr long long kFailCountEvery = 1000;
constexpr std::array<int32_t, 3> kFailCounts{{INT_MAX, INT_MIN, -1}};
constexpr long long kRetryLimitEvery = 12500;
constexpr std::array<int32_t, 8> kRetryLimits{{2, INT_MIN, 2, -1, 2, 0, 2, INT_MAX}};

struct Item {
    const char* type;
    int address;
    int count;
};
// Read items covering all twelve register types; "D" is cut into two blocks.
constexpr std::array<Item, 12> kItems{{
    {"X", 0, 40},
    {"Y", 8, 16},
    {"M", 100, 200},
    {"SM", 0, 32},
    {"S", 0, 64},
    {"T", 0, 16},
    {"C", 8, 24},
    {"D", 0, 30},
    {"SD", 0, 8},
    {"TV", 10, 6},
    {"CV", 190, 10},
    {"32CV", 50, 12},
}};

// Write targets: type, first address, addresses available, units per write.
struct WriteTarget {
    const char* type;
    int address;
    int span;
    int units; // words or 16-bit units per write (bits: 1)
};
constexpr std::array<WriteTarget, 8> kWrites{{
    {"D", 4000, 100, 3},
    {"SD", 200, 50, 2},
    {"TV", 200, 50, 1},
    {"CV", 100, 50, 2},
    {"32CV", 20, 20, 2},
    {"M", 5000, 500, 1},
    {"Y", 300, 100, 1},
    {"S", 500, 400, 1},
}};

struct Soak {
    Soak(const talmo::sim::FaultOptions& faults, const talmo::stress::LineOptions& line)
        : link(faults, line) {}

    ComInfo info{};
    Talmo_Vudivoru driver;
    StressLink link;
    Ledger ledger;
    long long exchanges = 0;
    long long badResults = 0;
    std::string firstBadResult;
    bool wrongFrame = false; // the reply DataCom is judging is another request's
};

Soak* current = nullptr;

void onFinish(int /*hostTag*/, int id1, int id2, int result) {
    current->ledger.settle(id1, id2, result, current->link.model(), kStation, current->wrongFrame);
}

QList<ComReadItem> readItems(bool reversed) {
    QList<ComReadItem> items;
    for (const Item& it : kItems) {
        ComReadItem item;
        item.regType = QString::fromLatin1(it.type);
        item.address = it.address;
        item.count = it.count;
        if (reversed) {
            items.prepend(item);
        } else {
            items.append(item);
        }
    }
    return items;
}

void exchange(Soak& s) {
    ComFrame* pending = s.driver.ComCommunication();
    if (pending == nullptr) {
        return;
    }
    const ComFrame frame = *pending; // DataCom may free the original
    const Delivery d = s.link.answer(frame);
    const talmo::fuzz::RetryWords words = talmo::fuzz::retryWordsOf(s.info);
    s.wrongFrame = d.wrongFrame;
    const int r = s.driver.DataCom(d.bytes);
    s.wrongFrame = false;
    s.link.judged(r == 1);
    std::string fault = talmo::fuzz::dataComFault(frame, d.bytes, words, r, &s.info.failCount);
    if (!talmo::fuzz::isDataComResult(r) || !fault.empty()) {
        if (s.badResults++ == 0) {
            s.firstBadResult = fault.empty() ? "DataCom returned " + std::to_string(r) : fault;
        }
    }
    ++s.exchanges;
}

void queueWrite(Soak& s, int seq, std::mt19937& rng) {
    const WriteTarget& t = kWrites[rng() % kWrites.size()];
    ComVar var{};
    var.id1 = 100;
    var.id2 = seq;
    var.direction = 1;
    var.regType = QString::fromLatin1(t.type);
    var.station = kStation;
    var.count = t.units;
    const bool counters = var.regType == QLatin1String("32CV");
    // "32CV" addresses count counters, two units each.
    var.address = t.address + static_cast<int>(rng() % (t.span - (counters ? 1 : t.units)));
    const bool bit = talmo::sim::findDevice(var.regType)->kind == talmo::sim::DeviceKind::Bit;
    if (bit) {
        var.data.append(static_cast<char>(rng() % 2));
    } else {
        for (int i = 0; i < 2 * t.units; ++i) {
            var.data.append(static_cast<char>(rng()));
        }
    }
    Ledger::Entry entry;
    entry.regType = var.regType;
    entry.address = var.address;
    entry.data = var.data;
    if (s.ledger.issue(var.id1, var.id2, entry)) {
        s.driver.AddListWriteVar(var);
    }
}

void queueSet(Soak& s, std::mt19937& rng) {
    const int address = 6000 + static_cast<int>(rng() % 200);
    Ledger::Entry entry;
    entry.regType = QStringLiteral("D");
    entry.address = address;
    entry.data.append(static_cast<char>(rng()));
    entry.data.append(static_cast<char>(rng()));
    if (s.ledger.issue(0, address, entry)) {
        QString type = QStringLiteral("D");
        s.driver.SetRegisterData(type, address, kStation, entry.data, 1);
    }
}

void queueOnceRead(Soak& s, int seq, std::mt19937& rng) {
    const Item& it = kItems[rng() % kItems.size()];
    ComVar var{};
    var.id1 = 200;
    var.id2 = seq;
    var.regType = QString::fromLatin1(it.type);
    var.address = it.address;
    var.count = it.count;
    var.station = kStation;
    Ledger::Entry entry;
    entry.isWrite = false;
    if (s.ledger.issue(var.id1, var.id2, entry)) {
        s.driver.AddListOnceReadVar(var);
    }
}

void hostRead(Soak& s, std::mt19937& rng) {
    const Item& it = kItems[rng() % kItems.size()];
    QString type = QString::fromLatin1(it.type);
    QByteArray data;
    s.driver.GetRegisterData(type, it.address, kStation, data, it.count);
}

// Serves until nothing is queued or pending.
void drain(Soak& s) {
    for (int i = 0; i < 100000 && (s.driver.writeListSize() > 0 ||
                                   s.driver.onceReadListSize() > 0 || s.driver.pendingFrames() > 0);
         ++i) {
        exchange(s);
    }
}

TEST(FaultSoak, MillionExchangesStayFlatAndLoseNothing) {
    talmo::sim::FaultOptions faults;
    faults.drop = 0.03;
    faults.corrupt = 0.03;
    faults.shortReply = 0.02;
    faults.longReply = 0.02;
    faults.late = 0.02;
    faults.lowerCase = 0.02;
    faults.seed = 11;
    talmo::stress::LineOptions line;
    line.lateEscape = 0.25;
    line.lostRequest = 0.01;
    line.seed = 13;
    Soak s(faults, line);
    current = &s;

    s.info.maxFrameWords = 16;
    s.info.stationNo = kStation;
    s.info.retryLimit = 2;
    s.info.writeMode = 2;
    s.driver.SetComInfo(&s.info);
    s.driver.RegistCallBackFuncIntf(onFinish, nullptr);
    s.driver.ReCreatReadVarList(readItems(false));

    const long long total = talmo::stress::envNumber("TALMO_SOAK_EXCHANGES", kDefaultExchanges);
    std::mt19937 rng(5);
    long long heapAtHalf = -1;
    int seq = 0;
    for (long long n = 0; s.exchanges < total; ++n) {
        if (n % 40 == 0) {
            queueWrite(s, ++seq, rng);
        }
        if (n % 70 == 0) {
            queueSet(s, rng);
        }
        if (n % 150 == 0) {
            queueOnceRead(s, ++seq, rng);
        }
        if (n % 10 == 0) {
            hostRead(s, rng);
        }
        if (n % 5000 == 0) {
            s.driver.ReCreatReadVarList(readItems((n / 5000) % 2 == 1));
        }
        if (n % 20000 == 0) {
            s.info.multiStation = (n / 20000) % 2 == 1 ? 1 : 0;
        }
        if (n % kFailCountEvery == kFailCountEvery / 2) {
            s.info.failCount = kFailCounts[(n / kFailCountEvery) % kFailCounts.size()];
        }
        if (n % kRetryLimitEvery == 0) {
            s.info.retryLimit = kRetryLimits[(n / kRetryLimitEvery) % kRetryLimits.size()];
        }
        exchange(s);
        if (heapAtHalf < 0 && s.exchanges >= total / 2) {
            drain(s);
            heapAtHalf = talmo::stress::heapInUse();
        }
    }
    drain(s);
    const long long heapAtEnd = talmo::stress::heapInUse();
    current = nullptr;

    const talmo::stress::FaultTally& f = s.link.tally();
    const Ledger::Totals w = s.ledger.writes();
    const Ledger::Totals o = s.ledger.onceReads();
    std::printf("soak: %lld exchanges; faults %s\n"
                "soak: writes issued %lld, acknowledged %lld (by a wrong frame %lld, of those "
                "false %lld), abandoned %lld, lost %lld; once-reads issued %lld, done %lld (by a "
                "wrong frame %lld), abandoned %lld, lost %lld\n"
                "soak: heap at 50%% %lld bytes, at 100%% %lld bytes\n",
                s.exchanges, f.describe().c_str(), w.issued, w.acknowledged, w.wrongFrameAcks,
                w.falseAcks, w.abandoned, w.pending(), o.issued, o.acknowledged, o.wrongFrameAcks,
                o.abandoned, o.pending(), heapAtHalf, heapAtEnd);

    if (heapAtHalf >= 0 && heapAtEnd >= 0) {
        EXPECT_LE(heapAtEnd - heapAtHalf, kHeapTolerance) << "heap use grew in the second half";
    }
    EXPECT_EQ(w.pending(), 0) << "writes lost: queued but never called back";
    EXPECT_EQ(o.pending(), 0) << "one-time reads that never got their callback";
    EXPECT_EQ(w.notInPlc, 0) << "writes acknowledged by their own reply whose values were not in "
                                "the PLC";
    EXPECT_LE(w.falseAcks, w.wrongFrameAcks);
    EXPECT_EQ(s.ledger.unexpected(), 0) << "callbacks for no pending job or with a bad result";
    EXPECT_EQ(s.badResults, 0) << s.firstBadResult;
    EXPECT_GT(w.acknowledged, 0);
    EXPECT_GT(w.abandoned, 0);
    EXPECT_GT(f.drop, 0);
    EXPECT_GT(f.corrupt, 0);
    EXPECT_GT(f.shortReply, 0);
    EXPECT_GT(f.longReply, 0);
    EXPECT_GT(f.late, 0);
    EXPECT_GT(f.lowerCase, 0);
    EXPECT_GT(f.lostRequest, 0);
    EXPECT_GT(f.guardDropped, 0);
    EXPECT_GT(f.echoRejected, 0);
    EXPECT_GT(f.wrongFrame, 0);
}

} // namespace
