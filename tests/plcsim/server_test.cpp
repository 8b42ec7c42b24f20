// The serving loop over a pseudo-terminal, through EmbeddedSimulator: framing
// off the line, multi-drop silence, wire time, faults while serving, request
// damage, late replies delivered in order, live values, the memory history on
// the test's clock and a prompt stop; and the portable loop, serving a port
// through the serial layer's qt back end.
#include "embedded_simulator.h"
#include "pty.h"
#include "pty_client.h"
#include "serial_link.h"
#include "test_bytes.h"

#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace talmo::sim;
using talmo::test::PtyClient;

namespace {

using Clock = std::chrono::steady_clock;

using talmo::test::hex;

std::string printable(const QByteArray& bytes) {
    return bytes.toHex(' ').toStdString();
}

// Replies come within milliseconds; this only runs out on a hang (generous:
// a sanitized build on a loaded machine is many times slower).
constexpr int kReplyTimeoutMs = 30000;

const QByteArray kReadByte0 = hex("02 30 31 35 31 30 30 30 30 30 31 03 45 42");
const QByteArray kReplyA5 = hex("06 30 31 35 31 30 30 41 35 03 41 30");

// Polls a condition until it holds or 30 seconds have passed (only a hang
// takes that long).
template <typename Fn> bool eventually(Fn&& condition) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
}

class Server : public ::testing::Test {
protected:
    QString start(const EmbeddedOptions& options) {
        takeTrace(); // a new run, new events
        QString error;
        QString path = sim.start(options, &error);
        EXPECT_FALSE(path.isEmpty()) << error.toStdString();
        EXPECT_TRUE(host.open(path)) << path.toStdString();
        return path;
    }
    static EmbeddedOptions quiet() {
        EmbeddedOptions options;
        options.liveValues = false;
        return options;
    }
    // Options that keep the trace events of the run (see takeTrace()).
    EmbeddedOptions traced(EmbeddedOptions options) {
        options.trace = [this](const TraceEvent& e) {
            std::lock_guard<std::mutex> lock(traceMutex_);
            events_.push_back(e);
        };
        return options;
    }
    // The events since the last call (or start()), oldest first.
    std::vector<TraceEvent> takeTrace() {
        std::lock_guard<std::mutex> lock(traceMutex_);
        std::vector<TraceEvent> out;
        out.swap(events_);
        return out;
    }

private:
    // Declared before sim: the serving thread is stopped before they go.
    std::mutex traceMutex_;
    std::vector<TraceEvent> events_;

protected:
    EmbeddedSimulator sim;
    PtyClient host;
};

TEST_F(Server, AnswersARequestOverThePseudoTerminal) {
    start(quiet());
    sim.withModel([](PlcModel& m) { m.setByte(1, 0, 0xA5); });
    EXPECT_EQ(printable(host.exchange(kReadByte0, 12, kReplyTimeoutMs)), printable(kReplyA5));

    // A write lands in the memory before its acknowledgement is sent.
    const QByteArray ack = host.exchange(
        hex("02 30 31 36 31 31 43 31 34 30 32 33 34 31 32 03 44 30"), 10, kReplyTimeoutMs);
    EXPECT_EQ(printable(ack), printable(hex("06 30 31 36 31 30 30 03 32 42")));
    uint16_t d10 = 0;
    sim.withModel([&](PlcModel& m) { d10 = m.wordAt(1, 0x1C14); });
    EXPECT_EQ(d10, 0x1234);
}

TEST_F(Server, FindsFramesInGarbageAndInPieces) {
    start(quiet());
    sim.withModel([](PlcModel& m) { m.setByte(1, 0, 0xA5); });
    host.flushInput();
    ASSERT_TRUE(host.send(QByteArray("\x03junk\x06", 6) + kReadByte0.left(5)));
    // A frame cut off by a new STX is abandoned; the complete one is answered.
    ASSERT_TRUE(host.send(kReadByte0.left(7)));
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // the rest in a later read
    ASSERT_TRUE(host.send(kReadByte0.mid(7)));
    EXPECT_EQ(printable(host.read(12, kReplyTimeoutMs)), printable(kReplyA5));
    EXPECT_TRUE(eventually([&] { return sim.stats().requests == 1; }));
    EXPECT_EQ(sim.stats().garbageBytes, 6 + 5);
}

