// Stations that stop answering, on a fake clock: the demotion state machine
// by itself, then the loop with a fake driver and a fake line (whose time is
// the fake clock's) serving some stations and not others. Also the margin of
// the reply time-outs and the hold for the rest of a reply.
#include "comm_loop.h"
#include "exchange.h"
#include "link_timing.h"
#include "station_health.h"

#include <QDeadlineTimer>
#include <QJsonObject>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <thread>
#include <vector>

using namespace talmo::host;

namespace {

using Route = StationHealth::Route;
using Change = StationHealth::Change;

constexpr int kNoReply = 41;

// ---- the state machine --------------------------------------------------------------

// One request of `station` that goes on the wire and fails `tries` times
// without an answer, ending abandoned at `now`.
Change abandonOnWire(StationHealth& h, int station, qint64 now, int tries = 3) {
    Change change = Change::None;
    for (int i = 0; i < tries; ++i) {
        const Route r = h.route(station, now);
        EXPECT_NE(r, Route::Local);
        change = h.noteSent(station, r, false, i + 1 < tries ? 0 : kNoReply, now);
    }
    return change;
}

TEST(StationHealthTest, DemotesAfterAbandonedRequestsInARowAndProbesOnTime) {
    StationHealth h(StationHealthSettings{3, 10000});
    // Two abandoned, a good reply, then three abandoned: only the last three
    // count.
    EXPECT_EQ(abandonOnWire(h, 4, 100), Change::None);
    EXPECT_EQ(abandonOnWire(h, 4, 200), Change::None);
    EXPECT_EQ(h.noteSent(4, h.route(4, 300), true, 1, 300), Change::None);
    EXPECT_EQ(abandonOnWire(h, 4, 400), Change::None);
    EXPECT_EQ(abandonOnWire(h, 4, 500), Change::None);
    EXPECT_EQ(abandonOnWire(h, 4, 600), Change::Demoted);

    StationSnapshot s = h.station(4, 600);
    EXPECT_EQ(s.state, StationState::Demoted);
    EXPECT_EQ(s.nextProbeMs, 10000);
    EXPECT_EQ(s.requests, 16); // 5 x 3 tries + 1
    EXPECT_EQ(s.good, 1);
    EXPECT_EQ(s.abandoned, 5);

    // Until the probe is due every frame is answered locally; others are sent.
    for (qint64 t : {601, 5000, 10599}) {
        EXPECT_EQ(h.route(4, t), Route::Local) << t;
        h.noteLocal(4, kNoReply);
        EXPECT_EQ(h.route(5, t), Route::Send) << t;
    }
    EXPECT_EQ(h.station(4, 5600).nextProbeMs, 5000);
    EXPECT_EQ(h.station(4, 5600).local, 3);
    EXPECT_EQ(h.station(4, 5600).abandoned, 8);
    EXPECT_EQ(stationsText(h.snapshot(5600)),
              QStringLiteral("stations: 4 demoted (probe in 5.0 s) good 1 abandoned 8 local 3; "
                             "5 ok good 0 abandoned 0"));
    const QJsonArray json = stationsJson(h.snapshot(5600));
    ASSERT_EQ(json.size(), 2);
    EXPECT_EQ(json.at(0).toObject(),
              (QJsonObject{{QStringLiteral("station"), 4},
                           {QStringLiteral("state"), QStringLiteral("demoted")},
                           {QStringLiteral("requests"), 16},
                           {QStringLiteral("good"), 1},
                           {QStringLiteral("abandoned"), 8},
                           {QStringLiteral("local"), 3},
                           {QStringLiteral("nextProbeMs"), 5000}}));
    EXPECT_FALSE(json.at(1).toObject().contains(QStringLiteral("nextProbeMs")));

    // The probe: one frame on the wire; silence demotes again from its end.
    EXPECT_EQ(h.route(4, 10600), Route::Probe);
    EXPECT_EQ(h.station(4, 10600).state, StationState::Probing);
    EXPECT_EQ(h.station(4, 10600).nextProbeMs, -1);
    EXPECT_EQ(h.noteSent(4, Route::Probe, false, 0, 10700), Change::DemotedAgain);
    EXPECT_EQ(h.route(4, 10701), Route::Local);
    EXPECT_EQ(h.route(4, 20699), Route::Local);
    // An answer, even a bad one, promotes: the station is there.
    EXPECT_EQ(h.route(4, 20700), Route::Probe);
    EXPECT_EQ(h.noteSent(4, Route::Probe, true, 0, 20710), Change::Promoted);
    EXPECT_EQ(h.station(4, 20710).state, StationState::Ok);
    EXPECT_EQ(h.route(4, 20711), Route::Send);

    // Stations in order, each once.
    const std::vector<StationSnapshot> all = h.snapshot(20711);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].station, 4);
    EXPECT_EQ(all[1].station, 5);
}

