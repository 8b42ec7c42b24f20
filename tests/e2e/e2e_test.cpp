// End to end: the driver object polls and writes the simulated PLC over a
// pseudo-terminal, with a host loop of the test in between (ComCommunication,
// send the frame, read replyLength bytes with a time-out, DataCom). The
// simulator answers by its own code, so a framing mistake shared by both ends
// cannot hide here: values must arrive where the device tables put them.
#include "driver/driver.h"
#include "embedded_simulator.h"
#include "pty_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

using namespace talmo::sim;
using talmo::test::PtyClient;

namespace {

using Clock = std::chrono::steady_clock;

// A healthy reply comes within milliseconds; this only runs out on a hang.
constexpr int kPatientTimeoutMs = 2000;
// Failures a fault-free run may see before it gives up (each costs at most
// kPatientTimeoutMs), so a broken build fails in seconds, not by time-out.
constexpr int kCleanFailureBudget = 8;
// With faults on, a dropped reply costs this much.
constexpr int kFaultTimeoutMs = 50;
constexpr int kHostTag = 77;

const DeviceInfo& dev(const QString& name) {
    const DeviceInfo* device = findDevice(name);
    EXPECT_NE(device, nullptr) << name.toStdString();
    return *device;
}

// A value for every element that differs between neighbours and stations.
uint32_t pattern(const QString& type, int number, int station) {
    uint32_t h = 2166136261u;
    for (const QChar c : type) {
        h = (h ^ c.unicode()) * 16777619u;
    }
    h = (h ^ static_cast<uint32_t>(number)) * 16777619u;
    h = (h ^ static_cast<uint32_t>(station)) * 16777619u;
    h ^= h >> 13;
    switch (dev(type).kind) {
    case DeviceKind::Bit:
        return (h >> 5) & 1;
    case DeviceKind::Word:
        return h & 0xFFFF;
    case DeviceKind::DWord:
        return h;
    }
    return 0;
}

// One polled range in the host's terms: elements for bits, 16-bit units for
// words and "32CV" (two per counter).
struct Poll {
    QString type;
    int address;
    int count;
};

std::vector<Poll> everyType() {
    return {
        {QStringLiteral("X"), 0, 64},    {QStringLiteral("X"), 0700, 64},
        {QStringLiteral("Y"), 010, 33},  {QStringLiteral("M"), 0, 100},
        {QStringLiteral("M"), 5000, 51}, {QStringLiteral("SM"), 0, 256},
        {QStringLiteral("S"), 990, 10},  {QStringLiteral("T"), 0, 16},
        {QStringLiteral("C"), 100, 41},  {QStringLiteral("D"), 0, 40},
        {QStringLiteral("D"), 8990, 10}, {QStringLiteral("SD"), 250, 6},
        {QStringLiteral("TV"), 0, 21},   {QStringLiteral("CV"), 190, 10},
        {QStringLiteral("32CV"), 0, 8},  {QStringLiteral("32CV"), 50, 12},
    };
}

// Elements of a poll, in the device's numbering.
std::vector<int> elementsOf(const Poll& poll) {
    std::vector<int> out;
    if (dev(poll.type).kind == DeviceKind::DWord) {
        for (int j = 0; j < poll.count / 2; ++j) {
            out.push_back(poll.address + j);
        }
    } else {
        for (int i = 0; i < poll.count; ++i) {
            out.push_back(poll.address + i);
        }
    }
    return out;
}

// What the host reads back for one element, from the image bytes.
uint32_t imageValue(const QByteArray& data, DeviceKind kind, int index) {
    const auto byte = [&](int at) {
        return at < data.size() ? static_cast<uint32_t>(static_cast<uint8_t>(data.at(at))) : 0u;
    };
    switch (kind) {
    case DeviceKind::Bit:
        return byte(index);
    case DeviceKind::Word:
        return byte(2 * index) | (byte(2 * index + 1) << 8);
    case DeviceKind::DWord:
        return byte(4 * index) | (byte(4 * index + 1) << 8) | (byte(4 * index + 2) << 16) |
               (byte(4 * index + 3) << 24);
    }
    return 0;
}

// ---- callbacks ------------------------------------------------------------------------

struct Finish {
    int hostTag;
    int id1;
    int id2;
    int result;
};
std::vector<Finish>* finishes = nullptr;

void onFinish(int hostTag, int id1, int id2, int result) {
    if (finishes != nullptr) {
        finishes->push_back({hostTag, id1, id2, result});
    }
}

bool isFailureStatus(int status, int id1) {
    return status == 11 + id1 || status == 41 + id1 || status == 71 + id1;
}

// ---- the fixture: simulator, host end of the line, driver ------------------------------

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        finishes = &finished;
        info.maxFrameWords = 16;
        info.stationNo = 1;
        info.retryLimit = 3;
        info.multiStation = 0;
        info.writeMode = 2;
        info.hostTag = kHostTag;
    }
    void TearDown() override {
        finishes = nullptr;
        sim.stop();
    }

    void start(EmbeddedOptions options) {
        options.liveValues = false;
        QString error;
        const QString path = sim.start(options, &error);
        ASSERT_FALSE(path.isEmpty()) << error.toStdString();
        ASSERT_TRUE(host.open(path));
        driver.SetComInfo(&info);
        driver.RegistCallBackFuncIntf(onFinish, nullptr);
    }

    // Fills the PLC memory of `station` with the pattern for every element
    // of the polls.
    void fillPlc(const std::vector<Poll>& polls, int station) {
        sim.withModel([&](PlcModel& model) {
            for (const Poll& poll : polls) {
                for (int number : elementsOf(poll)) {
                    model.setValue(station, dev(poll.type), number,
                                   pattern(poll.type, number, station));
                }
            }
        });
    }

    // One exchange of the host loop: DataCom's result, or -1 with nothing to
    // send. Checks what every FinishCallBack of this DataCom call reported.
    int step(int timeoutMs) {
        ComFrame* frame = driver.ComCommunication();
        if (frame == nullptr) {
            return -1;
        }
        const int id1 = frame->var.id1;
        QByteArray reply = host.exchange(frame->request, frame->replyLength, timeoutMs);
        ++framesSent;
        const size_t before = finished.size();
        const int status = driver.DataCom(reply);
        for (size_t k = before; k < finished.size(); ++k) {
            const Finish& f = finished[k];
            EXPECT_EQ(f.hostTag, kHostTag);
            if (f.result == 1) {
                EXPECT_EQ(status, 1) << "write " << f.id2 << " reported good";
            } else {
                EXPECT_EQ(f.result, 2) << "write " << f.id2;
                EXPECT_TRUE(isFailureStatus(status, id1))
                    << "write " << f.id2 << " abandoned but DataCom returned " << status;
            }
        }
        return status;
    }

    // Runs the loop until `done` holds; false when `maxSteps` did not
    // suffice or more than `maxFailures` replies failed.
    template <typename Done>
    bool runUntil(Done&& done, int maxSteps, int timeoutMs, int maxFailures) {
        int failures = 0;
        for (int i = 0; i < maxSteps && failures <= maxFailures; ++i) {
            if (done()) {
                return true;
            }
            const int status = step(timeoutMs);
            failures += status == 1 || status == -1 ? 0 : 1;
        }
        return done();
    }

    bool writesSettled() { return driver.writeListSize() == 0 && driver.pendingFrames() == 0; }

    // Serves the read list until it has gone round twice in a row with good
    // replies only.
    bool pollCleanly(int maxSteps) {
        const int needed = 2 * std::max(driver.readListSize(), 1);
        int goodInARow = 0;
        int failures = 0;
        for (int i = 0; i < maxSteps && goodInARow < needed && failures <= kCleanFailureBudget;
             ++i) {
            const int status = step(kPatientTimeoutMs);
            goodInARow = status == 1 ? goodInARow + 1 : 0;
            failures += status == 1 ? 0 : 1;
        }
        return goodInARow >= needed;
    }

    // Waits until the simulator has finished with every frame the host sent
    // (answered, dropped or silent), then throws away what is left on the line.
    void drainLine() {
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        for (;;) {
            const ServerStats s = sim.stats();
            if (s.requests == framesSent && s.sent + s.dropped + s.silent == s.requests) {
                break;
            }
            ASSERT_LT(Clock::now(), deadline) << "the simulator did not finish its frames";
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        host.flushInput();
    }

    // Every element of the polls reads the same from the image as from the PLC.
    void expectImageEqualsPlc(const std::vector<Poll>& polls, int station) {
        for (const Poll& poll : polls) {
            const DeviceInfo& device = dev(poll.type);
            QByteArray data;
            driver.GetRegisterData(poll.type, poll.address, station, data, poll.count);
            const std::vector<int> elements = elementsOf(poll);
            sim.withModel([&](PlcModel& model) {
                for (size_t i = 0; i < elements.size(); ++i) {
                    const uint32_t plc = model.valueOf(station, device, elements[i]);
                    EXPECT_EQ(imageValue(data, device.kind, static_cast<int>(i)), plc)
                        << "station " << station << " " << poll.type.toStdString() << " "
                        << elements[i];
                }
            });
        }
    }

    static QList<ComReadItem> itemsOf(const std::vector<Poll>& polls) {
        QList<ComReadItem> items;
        for (const Poll& poll : polls) {
            ComReadItem item{};
            item.regType = poll.type;
            item.address = poll.address;
            item.count = poll.count;
            items.append(item);
        }
        return items;
    }

    EmbeddedSimulator sim;
    PtyClient host;
    Talmo_Vudivoru driver;
    ComInfo info{};
    std::vector<Finish> finished;
    long framesSent = 0;
};