TEST_F(Server, StaysSilentForOtherStationsAndBadChecksums) {
    EmbeddedOptions options = quiet();
    options.stations = {1, 3};
    start(options);
    host.flushInput();
    // Station 2 is not served, and the second frame's checksum is wrong:
    // the first reply to come must be the one for station 3.
    ASSERT_TRUE(host.send(hex("02 30 32 35 31 30 30 30 30 30 31 03 45 43")));
    ASSERT_TRUE(host.send(hex("02 30 31 35 31 30 30 30 30 30 31 03 45 43")));
    ASSERT_TRUE(host.send(hex("02 30 33 35 31 30 30 30 30 30 31 03 45 44")));
    EXPECT_EQ(printable(host.read(12, kReplyTimeoutMs)),
              printable(hex("06 30 33 35 31 30 30 30 30 03 38 43")));
    EXPECT_TRUE(eventually([&] { return sim.stats().sent == 1; }));
    const ServerStats stats = sim.stats();
    EXPECT_EQ(stats.requests, 3);
    EXPECT_EQ(stats.silent, 2);
}

TEST_F(Server, HoldsRepliesForTheirWireTime) {
    EmbeddedOptions options = quiet();
    // 1200 baud 8N1: 10 bits per character, 120 characters per second. A
    // 14-byte request and its 12-byte reply: 26 x 10 / 1200 s = 216.7 ms.
    options.baud = 1200;
    start(options);
    host.flushInput();
    const auto sent = Clock::now();
    ASSERT_TRUE(host.send(kReadByte0));
    EXPECT_EQ(host.read(12, kReplyTimeoutMs).size(), 12);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent).count();
    EXPECT_GE(elapsed, 216667);
}

TEST_F(Server, FaultsCanBeChangedWhileServing) {
    EmbeddedOptions options = quiet();
    options.faults.drop = 1.0;
    start(options);
    sim.withModel([](PlcModel& m) { m.setByte(1, 0, 0xA5); });
    host.flushInput();
    ASSERT_TRUE(host.send(kReadByte0));
    ASSERT_TRUE(eventually([&] { return sim.stats().dropped == 1; }));
    sim.setFaults(FaultOptions{});
    EXPECT_EQ(printable(host.exchange(kReadByte0, 12, kReplyTimeoutMs)), printable(kReplyA5));
    EXPECT_TRUE(eventually([&] { return sim.stats().sent == 1; }));
}

// Every request damaged on the way in: the PLC carries none of them out
// (one altered character fails the checksum or the framing, so it stays
// silent), and each is a request it does carry out when undamaged.
TEST_F(Server, NeverCarriesOutADamagedRequest) {
    struct Row {
        const char* what;
        QByteArray request;
        int replyLength;
        std::function<void(PlcModel&)> before;
    };
    const Row rows[] = {
        {"write D10", hex("02 30 31 36 31 31 43 31 34 30 32 33 34 31 32 03 44 30"), 10, nullptr},
        {"set M100", hex("02 30 31 37 30 30 34 36 34 03 39 39"), 10, nullptr},
        {"reset Y17", hex("02 30 31 37 31 30 32 30 46 03 41 34"), 10,
         [](PlcModel& m) { m.setByte(1, 0x41, 0xFF); }},
    };
    for (const Row& row : rows) {
        EmbeddedOptions options = traced(quiet());
        options.faults.damageRequests = 1.0;
        options.faults.seed = 3;
        start(options);
        sim.withModel([&](PlcModel& m) {
            if (row.before) {
                row.before(m);
            }
            m.enableHistory(true);
        });
        host.flushInput();
        ASSERT_TRUE(host.send(row.request)) << row.what;
        ASSERT_TRUE(eventually([&] { return sim.stats().requests == 1; })) << row.what;
        const ServerStats stats = sim.stats();
        EXPECT_EQ(stats.damagedRequests, 1) << row.what;
        EXPECT_EQ(stats.answered, 0) << row.what;
        EXPECT_EQ(stats.silent, 1) << row.what;
        sim.withModel([&](PlcModel& m) { EXPECT_TRUE(m.history().empty()) << row.what; });
        const std::vector<TraceEvent> events = takeTrace();
        ASSERT_GE(events.size(), 2u) << row.what;
        const TraceEvent& request = events[0];
        EXPECT_EQ(request.kind, TraceEvent::Kind::Request);
        const int at = request.note.mid(QStringLiteral("damaged@").size()).toInt();
        EXPECT_EQ(request.note, QStringLiteral("damaged@%1").arg(at)) << row.what;
        EXPECT_NE(request.bytes.at(at), row.request.at(at)) << row.what;
        EXPECT_EQ(request.bytes.left(at) + request.bytes.mid(at + 1),
                  row.request.left(at) + row.request.mid(at + 1))
            << row.what;
        EXPECT_EQ(events[1].kind, TraceEvent::Kind::Silent) << row.what;

        sim.setFaults(FaultOptions{});
        EXPECT_EQ(host.exchange(row.request, row.replyLength, kReplyTimeoutMs).left(1),
                  QByteArray(1, kAck))
            << row.what;
        ASSERT_TRUE(eventually([&] { return sim.stats().sent == 1; })) << row.what;
        sim.withModel([&](PlcModel& m) { EXPECT_FALSE(m.history().empty()) << row.what; });
        sim.stop();
    }
}