TEST(StationHealthTest, OffAndUntrackedStationsAreAlwaysSent) {
    StationHealth off(StationHealthSettings{0, 10000});
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(abandonOnWire(off, 1, i), Change::None);
    }
    EXPECT_EQ(off.route(1, 100), Route::Send);
    EXPECT_EQ(off.station(1, 100).abandoned, 10);

    StationHealth h(StationHealthSettings{1, 10000});
    for (int station : {-1, 256, 1000}) {
        EXPECT_EQ(abandonOnWire(h, station, 0), Change::None) << station;
        EXPECT_EQ(h.route(station, 1), Route::Send) << station;
    }
    EXPECT_TRUE(h.snapshot(1).empty());
}

// The loop's thread writes the counters without a lock while another thread
// takes snapshots: no snapshot shows more good requests than requests, and
// the last one, after the writer has ended, shows exactly what was written.
TEST(StationHealthTest, SnapshotsTakenWhileTheLoopWritesStayConsistent) {
    StationHealth h(StationHealthSettings{3, 50});
    constexpr int kRounds = 20000;
    std::atomic<bool> done{false};
    std::atomic<int> snapshots{0};
    std::thread reader([&] {
        while (!done.load()) {
            for (const StationSnapshot& s : h.snapshot(0)) {
                EXPECT_LE(s.good, s.requests) << s.station;
                EXPECT_LE(s.good + s.abandoned, s.requests + s.local) << s.station;
            }
            snapshots.fetch_add(1);
        }
    });
    qint64 sent2 = 0;
    qint64 local2 = 0;
    qint64 rounds = 0;
    // At least kRounds rounds, and on until the reader has taken 200
    // snapshots while the writer wrote.
    for (qint64 i = 0; i < kRounds || snapshots.load() < 200; ++i) {
        ++rounds;
        const qint64 now = i; // 1 ms a round: station 2 probes every 50 rounds
        h.noteSent(1, h.route(1, now), true, 1, now);
        const Route r = h.route(2, now);
        if (r == Route::Local) {
            h.noteLocal(2, kNoReply);
            ++local2;
        } else {
            h.noteSent(2, r, false, kNoReply, now);
            ++sent2;
        }
        h.noteCycleEnd();
    }
    done.store(true);
    reader.join();
    const std::vector<StationSnapshot> last = h.snapshot(rounds);
    ASSERT_EQ(last.size(), 2u);
    EXPECT_EQ(last[0].requests, rounds);
    EXPECT_EQ(last[0].good, rounds);
    EXPECT_EQ(last[0].abandoned, 0);
    EXPECT_EQ(last[1].requests, sent2);
    EXPECT_EQ(last[1].local, local2);
    EXPECT_EQ(last[1].abandoned, sent2 + local2);
    EXPECT_GT(local2, rounds / 2); // demoted most of the time
}

