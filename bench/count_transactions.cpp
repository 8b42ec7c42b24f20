// Runs N transactions of one case, for instruction counts under callgrind:
//
//   valgrind --tool=callgrind --collect-atstart=no
//            --toggle-collect=talmo_bench_measured talmo-bench-count word_read_16 10000
//
// Only talmo_bench_measured (and what it calls) is counted; the set-up and a
// warm-up of 100 transactions, which resolve the dynamic symbols and fill
// the driver's lists, are not. Instructions per transaction = collected / N.
// Without valgrind it just runs and reports how many transactions were good.
//
// Case read_list_100000: ReCreatReadVarList of a realistic screen of 100,000
// items (fixed seed, maxFrameWords 32) N times, counted inside
// talmo_bench_measured_read_list only:
//
//   valgrind --tool=callgrind --collect-atstart=no
//            --toggle-collect=talmo_bench_measured_read_list talmo-bench-count
//            read_list_100000 10
//
// Instructions per item = collected / (N x 100,000). The screen is made and
// one rebuild is run before the counted part.
#include "screen_generator.h"
#include "transaction_rig.h"

#include <QString>

#include <cstdio>
#include <cstdlib>

extern "C" __attribute__((noinline)) int talmo_bench_measured(talmo::bench::TransactionRig* rig,
                                                              long n) {
    int good = 0;
    for (long i = 0; i < n; ++i) {
        good += rig->run();
    }
    return good;
}

namespace {

constexpr int kReadListItems = 100000;

struct ReadListRig {
    ComInfo info{};
    Talmo_Vudivoru driver;
    QList<ComReadItem> items;
};

} // namespace

// Returns the blocks of the last rebuild.
extern "C" __attribute__((noinline)) int talmo_bench_measured_read_list(ReadListRig* rig, long n) {
    int blocks = 0;
    for (long i = 0; i < n; ++i) {
        blocks = rig->driver.ReCreatReadVarList(rig->items);
    }
    return blocks;
}

namespace {

int runReadList(long n) {
    static ReadListRig rig;
    rig.info.maxFrameWords = 32;
    rig.info.stationNo = 1;
    rig.driver.SetComInfo(&rig.info);
    rig.items = talmo::bench::realisticScreen(kReadListItems);
    const int first = rig.driver.ReCreatReadVarList(rig.items);
    const int blocks = talmo_bench_measured_read_list(&rig, n);
    std::printf("read_list_100000 %ld rebuilds of %d items, %d blocks\n", n, kReadListItems,
                blocks);
    return first > 0 && (n == 0 || blocks == first) ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s CASE N\ncases:", argv[0]);
        for (const talmo::bench::TransactionCase& c : talmo::bench::transactionCases()) {
            std::fprintf(stderr, " %s", c.name);
        }
        std::fprintf(stderr, " read_list_100000\n");
        return 2;
    }
    if (QString::fromLocal8Bit(argv[1]) == QLatin1String("read_list_100000")) {
        const long n = std::strtol(argv[2], nullptr, 10);
        if (n < 0) {
            std::fprintf(stderr, "%s: bad N '%s'\n", argv[0], argv[2]);
            return 2;
        }
        return runReadList(n);
    }
    const talmo::bench::TransactionCase* c =
        talmo::bench::findTransactionCase(QString::fromLocal8Bit(argv[1]));
    const long n = std::strtol(argv[2], nullptr, 10);
    if (c == nullptr || n < 0) {
        std::fprintf(stderr, "%s: unknown case '%s' or bad N '%s'\n", argv[0], argv[1], argv[2]);
        return 2;
    }
    talmo::bench::TransactionRig rig(*c);
    for (int i = 0; i < 100; ++i) {
        rig.run();
    }
    const int good = talmo_bench_measured(&rig, n);
    std::printf("%s %ld transactions, %d good\n", c->name, n, good);
    return good == n ? 0 : 1;
}