// What became of each request of a run: its trace note ("damaged@k" or
// empty) and the reply as sent or why there was none.
struct RequestFate {
    QString note;
    QString result;
};

// Adding request damage to a seed keeps the reply faults on the requests
// that had them: every request that is not damaged fares as without damage.
TEST_F(Server, RequestDamageLeavesTheReplyFaultsOnTheirRequests) {
    constexpr int kRequests = 80;
    const auto run = [&](double damage) {
        EmbeddedOptions options = traced(quiet());
        options.faults.drop = 0.2;
        options.faults.corrupt = 0.2;
        options.faults.shortReply = 0.1;
        options.faults.longReply = 0.1;
        options.faults.lowerCase = 0.2;
        options.faults.damageRequests = damage;
        options.faults.seed = 11;
        start(options);
        sim.withModel([](PlcModel& m) { m.setByte(1, 0, 0xA5); });
        host.flushInput();
        QByteArray all;
        for (int i = 0; i < kRequests; ++i) {
            all += kReadByte0;
        }
        EXPECT_TRUE(host.send(all));
        EXPECT_TRUE(eventually([&] { return sim.stats().requests == kRequests; }));
        sim.stop();
        std::vector<RequestFate> fates;
        for (const TraceEvent& e : takeTrace()) {
            if (e.kind == TraceEvent::Kind::Request) {
                fates.push_back({e.note, QString()});
            } else if (!fates.empty()) {
                fates.back().result = e.kind == TraceEvent::Kind::Reply
                                          ? QString::fromLatin1(e.bytes.toHex())
                                          : e.note;
            }
        }
        return fates;
    };
    const std::vector<RequestFate> plain = run(0);
    const std::vector<RequestFate> damaged = run(0.3);
    ASSERT_EQ(plain.size(), static_cast<size_t>(kRequests));
    ASSERT_EQ(damaged.size(), static_cast<size_t>(kRequests));
    int damagedCount = 0;
    for (int i = 0; i < kRequests; ++i) {
        const RequestFate& d = damaged[static_cast<size_t>(i)];
        if (d.note.startsWith(QStringLiteral("damaged@"))) {
            ++damagedCount;
            EXPECT_TRUE(d.result == QStringLiteral("bad checksum") ||
                        d.result == QStringLiteral("not a frame"))
                << i << ": " << d.result.toStdString();
            continue;
        }
        EXPECT_EQ(d.result.toStdString(), plain[static_cast<size_t>(i)].result.toStdString())
            << "request " << i;
    }
    // Seed 11 fixes the count; damage must have come before undamaged requests.
    EXPECT_GT(damagedCount, 10);
    EXPECT_LT(damagedCount, kRequests - 10);
}

