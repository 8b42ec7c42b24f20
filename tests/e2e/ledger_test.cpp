// The ledger: the reference host's communication loop, with the driver loaded
// at run time as an HMI loads it, against the simulated PLC over a
// pseudo-terminal. The first cases have these faults on at once:
//   * damaged requests (the PLC ignores them or answers NAK),
//   * late replies that arrive after the host's time-out, while the next
//     frame could already be on its way,
//   * dropped replies and corrupted replies.
// The others give replies to the wrong request, on a line timed at 19200
// baud with 3 ms of turnaround, with 20 % of the requests damaged (two thirds
// of the rounds: 240 writes by default):
//   * duplicated replies (30 %): a second copy right after the next request,
//     which for a word write is the acknowledgement of any word write;
//   * late replies (10 %): a reply held until the next request and given
//     where that one's reply would go, which no timing tells apart;
// each with the host's read-back of every acknowledged write
// (--verify-writes) and without it.
// Two more have late replies alone, on a line of 600 baud whose quiet line
// after a time-out is the line's own character time-out (4 characters,
// 67 ms), not a longer --char-timeout, and no raise of the time-out allowed:
//   * 20 ms after the 800 ms time-out (with the PLC's 5 ms of turnaround),
//     inside that quiet line: each must be caught there;
//   * 105 ms after it, past that quiet line: the first is taken by the retry
//     (the same request), and the retry's own reply, 5 ms behind it, must be
//     caught in the quiet line after that reply, not taken by the next
//     request. Verified, no write is
//     reported written
// that the PLC lacks; unverified, what the acknowledgements alone let
// through is counted (docs/reliability.md), not asserted.
// Every outcome the host is told is checked against the PLC's memory history:
//   * every write reported done (FinishCallBack 1) put its value into the
//     PLC's memory between being queued and being reported;
//   * every write reported failed was reported so (counted; it may still have
//     reached the PLC when only its acknowledgement was lost);
//   * no write goes unreported (lost);
//   * every value a good read reply brought into the image is a value the PLC
//     held at that very address at some moment between the frame's first
//     sending and the reply's judging, never the value of another address
//     (with late replies counted only: a held read reply given to the next
//     block of the same length and command is what no host can tell);
//   * verified, a write whose read-back differs or failed is reported not
//     written (counted, as is one the PLC did carry out).
// The read area holds values that name their address, and a thread of the
// test keeps changing them, so a reply stored at the wrong place or taken from
// an older frame cannot pass.
//
// TALMO_LEDGER_ROUNDS sets the write rounds per case (default 60; every round
// writes each lane once).
#include "comm_loop.h"
#include "driver_api.h"
#include "embedded_simulator.h"
#include "serial_transport.h"
#include "write_check.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace talmo::sim;
using namespace talmo::host;

