// The driver's hot paths under Google Benchmark:
//   transaction/<case>      one ComCommunication + DataCom with a prepared
//                           good reply (decode included); counter
//                           allocs_per_tx = heap allocations per transaction
//   read_list/<items>       ReCreatReadVarList of a random realistic screen
//   host_read/single/<n>    GetRegisterData of n "D" words, one station
//   host_read/multi_*/<N>   GetRegisterData of 10 "D" words in multi-station
//                           mode with N station-cache entries; "hot" reads
//                           the same keys, "spread" walks over all of them
//   image_lock/decode_127   DecodeReply of a 127-word reply under a QMutex,
//                           as CheckReply holds imageMutex; the mean, p99
//                           and max of 100,000 timed holds as counters
//   image_lock/host_wait    how long host reads wait while the
//                           communication thread runs 127-word reads flat out
//   planner/best/<items>    the read planner's best plan of a generated screen
//                           (planner_bench.cpp): time, peak heap, blocks
#include "alloc_counter.h"
#include "planner_bench.h"
#include "screen_generator.h"
#include "transaction_rig.h"

#include "driver/driver.h"
#include "image/decode_reply.h"
#include "image/register_image.h"
#include "protocol/framing.h"

#include <QMutex>
#include <QMutexLocker>
#include <QtGlobal>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

using talmo::bench::heapAllocations;

namespace {

using Clock = std::chrono::steady_clock;

int64_t nanosSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
}

// Percentile p (0..1) of sorted samples.
double percentile(const std::vector<int64_t>& sorted, double p) {
    if (sorted.empty()) {
        return 0;
    }
    const auto i = static_cast<size_t>(std::ceil(p * static_cast<double>(sorted.size()))) - 1;
    return static_cast<double>(sorted[std::min(i, sorted.size() - 1)]);
}

// ---- one transaction ------------------------------------------------------------

void transaction(benchmark::State& state, const talmo::bench::TransactionCase* c) {
    talmo::bench::TransactionRig rig(*c);
    // Steady state first; the same transactions give the allocation count.
    constexpr int kCounted = 1000;
    int good = 0;
    const uint64_t before = heapAllocations();
    for (int i = 0; i < kCounted; ++i) {
        good += rig.run() == 1 ? 1 : 0;
    }
    const uint64_t allocations = heapAllocations() - before;
    if (good != kCounted) {
        state.SkipWithError("the driver refused a good reply");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(rig.run());
    }
    state.counters["allocs_per_tx"] = static_cast<double>(allocations) / kCounted;
    state.counters["request_bytes"] = rig.requestLength();
    state.counters["reply_bytes"] = static_cast<double>(rig.reply().size());
}

// ---- read list ----------------------------------------------------------------------

void readList(benchmark::State& state) {
    const auto n = static_cast<int>(state.range(0));
    const QList<ComReadItem> items = talmo::bench::realisticScreen(n);
    ComInfo info{};
    info.maxFrameWords = 32;
    info.stationNo = 1;
    Talmo_Vudivoru driver;
    driver.SetComInfo(&info);
    int blocks = 0;
    for (auto _ : state) {
        blocks = driver.ReCreatReadVarList(items);
        benchmark::DoNotOptimize(blocks);
    }
    state.SetComplexityN(n);
    state.counters["blocks"] = blocks;
    state.counters["ns_per_item"] =
        benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
}

// ---- host reads ---------------------------------------------------------------------

void hostReadSingle(benchmark::State& state) {
    const auto count = static_cast<int>(state.range(0));
    ComInfo info{};
    info.maxFrameWords = 127;
    info.stationNo = 1;
    Talmo_Vudivoru driver;
    driver.SetComInfo(&info);
    const QString regType = QStringLiteral("D");
    QByteArray data;
    driver.GetRegisterData(regType, 100, 1, data, count);
    const uint64_t before = heapAllocations();
    driver.GetRegisterData(regType, 100, 1, data, count);
    const uint64_t allocations = heapAllocations() - before;
    for (auto _ : state) {
        benchmark::DoNotOptimize(driver.GetRegisterData(regType, 100, 1, data, count));
    }
    state.counters["allocs_per_read"] = static_cast<double>(allocations);
}

// Multi-station host reads of 10 "D" words with `entries` cache entries:
// stations of up to 1000 entries each ("D" 0 to 999). hot: always station 1,
// "D" 0 to 9; spread: the next 10 keys of the cache on every read, so the
// whole cache is walked.
void hostReadMulti(benchmark::State& state, bool spread) {
    const auto entries = static_cast<int>(state.range(0));
    constexpr int kWords = 10;
    ComInfo info{};
    info.maxFrameWords = 127;
    info.stationNo = 1;
    info.multiStation = 1;
    Talmo_Vudivoru driver;
    driver.SetComInfo(&info);
    const QString regType = QStringLiteral("D");
    const int perStation = std::min(entries, 1000);
    const int stations = entries / perStation;
    QByteArray data;
    for (int s = 1; s <= stations; ++s) {
        driver.GetRegisterData(regType, 0, s, data, perStation);
    }
    size_t cacheSize = 0;
    driver.withImage([&](talmo::RegisterImage& image) { cacheSize = image.stationCache().size(); });
    if (cacheSize != static_cast<size_t>(entries)) {
        state.SkipWithError("the station cache does not hold the entries asked for");
        return;
    }
    const int locationsPerStation = perStation / kWords;
    const int locations = stations * locationsPerStation;
    int next = 0;
    const uint64_t before = heapAllocations();
    driver.GetRegisterData(regType, 0, 1, data, kWords);
    const uint64_t allocations = heapAllocations() - before;
    for (auto _ : state) {
        int station = 1;
        int address = 0;
        if (spread) {
            station = 1 + next / locationsPerStation;
            address = (next % locationsPerStation) * kWords;
            next = next + 1 == locations ? 0 : next + 1;
        }
        benchmark::DoNotOptimize(driver.GetRegisterData(regType, address, station, data, kWords));
    }
    state.counters["allocs_per_read"] = static_cast<double>(allocations);
}