// ---- reads --------------------------------------------------------------------------------

TEST_F(EndToEnd, ReadsOfEveryRegisterTypeLandInTheImage) {
    start(EmbeddedOptions{});
    const std::vector<Poll> polls = everyType();
    fillPlc(polls, 1);
    ASSERT_GT(driver.ReCreatReadVarList(itemsOf(polls)), 0);
    ASSERT_TRUE(pollCleanly(500));
    expectImageEqualsPlc(polls, 1);

    // A change in the PLC shows after the next round.
    sim.withModel([&](PlcModel& model) {
        model.setValue(1, dev(QStringLiteral("D")), 5, 0xCAFE);
        model.setValue(1, dev(QStringLiteral("X")), 0777, 1);
        model.setValue(1, dev(QStringLiteral("32CV")), 55, 0x89ABCDEFu);
    });
    ASSERT_TRUE(pollCleanly(500));
    expectImageEqualsPlc(polls, 1);
    EXPECT_EQ(sim.stats().refused, 0);
}

// ---- writes -------------------------------------------------------------------------------

TEST_F(EndToEnd, WritesOfEveryWritableTypeLandInThePlcMemory) {
    start(EmbeddedOptions{});
    // Bits that are on in the PLC and are written off must go off.
    sim.withModel([](PlcModel& model) {
        model.setValue(1, *findDevice(QStringLiteral("M")), 11, 1);
        model.setValue(1, *findDevice(QStringLiteral("SM")), 255, 1);
    });
    struct Write {
        QString type;
        int address;
        int count; // elements for bits, 16-bit units otherwise
        QByteArray data;
    };
    QByteArray words20;
    for (int i = 0; i < 20; ++i) {
        words20.append(static_cast<char>(i)).append(static_cast<char>(0xA0 + i));
    }
    const std::vector<Write> writes{
        {QStringLiteral("Y"), 017, 3, QByteArray("\x01\x00\x01", 3)}, // Y17, Y20, Y21
        {QStringLiteral("M"), 10, 2, QByteArray("\x01\x00", 2)},
        {QStringLiteral("SM"), 254, 2, QByteArray("\x01\x00", 2)},
        {QStringLiteral("S"), 999, 1, QByteArray("\x01", 1)},
        {QStringLiteral("T"), 255, 1, QByteArray("\x01", 1)},
        {QStringLiteral("C"), 7, 1, QByteArray("\x01", 1)},
        {QStringLiteral("D"), 8980, 20, words20}, // two frames of at most 16 words
        {QStringLiteral("SD"), 255, 1, QByteArray("\x34\x12", 2)},
        {QStringLiteral("TV"), 5, 2, QByteArray("\x01\x00\xCD\xAB", 4)},
        {QStringLiteral("CV"), 199, 1, QByteArray("\xFF\x7F", 2)},
        {QStringLiteral("32CV"), 54, 4, QByteArray("\x78\x56\x34\x12\x01\x00\x00\x80", 8)},
    };
    for (const Write& w : writes) {
        EXPECT_GT(driver.SetRegisterData(w.type, w.address, 1, w.data, w.count), 0)
            << w.type.toStdString();
    }
    ASSERT_TRUE(
        runUntil([&] { return writesSettled(); }, 200, kPatientTimeoutMs, kCleanFailureBudget));

    sim.withModel([&](PlcModel& m) {
        const auto value = [&](const char* type, int number) {
            return m.valueOf(1, dev(QLatin1String(type)), number);
        };
        EXPECT_EQ(value("Y", 017), 1u);
        EXPECT_EQ(value("Y", 020), 0u);
        EXPECT_EQ(value("Y", 021), 1u);
        EXPECT_EQ(value("M", 10), 1u);
        EXPECT_EQ(value("M", 11), 0u);
        EXPECT_EQ(value("SM", 254), 1u);
        EXPECT_EQ(value("SM", 255), 0u);
        EXPECT_EQ(value("S", 999), 1u);
        EXPECT_EQ(value("T", 255), 1u);
        EXPECT_EQ(value("C", 7), 1u);
        for (int i = 0; i < 20; ++i) {
            EXPECT_EQ(value("D", 8980 + i), static_cast<uint32_t>(((0xA0 + i) << 8) | i)) << i;
        }
        EXPECT_EQ(value("D", 8979), 0u);
        EXPECT_EQ(value("SD", 255), 0x1234u);
        EXPECT_EQ(value("TV", 5), 0x0001u);
        EXPECT_EQ(value("TV", 6), 0xABCDu);
        EXPECT_EQ(value("CV", 199), 0x7FFFu);
        EXPECT_EQ(value("32CV", 54), 0x12345678u);
        EXPECT_EQ(value("32CV", 55), 0x80000001u);
        // Neighbours of the bits written stay off.
        EXPECT_EQ(value("C", 6), 0u);
        EXPECT_EQ(value("C", 8), 0u);
        EXPECT_EQ(value("T", 254), 0u);
    });
    const ServerStats stats = sim.stats();
    EXPECT_EQ(stats.refused, 0);
    EXPECT_EQ(stats.silent, 0);
    // One frame per bit (3 + 2 + 2 + 1 + 1 + 1) and per word block (2 + 1 + 1 + 1 + 1).
    EXPECT_EQ(stats.requests, 16);
}

