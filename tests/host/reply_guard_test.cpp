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
        EchoMode mode;
        std::vector<bool> echoed; // good replies, in order
        bool active;
        bool deciding;
    };
    const Case cases[] = {
        {EchoMode::Auto, {}, false, true},
        {EchoMode::Auto, {true}, false, true},
        {EchoMode::Auto, {true, true}, true, false},
        {EchoMode::Auto, {false, false}, false, false},
        {EchoMode::Auto, {true, false, true, true}, true, false},  // a miss restarts the count
        {EchoMode::Auto, {true, true, false, false}, true, false}, // decided stays decided
        {EchoMode::On, {false, false}, true, false},
        {EchoMode::Off, {true, true}, false, false},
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

LateReplyGuard::Exchange exchange(qint64 started, qint64 firstByte, int base, bool good) {
    LateReplyGuard::Exchange e;
    e.startedMs = started;
    e.firstReplyByteMs = firstByte;
    e.baseTimeoutMs = base;
    e.replyWireMs = 10;
    e.good = good;
    return e;
}

TEST(LateReplyGuardTest, QuietLineOnlyAfterAReplyGivenUp) {
    LateReplyGuard guard(50, 2000);
    EXPECT_EQ(guard.quietBeforeNextMs(), 0);
    guard.noteExchange(exchange(0, 2, 100, true));
    EXPECT_EQ(guard.quietBeforeNextMs(), 0);
    guard.noteExchange(exchange(100, -1, 100, false));
    EXPECT_EQ(guard.quietBeforeNextMs(), 50) << "at least the character gap";
    // A PLC that takes 40 ms to turn round needs twice that of quiet.
    guard.noteExchange(exchange(200, 240, 100, true));
    guard.noteExchange(exchange(300, -1, 100, false));
    EXPECT_EQ(guard.quietBeforeNextMs(), 80);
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
        guard.noteExchange(exchange(1000, -1, 100, false));
        int raisedBy = -1;
        EXPECT_TRUE(guard.noteStray(1000 + c.lateness, &raisedBy));
        EXPECT_EQ(raisedBy, c.raise);
        EXPECT_EQ(guard.timeoutFor(100), 100 + c.raise);
        guard.noteExchange(exchange(2000, -1, 100, false));
        EXPECT_EQ(guard.quietBeforeNextMs(), std::max(50, c.quietAfter));
    }
}

TEST(LateReplyGuardTest, StrayBytesAfterAGoodReplyAreNoLateReply) {
    LateReplyGuard guard(50, 2000);
    guard.noteExchange(exchange(0, 1, 100, true));
    int raisedBy = -1;
    EXPECT_FALSE(guard.noteStray(500, &raisedBy));
    EXPECT_EQ(raisedBy, 0);
    EXPECT_EQ(guard.timeoutFor(100), 100);
}

// ---- the loop against a late PLC -------------------------------------------------------------

// Milliseconds that move only when the link waits.
class StepClock : public Clock {
public:
    qint64 nowMs() const override { return now.load(); }
    std::atomic<qint64> now{0};
};

// A PLC behind a link: answers requests of one command after `lateMs`,
// ignores those of another (as if damaged on the way), answers the rest at
// once. Used on the loop's thread only.
class LatePlc : public Transport {
public:
    LatePlc(StepClock& clock, QByteArray lateCommand, int lateMs, QByteArray ignoredCommand)
        : clock_(clock), lateCommand_(std::move(lateCommand)), lateMs_(lateMs),
          ignored_(std::move(ignoredCommand)) {}

    bool open(QString*) override { return true; }
    void close() override {}
    bool isOpen() const override { return true; }
    IoStatus write(const QByteArray& request, int) override {
        const QByteArray command = request.mid(3, 2);
        if (command == ignored_) {
            return IoStatus::Ok;
        }
        const qint64 at = clock_.now + (command == lateCommand_ ? lateMs_ : 1);
        // The PLC answers one request at a time, in order.
        const qint64 when = arrivals_.empty() ? at : std::max(at, arrivals_.back().at);
        arrivals_.push_back({when, ackFor(request)});
        return IoStatus::Ok;
    }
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
    QByteArray lateCommand_;
    int lateMs_;
    QByteArray ignored_;
    std::deque<Arrival> arrivals_;
    QByteArray pending_;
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
    two.frames[0].request = frame("0161006401");
    two.frames[1].request = frame("01700464");
    for (ComFrame& f : two.frames) {
        f.replyLength = 10;
    }
    g_two = &two;
    DriverApi api;
    api.ComCommunication = &twoNext;
    api.DataCom = &twoDataCom;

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
    QString error;
    ASSERT_TRUE(loop.start(&error)) << qPrintable(error);
    const QDeadlineTimer deadline(20000); // only a hang reaches it
    while (two.good.load() + two.abandoned.load() < 40 && !deadline.hasExpired()) {
        QThread::msleep(1);
    }
    loop.stop();
    g_two = nullptr;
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

} // namespace
} // namespace talmo::host
