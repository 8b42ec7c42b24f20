// Runs N transactions through the driver library's exports, as a host's
// communication thread calls them, for instruction counts under callgrind:
//
//   valgrind --tool=callgrind --collect-atstart=no
//            --toggle-collect=talmo_bench_measured talmo-bench-count-exports word_read_16 10000
//
// Cases: word_read_16, a read-list entry of 16 "D" words (ComCommunication,
// then DataCom with a good reply); host_write_16, a host write of 16 "D"
// words (SetRegisterData, then the write's ComCommunication and DataCom).
// Only talmo_bench_measured is counted, after 100 transactions of warm-up;
// instructions per transaction = collected / N. The program links the shared
// library alone, so every call goes through its dynamic symbols.
#include "good_reply.h"

#include <Talmo_Vudivoru.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct Rig {
    bool writes = false;
    QByteArray values; // the 16 words a host write sends
    QByteArray reply;

    int run() {
        if (writes && SetRegisterData(QStringLiteral("D"), 100, 1, values, 16) == 0) {
            return 0;
        }
        ComFrame* frame = ComCommunication();
        if (frame == nullptr) {
            // After five write jobs in a row the other lists get their turn.
            frame = ComCommunication();
        }
        return frame != nullptr ? DataCom(&reply) : 0;
    }
};

} // namespace

extern "C" __attribute__((noinline)) int talmo_bench_measured(Rig* rig, long n) {
    int good = 0;
    for (long i = 0; i < n; ++i) {
        good += rig->run();
    }
    return good;
}

int main(int argc, char** argv) {
    const bool read = argc == 3 && std::strcmp(argv[1], "word_read_16") == 0;
    const bool write = argc == 3 && std::strcmp(argv[1], "host_write_16") == 0;
    const long n = argc == 3 ? std::strtol(argv[2], nullptr, 10) : -1;
    if ((!read && !write) || n < 0) {
        std::fprintf(stderr, "usage: %s word_read_16|host_write_16 N\n", argv[0]);
        return 2;
    }
    static ComInfo info{};
    info.maxFrameWords = 127;
    info.stationNo = 1;
    info.retryLimit = 2;
    info.writeMode = TalmoWriteModeToPlc;
    SetComInfo(&info);
    Rig rig;
    rig.writes = write;
    if (read) {
        ComVar var{};
        var.id1 = 1;
        var.id2 = 100;
        var.regType = QStringLiteral("D");
        var.address = 100;
        var.station = 1;
        var.count = 16;
        AddListReadVar(&var);
    } else {
        rig.values = QByteArray(32, '\0');
        for (int i = 0; i < rig.values.size(); ++i) {
            rig.values[i] = static_cast<char>(i * 37 + 11);
        }
        SetRegisterData(QStringLiteral("D"), 100, 1, rig.values, 16);
    }
    ComFrame* frame = ComCommunication();
    if (frame == nullptr) {
        std::fprintf(stderr, "%s: the driver made no frame\n", argv[0]);
        return 1;
    }
    rig.reply = talmo::bench::goodReplyTo(*frame);
    DataCom(&rig.reply);
    for (int i = 0; i < 100; ++i) {
        rig.run();
    }
    const int good = talmo_bench_measured(&rig, n);
    std::printf("%s %ld transactions through the exports, %d good\n", argv[1], n, good);
    SetComInfo(nullptr);
    return good == n ? 0 : 1;
}
