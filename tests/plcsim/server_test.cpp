// The serving loop over a pseudo-terminal, through EmbeddedSimulator: framing
// off the line, multi-drop silence, wire time, faults while serving, live
// values, the memory history on the test's clock and a prompt stop.
#include "embedded_simulator.h"
#include "pty_client.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace talmo::sim;
using talmo::test::PtyClient;

namespace {

using Clock = std::chrono::steady_clock;

QByteArray hex(const char* text) {
    return QByteArray::fromHex(QByteArray(text));
}

std::string printable(const QByteArray& bytes) {
    return bytes.toHex(' ').toStdString();
}

// Replies come within milliseconds; this only runs out on a hang.
constexpr int kReplyTimeoutMs = 5000;

const QByteArray kReadByte0 = hex("02 30 31 35 31 30 30 30 30 30 31 03 45 42");
const QByteArray kReplyA5 = hex("06 30 31 35 31 30 30 41 35 03 41 30");

// Polls a condition until it holds or five seconds have passed.
template <typename Fn> bool eventually(Fn&& condition) {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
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
    QString start(EmbeddedOptions options) {
        QString error;
        const QString path = sim.start(options, &error);
        EXPECT_FALSE(path.isEmpty()) << error.toStdString();
        EXPECT_TRUE(host.open(path)) << path.toStdString();
        return path;
    }
    static EmbeddedOptions quiet() {
        EmbeddedOptions options;
        options.liveValues = false;
        return options;
    }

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

} // namespace