TEST(StationHealthTest, ACycleThatLeavesNoStationAtWorkLetsADemotedStationProbeAtOnce) {
    StationHealth h(StationHealthSettings{1, 10000});
    EXPECT_EQ(abandonOnWire(h, 1, 0), Change::Demoted);
    h.noteCycleEnd(); // the one station that worked in it is demoted now
    EXPECT_EQ(h.route(1, 10), Route::Probe);
    EXPECT_EQ(h.noteSent(1, Route::Probe, false, 0, 110), Change::DemotedAgain);
    EXPECT_EQ(h.route(1, 111), Route::Local); // one probe a cycle
    h.noteCycleEnd();                         // a probe only: still nobody at work
    EXPECT_EQ(h.route(1, 130), Route::Probe);

    // With another station at work the probe waits for its time.
    StationHealth two(StationHealthSettings{1, 10000});
    EXPECT_EQ(abandonOnWire(two, 1, 0), Change::Demoted);
    EXPECT_EQ(two.route(2, 5), Route::Send);
    two.noteCycleEnd();
    EXPECT_EQ(two.route(1, 20), Route::Local);
    EXPECT_EQ(two.route(2, 25), Route::Send);
    two.noteCycleEnd();
    EXPECT_EQ(two.route(1, 30), Route::Local);
}

// ---- the margin of the reply time-out ---------------------------------------------------

TEST(ReplyMarginTest, FollowsTheMeasuredTurnaroundAboveTheLeastTimeout) {
    const SerialSettings s9600{9600, 8, Parity::None, StopBits::One};
    // 14 + 138 bytes at 9600 8N1: 158.33 ms of wire, 159 rounded up; four
    // characters 4.17 -> 5 ms; slack 5 ms.
    ReplyMargin derived(s9600);
    EXPECT_EQ(derived.timeoutMs(14, 138), 159 + 100); // nothing measured yet
    derived.noteGood(158 + 12, 14, 138);              // 12 ms over the wire time
    EXPECT_EQ(derived.marginMs(), 12 + 5 + 5);
    EXPECT_EQ(derived.timeoutMs(14, 138), 159 + 22);
    derived.noteGood(158 + 2, 14, 138); // a quicker reply: forgotten by a sixteenth, 1 ms at least
    EXPECT_EQ(derived.turnaroundMs(), 11);
    derived.noteGood(158 + 40, 14, 138); // a slower one counts at once
    EXPECT_EQ(derived.turnaroundMs(), 40);
    derived.noteGood(158, 14, 138);
    EXPECT_EQ(derived.turnaroundMs(), 37);

    // --timeout 300: the least time-out, also before anything is measured.
    ReplyMargin least(s9600, 300);
    EXPECT_EQ(least.timeoutMs(14, 138), 300);
    // 536 characters: 558.33 -> 559 ms, above the least; no turnaround yet.
    EXPECT_EQ(least.timeoutMs(14, 522), 559 + 5 + 5);
}

// ---- the hold for the rest of a reply -----------------------------------------------------

class PacedClock : public Clock {
public:
    qint64 nowMs() const override { return now.load(); }
    std::atomic<qint64> now{0};
};

// A line that delivers a reply one character per ms from `firstAt`, and
// counts the reads that waited and the holds.
class PacedLine : public Transport {
public:
    PacedLine(PacedClock& clock, QByteArray reply, qint64 firstAt)
        : clock_(clock), reply_(std::move(reply)), firstAt_(firstAt) {}
    int reads = 0;
    int holds = 0;
    bool open(QString*) override { return true; }
    void close() override {}
    bool isOpen() const override { return true; }
    IoStatus write(const QByteArray&, int) override { return IoStatus::Ok; }
    IoStatus read(QByteArray& out, int maxBytes, int timeoutMs) override {
        ++reads;
        if (arrived() == taken_) {
            const qint64 next = firstAt_ + taken_;
            clock_.now = std::min(clock_.now.load() + timeoutMs, std::max(clock_.now.load(), next));
        }
        const int n = std::min(arrived() - taken_, maxBytes);
        if (n <= 0) {
            return IoStatus::TimedOut;
        }
        out += reply_.mid(taken_, n);
        taken_ += n;
        return IoStatus::Ok;
    }
    void hold(long long us) override {
        ++holds;
        clock_.now += (us + 999) / 1000;
    }
    int discardInput() override { return 0; }
    QString errorText() const override { return {}; }

private:
    int arrived() const {
        const qint64 since = clock_.now.load() - firstAt_;
        return since < 0 ? 0 : static_cast<int>(std::min<qint64>(since + 1, reply_.size()));
    }
    PacedClock& clock_;
    QByteArray reply_;
    qint64 firstAt_;
    int taken_ = 0;
};

