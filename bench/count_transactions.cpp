// Runs N transactions of one case, for instruction counts under callgrind:
//
//   valgrind --tool=callgrind --collect-atstart=no
//            --toggle-collect=talmo_bench_measured talmo-bench-count word_read_16 10000
//
// Only talmo_bench_measured (and what it calls) is counted; the set-up and a
// warm-up of 100 transactions, which resolve the dynamic symbols and fill
// the driver's lists, are not. Instructions per transaction = collected / N.
// Without valgrind it just runs and reports how many transactions were good.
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

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s CASE N\ncases:", argv[0]);
        for (const talmo::bench::TransactionCase& c : talmo::bench::transactionCases()) {
            std::fprintf(stderr, " %s", c.name);
        }
        std::fprintf(stderr, "\n");
        return 2;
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
