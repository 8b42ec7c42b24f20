// Concurrency stress: the communication thread loops against the in-process
// PLC with faults injected, while several host threads read the image, queue
// writes and one-time reads and rebuild the read list, for a bounded time and
// a bounded number of exchanges.
//
// Checked:
//   * a host read of a read block sees the values of one reply only: the PLC
//     fills each requested block with one generation number per reply, so a
//     read that shows two numbers saw part of two replies;
//   * nothing deadlocks: a watchdog ends the test with a message when a thread
//     stops making progress;
//   * every queued write ends in exactly one callback: 1 with its values in
//     the PLC's memory at that moment, or 2 (abandoned); every one-time read
//     likewise ends in exactly one callback.
//
// Environment: TALMO_STRESS_SECONDS (default 2, per station mode), TALMO_STRESS_EXCHANGES
// (default 400000), TALMO_STRESS_STALL_SECONDS (watchdog, default 30).
#include "stress_support.h"

#include "driver/driver.h"

#include <gtest/gtest.h>

#include <QList>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

using talmo::stress::Ledger;
using talmo::stress::StressLink;

namespace {

constexpr int kStation = 1;
constexpr int kHostThreads = 4;
constexpr int kMaxOutstanding = 40; // per thread: keeps both queues far below 1024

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
    {"D", 100, 16},
    {"D", 200, 12},
    {"TV", 50, 10},
    {"M", 0, 128},
    {"M", 1000, 128},
    {"X", 0, 64},
    {"32CV", 0, 8},
    {"32CV", 40, 8},
}};

// Writes go to areas no read block touches: thread k writes "D" words from
// 5000 + 100k and "M" bits from 5000 + 100k with AddListWriteVar, and "D"
// words from 6000 + 100k with SetRegisterData.
int writeBase(int thread) {
    return 5000 + 100 * thread;
}
int setBase(int thread) {
    return 6000 + 100 * thread;
}

using Clock = std::chrono::steady_clock;

struct Context {
    explicit Context(const talmo::sim::FaultOptions& faults) : link(faults) {}

    ComInfo info{};
    Talmo_Vudivoru driver;
    StressLink link;
    Ledger ledger;
    std::array<std::atomic<int>, kHostThreads> outstanding{};
    // Progress counters, one per thread (0: communication thread).
    std::array<std::atomic<long long>, kHostThreads + 1> progress{};
    std::atomic<bool> stop{false};
    std::atomic<bool> finished{false};
    std::atomic<long long> torn{0};
    std::atomic<long long> hostReads{0};
    std::atomic<long long> badResults{0};
    long long exchanges = 0;
    char tornExample[160] = {};
    std::atomic<bool> tornNoted{false};
};

Context* current = nullptr;