TEST(CollectBytesTest, HoldsForTheRestOfAReplyInsteadOfWakingPerCharacter) {
    const QByteArray reply(138, 'r');
    struct Case {
        int characterUs;
        int maxReads; // reads of the whole reply
    } cases[] = {{0, 138}, {1000, 3}};
    for (const Case& c : cases) {
        PacedClock clock;
        PacedLine line(clock, reply, 20);
        QByteArray out;
        qint64 first = -1;
        EXPECT_EQ(collectBytes(line, clock, out, 138, 0, 1000, 50, &first, c.characterUs),
                  IoStatus::Ok);
        EXPECT_EQ(out, reply);
        EXPECT_EQ(first, 20);
        EXPECT_EQ(clock.now.load(), 20 + 137) << c.characterUs; // no later than the last byte
        EXPECT_LE(line.reads, c.maxReads) << c.characterUs;
        EXPECT_GE(line.reads, c.characterUs > 0 ? 2 : 138);
    }
}

// ---- the loop: a dead station among live ones, on the fake clock -------------------------

// A driver with a fixed read list of one-word blocks, one station each, that
// counts failures in ComInfo::failCount as the real one does: a failed reply
// is retried while failCount + 1 is at most retryLimit, an abandoned request
// sets it to 0, a good reply leaves it.
struct FakeDriver {
    ComInfo* info = nullptr;
    std::vector<int> stations; // of the blocks, in order
    size_t next = 0;
    bool pending = false;
    ComFrame frame{};
};
FakeDriver g_driver;

constexpr int kReplyLength = 12;

ComFrame* driverNext() {
    FakeDriver& d = g_driver;
    if (!d.pending) {
        const int station = d.stations.at(d.next);
        d.frame = ComFrame{};
        d.frame.request = QByteArray("\x02") +
                          QByteArray::number(station, 16).rightJustified(2, '0') +
                          QByteArray("RD") + QByteArray::number(static_cast<int>(d.next));
        d.frame.requestLength = static_cast<int>(d.frame.request.size());
        d.frame.replyLength = kReplyLength;
        d.frame.var.station = station;
        d.frame.var.regType = QStringLiteral("D");
        d.frame.var.address = static_cast<int>(d.next);
        d.frame.var.count = 1;
        d.pending = true;
    }
    return &d.frame;
}

void settleBlock() {
    FakeDriver& d = g_driver;
    d.pending = false;
    d.next = (d.next + 1) % d.stations.size();
}

int driverDataCom(QByteArray* reply) {
    FakeDriver& d = g_driver;
    if (reply->size() == kReplyLength) {
        settleBlock();
        return 1;
    }
    if (std::max(d.info->failCount, 0) + 1 <= d.info->retryLimit) {
        ++d.info->failCount;
        return 0;
    }
    d.info->failCount = 0;
    settleBlock();
    return kNoReply;
}