// The host gives up on request A before its late reply comes and sends B:
// the line carries A's whole reply, then B's.
TEST_F(Server, DeliversALateReplyBeforeTheReplyToTheNextRequest) {
    EmbeddedOptions options = quiet();
    options.faults.late = 1.0;
    options.faults.lateMs = 800;
    start(options);
    sim.withModel([](PlcModel& m) {
        m.setByte(1, 0, 0xA5);
        m.setByte(1, 1, 0x5A);
    });
    const QByteArray readByte1 = hex("02 30 31 35 31 30 30 30 31 30 31 03 45 43");
    const QByteArray reply5A = hex("06 30 31 35 31 30 30 35 41 03 41 30");
    host.flushInput();
    ASSERT_TRUE(host.send(kReadByte0));
    ASSERT_TRUE(eventually([&] { return sim.stats().late == 1; }));
    sim.setFaults(FaultOptions{}); // B on time: it could only overtake A
    ASSERT_FALSE(host.hasInput()) << "A's reply came before B was sent";
    ASSERT_TRUE(host.send(readByte1));
    EXPECT_EQ(printable(host.read(24, kReplyTimeoutMs)), printable(kReplyA5 + reply5A));
    EXPECT_TRUE(eventually([&] { return sim.stats().sent == 2; }));
    EXPECT_EQ(sim.stats().requests, 2);
}