namespace {

constexpr int kStation = 1;
constexpr int kReadBase = 200; // D200..D263: two blocks of 32 words
constexpr int kReadWords = 64;
constexpr int kReadBits = 64; // M0..M63: one block of 8 bytes
// Write lanes: words D1000.. and bits M500..; distinct ids (0, address) each.
constexpr int kWordLanes = 4;
constexpr int kBitLanes = 2;
constexpr int kWordLaneBase = 1000;
constexpr int kBitLaneBase = 500;
// The rate of the cases with misdirected replies: a 32-word read takes 40 ms.
constexpr int kMisdirectedBaud = 38400;

const DeviceInfo& device(const char* name) {
    return *findDevice(QString::fromLatin1(name));
}

// ---- what the driver told the host ---------------------------------------------------

struct Report {
    int id2;
    int result;
    int64_t us;
};

std::mutex g_reportsMutex;
std::vector<Report> g_reports;
// Verified cases: the read-back, which takes its own reports.
WriteReadBack* g_readBack = nullptr;

void onFinish(int /*hostTag*/, int id1, int id2, int result) {
    if (g_readBack != nullptr && g_readBack->finished(id1, id2, result)) {
        return;
    }
    std::lock_guard<std::mutex> lock(g_reportsMutex);
    g_reports.push_back({id2, result, PlcModel::nowUs()});
}

// ---- the read check, on the loop's thread between ComCommunication and DataCom ----------

struct ReadCheck {
    DriverApi real;
    EmbeddedSimulator* sim = nullptr;
    bool pending = false;
    ComVar var{};
    int64_t firstSentUs = 0;
    long valuesChecked = 0;
    long wrongValues = 0;
    long incompleteHistory = 0;
    std::string firstWrong;
};
ReadCheck* g_check = nullptr;

ComFrame* tapComCommunication() {
    ComFrame* frame = g_check->real.ComCommunication();
    if (frame != nullptr && !g_check->pending) {
        g_check->pending = true;
        g_check->var = frame->var;
        g_check->firstSentUs = PlcModel::nowUs();
    }
    return frame;
}

void checkReadBlock(ReadCheck& c, int64_t judgedUs) {
    QString type = c.var.regType;
    const bool bits = type == QLatin1String("M");
    const int count = bits ? 8 * c.var.count : c.var.count;
    QByteArray data;
    c.real.GetRegisterData(type, c.var.address, kStation, data, count);
    c.sim->withModel([&](PlcModel& model) {
        for (int i = 0; i < count; ++i) {
            const int number = c.var.address + i;
            bool complete = true;
            bool held = false;
            uint32_t value = 0;
            if (bits) {
                value = static_cast<uint8_t>(data.at(i));
                held = model.bitHeldDuring(kStation, bitAddressOf(device("M"), number), value == 1,
                                           c.firstSentUs, judgedUs, &complete);
            } else {
                value = static_cast<uint8_t>(data.at(2 * i)) |
                        (static_cast<uint32_t>(static_cast<uint8_t>(data.at(2 * i + 1))) << 8);
                held = model.wordHeldDuring(kStation, byteAddressOf(device("D"), number),
                                            static_cast<uint16_t>(value), c.firstSentUs, judgedUs,
                                            &complete);
            }
            ++c.valuesChecked;
            if (!complete) {
                ++c.incompleteHistory;
            } else if (!held) {
                if (c.wrongValues++ == 0) {
                    c.firstWrong = type.toStdString() + std::to_string(number) + " showed " +
                                   std::to_string(value);
                }
            }
        }
    });
}

int tapDataCom(QByteArray* reply) {
    ReadCheck& c = *g_check;
    const int result = c.real.DataCom(reply);
    if (result != 0) {
        c.pending = false;
        if (result == 1 && c.var.direction == 0) {
            checkReadBlock(c, PlcModel::nowUs());
        }
    }
    return result;
}

// ---- one case ------------------------------------------------------------------------------

// Replies given to the wrong request.
enum class Misdirected { None, Duplicate, LateReply };

struct LedgerCase {
    const char* name;
    uint64_t seed;
    int maxTimeoutRaiseMs; // 0: every late reply must be caught by the quiet line
    Misdirected misdirected = Misdirected::None;
    bool verify = false; // --verify-writes
    // > 0: late replies alone, this many ms late, on the line whose quiet
    // line is its own (the cases above).
    int lineQuietLateMs = 0;
};

// The line of the lineQuietLateMs cases and its fixed time-out:
// 4 characters x 10 bits / 600 baud = 66.7 -> 67 ms of quiet line. The
// time-out is 800 ms for every frame but the 32-word reads (their wire time
// alone is 152 x 16.7 = 2533 ms: late replies to them come in time).
constexpr int kLineQuietBaud = 600;
constexpr int kLineQuietTimeoutMs = 800;

struct Figures {
    long writes = 0, reportedDone = 0, reportedFailed = 0, failedButCarriedOut = 0, lost = 0,
         wrongDone = 0;
    // Verified: acknowledged, but the read-back differed or failed; of these,
    // how many the PLC did carry out.
    long readBackDiffers = 0, readBackFailed = 0, notWrittenButCarriedOut = 0;
};

int rounds() {
    const char* env = std::getenv("TALMO_LEDGER_ROUNDS");
    const int n = env != nullptr ? std::atoi(env) : 0;
    return n > 0 ? n : 60;
}

class Ledger : public ::testing::TestWithParam<LedgerCase> {};

TEST_P(Ledger, EveryReportedOutcomeIsTrueAndNoValueIsMisplaced) {
    const LedgerCase& c = GetParam();
    QString error;
    const std::unique_ptr<LoadedDriver> driver =
        LoadedDriver::load(QStringLiteral(TALMO_DRIVER_LIB), &error);
    ASSERT_TRUE(driver) << error.toStdString();

    EmbeddedSimulator sim;
    EmbeddedOptions so;
    so.stations = {kStation};
    so.liveValues = false;
    const bool lineQuiet = c.lineQuietLateMs > 0;
    if (lineQuiet) {
        so.faults.late = 0.1;
        so.faults.lateMs = c.lineQuietLateMs;
        // The PLC turns round in 5 ms: the retry's own reply comes that long
        // behind a late reply, after the next request could have gone out.
        so.turnaroundUs = 5000;
    } else if (c.misdirected == Misdirected::None) {
        so.faults.damageRequests = 0.08;
        so.faults.drop = 0.04;
        so.faults.corrupt = 0.04;
        so.faults.late = 0.05;
        // The host gives up after 100 ms; the late reply comes 20 to 30 ms
        // after that, inside the 80 ms of quiet line the host then waits for.
        so.faults.lateMs = 125;
    } else {
        // A line timed at its rate, so that a reply's time says something.
        so.baud = kMisdirectedBaud;
        so.turnaroundUs = 3000;
        so.faults.damageRequests = 0.2;
        so.faults.duplicate = c.misdirected == Misdirected::Duplicate ? 0.3 : 0;
        so.faults.lateReply = c.misdirected == Misdirected::LateReply ? 0.1 : 0;
    }
    so.faults.seed = c.seed;
    const QString path = sim.start(so, &error);
    ASSERT_FALSE(path.isEmpty()) << error.toStdString();
    sim.withModel([](PlcModel& model) {
        model.enableHistory(true);
        for (int i = 0; i < kReadWords; ++i) {
            model.setValue(kStation, device("D"), kReadBase + i, static_cast<uint32_t>(i));
        }
    });

    static ComInfo info{};
    info = ComInfo{};
    info.maxFrameWords = 32;
    info.stationNo = kStation;
    info.retryLimit = 2;
    info.writeMode = 2;
    info.hostTag = 5;
    ReadCheck check;
    check.real = driver->api();
    check.sim = &sim;
    g_check = &check;
    {
        std::lock_guard<std::mutex> lock(g_reportsMutex);
        g_reports.clear();
    }
    DriverApi api = driver->api();
    api.ComCommunication = &tapComCommunication;
    api.DataCom = &tapDataCom;
    api.SetComInfo(&info);
    api.RegistCallBackFuncIntf(&onFinish, nullptr);
    ComReadItem words{};
    words.regType = QStringLiteral("D");
    words.address = kReadBase;
    words.count = kReadWords;
    ComReadItem bits = words;
    bits.regType = QStringLiteral("M");
    bits.address = 0;
    bits.count = kReadBits;
    QList<ComReadItem> items{words, bits};
    const int blocks = api.ReCreatReadVarList(items);
    ASSERT_EQ(blocks, 3);

    LoopSettings ls;
    ls.timeoutMs = 100;
    ls.charGapMs = 80;
    ls.readBlocks = blocks;
    ls.maxTimeoutRaiseMs = c.maxTimeoutRaiseMs;
    if (c.misdirected != Misdirected::None) {
        ls.serial.baud = kMisdirectedBaud;
    }
    if (lineQuiet) {
        ls.serial.baud = kLineQuietBaud;
        ls.timeoutMs = kLineQuietTimeoutMs;
        ls.charGapMs = -1; // the line's own
    }
    WriteReadBack readBack(api);
    g_readBack = c.verify ? &readBack : nullptr;
    const SerialSettings serial = ls.serial;
    CommLoop loop(
        api, &info, ls,
        [path, serial] { return std::make_unique<SerialTransport>(path, serial, false); },
        std::make_shared<SteadyClock>(), [](const QString&) {}, [](const QString&) {});
    ASSERT_TRUE(loop.start(&error)) << error.toStdString();

    // The read area keeps changing: each word names its address in its low
    // byte and a generation in its high byte; the bits flip at random.
    std::atomic<bool> stopMutator{false};
    std::thread mutator([&] {
        std::mt19937 rng(static_cast<uint32_t>(c.seed));
        for (uint32_t generation = 1; !stopMutator.load(); ++generation) {
            sim.withModel([&](PlcModel& model) {
                const int i = static_cast<int>(rng() % kReadWords);
                model.setValue(kStation, device("D"), kReadBase + i,
                               ((generation & 0xFF) << 8) | static_cast<uint32_t>(i));
                model.setValue(kStation, device("M"), static_cast<int>(rng() % kReadBits),
                               rng() & 1);
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });

    // The read-back of one acknowledged write, as --verify-writes makes it.
    const auto verifyWrite = [&](bool word, int address, uint32_t value) {
        WriteAssignment a;
        a.target.regType = word ? QStringLiteral("D") : QStringLiteral("M");
        a.target.address = address;
        a.target.count = 1;
        a.target.format = defaultFormat(word ? ValueKind::Word : ValueKind::Bit);
        if (word) {
            a.data.append(static_cast<char>(value & 0xFF));
            a.data.append(static_cast<char>(value >> 8));
        } else {
            a.data.append(static_cast<char>(value));
        }
        readBack.start(a.target.regType, address, kStation, 1, info.maxFrameWords);
        const QDeadlineTimer limit(30000); // only a hang reaches it
        while (!readBack.done() && !limit.hasExpired()) {
            QThread::msleep(1);
        }
        return judgeReadBack(api, readBack, a, kStation, WordOrder::LowFirst).kind;
    };

    // Write rounds: every lane gets a new value; the round ends when each of
    // its writes was reported (or the budget ran out: those are lost).
    Figures f;
    size_t reportsSeen = 0;
    std::map<int, uint32_t> lastValue;
    // Each late reply of the lineQuietLateMs cases costs close to a second.
    const int roundsOfCase = lineQuiet                            ? rounds() / 3
                             : c.misdirected == Misdirected::None ? rounds()
                                                                  : 2 * rounds() / 3;
    for (int round = 0; round < roundsOfCase; ++round) {
        struct Pending {
            const char* type;
            int address;
            uint32_t value;
            int64_t queuedUs;
            bool reported = false;
        };
        std::vector<Pending> pending;
        for (int k = 0; k < kWordLanes + kBitLanes; ++k) {
            const bool word = k < kWordLanes;
            const int address = word ? kWordLaneBase + k : kBitLaneBase + (k - kWordLanes);
            const uint32_t value = word ? static_cast<uint32_t>(((k + 1) << 12) | (round & 0xFFF))
                                        : static_cast<uint32_t>(round & 1);
            QByteArray data;
            if (word) {
                data.append(static_cast<char>(value & 0xFF));
                data.append(static_cast<char>(value >> 8));
            } else {
                data.append(static_cast<char>(value));
            }
            pending.push_back({word ? "D" : "M", address, value, PlcModel::nowUs()});
            ASSERT_GT(loop.queueWrite(QString::fromLatin1(pending.back().type), address, kStation,
                                      data, 1),
                      0);
            ++f.writes;
        }
        const QDeadlineTimer budget(30000);
        size_t open = pending.size();
        while (open > 0 && !budget.hasExpired()) {
            std::vector<Report> fresh;
            {
                std::lock_guard<std::mutex> lock(g_reportsMutex);
                for (; reportsSeen < g_reports.size(); ++reportsSeen) {
                    fresh.push_back(g_reports[reportsSeen]);
                }
            }
            for (const Report& r : fresh) {
                Pending* p = nullptr;
                for (Pending& candidate : pending) {
                    if (candidate.address == r.id2 && !candidate.reported) {
                        p = &candidate;
                    }
                }
                ASSERT_NE(p, nullptr) << "a report for no pending write: " << r.id2;
                p->reported = true;
                --open;
                // Verified: what the host reports is the read-back's verdict,
                // at the time it has it.
                Report told = r;
                ReadBackVerdict::Kind verdict = ReadBackVerdict::Kind::Holds;
                if (c.verify && r.result == 1) {
                    verdict = verifyWrite(*p->type == 'D', p->address, p->value);
                    told.us = PlcModel::nowUs();
                    told.result = verdict == ReadBackVerdict::Kind::Holds ? 1 : 2;
                }
                const DeviceInfo& dev = device(p->type);
                bool complete = true;
                bool carriedOut = false;
                sim.withModel([&](PlcModel& model) {
                    carriedOut =
                        dev.kind == DeviceKind::Word
                            ? model.wordHeldDuring(kStation, byteAddressOf(dev, p->address),
                                                   static_cast<uint16_t>(p->value), p->queuedUs,
                                                   told.us, &complete)
                            : model.bitHeldDuring(kStation, bitAddressOf(dev, p->address),
                                                  p->value == 1, p->queuedUs, told.us, &complete);
                });
                ASSERT_TRUE(complete) << "history too short";
                if (r.result == 1 && told.result != 1) {
                    ++(verdict == ReadBackVerdict::Kind::Differs ? f.readBackDiffers
                                                                 : f.readBackFailed);
                    f.notWrittenButCarriedOut += carriedOut ? 1 : 0;
                } else if (told.result == 1) {
                    ++f.reportedDone;
                    if (!carriedOut) {
                        ++f.wrongDone;
                        // Unverified, a misdirected acknowledgement is what
                        // no host can tell: counted, not a failure.
                        if (c.verify || c.misdirected == Misdirected::None) {
                            ADD_FAILURE() << p->type << p->address << "=" << p->value
                                          << " reported written, but the PLC never held it";
                        }
                    }
                } else {
                    EXPECT_EQ(r.result, 2);
                    ++f.reportedFailed;
                    f.failedButCarriedOut += carriedOut ? 1 : 0;
                }
            }
            if (open > 0) {
                QThread::msleep(2);
            }
        }
        f.lost += static_cast<long>(open);
        if (open > 0) {
            ADD_FAILURE() << open << " writes of round " << round << " never reported";
            break;
        }
    }
    stopMutator.store(true);
    mutator.join();
    loop.stop();
    api.RegistCallBackFuncIntf(nullptr, nullptr);
    api.SetComInfo(nullptr);
    g_check = nullptr;
    g_readBack = nullptr;
    const ServerStats s = sim.stats();
    sim.stop();

    const LoopStats& st = loop.stats();
    EXPECT_EQ(f.lost, 0);
    if (c.verify || c.misdirected == Misdirected::None) {
        EXPECT_EQ(f.wrongDone, 0);
    }
    if (c.misdirected != Misdirected::LateReply) {
        EXPECT_EQ(check.wrongValues, 0) << check.firstWrong;
    }
    EXPECT_EQ(check.incompleteHistory, 0);
    EXPECT_GT(check.valuesChecked, 0);
    EXPECT_GT(f.reportedDone, 0);
    // Every fault was really on.
    if (lineQuiet) {
        EXPECT_GT(s.late, 0);
        EXPECT_GT(st.lateReplies.load(), 0) << "no late reply was caught by the quiet line";
        EXPECT_EQ(st.timeoutRaiseMs.load(), 0);
    } else {
        EXPECT_GT(s.damagedRequests, 0);
        switch (c.misdirected) {
        case Misdirected::None:
            EXPECT_GT(s.late, 0);
            EXPECT_GT(s.dropped, 0);
            EXPECT_GT(s.corrupted, 0);
            EXPECT_GT(st.lateReplies.load(), 0);
            break;
        case Misdirected::Duplicate:
            EXPECT_GT(s.duplicated, 0);
            EXPECT_GT(st.earlyReplies.load(), 0) << "no copy was dropped as early";
            break;
        case Misdirected::LateReply:
            EXPECT_GT(s.lateReplies, 0);
            break;
        }
    }
    std::printf("ledger %s: writes %ld, reported done %ld, reported failed %ld (%ld of them "
                "carried out), lost %ld, wrong %ld; verified: read back other %ld, not read back "
                "%ld (%ld of them carried out); read values checked %ld, wrong %ld; requests "
                "%ld, damaged %ld, late %ld, dropped %ld, corrupted %ld, duplicated %ld, late "
                "replies given to the next request %ld; host: late replies %lld, early replies "
                "%lld, echo mismatches %lld, time-out raise %d ms\n",
                c.name, f.writes, f.reportedDone, f.reportedFailed, f.failedButCarriedOut, f.lost,
                f.wrongDone, f.readBackDiffers, f.readBackFailed, f.notWrittenButCarriedOut,
                check.valuesChecked, check.wrongValues, s.requests, s.damagedRequests, s.late,
                s.dropped, s.corrupted, s.duplicated, s.lateReplies,
                static_cast<long long>(st.lateReplies.load()),
                static_cast<long long>(st.earlyReplies.load()),
                static_cast<long long>(st.echoMismatches.load()), st.timeoutRaiseMs.load());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, Ledger,
    ::testing::Values(LedgerCase{"seed1_raise", 1, 2000}, LedgerCase{"seed2_raise", 2, 2000},
                      LedgerCase{"seed3_raise", 3, 2000}, LedgerCase{"seed4_quiet_line", 4, 0},
                      LedgerCase{"seed5_quiet_line", 5, 0}, LedgerCase{"seed6_quiet_line", 6, 0},
                      LedgerCase{"duplicates_verified", 7, 2000, Misdirected::Duplicate, true},
                      LedgerCase{"duplicates_unverified", 7, 2000, Misdirected::Duplicate, false},
                      LedgerCase{"late_replies_verified", 8, 2000, Misdirected::LateReply, true},
                      LedgerCase{"late_replies_unverified", 8, 2000, Misdirected::LateReply, false},
                      LedgerCase{"late_in_the_line_quiet", 9, 0, Misdirected::None, false, 815},
                      LedgerCase{"late_past_the_line_quiet", 10, 0, Misdirected::None, false, 900}),
    [](const ::testing::TestParamInfo<LedgerCase>& p) { return std::string(p.param.name); });

} // namespace

int main(int argc, char** argv) {
    // The loop's port and wake-up notifier need a Qt application object.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
