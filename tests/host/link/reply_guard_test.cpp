// The host's guards against a reply answering the wrong frame: the echo
// check, the quiet line after a reply given up on, and the time-out raised by
// late replies; and the loop that applies them, against a PLC that answers
// late and ignores damaged requests.
#include "comm_loop.h"
#include "reply_guard.h"
#include "test_bytes.h"

#include <QDeadlineTimer>
#include <QMutex>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <string>
#include <vector>

namespace talmo::host {
namespace {

QByteArray frame(const char* body) {
    QByteArray f(1, '\x02');
    f.append(body);
    return f;
}

// The acknowledgement a PLC that echoes gives: ACK, the request's station and
// command, "00", ETX, the checksum.
QByteArray ackFor(const QByteArray& request) {
    QByteArray reply(1, '\x06');
    reply.append(request.mid(1, 4));
    reply.append("00\x03", 3);
    return talmo::test::withChecksum(reply);
}

// ---- echo ---------------------------------------------------------------------------------

struct EchoCase {
    const char* name;
    const char* request;
    const char* reply;
    bool matches;
};

class Echo : public ::testing::TestWithParam<EchoCase> {};

TEST_P(Echo, ComparesStationAndCommand) {
    const EchoCase& c = GetParam();
    EXPECT_EQ(echoMatches(QByteArray(c.request), QByteArray(c.reply)), c.matches);
}

INSTANTIATE_TEST_SUITE_P(Replies, Echo,
                         ::testing::Values(EchoCase{"same",
                                                    "\x02"
                                                    "0161006402",
                                                    "\x06"
                                                    "016100",
                                                    true},
                                           EchoCase{"other_command",
                                                    "\x02"
                                                    "0161006402",
                                                    "\x06"
                                                    "017000",
                                                    false},
                                           EchoCase{"other_station",
                                                    "\x02"
                                                    "0161006402",
                                                    "\x06"
                                                    "026100",
                                                    false},
                                           EchoCase{"too_short",
                                                    "\x02"
                                                    "0161",
                                                    "\x06"
                                                    "01",
                                                    false}),
                         [](const ::testing::TestParamInfo<EchoCase>& p) {
                             return std::string(p.param.name);
                         });

TEST(EchoCheckTest, AutoLearnsFromTheFirstGoodReplies) {
    const QByteArray request = frame("01510000020");
    const QByteArray echoing = ackFor(request);
    QByteArray silent = echoing;
    silent.replace(1, 4, "0000");

    struct Case {
        std::vector<bool> echoed; // good replies, in order
        EchoMode mode;
        bool active;
        bool deciding;
    };
    const Case cases[] = {
        {{}, EchoMode::Auto, false, true},
        {{true}, EchoMode::Auto, true, false}, // the first reply that shows it turns it on
        {{false}, EchoMode::Auto, false, true},
        {{false, false}, EchoMode::Auto, false, false},
        {{false, true}, EchoMode::Auto, true, false},
        {{true, false, false}, EchoMode::Auto, true, false}, // decided stays decided
        {{false, false}, EchoMode::On, true, false},
        {{true, true}, EchoMode::Off, false, false},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EchoCheck check(cases[i].mode);
        for (bool echoed : cases[i].echoed) {
            check.noteGood(request, echoed ? echoing : silent);
        }
        EXPECT_EQ(check.active(), cases[i].active);
        EXPECT_EQ(check.deciding(), cases[i].deciding);
    }
}

TEST(EchoCheckTest, ABadReplyKeepsItsBytesButLosesItsAck) {
    const QByteArray reply = ackFor(frame("0161"));
    const QByteArray bad = asBadReply(reply);
    EXPECT_EQ(bad.size(), reply.size());
    EXPECT_EQ(bad.at(0), '\x15');
    EXPECT_EQ(bad.mid(1), reply.mid(1));
}

// ---- the guard's arithmetic ----------------------------------------------------------------

LateReplyGuard::Exchange exchange(qint64 started, int base, bool good) {
    LateReplyGuard::Exchange e;
    e.startedMs = started;
    e.baseTimeoutMs = base;
    e.replyWireMs = 10;
    e.good = good;
    return e;
}

// One step of a reply history: an exchange that ended good or given up on
// (time-out 100 ms), or bytes dropped before the next request.
struct Step {
    enum Kind { Good, GaveUp, Stray } kind;
    qint64 atMs;             // the request handed to the port, or the first stray byte
    qint64 firstByteMs = -1; // a good reply's first byte
    int turnaroundMs = 0;    // the PLC's turnaround measured by then
};

struct HistoryCase {
    const char* name;
    int maxRaise;
    std::vector<Step> history;
    int quiet;     // required before the next request
    int raise = 0; // of the time-out
};

// The line's character time-out of these cases: 9600 8N1, 4 characters.
constexpr int kLineQuietMs = 5;

class QuietLine : public ::testing::TestWithParam<HistoryCase> {};

TEST_P(QuietLine, ComesFromTheLatenessSeen) {
    const HistoryCase& c = GetParam();
    LateReplyGuard guard(kLineQuietMs, c.maxRaise);
    for (const Step& step : c.history) {
        if (step.kind == Step::Stray) {
            int raisedBy = 0;
            guard.noteStray(step.atMs, &raisedBy);
        } else {
            LateReplyGuard::Exchange e = exchange(step.atMs, 100, step.kind == Step::Good);
            e.firstReplyByteMs = step.firstByteMs;
            e.turnaroundMs = step.turnaroundMs;
            guard.noteExchange(e);
        }
    }
    EXPECT_EQ(guard.quietBeforeNextMs(), c.quiet);
    EXPECT_EQ(guard.timeoutFor(100), 100 + c.raise);
}

// Worked by hand: 5 ms of line plus the lateness past the raised time-out
// (100 ms + the raise), the raise bounded by maxRaise.
INSTANTIATE_TEST_SUITE_P(
    Histories, QuietLine,
    ::testing::Values(
        HistoryCase{"nothing_yet", 2000, {}, 0},
        HistoryCase{"after_a_good_reply", 2000, {{Step::Good, 0}}, 0},
        // No late reply seen: the line's character time-out, not 50 ms.
        HistoryCase{"lost_reply", 2000, {{Step::Good, 0}, {Step::GaveUp, 100}}, kLineQuietMs},
        HistoryCase{"lost_replies_in_a_row",
                    2000,
                    {{Step::GaveUp, 0}, {Step::GaveUp, 110}, {Step::GaveUp, 220}},
                    kLineQuietMs},
        // The retry's good reply may be the late one of the request given
        // up on: quiet line, turnaround (12 ms) and 5 ms of wake-up before
        // the next request, so the retry's own reply cannot answer it.
        HistoryCase{"retry_answered",
                    2000,
                    {{Step::GaveUp, 0}, {Step::Good, 110, 111, 12}},
                    kLineQuietMs + 12 + 5},
        HistoryCase{"settled",
                    2000,
                    {{Step::GaveUp, 0}, {Step::Good, 110, 111, 12}, {Step::Good, 150, 151, 12}},
                    0},
        // Bytes in that quiet line are the retry's own reply behind a late
        // one; how late that one was is not known (a relay may have held it
        // until the retry came): no raise, no longer quiet line after it.
        HistoryCase{
            "the_retrys_own_reply_behind_a_late_one",
            2000,
            {{Step::GaveUp, 0}, {Step::Good, 110, 150}, {Step::Stray, 155}, {Step::GaveUp, 300}},
            kLineQuietMs},
        // Late by 130 ms: the raise (130 + 10 + 5 - 100 = 45) covers it.
        HistoryCase{"late_reply_the_raise_covers",
                    2000,
                    {{Step::GaveUp, 0}, {Step::Stray, 130}, {Step::GaveUp, 300}},
                    kLineQuietMs,
                    45},
        // No raise allowed: 30 ms past the time-out, the quiet line covers it.
        HistoryCase{"late_reply_no_raise",
                    0,
                    {{Step::GaveUp, 0}, {Step::Stray, 130}, {Step::GaveUp, 300}},
                    kLineQuietMs + 30},
        // Raise bounded at 20: 400 - 120 = 280 ms beyond.
        HistoryCase{"late_past_the_bounded_raise",
                    20,
                    {{Step::GaveUp, 0}, {Step::Stray, 400}, {Step::GaveUp, 1000}},
                    kLineQuietMs + 280,
                    20},
        // The lateness seen is kept when good replies follow.
        HistoryCase{"late_then_good_then_lost",
                    0,
                    {{Step::GaveUp, 0},
                     {Step::Stray, 150},
                     {Step::Good, 200},
                     {Step::Good, 300},
                     {Step::GaveUp, 400}},
                    kLineQuietMs + 50},
        // The longest lateness counts, not the last.
        HistoryCase{"longest_lateness",
                    0,
                    {{Step::GaveUp, 0},
                     {Step::Stray, 180},
                     {Step::GaveUp, 300},
                     {Step::Stray, 420},
                     {Step::GaveUp, 600}},
                    kLineQuietMs + 80},
        // Bytes after a good reply are no late reply: nothing learned.
        HistoryCase{"stray_after_a_good_reply",
                    0,
                    {{Step::Good, 0}, {Step::Stray, 400}, {Step::GaveUp, 500}},
                    kLineQuietMs},
        HistoryCase{"bounded",
                    0,
                    {{Step::GaveUp, 0}, {Step::Stray, 60000}, {Step::GaveUp, 70000}},
                    LateReplyGuard::kMaxQuietMs}),
    [](const ::testing::TestParamInfo<HistoryCase>& p) { return std::string(p.param.name); });

// Until a first good reply the time-out is a guess: the quiet line is as long
// as a pause inside a reply may be (50 ms here), then the line's (5 ms).
TEST(LateReplyGuardTest, QuietLineOfFirstContact) {
    LateReplyGuard guard(kLineQuietMs, 2000, 50);
    guard.noteExchange(exchange(0, 100, false));
    EXPECT_EQ(guard.quietBeforeNextMs(), 50);
    guard.noteExchange(exchange(150, 100, false));
    EXPECT_EQ(guard.quietBeforeNextMs(), 50);
    guard.noteExchange(exchange(300, 100, true));
    guard.noteExchange(exchange(400, 100, true));
    guard.noteExchange(exchange(500, 100, false));
    EXPECT_EQ(guard.quietBeforeNextMs(), kLineQuietMs);
}

// Worked by hand: 4 characters x bits per character / baud, rounded up to ms.
TEST(QuietLineTest, IsTheLinesCharacterTimeOut) {
    const struct {
        SerialSettings serial;
        int quiet;
    } cases[] = {
        {{9600, 8, Parity::None, StopBits::One}, 5},    // 4 x 10 / 9600 = 4.17 ms
        {{115200, 8, Parity::None, StopBits::One}, 1},  // 0.35 ms
        {{19200, 7, Parity::Even, StopBits::Two}, 3},   // 4 x 11 / 19200 = 2.29 ms
        {{1200, 8, Parity::None, StopBits::One}, 34},   // 33.3 ms
        {{4000000, 8, Parity::None, StopBits::One}, 1}, // 0.01 ms: never 0
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.serial.describe().toStdString());
        EXPECT_EQ(lineQuietMs(c.serial), c.quiet);
    }
}

TEST(LateReplyGuardTest, LateRepliesRaiseTheTimeOutWithinItsBound) {
    struct Case {
        const char* name;
        int maxRaise;
        qint64 lateness; // first late byte after the request
        int raise;       // expected raise of the time-out
        int quietAfter;  // expected guard after the next give-up
    };
    // Base time-out 100 ms, reply wire time 10 ms, gap 50 ms: a reply that
    // begins 130 ms after its request needs 130 + 10 + 50 = 190 ms.
    const Case cases[] = {
        {"raised_to_cover", 2000, 130, 90, 50},
        {"bounded", 40, 130, 40, 50 + (130 - 140)}, // 130 < 140: nothing beyond
        {"beyond_the_bound", 20, 400, 20, 50 + 400 - 120},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LateReplyGuard guard(50, c.maxRaise);
        guard.noteExchange(exchange(1000, 100, false));
        int raisedBy = -1;
        EXPECT_TRUE(guard.noteStray(1000 + c.lateness, &raisedBy));
        EXPECT_EQ(raisedBy, c.raise);
        EXPECT_EQ(guard.timeoutFor(100), 100 + c.raise);
        guard.noteExchange(exchange(2000, 100, false));
        EXPECT_EQ(guard.quietBeforeNextMs(), std::max(50, c.quietAfter));
    }
}

TEST(LateReplyGuardTest, StrayBytesAfterAGoodReplyAreNoLateReply) {
    LateReplyGuard guard(50, 2000);
    guard.noteExchange(exchange(0, 100, true));
    int raisedBy = -1;
    EXPECT_FALSE(guard.noteStray(500, &raisedBy));
    EXPECT_EQ(raisedBy, 0);
    EXPECT_EQ(guard.timeoutFor(100), 100);
}

// ---- the reply floor ------------------------------------------------------------------------

TEST(ReplyFloorTest, LearnsTheEarliestAReplyCanBegin) {
    struct Reply {
        qint64 delayMs;
        long long requestWireUs;
        bool early = false; // dropped as early, else good
    };
    struct Case {
        const char* name;
        std::vector<Reply> replies;
        long long askedWireUs; // the request the floor is asked for
        int earliest;
        bool paced;
    };
    // 9600 8N1: 11 bytes take 11,458 us. A reply 17 ms after such a request
    // shows a turnaround of 5.54 ms; a request of 20 ms then gets its reply
    // no sooner than 25.54 ms, less the 3 ms of tolerance: 22.
    const Case cases[] = {
        {"nothing_seen", {}, 11458, -1, true},
        {"one_good_reply", {{17, 11458}}, 11458, 14, true},
        {"longer_request", {{17, 11458}}, 20000, 22, true},
        {"least_turnaround_counts", {{40, 11458}, {17, 11458}, {30, 11458}}, 11458, 14, true},
        {"reply_during_the_request", {{11, 11458}}, 11458, 8, true}, // turnaround 0
        // An early reply after the request's wire time: the PLC answers
        // sooner than the replies before (read late by a busy host, say);
        // its turnaround (0.54 ms) counts at once.
        {"faster_plc", {{17, 11458}, {12, 11458, true}}, 11458, 9, true},
        {"slow_start", {{40, 11458}, {40, 11458}, {40, 11458}, {13, 11458, true}}, 11458, 10, true},
        // Copies that came before the request could have been sent teach no
        // turnaround; as long as no more replies came so than after the wire
        // time, the line is paced and the floor holds.
        {"early_copy", {{17, 11458}, {1, 11458, true}}, 11458, 14, true},
        {"copies_between_replies",
         {{17, 11458}, {1, 11458, true}, {17, 11458}, {0, 11458, true}},
         11458,
         14,
         true},
        // A stray taken as good before any floor: no turnaround from it.
        {"stray_first", {{1, 11458}, {17, 11458}}, 11458, 14, true},
        // Replies 1 ms after an 11 ms request, most of them: the line is not
        // paced at the baud rate, and no floor holds on it.
        {"unpaced_line", {{1, 11458}, {1, 11458}, {17, 11458}}, 100000, -1, false},
        {"no_paced_reply_yet", {{1, 11458}}, 100000, -1, true},
        // A pseudo-terminal whose first replies a busy machine read late: the
        // replies before their wire time soon outnumber them.
        {"pty_after_a_slow_start",
         {{17, 11458}, {1, 11458, true}, {1, 11458, true}},
         11458,
         -1,
         false},
        // Four early drops in a row and the floor is forgotten.
        {"floor_forgotten",
         {{40, 11458},
          {40, 11458},
          {13, 11458, true},
          {13, 11458, true},
          {13, 11458, true},
          {13, 11458, true}},
         11458,
         -1,
         true},
        // What was seen kWindow replies ago no longer counts.
        {"window_moves_on",
         {{1, 11458},
          {1, 11458},
          {1, 11458},
          {17, 11458},
          {17, 11458},
          {17, 11458},
          {17, 11458},
          {17, 11458},
          {17, 11458},
          {17, 11458},
          {17, 11458}},
         11458,
         14,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReplyFloor floor;
        for (const Reply& r : c.replies) {
            if (r.early) {
                floor.noteEarly(r.delayMs, r.requestWireUs);
            } else {
                floor.noteGood(r.delayMs, r.requestWireUs);
            }
        }
        EXPECT_EQ(floor.earliestMs(c.askedWireUs), c.earliest);
        EXPECT_EQ(floor.paced(), c.paced);
    }
}

// The floor after every reply of a long run equals the one worked out from
// the last ReplyFloor::kWindow replies alone: the least turnaround leaving the
// window, replies that began before their wire time coming and going, ties.
TEST(ReplyFloorTest, FollowsTheWindowAsRepliesLeaveIt) {
    constexpr long long kWireUs = 2000; // the request's wire time
    // Delays in ms: turnarounds from -2 (before the wire time: not paced) up.
    const std::vector<int> delays = {3, 9, 9, 9, 9, 9, 9, 9, 9, 9,  7, 4, 4, 8, 8, 8,  8, 8,
                                     8, 8, 8, 0, 0, 0, 0, 0, 6, 6,  6, 6, 6, 6, 6, 6,  6, 6,
                                     5, 1, 1, 1, 1, 1, 1, 1, 1, 12, 5, 0, 7, 3, 3, 10, 2, 2};
    auto expected = [&](size_t upTo) {
        // The last kWindow replies up to and including delays[upTo].
        const size_t from = upTo + 1 >= ReplyFloor::kWindow ? upTo + 1 - ReplyFloor::kWindow : 0;
        int count = 0;
        int after = 0;
        double least = 0;
        for (size_t i = from; i <= upTo; ++i) {
            const double turnaround = delays[i] - kWireUs / 1000.0;
            ++count;
            if (turnaround >= -1.0) {
                least = after == 0 ? turnaround : std::min(least, turnaround);
                ++after;
            }
        }
        if (after == 0 || (count >= 2 && 2 * after < count)) {
            return -1;
        }
        const int earliest =
            static_cast<int>(kWireUs / 1000 + std::max(least, 0.0)) - ReplyFloor::kToleranceMs;
        return earliest > 0 ? earliest : -1;
    };
    ReplyFloor floor;
    int floorsSeen = 0;
    for (size_t i = 0; i < delays.size(); ++i) {
        SCOPED_TRACE(i);
        floor.noteGood(delays[i], kWireUs);
        EXPECT_EQ(floor.earliestMs(kWireUs), expected(i));
        floorsSeen += expected(i) > 0 ? 1 : 0;
    }
    // The run shows floors that rise, fall and vanish, not only "none".
    EXPECT_GE(floorsSeen, 20);
}

// ---- the loop against a late PLC -------------------------------------------------------------

// Milliseconds that move only when the link waits.
class StepClock : public Clock {
public:
    qint64 nowMs() const override { return now.load(); }
    std::atomic<qint64> now{0};
};

// A line whose bytes arrive at set times of the step clock: what a fake PLC
// schedules comes in order of time, and a read that finds nothing waits (moves
// the clock) up to the next arrival. Used on the loop's thread only.
class TimedLine : public Transport {
public:
    explicit TimedLine(StepClock& clock) : clock_(clock) {}

    bool open(QString*) override { return true; }
    void close() override {}
    bool isOpen() const override { return true; }
    IoStatus read(QByteArray& out, int maxBytes, int timeoutMs) override {
        deliver();
        if (pending_.isEmpty() && timeoutMs > 0) {
            const qint64 until = clock_.now + timeoutMs;
            clock_.now = arrivals_.empty() ? until : std::min(until, arrivals_.front().at);
            deliver();
        }
        if (pending_.isEmpty()) {
            return IoStatus::TimedOut;
        }
        out += pending_.left(maxBytes);
        pending_.remove(0, std::min<int>(maxBytes, static_cast<int>(pending_.size())));
        return IoStatus::Ok;
    }
    int discardInput() override {
        deliver();
        const int n = static_cast<int>(pending_.size());
        pending_.clear();
        return n;
    }
    QString errorText() const override { return {}; }

protected:
    qint64 now() const { return clock_.now.load(); }
    // The time of the last arrival scheduled, or now.
    qint64 lastArrival() const { return arrivals_.empty() ? now() : arrivals_.back().at; }
    void arriveAt(qint64 at, const QByteArray& bytes) {
        auto it = std::upper_bound(arrivals_.begin(), arrivals_.end(), at,
                                   [](qint64 t, const Arrival& a) { return t < a.at; });
        arrivals_.insert(it, Arrival{at, bytes});
    }

private:
    struct Arrival {
        qint64 at;
        QByteArray bytes;
    };
    void deliver() {
        while (!arrivals_.empty() && arrivals_.front().at <= clock_.now) {
            pending_ += arrivals_.front().bytes;
            arrivals_.pop_front();
        }
    }
    StepClock& clock_;
    std::deque<Arrival> arrivals_;
    QByteArray pending_;
};

// A PLC behind a link: answers requests of one command after `lateMs`,
// ignores those of another (as if damaged on the way), answers the rest at
// once. Used on the loop's thread only.
class LatePlc : public TimedLine {
public:
    LatePlc(StepClock& clock, QByteArray lateCommand, int lateMs, QByteArray ignoredCommand)
        : TimedLine(clock), lateCommand_(std::move(lateCommand)), lateMs_(lateMs),
          ignored_(std::move(ignoredCommand)) {}

    IoStatus write(const QByteArray& request, int) override {
        const QByteArray command = request.mid(3, 2);
        if (command == ignored_) {
            return IoStatus::Ok;
        }
        const qint64 at = now() + (command == lateCommand_ ? lateMs_ : 1);
        // The PLC answers one request at a time, in order.
        arriveAt(std::max(at, lastArrival()), ackFor(request));
        return IoStatus::Ok;
    }

private:
    QByteArray lateCommand_;
    int lateMs_;
    QByteArray ignored_;
};

// A driver with two frames served in turn, a word write ("61") and a bit set
// ("70"), both expecting a 10-byte acknowledgement. A good reply to a frame
// is one whose echo names it; the fake counts the good replies that named
// another frame (the fault the guards prevent) and retries a frame at most
// twice.
struct TwoFrames {
    ComFrame frames[2];
    int current = 0;
    int fails = 0;
    std::atomic<int> good{0};
    std::atomic<int> wrongFrame{0};
    std::atomic<int> abandoned{0};
};
TwoFrames* g_two = nullptr;

ComFrame* twoNext() {
    return &g_two->frames[g_two->current];
}

int twoDataCom(QByteArray* reply) {
    TwoFrames& t = *g_two;
    const ComFrame& f = t.frames[t.current];
    if (reply->size() == f.replyLength && reply->at(0) == '\x06') {
        if (!echoMatches(f.request, *reply)) {
            t.wrongFrame.fetch_add(1);
        }
        t.good.fetch_add(1);
        t.fails = 0;
        t.current = 1 - t.current;
        return 1;
    }
    if (++t.fails <= 2) {
        return 0;
    }
    t.fails = 0;
    t.current = 1 - t.current;
    t.abandoned.fetch_add(1);
    return 41;
}

// The two frames, each expecting a 10-byte acknowledgement, behind the fake
// driver's exports.
DriverApi twoFramesApi(TwoFrames& two, const char* first, const char* second,
                       decltype(&::DataCom) dataCom) {
    two.frames[0].request = frame(first);
    two.frames[1].request = frame(second);
    for (ComFrame& f : two.frames) {
        f.replyLength = 10;
    }
    g_two = &two;
    DriverApi api;
    api.ComCommunication = &twoNext;
    api.DataCom = dataCom;
    return api;
}

// Runs the loop until 40 frames have been settled.
void runFortyFrames(CommLoop& loop, const TwoFrames& two) {
    QString error;
    ASSERT_TRUE(loop.start(&error)) << qPrintable(error);
    const QDeadlineTimer deadline(20000); // only a hang reaches it
    while (two.good.load() + two.abandoned.load() < 40 && !deadline.hasExpired()) {
        QThread::msleep(1);
    }
    loop.stop();
    g_two = nullptr;
}

// As twoDataCom, counting the good replies of the second frame.
std::atomic<int> g_goodSecond{0};
int twoCountingDataCom(QByteArray* reply) {
    const int frameIndex = g_two->current;
    const int result = twoDataCom(reply);
    if (result == 1 && frameIndex == 1) {
        g_goodSecond.fetch_add(1);
    }
    return result;
}

struct LoopCase {
    const char* name;
    EchoMode echo;
    int maxRaiseMs;
    int lateMs;
};

class LatePlcLoop : public ::testing::TestWithParam<LoopCase> {};

TEST_P(LatePlcLoop, NoLateReplyIsTakenForTheNextFrame) {
    const LoopCase& c = GetParam();
    TwoFrames two;
    const DriverApi api = twoFramesApi(two, "0161006401", "01700464", &twoDataCom);

    auto clock = std::make_shared<StepClock>();
    LoopSettings ls;
    ls.timeoutMs = 100;
    ls.charGapMs = 50;
    ls.echo = c.echo;
    ls.maxTimeoutRaiseMs = c.maxRaiseMs;
    QMutex eventsMutex;
    QStringList events;
    // The word write is answered late; the bit set never reaches the PLC.
    CommLoop loop(
        api, nullptr, ls, [&] { return std::make_unique<LatePlc>(*clock, "61", c.lateMs, "70"); },
        clock, [](const QString&) {},
        [&](const QString& e) {
            QMutexLocker lock(&eventsMutex);
            events << e;
        });
    runFortyFrames(loop, two);
    EXPECT_EQ(two.wrongFrame.load(), 0) << "a late acknowledgement answered the bit set";
    EXPECT_GT(two.abandoned.load(), 0) << "the bit set the PLC never got is never good";
    EXPECT_GT(loop.stats().lateReplies.load() + loop.stats().echoMismatches.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Guards, LatePlcLoop,
                         ::testing::Values(
                             // 130 ms: the reply comes inside the quiet line after the time-out
                             // and raises the time-out, so later ones are taken as the answers
                             // they are.
                             LoopCase{"quiet_line_and_raise", EchoMode::Off, 2000, 130},
                             // No raise allowed: every late reply is dropped in the quiet line.
                             LoopCase{"quiet_line_alone", EchoMode::Off, 0, 130},
                             // 400 ms with no raise: the first late reply lands past the quiet
                             // line, in the next frame's window, where the echo check catches it;
                             // the guard then grows to outlast that lateness.
                             LoopCase{"echo_check", EchoMode::On, 0, 400}),
                         [](const ::testing::TestParamInfo<LoopCase>& p) {
                             return std::string(p.param.name);
                         });

// ---- the loop against a PLC whose late reply has the retry's own behind it ------------------

// A read reply that carries its request's address as its data: a reply taken
// for another frame shows.
QByteArray addressReplyFor(const QByteArray& request) {
    QByteArray reply(1, '\x06');
    reply.append(request.mid(1, 4));
    reply.append("00");
    reply.append(request.mid(5, 4));
    reply.append('\x03');
    return talmo::test::withChecksum(reply);
}

// A PLC on a line not paced at its rate (a pseudo-terminal: replies come
// before the request could have passed the line, so no reply floor holds)
// that answers its fifth request `lateMs` late, after the host's time-out and
// quiet line, and every other one kTurnMs after it is free (one at a time, in
// order): the retry of the fifth is answered kTurnMs behind the late reply.
class OnceLatePlc : public TimedLine {
public:
    OnceLatePlc(StepClock& clock, int lateMs) : TimedLine(clock), lateMs_(lateMs) {}

    IoStatus write(const QByteArray& request, int) override {
        const qint64 at =
            ++requests_ == 5 ? now() + lateMs_ : std::max(now(), lastArrival()) + kTurnMs;
        arriveAt(at, addressReplyFor(request));
        return IoStatus::Ok;
    }

private:
    static constexpr int kTurnMs = 2;
    int lateMs_;
    int requests_ = 0;
};

std::atomic<int> g_otherAddress{0};
int addressDataCom(QByteArray* reply) {
    const ComFrame& f = g_two->frames[g_two->current];
    if (reply->size() == f.replyLength && reply->at(0) == '\x06' &&
        reply->mid(7, 4) != f.request.mid(5, 4)) {
        g_otherAddress.fetch_add(1);
    }
    return twoDataCom(reply);
}

// The late reply lands past the line's own quiet line (5 ms at 9600 baud),
// in the retry's window, and answers the retry well: the same request. The
// retry's own reply then comes 2 ms behind it; the quiet line after the
// retry's reply catches it, so it answers neither read of the other address
// (same command, same length: no echo or length tells them apart).
TEST(LatePlcLoopTest, TheRetrysOwnReplyBehindALateOneAnswersNoOtherFrame) {
    TwoFrames two;
    const DriverApi api = twoFramesApi(two, "0151006402", "0151006502", &addressDataCom);
    for (ComFrame& f : two.frames) {
        f.replyLength = static_cast<int>(addressReplyFor(f.request).size());
    }
    g_otherAddress = 0;
    auto clock = std::make_shared<StepClock>();
    LoopSettings ls;
    ls.timeoutMs = 100; // over the derived 35 ms: the time-out of every frame
    ls.charGapMs = -1;  // the line's own quiet line
    ls.maxTimeoutRaiseMs = 2000;
    CommLoop loop(
        api, nullptr, ls, [&] { return std::make_unique<OnceLatePlc>(*clock, 130); }, clock,
        [](const QString&) {}, [](const QString&) {});
    runFortyFrames(loop, two);
    EXPECT_EQ(g_otherAddress.load(), 0) << "the retry's own reply answered the other read";
    EXPECT_EQ(loop.stats().lateReplies.load(), 1) << "the retry's own reply not seen as late";
    EXPECT_EQ(two.abandoned.load(), 0);
}

// ---- the loop against a PLC whose replies come twice ----------------------------------------

// A PLC behind a relay that passes the replies to `copied` twice: the second
// copy comes `copyMs` after the next request.
// Requests of `ignored` are lost on the way (the PLC never answers them); the
// rest are answered `turnMs` after they have passed the line at 9600 baud (or
// at once, without `paced`, as over a pseudo-terminal). A word write's
// acknowledgement is the same bytes for every word write to the station, so
// only the time tells a copy from an answer.
class TwicePlc : public TimedLine {
public:
    TwicePlc(StepClock& clock, QByteArray copied, QByteArray ignored, bool paced, int copyMs)
        : TimedLine(clock), copied_(std::move(copied)), ignored_(std::move(ignored)), paced_(paced),
          copyMs_(copyMs) {}

    IoStatus write(const QByteArray& request, int) override {
        if (!lastReply_.isEmpty()) {
            arriveAt(now() + copyMs_, lastReply_);
            lastReply_.clear();
        }
        if (request == ignored_) {
            return IoStatus::Ok;
        }
        // 9600 8N1: 1.042 ms a character.
        const qint64 wireMs = paced_ ? (request.size() * 1042 + 999) / 1000 : 0;
        arriveAt(now() + wireMs + kTurnMs, ackFor(request));
        if (request == copied_) {
            lastReply_ = ackFor(request);
        }
        return IoStatus::Ok;
    }

private:
    static constexpr int kTurnMs = 5;
    QByteArray copied_;
    QByteArray ignored_;
    bool paced_;
    int copyMs_;
    QByteArray lastReply_;
};

struct TwiceCase {
    const char* name;
    bool paced;
    bool ignoreSecond; // the second frame never reaches the PLC
    int copyMs;
    int goodSecond;  // good replies the second frame may get: -1 any number, at least one
    int earlyCopies; // copies dropped as early replies: 1 some, 0 none
};

class TwicePlcLoop : public ::testing::TestWithParam<TwiceCase> {};

TEST_P(TwicePlcLoop, ACopyOfTheReplyBeforeAnswersNoWrite) {
    const TwiceCase& c = GetParam();
    TwoFrames two;
    // Two word writes, to D100 and D101: their acknowledgements are the same.
    const DriverApi api =
        twoFramesApi(two, "01610064010001", "01610065010002", &twoCountingDataCom);
    g_goodSecond = 0;

    auto clock = std::make_shared<StepClock>();
    LoopSettings ls;
    ls.timeoutMs = 100;
    ls.charGapMs = 50;
    ls.echo = EchoMode::On;
    const QByteArray ignored = c.ignoreSecond ? two.frames[1].request : QByteArray();
    CommLoop loop(
        api, nullptr, ls,
        [&] {
            return std::make_unique<TwicePlc>(*clock, two.frames[0].request, ignored, c.paced,
                                              c.copyMs);
        },
        clock, [](const QString&) {}, [](const QString&) {});
    runFortyFrames(loop, two);
    if (c.goodSecond >= 0) {
        EXPECT_EQ(g_goodSecond.load(), c.goodSecond) << "a copy of D100's acknowledgement "
                                                        "answered the write to D101";
    } else {
        EXPECT_GT(g_goodSecond.load(), 0);
    }
    EXPECT_EQ(loop.stats().earlyReplies.load() > 0, c.earlyCopies > 0);
    EXPECT_GT(two.good.load(), 0);
    if (!c.ignoreSecond) {
        EXPECT_EQ(two.abandoned.load(), 0) << "a write the PLC answered was given up";
    }
}

INSTANTIATE_TEST_SUITE_P(Floor, TwicePlcLoop,
                         ::testing::Values(
                             // The copy comes 1 ms after the next request, which needs 15 ms on the
                             // wire and 5 ms of turnaround: dropped as stray, the write to D101 is
                             // abandoned.
                             TwiceCase{"copy_before_a_reply_can_come", true, true, 1, 0, 1},
                             // Both writes reach the PLC: the copies are dropped, each costs the
                             // write to D101 one retry.
                             TwiceCase{"copies_of_answered_writes", true, false, 1, -1, 1},
                             // Over a line not paced at the baud rate replies come 5 ms after the
                             // request whatever its length: none is dropped for a wire time the
                             // line does not have (copies may still be, by the least delay seen).
                             TwiceCase{"unpaced_line_keeps_its_replies", false, false, 6, -1, -1}),
                         [](const ::testing::TestParamInfo<TwiceCase>& p) {
                             return std::string(p.param.name);
                         });

} // namespace
} // namespace talmo::host