// A line whose PLCs answer after `turnaroundMs` when `serves(station, now)`
// says so; its waits move the fake clock. It notes every request it gets.
class FakeLine : public Transport {
public:
    struct Sent {
        qint64 at;
        int station;
    };
    FakeLine(PacedClock& clock, std::function<bool(int, qint64)> serves, qint64 endMs,
             std::vector<Sent>& sent, std::atomic<bool>& ended)
        : clock_(clock), serves_(std::move(serves)), endMs_(endMs), sent_(sent), ended_(ended) {}
    bool open(QString*) override { return true; }
    void close() override {}
    bool isOpen() const override { return true; }
    IoStatus write(const QByteArray& bytes, int) override {
        const int station = bytes.mid(1, 2).toInt(nullptr, 16);
        sent_.push_back({clock_.now.load(), station});
        replyAt_ = serves_(station, clock_.now.load()) ? clock_.now.load() + kTurnaroundMs : -1;
        if (clock_.now.load() >= endMs_) {
            ended_.store(true);
        }
        return IoStatus::Ok;
    }
    IoStatus read(QByteArray& out, int maxBytes, int timeoutMs) override {
        const qint64 until = clock_.now.load() + timeoutMs;
        if (replyAt_ < 0 || replyAt_ > until) {
            clock_.now = until;
            return IoStatus::TimedOut;
        }
        clock_.now = std::max(clock_.now.load(), replyAt_);
        replyAt_ = -1;
        out += QByteArray(std::min(maxBytes, kReplyLength), 'a');
        return IoStatus::Ok;
    }
    void hold(long long us) override { clock_.now += (us + 999) / 1000; }
    int discardInput() override { return 0; }
    QString errorText() const override { return {}; }

private:
    static constexpr qint64 kTurnaroundMs = 20;
    PacedClock& clock_;
    std::function<bool(int, qint64)> serves_;
    qint64 endMs_;
    std::vector<Sent>& sent_;
    std::atomic<bool>& ended_;
    qint64 replyAt_ = -1;
};

struct LoopRun {
    std::vector<FakeLine::Sent> sent;      // what reached the line
    std::vector<ExchangeRecord> exchanges; // every frame, local answers too
    std::vector<qint64> cycleOf;           // read cycles complete before each frame
    std::vector<StationSnapshot> stations; // at the end
    QStringList events;
};

// Runs the loop over the fake line until the fake clock passes `endMs`.
LoopRun runLoop(ComInfo& info, const std::vector<int>& blocks,
                std::function<bool(int, qint64)> serves, qint64 endMs) {
    g_driver = FakeDriver{};
    g_driver.info = &info;
    g_driver.stations = blocks;
    DriverApi api;
    api.ComCommunication = &driverNext;
    api.DataCom = &driverDataCom;
    LoopSettings ls;
    ls.readBlocks = static_cast<int>(blocks.size());
    ls.health = StationHealthSettings{3, 10000};
    auto clock = std::make_shared<PacedClock>();
    LoopRun run;
    std::atomic<bool> ended{false};
    CommLoop* self = nullptr;
    CommLoop loop(
        api, &info, ls,
        [&] { return std::make_unique<FakeLine>(*clock, serves, endMs, run.sent, ended); }, clock,
        [](const QString&) {}, [&](const QString& e) { run.events << e; });
    self = &loop;
    loop.addExchangeObserver([&](const ExchangeRecord& r) {
        run.exchanges.push_back(r);
        run.cycleOf.push_back(self->stats().cycles.load());
    });
    QString error;
    EXPECT_TRUE(loop.start(&error)) << qPrintable(error);
    const QDeadlineTimer deadline(60000); // only a hang reaches it
    while (!ended.load() && !deadline.hasExpired()) {
        QThread::msleep(2);
    }
    loop.stop();
    run.stations = loop.stations();
    return run;
}

ComInfo multiStationInfo() {
    ComInfo info{};
    info.multiStation = 1;
    info.retryLimit = 2;
    return info;
}