// ---- faults -------------------------------------------------------------------------------

TEST_F(EndToEnd, WithFaultsNothingIsLost) {
    EmbeddedOptions options;
    options.faults.drop = 0.2;
    options.faults.corrupt = 0.1;
    options.faults.shortReply = 0.03;
    options.faults.longReply = 0.03;
    options.faults.lowerCase = 0.05;
    options.faults.late = 0.03;
    options.faults.lateMs = 120;
    options.faults.seed = 7;
    start(options);
    info.retryLimit = 2;

    const std::vector<Poll> polls = everyType();
    fillPlc(polls, 1);
    ASSERT_GT(driver.ReCreatReadVarList(itemsOf(polls)), 0);

    // Sixty writes to distinct elements inside the polled ranges, each with
    // its own id2; id1 runs through 0..11, the status-number offsets.
    struct Written {
        QString type;
        int number;
        uint32_t value;
    };
    std::map<int, Written> writes;
    const struct {
        const char* type;
        int first;
    } targets[] = {{"Y", 010}, {"M", 20},   {"SM", 100}, {"S", 990},  {"T", 0},    {"C", 110},
                   {"D", 0},   {"SD", 250}, {"TV", 0},   {"CV", 190}, {"32CV", 50}};
    for (int i = 0; i < 60; ++i) {
        const auto& target = targets[i % 11];
        const QString type = QLatin1String(target.type);
        const DeviceInfo& device = dev(type);
        ComVar var{};
        var.id1 = i % 12;
        var.id2 = 1000 + i;
        var.direction = 1;
        var.regType = type;
        var.station = 1;
        Written w{type, target.first + i / 11, 0};
        var.address = w.number;
        switch (device.kind) {
        case DeviceKind::Bit:
            // The opposite of what the PLC holds, so that the write shows.
            w.value = pattern(type, w.number, 1) ^ 1u;
            var.count = 1;
            var.data = QByteArray(1, static_cast<char>(w.value));
            break;
        case DeviceKind::Word:
            w.value = 0xF000u + static_cast<uint32_t>(i);
            var.count = 1;
            var.data = QByteArray(1, static_cast<char>(w.value & 0xFF))
                           .append(static_cast<char>(w.value >> 8));
            break;
        case DeviceKind::DWord:
            w.value = 0xA5000000u + static_cast<uint32_t>(i);
            var.count = 2;
            for (int k = 0; k < 4; ++k) {
                var.data.append(static_cast<char>((w.value >> (8 * k)) & 0xFF));
            }
            break;
        }
        writes[var.id2] = w;
        driver.AddListWriteVar(var);
    }

    ASSERT_TRUE(runUntil([&] { return writesSettled(); }, 1200, kFaultTimeoutMs, 1200));
    // Keep polling with faults for a while, so reads are hit too.
    for (int i = 0; i < 100; ++i) {
        step(kFaultTimeoutMs);
    }
    const ServerStats faulty = sim.stats();
    EXPECT_GT(faulty.dropped, 0);
    EXPECT_GT(faulty.corrupted, 0);

    // Faults off, and the simulator done with every frame sent so far.
    sim.setFaults(FaultOptions{});
    drainLine();

    // Every write was reported exactly once, good or abandoned; every good
    // one is in the PLC memory.
    std::map<int, int> results;
    for (const Finish& f : finished) {
        EXPECT_EQ(results.count(f.id2), 0u) << "write " << f.id2 << " reported twice";
        results[f.id2] = f.result;
    }
    EXPECT_EQ(results.size(), writes.size());
    int good = 0;
    int abandoned = 0;
    sim.withModel([&](PlcModel& model) {
        for (const auto& [id2, result] : results) {
            ASSERT_EQ(writes.count(id2), 1u) << id2;
            const Written& w = writes[id2];
            if (result == 1) {
                ++good;
                EXPECT_EQ(model.valueOf(1, dev(w.type), w.number), w.value)
                    << "write " << id2 << " (" << w.type.toStdString() << " " << w.number
                    << ") reported good but is not in the PLC";
            } else {
                ++abandoned;
            }
        }
    });
    // With these rates and seed both endings occur.
    EXPECT_GT(good, 0);
    EXPECT_GT(abandoned, 0);

    // The image catches up with the PLC.
    ASSERT_TRUE(pollCleanly(1000));
    expectImageEqualsPlc(polls, 1);
}