// ---- imageMutex -----------------------------------------------------------------------

ComFrame wordReadFrame(int32_t address, int32_t count) {
    ComVar var{};
    var.regType = QStringLiteral("D");
    var.address = address;
    var.count = count;
    var.station = 1;
    ComFrame frame{};
    talmo::protocol::buildReadFrame(var, frame);
    return frame;
}

// How long CheckReply holds imageMutex for the largest reply: the lock, the
// decode of 127 words and the unlock. Besides the mean, every hold of a
// separate run of 100,000 is timed for p99 and max.
void decodeUnderMutex(benchmark::State& state, bool multiStation) {
    talmo::RegisterImage image;
    QMutex imageMutex;
    const ComFrame frame = wordReadFrame(0, 127);
    const QByteArray reply = talmo::bench::goodReplyTo(frame);
    for (auto _ : state) {
        QMutexLocker lock(&imageMutex);
        talmo::DecodeReply(image, multiStation, frame, reply);
    }
    constexpr int kTimed = 100000;
    std::vector<int64_t> holds(kTimed);
    for (int64_t& hold : holds) {
        const Clock::time_point start = Clock::now();
        {
            QMutexLocker lock(&imageMutex);
            talmo::DecodeReply(image, multiStation, frame, reply);
        }
        hold = nanosSince(start);
    }
    int64_t total = 0;
    for (const int64_t hold : holds) {
        total += hold;
    }
    std::sort(holds.begin(), holds.end());
    state.counters["timed_mean_ns"] = static_cast<double>(total) / kTimed;
    state.counters["p99_ns"] = percentile(holds, 0.99);
    state.counters["max_ns"] = static_cast<double>(holds.back());
}

// A host thread (this one) reads 16 words of the block that the
// communication thread decodes 127-word replies into, flat out, for half a
// second, timing every GetRegisterData call.
void hostWaitUnderLoad(benchmark::State& state) {
    const talmo::bench::TransactionCase* c =
        talmo::bench::findTransactionCase(QStringLiteral("word_read_127"));
    talmo::bench::TransactionRig rig(*c);
    Talmo_Vudivoru& driver = rig.driver();
    std::vector<int64_t> waits;
    waits.reserve(4000000);
    int64_t transactions = 0;
    double seconds = 0;
    for (auto _ : state) {
        std::atomic<bool> stop{false};
        std::atomic<int64_t> done{0};
        std::thread comm([&] {
            int64_t n = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                n += rig.run();
            }
            done.store(n);
        });
        const QString regType = QStringLiteral("D");
        QByteArray data(32, '\0');
        const Clock::time_point begin = Clock::now();
        while (nanosSince(begin) < 500000000 && waits.size() < waits.capacity()) {
            const Clock::time_point start = Clock::now();
            driver.GetRegisterData(regType, 100, 1, data, 16);
            waits.push_back(nanosSince(start));
        }
        seconds = static_cast<double>(nanosSince(begin)) / 1e9;
        stop.store(true);
        comm.join();
        transactions = done.load();
    }
    std::sort(waits.begin(), waits.end());
    state.counters["reads"] = static_cast<double>(waits.size());
    state.counters["p50_ns"] = percentile(waits, 0.50);
    state.counters["p99_ns"] = percentile(waits, 0.99);
    state.counters["p999_ns"] = percentile(waits, 0.999);
    state.counters["max_ns"] = waits.empty() ? 0 : static_cast<double>(waits.back());
    state.counters["comm_tx_per_s"] = static_cast<double>(transactions) / seconds;
}

void registerAll() {
    for (const talmo::bench::TransactionCase& c : talmo::bench::transactionCases()) {
        benchmark::RegisterBenchmark((std::string("transaction/") + c.name).c_str(), transaction,
                                     &c);
    }
    benchmark::RegisterBenchmark("read_list", readList)
        ->Arg(10)
        ->Arg(1000)
        ->Arg(100000)
        ->Complexity(benchmark::oNLogN)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("host_read/single", hostReadSingle)->Arg(1)->Arg(127);
    benchmark::RegisterBenchmark("host_read/multi_hot", hostReadMulti, false)
        ->Arg(10)
        ->Arg(1000)
        ->Arg(100000);
    benchmark::RegisterBenchmark("host_read/multi_spread", hostReadMulti, true)
        ->Arg(10)
        ->Arg(1000)
        ->Arg(100000);
    benchmark::RegisterBenchmark("image_lock/decode_127", decodeUnderMutex, false);
    benchmark::RegisterBenchmark("image_lock/decode_127_multi", decodeUnderMutex, true);
    benchmark::RegisterBenchmark("image_lock/host_wait", hostWaitUnderLoad)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
}

} // namespace

int main(int argc, char** argv) {
    registerAll();
    talmo::bench::registerPlannerBenchmarks();
    benchmark::AddCustomContext("qt", qVersion());
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