// FinishCallBack: runs on the communication thread with the driver's list
// lock held; touches only the ledger and the model of that thread.
void onFinish(int /*hostTag*/, int id1, int id2, int result) {
    current->ledger.settle(id1, id2, result, current->link.model(), kStation);
    int thread = -1;
    if (id1 >= 100 && id1 < 100 + kHostThreads) {
        thread = id1 - 100;
    } else if (id1 >= 200 && id1 < 200 + kHostThreads) {
        thread = id1 - 200;
    } else if (id1 == 0 && id2 >= 6000 && id2 < 6000 + 100 * kHostThreads) {
        thread = (id2 - 6000) / 100;
    }
    if (thread >= 0) {
        current->outstanding[static_cast<size_t>(thread)].fetch_sub(1);
    }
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

void queueWrite(Context& ctx, int thread, int seq, std::mt19937& rng) {
    ComVar var{};
    var.id1 = 100 + thread;
    var.id2 = seq;
    var.direction = 1;
    var.station = kStation;
    Ledger::Entry entry;
    if (rng() % 2 == 0) {
        var.regType = QStringLiteral("D");
        var.count = 1 + static_cast<int>(rng() % 4);
        var.address = writeBase(thread) + static_cast<int>(rng() % (100 - var.count));
        for (int i = 0; i < 2 * var.count; ++i) {
            var.data.append(static_cast<char>(rng()));
        }
    } else {
        var.regType = QStringLiteral("M");
        var.count = 1;
        var.address = writeBase(thread) + static_cast<int>(rng() % 100);
        var.data.append(static_cast<char>(rng() % 2));
    }
    entry.regType = var.regType;
    entry.address = var.address;
    entry.data = var.data;
    if (!ctx.ledger.issue(var.id1, var.id2, entry)) {
        return;
    }
    ctx.outstanding[static_cast<size_t>(thread)].fetch_add(1);
    ctx.driver.AddListWriteVar(var);
}

void queueSet(Context& ctx, int thread, std::mt19937& rng) {
    const int address = setBase(thread) + static_cast<int>(rng() % 100);
    Ledger::Entry entry;
    entry.regType = QStringLiteral("D");
    entry.address = address;
    entry.data.append(static_cast<char>(rng()));
    entry.data.append(static_cast<char>(rng()));
    // One pending write per address: the driver reports two pending writes to
    // the same address once, as (0, address).
    if (!ctx.ledger.issue(0, address, entry)) {
        return;
    }
    ctx.outstanding[static_cast<size_t>(thread)].fetch_add(1);
    QString type = QStringLiteral("D");
    ctx.driver.SetRegisterData(type, address, kStation, entry.data, 1);
}

void queueOnceRead(Context& ctx, int thread, int seq, std::mt19937& rng) {
    const Item& item = kItems[rng() % kItems.size()];
    ComVar var{};
    var.id1 = 200 + thread;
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

void hostThread(Context& ctx, int thread) {
    std::mt19937 rng(static_cast<uint32_t>(1234 + thread));
    int seq = 0;
    while (!ctx.stop.load()) {
        const uint32_t pick = rng() % 100;
        const bool mayQueue = ctx.outstanding[static_cast<size_t>(thread)].load() < kMaxOutstanding;
        if (pick < 55 || !mayQueue) {
            const Item& item = kItems[rng() % kItems.size()];
            if (!readIsWhole(ctx, item, rng)) {
                noteTorn(ctx, item);
            }
            ctx.hostReads.fetch_add(1);
        } else if (pick < 72) {
            queueWrite(ctx, thread, ++seq, rng);
        } else if (pick < 84) {
            queueSet(ctx, thread, rng);
        } else if (pick < 95) {
            queueOnceRead(ctx, thread, ++seq, rng);
        } else {
            const uint32_t all = (1u << kItems.size()) - 1;
            const QList<ComReadItem> items = itemsOf(rng() % 4 == 0 ? all : (rng() & all) | 1u);
            ctx.driver.ReCreatReadVarList(items);
        }
        ctx.progress[static_cast<size_t>(thread) + 1].fetch_add(1);
    }
}

// One exchange of the communication thread; false when there was no frame.
bool exchangeOnce(Context& ctx) {
    ComFrame* frame = ctx.driver.ComCommunication();
    if (frame == nullptr) {
        return false;
    }
    const QByteArray reply = ctx.link.answer(*frame).bytes;
    const int r = ctx.driver.DataCom(reply);
    ctx.link.judged(r == 1);
    if (!(r == 0 || r == 1 || (r >= 11 && r <= 22) || (r >= 41 && r <= 52) ||
          (r >= 71 && r <= 82))) {
        ctx.badResults.fetch_add(1);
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
    while (ctx.exchanges < maxExchanges && Clock::now() < end) {
        if (!exchangeOnce(ctx)) {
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
    ctx.finished.store(true);
    dog.join();
    current = nullptr;

    const Ledger::Totals w = ctx.ledger.writes();
    const Ledger::Totals o = ctx.ledger.onceReads();
    std::printf("stress: %lld exchanges, %lld host reads; faults %s\n"
                "stress: writes issued %lld, acknowledged %lld, abandoned %lld, lost %lld; "
                "once-reads issued %lld, done %lld, abandoned %lld\n",
                ctx.exchanges, ctx.hostReads.load(), ctx.link.tally().describe().c_str(), w.issued,
                w.acknowledged, w.abandoned, w.pending(), o.issued, o.acknowledged, o.abandoned);

    EXPECT_EQ(ctx.driver.writeListSize(), 0) << "the write queue did not drain";
    EXPECT_EQ(ctx.driver.onceReadListSize(), 0) << "the once-read queue did not drain";
    EXPECT_EQ(ctx.torn.load(), 0) << ctx.tornExample;
    EXPECT_EQ(ctx.badResults.load(), 0) << "DataCom returned a number outside the table";
    EXPECT_EQ(ctx.ledger.unexpected(), 0) << "callbacks for no pending job or with a bad result";
    EXPECT_EQ(w.pending(), 0) << "writes that never got their callback";
    EXPECT_EQ(w.notInPlc, 0) << "acknowledged writes whose values were not in the PLC";
    EXPECT_EQ(o.pending(), 0) << "one-time reads that never got their callback";
    EXPECT_GT(w.issued, 0);
    EXPECT_GT(ctx.link.tally().total(), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, ConcurrencyStress, testing::Values(0, 1),
                         [](const testing::TestParamInfo<int>& info) {
                             return info.param == 0 ? std::string("SingleStation")
                                                    : std::string("MultiStation");
                         });

} // namespace