// ---- several stations ---------------------------------------------------------------------

TEST_F(EndToEnd, ThreeStationsKeepTheirValuesApart) {
    EmbeddedOptions options;
    options.stations = {1, 2, 3};
    start(options);
    info.multiStation = 1;

    // The cyclic reads of each station: bits in bytes from a multiple of 8,
    // words and counters in 16-bit units.
    const std::vector<Poll> polls{
        {QStringLiteral("M"), 0, 16},
        {QStringLiteral("Y"), 010, 8},
        {QStringLiteral("D"), 100, 10},
        {QStringLiteral("CV"), 0, 4},
    };
    for (int station : {1, 2, 3}) {
        fillPlc(polls, station);
        for (const Poll& poll : polls) {
            ComVar var{};
            var.direction = 0;
            var.id2 = -1;
            var.regType = poll.type;
            var.station = station;
            var.address = poll.address;
            var.count = dev(poll.type).kind == DeviceKind::Bit ? poll.count / 8 : poll.count;
            driver.AddListReadVar(var);
        }
    }
    ASSERT_TRUE(pollCleanly(500));
    for (int station : {1, 2, 3}) {
        expectImageEqualsPlc(polls, station);
    }

    // A write for station 2 reaches station 2 only.
    const QString d = QStringLiteral("D");
    EXPECT_GT(driver.SetRegisterData(d, 104, 2, QByteArray("\xEF\xBE", 2), 1), 0);
    const QString m = QStringLiteral("M");
    const uint32_t m3 = pattern(m, 3, 3) ^ 1u;
    EXPECT_GT(driver.SetRegisterData(m, 3, 3, QByteArray(1, static_cast<char>(m3)), 1), 0);
    ASSERT_TRUE(
        runUntil([&] { return writesSettled(); }, 100, kPatientTimeoutMs, kCleanFailureBudget));
    sim.withModel([&](PlcModel& model) {
        EXPECT_EQ(model.valueOf(2, dev(d), 104), 0xBEEFu);
        EXPECT_EQ(model.valueOf(1, dev(d), 104), pattern(d, 104, 1));
        EXPECT_EQ(model.valueOf(3, dev(d), 104), pattern(d, 104, 3));
        EXPECT_EQ(model.valueOf(3, dev(m), 3), m3);
        EXPECT_EQ(model.valueOf(1, dev(m), 3), pattern(m, 3, 1));
        EXPECT_EQ(model.valueOf(2, dev(m), 3), pattern(m, 3, 2));
    });
    ASSERT_TRUE(pollCleanly(500));
    for (int station : {1, 2, 3}) {
        expectImageEqualsPlc(polls, station);
    }
}

} // namespace