// Replies given to the wrong request. Duplicate: A's reply, then with B at
// once a second copy of it, ahead of B's own. Late reply: nothing for A until
// B has come in, then A's reply where B's would go (B's own held in turn).
TEST_F(Server, GivesRepliesToTheNextRequestWhenTold) {
    const QByteArray readByte1 = hex("02 30 31 35 31 30 30 30 31 30 31 03 45 43");
    const QByteArray reply5A = hex("06 30 31 35 31 30 30 35 41 03 41 30");
    struct Case {
        const char* name;
        double duplicate;
        double lateReply;
        QByteArray afterA; // what the line carries once A has been served
        QByteArray afterB;
        long duplicated;
        long lateReplies;
    };
    const Case cases[] = {
        {"duplicate", 1, 0, kReplyA5, kReplyA5 + reply5A, 1, 0},
        {"late_reply", 0, 1, QByteArray(), kReplyA5, 0, 1},
        {"late_reply_wins", 1, 1, QByteArray(), kReplyA5, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EmbeddedOptions options = quiet();
        options.faults.duplicate = c.duplicate;
        options.faults.lateReply = c.lateReply;
        start(options);
        sim.withModel([](PlcModel& m) {
            m.setByte(1, 0, 0xA5);
            m.setByte(1, 1, 0x5A);
        });
        host.flushInput();
        ASSERT_TRUE(host.send(kReadByte0));
        if (c.afterA.isEmpty()) {
            ASSERT_TRUE(eventually([&] { return sim.stats().requests == 1; }));
            EXPECT_FALSE(host.hasInput()) << "A's reply came before B was sent";
        } else {
            EXPECT_EQ(printable(host.read(static_cast<int>(c.afterA.size()), kReplyTimeoutMs)),
                      printable(c.afterA));
        }
        ASSERT_TRUE(host.send(readByte1));
        EXPECT_EQ(printable(host.read(static_cast<int>(c.afterB.size()), kReplyTimeoutMs)),
                  printable(c.afterB));
        ASSERT_TRUE(eventually([&] { return sim.stats().requests == 2; }));
        const ServerStats st = sim.stats();
        EXPECT_EQ(st.duplicated, c.duplicated);
        EXPECT_EQ(st.lateReplies, c.lateReplies);
        sim.stop();
        host.close();
    }
}

// A write over the line is recorded with the server's request number and a
// stamp between the test thread's own readings of the clock.
TEST_F(Server, RecordsChangesOnTheClockOfTheTest) {
    start(quiet());
    sim.withModel([](PlcModel& m) { m.enableHistory(true); });
    EXPECT_EQ(host.exchange(kReadByte0, 12, kReplyTimeoutMs).size(), 12);
    const int64_t from = PlcModel::nowUs();
    EXPECT_EQ(host.exchange(hex("02 30 31 36 31 31 43 31 34 30 32 33 34 31 32 03 44 30"), 10,
                            kReplyTimeoutMs)
                  .size(),
              10);
    const int64_t to = PlcModel::nowUs();
    sim.withModel([&](PlcModel& m) {
        ASSERT_EQ(m.history().size(), 2u);
        const MemoryChange& change = m.history().front();
        EXPECT_EQ(change.request, 2);
        EXPECT_GT(change.us, from);
        EXPECT_LT(change.us, to);
        EXPECT_TRUE(m.wordHeldDuring(1, 0x1C14, 0x1234, from, to));
        EXPECT_TRUE(m.wordHeldDuring(1, 0x1C14, 0x0000, from, to));
        EXPECT_FALSE(m.wordHeldDuring(1, 0x1C14, 0x1234, from, from));
    });
    EXPECT_EQ(sim.stats().requests, 2);
}

TEST_F(Server, StopsAtOnceWhileHoldingALateReply) {
    EmbeddedOptions options = quiet();
    options.faults.late = 1.0;
    options.faults.lateMs = 600000;
    start(options);
    host.flushInput();
    ASSERT_TRUE(host.send(kReadByte0));
    ASSERT_TRUE(eventually([&] { return sim.stats().late == 1; }));
    const auto before = Clock::now();
    sim.stop();
    // Only a hang (waiting out the ten-minute hold) fails this.
    EXPECT_LT(Clock::now() - before, std::chrono::seconds(10));
    EXPECT_TRUE(sim.lastError().isEmpty());
    sim.stop(); // twice is harmless
}

TEST_F(Server, LiveValuesMove) {
    EmbeddedOptions options = quiet();
    options.liveValues = true;
    start(options);
    const QByteArray readD0 = hex("02 30 31 35 31 31 43 30 30 30 32 03 30 30");
    const QByteArray first = host.exchange(readD0, 14, kReplyTimeoutMs);
    // Live values step every 100 ms: 250 ms later D0 has moved at least twice.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const QByteArray second = host.exchange(readD0, 14, kReplyTimeoutMs);
    ASSERT_EQ(first.size(), 14);
    ASSERT_EQ(second.size(), 14);
    // Data characters 7..10: low byte then high byte of D0.
    const int before =
        first.mid(7, 2).toInt(nullptr, 16) + 256 * first.mid(9, 2).toInt(nullptr, 16);
    const int after =
        second.mid(7, 2).toInt(nullptr, 16) + 256 * second.mid(9, 2).toInt(nullptr, 16);
    EXPECT_GE(after - before, 2);
}

TEST_F(Server, RestartsWithANewPairAndReportsABadMemoryFile) {
    const QString first = start(quiet());
    sim.stop();
    const QString second = start(quiet());
    EXPECT_TRUE(sim.running());
    sim.withModel([](PlcModel& m) { m.setByte(1, 0, 0xA5); });
    EXPECT_EQ(printable(host.exchange(kReadByte0, 12, kReplyTimeoutMs)), printable(kReplyA5));
    sim.stop();

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("bad.txt"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("D0=1\nD1=x\n");
    file.close();
    EmbeddedOptions options = quiet();
    options.memoryFile = path;
    QString error;
    EXPECT_TRUE(sim.start(options, &error).isEmpty());
    EXPECT_TRUE(error.endsWith(QStringLiteral(":2: bad value 'x'"))) << error.toStdString();
    EXPECT_FALSE(sim.running());
    (void)first;
    (void)second;
}

// ---- the portable loop, through the qt back end -------------------------------------

// LinkServer::run on a Transport: a port opened through the serial layer's qt
// back end on the terminal side of a pseudo-terminal pair, served on a
// QThread (QSerialPort wants one); the test is the host on the master side.
// The port's input is flushed when it opens, so a test sends its first
// request once the port is open (opened()), and exactly once: a request sent
// before would be lost, and requests sent again and again while waiting pile
// up replies that the loop is still writing when the test goes on.
class QtLoop : public ::testing::Test {
protected:
    void SetUp() override {
        QString error;
        ASSERT_TRUE(openPtyPair(&pair_, &error)) << error.toStdString();
    }
    void serve(const ServerOptions& options) {
        server_ = std::make_unique<LinkServer>(model_, modelMutex_, options);
        thread_.reset(QThread::create([this] {
            talmo::tools::SerialTransport port(pair_.path, talmo::tools::SerialSettings{}, false,
                                               talmo::tools::IoBackend::Qt);
            if (!port.open(&error_)) {
                ended_ = true;
                return;
            }
            opened_ = true;
            stopped_ = server_->run(port, stop_, &error_);
            ended_ = true;
        }));
        thread_->start();
    }
    // Waits until the loop's port is open; false when the loop ended first.
    bool opened() {
        return eventually([&] { return opened_.load() || ended_.load(); }) && opened_;
    }
    // One request and its reply (empty when none came).
    QByteArray exchange(const QByteArray& request, int replyLength) {
        if (!talmo::test::writeAll(pair_.master, request)) {
            return {};
        }
        return talmo::test::readFor(pair_.master, replyLength, kReplyTimeoutMs);
    }
    // Stops the loop; true when it ended on the stop.
    bool stop() {
        stop_.notify();
        thread_->wait();
        // ended_ first: QThread::wait() orders the thread's end inside QtCore,
        // where ThreadSanitizer cannot see it; the atomic shows it the order.
        return ended_.load() && stopped_;
    }
    void TearDown() override {
        if (thread_ && thread_->isRunning()) {
            stop();
        }
        closePtyPair(&pair_);
    }

    PtyPair pair_;
    PlcModel model_{{1}};
    std::mutex modelMutex_;
    std::unique_ptr<LinkServer> server_;
    StopSignal stop_;
    std::unique_ptr<QThread> thread_;
    std::atomic<bool> opened_{false};
    std::atomic<bool> ended_{false};
    bool stopped_ = false;
    QString error_;
};

TEST_F(QtLoop, AnswersARequestAndStops) {
    model_.setByte(1, 0, 0xA5);
    serve(ServerOptions{});
    ASSERT_TRUE(opened()) << error_.toStdString();
    // In two pieces: the loop gathers a frame across reads.
    ASSERT_TRUE(talmo::test::writeAll(pair_.master, kReadByte0.left(5)));
    EXPECT_EQ(printable(exchange(kReadByte0.mid(5), 12)), printable(kReplyA5));
    EXPECT_FALSE(ended_.load()) << error_.toStdString();
    EXPECT_TRUE(stop());
    EXPECT_TRUE(error_.isEmpty()) << error_.toStdString();
    EXPECT_GE(server_->stats().sent, 1);
}

TEST_F(QtLoop, StopsWhileHoldingALateReply) {
    ServerOptions options;
    options.faults.late = 1.0;
    options.faults.lateMs = 600000;
    serve(options);
    ASSERT_TRUE(opened()) << error_.toStdString();
    ASSERT_TRUE(talmo::test::writeAll(pair_.master, kReadByte0));
    ASSERT_TRUE(eventually([&] { return server_->stats().late >= 1 || ended_.load(); }));
    ASSERT_FALSE(ended_.load()) << error_.toStdString();
    const auto before = Clock::now();
    // Only a hang (waiting out the ten-minute hold) fails this.
    EXPECT_TRUE(stop());
    EXPECT_LT(Clock::now() - before, std::chrono::seconds(10));
}

TEST_F(QtLoop, AClosedOtherEndEndsTheLoopWithAnError) {
    model_.setByte(1, 0, 0xA5);
    serve(ServerOptions{});
    ASSERT_TRUE(opened()) << error_.toStdString();
    // One request, answered: the loop has nothing left to write and is
    // reading when the line closes, so the read is what finds it gone.
    ASSERT_EQ(printable(exchange(kReadByte0, 12)), printable(kReplyA5));
    ::close(pair_.master);
    pair_.master = -1;
    ::close(pair_.terminal);
    pair_.terminal = -1;
    EXPECT_TRUE(eventually([&] { return ended_.load(); }));
    thread_->wait();
    EXPECT_FALSE(stopped_);
    EXPECT_TRUE(error_.startsWith(QStringLiteral("the line was lost"))) << error_.toStdString();
}

} // namespace