TEST(DeadStationLoopTest, ADeadStationIsLeftOffTheLineBetweenProbesAndPromotedWhenItAnswers) {
    ComInfo info = multiStationInfo();
    // Stations 1 to 3 answer; station 4 from 25 s on.
    constexpr qint64 kServedFrom = 25000;
    const LoopRun run = runLoop(
        info, {1, 2, 3, 4, 1, 4},
        [](int station, qint64 now) { return station != 4 || now >= kServedFrom; }, 60000);

    std::vector<qint64> fourOnWire;
    for (const FakeLine::Sent& s : run.sent) {
        if (s.station == 4) {
            fourOnWire.push_back(s.at);
        }
    }
    // Three requests of three tries each, then probes only, each one
    // --demote-for after the one before (or the demotion), until one comes
    // after 25 s and is answered; from then on every frame goes out.
    ASSERT_GT(fourOnWire.size(), 12u);
    const qint64 demotedAt = fourOnWire[8];
    std::vector<qint64> probes;
    size_t i = 9;
    qint64 last = demotedAt;
    for (; i < fourOnWire.size() && last < kServedFrom; ++i) {
        EXPECT_GE(fourOnWire[i] - last, 10000) << "frame " << i;
        EXPECT_LT(fourOnWire[i] - last, 10000 + 2000) << "frame " << i; // within a cycle
        probes.push_back(fourOnWire[i]);
        last = fourOnWire[i];
    }
    ASSERT_GE(probes.size(), 2u);
    EXPECT_LT(probes[probes.size() - 2], kServedFrom);
    EXPECT_GE(probes.back(), kServedFrom);
    ASSERT_LT(i, fourOnWire.size());

    // Local answers: station 4's only, all between the demotion and the
    // answered probe, each settled as "no reply" (or retried).
    qint64 local = 0;
    for (const ExchangeRecord& r : run.exchanges) {
        if (r.answeredLocally) {
            ++local;
            EXPECT_EQ(r.station, 4);
            EXPECT_TRUE(r.result == 0 || r.result == kNoReply) << r.result;
            EXPECT_GT(r.startedMs, demotedAt);
            EXPECT_LT(r.startedMs, probes.back());
            EXPECT_TRUE(r.reply.isEmpty());
        } else if (r.station != 4) {
            EXPECT_EQ(r.result, 1) << "station " << r.station;
        }
    }
    EXPECT_GT(local, 0);
    ASSERT_EQ(run.stations.size(), 4u);
    for (const StationSnapshot& s : run.stations) {
        EXPECT_EQ(s.state, StationState::Ok) << s.station;
        EXPECT_EQ(s.local, s.station == 4 ? local : 0) << s.station;
        qint64 onWire = 0;
        for (const FakeLine::Sent& sent : run.sent) {
            onWire += sent.station == s.station ? 1 : 0;
        }
        EXPECT_EQ(s.requests, onWire) << s.station;
    }
    ASSERT_GE(run.events.size(), 2);
    EXPECT_TRUE(run.events.at(0).startsWith(QStringLiteral("station 4 does not answer")))
        << qPrintable(run.events.at(0));
    EXPECT_EQ(run.events.back(), QStringLiteral("station 4 answers again: promoted"));
}

TEST(DeadStationLoopTest, ASingleStationLinkThatHasGoneProbesOncePerCycle) {
    ComInfo info{};
    info.stationNo = 0x107; // the low 8 bits go on the wire
    info.retryLimit = 2;
    constexpr qint64 kServedFrom = 20000;
    const LoopRun run = runLoop(
        info, {7, 7, 7, 7}, [](int, qint64 now) { return now >= kServedFrom; }, 30000);
    ASSERT_FALSE(run.exchanges.empty());
    // Demoted after its first three requests (the first cycle); from the
    // second cycle on, one frame a cycle goes on the wire until the link is
    // back.
    std::map<qint64, int> wirePerCycle;
    qint64 promotedCycle = -1;
    for (size_t i = 0; i < run.exchanges.size(); ++i) {
        const ExchangeRecord& r = run.exchanges[i];
        EXPECT_EQ(r.station, 7);
        if (!r.answeredLocally) {
            ++wirePerCycle[run.cycleOf[i]];
            if (r.result == 1 && promotedCycle < 0) {
                promotedCycle = run.cycleOf[i];
            }
        }
    }
    ASSERT_GT(promotedCycle, 3);
    for (qint64 c = 1; c < promotedCycle; ++c) {
        EXPECT_EQ(wirePerCycle[c], 1) << "cycle " << c;
    }
    // Then the whole list goes out again.
    EXPECT_EQ(wirePerCycle[promotedCycle + 1], 4);
    ASSERT_EQ(run.stations.size(), 1u);
    EXPECT_EQ(run.stations[0].station, 7);
    EXPECT_EQ(run.stations[0].state, StationState::Ok);
}

} // namespace
