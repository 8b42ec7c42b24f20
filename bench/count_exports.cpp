// Runs N transactions through the driver library's exports, as a host's
// communication thread calls them, for instruction counts under callgrind:
//
//   valgrind --tool=callgrind --collect-atstart=no
//            --toggle-collect=talmo_bench_measured talmo-bench-count-exports word_read_16 10000
//
// Cases: word_read_16, a read-list entry of 16 "D" words (ComCommunication,
// then DataCom with a good reply); host_write_16, a host write of 16 "D"
// words (SetRegisterData, then the write's ComCommunication and DataCom);
// multi_read_16_s1, multi_read_16_s16 and multi_read_16_s256, the same read
// in multi-station mode with one read-list entry of 16 "D" words for each of
// 1, 16 or 256 stations, read in turn, so the station cache holds 16 entries
// per station and every transaction stores 16 of them.
// Only talmo_bench_measured is counted, after 100 transactions of warm-up;
// instructions per transaction = collected / N. The program links the shared
// library alone, so every call goes through its dynamic symbols.
#include "good_reply.h"

#include <Talmo_Vudivoru.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Rig {
    bool writes = false;
    QByteArray values; // the 16 words a host write sends
    // The good reply to each station's frame (one station but in multi-station
    // mode: index 0 then).
    QByteArray replies[256];
    bool multi = false;

    // One transaction; Multi picks the reply by the frame's station.
    template <bool Multi> int run() {
        if (writes && SetRegisterData(QStringLiteral("D"), 100, 1, values, 16) == 0) {
            return 0;
        }
        ComFrame* frame = ComCommunication();
        if (frame == nullptr) {
            // After five write jobs in a row the other lists get their turn.
            frame = ComCommunication();
        }
        if (Multi) {
            return frame != nullptr ? DataCom(&replies[frame->var.station & 0xFF]) : 0;
        }
        return frame != nullptr ? DataCom(&replies[0]) : 0;
    }
};

// The stations of the multi-station cases: 1, 2, ... and 0 as the 256th.
int stationOf(int k) {
    return (k + 1) & 0xFF;
}

} // namespace

extern "C" __attribute__((noinline)) int talmo_bench_measured(Rig* rig, long n) {
    int good = 0;
    if (rig->multi) {
        for (long i = 0; i < n; ++i) {
            good += rig->run<true>();
        }
    } else {
        for (long i = 0; i < n; ++i) {
            good += rig->run<false>();
        }
    }
    return good;
}

int main(int argc, char** argv) {
    const bool single = argc == 3 && std::strcmp(argv[1], "word_read_16") == 0;
    const bool write = argc == 3 && std::strcmp(argv[1], "host_write_16") == 0;
    int stations = 0;
    if (argc == 3) {
        for (const int s : {1, 16, 256}) {
            if (std::strcmp(argv[1], ("multi_read_16_s" + std::to_string(s)).c_str()) == 0) {
                stations = s;
            }
        }
    }
    const bool read = single || stations > 0;
    const long n = argc == 3 ? std::strtol(argv[2], nullptr, 10) : -1;
    if ((!read && !write) || n < 0) {
        std::fprintf(stderr,
                     "usage: %s word_read_16|host_write_16|multi_read_16_s1|multi_read_16_s16|"
                     "multi_read_16_s256 N\n",
                     argv[0]);
        return 2;
    }
    static ComInfo info{};
    info.maxFrameWords = 127;
    info.stationNo = 1;
    info.retryLimit = 2;
    info.multiStation = stations > 0 ? 1 : 0;
    info.writeMode = TalmoWriteModeToPlc;
    SetComInfo(&info);
    static Rig rig;
    rig.writes = write;
    rig.multi = stations > 0;
    if (read) {
        for (int k = 0; k < std::max(stations, 1); ++k) {
            ComVar var{};
            var.id1 = 1;
            var.id2 = 100;
            var.regType = QStringLiteral("D");
            var.address = 100;
            var.station = stationOf(k);
            var.count = 16;
            AddListReadVar(&var);
        }
    } else {
        rig.values = QByteArray(32, '\0');
        for (int i = 0; i < rig.values.size(); ++i) {
            rig.values[i] = static_cast<char>(i * 37 + 11);
        }
        SetRegisterData(QStringLiteral("D"), 100, 1, rig.values, 16);
    }
    // One round of the read list (or the write) shows each station's reply.
    for (int k = 0; k < std::max(stations, 1); ++k) {
        ComFrame* frame = ComCommunication();
        if (frame == nullptr) {
            std::fprintf(stderr, "%s: the driver made no frame\n", argv[0]);
            return 1;
        }
        QByteArray& reply = rig.replies[rig.multi ? frame->var.station & 0xFF : 0];
        reply = talmo::bench::goodReplyTo(*frame);
        if (DataCom(&reply) != 1) {
            std::fprintf(stderr, "%s: the first reply was not taken\n", argv[0]);
            return 1;
        }
    }
    for (int i = 0; i < 100 + 2 * stations; ++i) {
        rig.multi ? rig.run<true>() : rig.run<false>();
    }
    const int good = talmo_bench_measured(&rig, n);
    std::printf("%s %ld transactions through the exports, %d good\n", argv[1], n, good);
    SetComInfo(nullptr);
    return good == n ? 0 : 1;
}
