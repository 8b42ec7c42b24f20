// The model's memory history: what each change records, which values a
// byte, word, counter or bit held in an interval (edges included), whole
// operations seen at once, and queries the history cannot answer.
#include "plc_model.h"
#include "test_bytes.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using namespace talmo::sim;

namespace {

using talmo::test::hex;

constexpr int kD0 = 0x1C00;
// D registers are two bytes wide, so D10 lies 20 bytes (0x14) after D0.
constexpr int kD10 = 0x1C14;
constexpr int k32Cv200 = 0x1A00;
// Write D10 = 0x1234 (bytes 34 12 at 0x1C14), station 1.
const char* const kWriteD10 = "02 30 31 36 31 31 43 31 34 30 32 33 34 31 32 03 44 30";
// Read one byte at 0x0000, station 1.
const char* const kReadByte0 = "02 30 31 35 31 30 30 30 30 30 31 03 45 42";
// Set M100: bit 0x0464, byte 0x8C bit 4, station 1.
const char* const kSetM100 = "02 30 31 37 30 30 34 36 34 03 39 39";

// Changes made through all three sources are compared with one ordered list. The strict time
// comparisons rely on nowUs() giving a later value than any stamp or reading taken before it.
TEST(ModelHistory, RecordsWhoChangedWhichByteAndWhen) {
    PlcModel model({1, 2});
    model.enableHistory(true);
    const int64_t enabled = PlcModel::nowUs();
    EXPECT_LT(model.historyStartUs(), enabled);

    // The read leaves no change behind but still uses up a request number, which is why the write
    // below is recorded as request 2.
    model.handleRequest(hex(kReadByte0)); // request 1: reads change nothing
    model.handleRequest(hex(kWriteD10));  // request 2
    model.setByte(2, 5, 7);
    model.setByte(2, 5, 7); // the value it holds: no change
    model.liveTick();       // D0 and 32CV200 step on both stations

    EXPECT_EQ(model.requestsHandled(), 2);
    const std::vector<MemoryChange> changes(model.history().begin(), model.history().end());
    // Two bytes from the write, one from the first setByte, and four from the live step: two
    // counters on two stations. Each counter goes from 0 to 1, so only its low byte changes and
    // its other bytes leave no record.
    ASSERT_EQ(changes.size(), 2u + 1u + 4u);
    struct Expected {
        long request;
        int station;
        int byteAddress;
        uint8_t before;
        uint8_t after;
        ChangeSource source;
    };
    // Low byte first within a word, and station by station within a live step. Changes that come
    // from no request carry request number 0.
    const Expected expected[] = {
        {2, 1, kD10, 0x00, 0x34, ChangeSource::Request},
        {2, 1, kD10 + 1, 0x00, 0x12, ChangeSource::Request},
        {0, 2, 5, 0x00, 0x07, ChangeSource::Direct},
        {0, 1, kD0, 0x00, 0x01, ChangeSource::LiveTick},
        {0, 1, k32Cv200, 0x00, 0x01, ChangeSource::LiveTick},
        {0, 2, kD0, 0x00, 0x01, ChangeSource::LiveTick},
        {0, 2, k32Cv200, 0x00, 0x01, ChangeSource::LiveTick},
    };
    for (size_t i = 0; i < changes.size(); ++i) {
        const MemoryChange& c = changes[i];
        const Expected& e = expected[i];
        EXPECT_EQ(c.request, e.request) << i;
        EXPECT_EQ(c.station, e.station) << i;
        EXPECT_EQ(c.byteAddress, e.byteAddress) << i;
        EXPECT_EQ(c.before, e.before) << i;
        EXPECT_EQ(c.after, e.after) << i;
        EXPECT_EQ(c.source, e.source) << i;
    }
    // One stamp per operation, later operations later, all after `enabled`.
    EXPECT_GT(changes[0].us, enabled);
    // Indexes 0 and 1 are the write, 2 is the setByte, and 3 to 6 are the live step, whose single
    // stamp spans both stations.
    EXPECT_EQ(changes[1].us, changes[0].us);
    EXPECT_GT(changes[2].us, changes[1].us);
    EXPECT_GT(changes[3].us, changes[2].us);
    EXPECT_EQ(changes[6].us, changes[3].us);
    EXPECT_LT(changes[6].us, PlcModel::nowUs());
}

// The readings a, b and c fall between the writes, so the word holds 1 at a, 2 at b and 3 at c.
TEST(ModelHistory, ValuesHeldAtTheEdgesOfAnInterval) {
    PlcModel model({1});
    model.enableHistory(true);
    model.setWord(1, kD10, 1);
    const int64_t a = PlcModel::nowUs();
    model.setWord(1, kD10, 2);
    // Going from 1 to 2 alters only the low byte, so the last record is this write's only change
    // and its stamp is the exact moment of the switch.
    const int64_t set2 = model.history().back().us;
    const int64_t b = PlcModel::nowUs();
    model.setWord(1, kD10, 3);
    const int64_t c = PlcModel::nowUs();

    struct Row {
        const char* what;
        uint16_t value;
        int64_t from;
        int64_t to;
        bool held;
    };
    // Both ends of the interval are included. At the very microsecond of a change, the old and the
    // new value both count as held, so [set2, set2] matches 1 and 2, while ending at set2 - 1
    // leaves 2 out. An interval whose end lies before its start holds nothing.
    const Row rows[] = {
        {"set before from, still held at from", 1, a, a, true},
        {"set after to", 2, a, a, false},
        {"held at from, replaced inside", 1, a, b, true},
        {"taken inside", 2, a, b, true},
        {"set after to, inside the next interval", 3, a, b, false},
        {"replaced before from", 1, b, c, false},
        {"held at from", 2, b, c, true},
        {"the latest value", 3, c, c, true},
        {"changed exactly at to", 2, a, set2, true},
        {"changed just after to", 2, a, set2 - 1, false},
        {"changed exactly at from: the value before", 1, set2, set2, true},
        {"changed exactly at from: the value after", 2, set2, set2, true},
        {"an empty interval", 2, b, a, false},
    };
    for (const Row& row : rows) {
        bool complete = false;
        EXPECT_EQ(model.wordHeldDuring(1, kD10, row.value, row.from, row.to, &complete), row.held)
            << row.what;
        // `complete` tells whether the history reaches back far enough, not whether the value was
        // found, so it is true for the rows that expect false and even for the reversed interval.
        EXPECT_TRUE(complete) << row.what;
    }
    // The values come in the order they were held, starting with the one held at `from`.
    EXPECT_EQ(model.valuesDuring(1, kD10, 2, a, c), (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(model.valuesDuring(1, kD10, 2, b, b), (std::vector<uint32_t>{2}));
}

// A request, setWord or a live step changes its bytes one by one; the
// history shows the value before and after, never a mix of the two.
TEST(ModelHistory, AnOperationIsSeenWhole) {
    struct Row {
        const char* what;
        int byteAddress;
        int width;
        std::function<void(PlcModel&)> before;
        std::function<void(PlcModel&)> operation;
        std::vector<uint32_t> values;
    };
    // The old and new values differ in every byte, so a half-done operation would show up as an
    // extra value: after the low byte alone, 0xABCD becoming 0x1234 would read 0xAB34. The carry
    // from 0x00FFFFFF to 0x01000000 likewise touches all four bytes.
    const Row rows[] = {
        {"request",
         kD10,
         2,
         [](PlcModel& m) { m.setWord(1, kD10, 0xABCD); },
         [](PlcModel& m) { m.handleRequest(hex(kWriteD10)); },
         {0xABCD, 0x1234}},
        {"setWord",
         kD10,
         2,
         [](PlcModel& m) { m.setWord(1, kD10, 0x1234); },
         [](PlcModel& m) { m.setWord(1, kD10, 0xABCD); },
         {0x1234, 0xABCD}},
        {"setDword",
         k32Cv200,
         4,
         [](PlcModel& m) { m.setDword(1, k32Cv200, 0x11223344); },
         [](PlcModel& m) { m.setDword(1, k32Cv200, 0xAABBCCDD); },
         {0x11223344, 0xAABBCCDD}},
        {"live step with a carry",
         k32Cv200,
         4,
         [](PlcModel& m) { m.setDword(1, k32Cv200, 0x00FFFFFF); },
         [](PlcModel& m) { m.liveTick(); },
         {0x00FFFFFF, 0x01000000}},
    };
    for (const Row& row : rows) {
        PlcModel model({1});
        model.enableHistory(true);
        row.before(model);
        // Read after the setup, so that the setup's value is the one held at `from` and the zero
        // before it stays out of the result.
        const int64_t from = PlcModel::nowUs();
        row.operation(model);
        const int64_t to = PlcModel::nowUs();
        EXPECT_EQ(model.valuesDuring(1, row.byteAddress, row.width, from, to), row.values)
            << row.what;
    }
}

TEST(ModelHistory, BytesAndBitsOfOneStation) {
    PlcModel model({1, 2});
    model.enableHistory(true);
    // A bit address is the byte address times 8 plus the bit number: 0x0464 / 8 = 0x8C, remainder
    // 4, hence mask 0x10 in the byte row. M101 is bit 5 of the same byte.
    constexpr int kM100 = 0x0464;
    constexpr int kM101 = kM100 + 1;
    const int64_t from = PlcModel::nowUs();
    model.handleRequest(hex(kSetM100));
    const int64_t on = PlcModel::nowUs();
    model.setBit(1, kM100, false);
    const int64_t to = PlcModel::nowUs();

    struct Row {
        const char* what;
        std::function<bool(const PlcModel&)> query;
        bool held;
    };
    // The lambdas capture the three times by reference and run in the loop below. The neighbour
    // and the other station guard against a query that matches the whole byte or ignores the
    // station.
    const Row rows[] = {
        {"off before",
         [&](const PlcModel& m) { return m.bitHeldDuring(1, kM100, false, from, from); }, true},
        {"on between", [&](const PlcModel& m) { return m.bitHeldDuring(1, kM100, true, from, to); },
         true},
        {"not yet on",
         [&](const PlcModel& m) { return m.bitHeldDuring(1, kM100, true, from, from); }, false},
        {"off again", [&](const PlcModel& m) { return m.bitHeldDuring(1, kM100, true, to, to); },
         false},
        {"off throughout after it was set",
         [&](const PlcModel& m) { return m.bitHeldDuring(1, kM100, false, on, on); }, false},
        {"its neighbour in the byte",
         [&](const PlcModel& m) { return m.bitHeldDuring(1, kM101, true, from, to); }, false},
        {"the same bit on another station",
         [&](const PlcModel& m) { return m.bitHeldDuring(2, kM100, true, from, to); }, false},
        {"the byte", [&](const PlcModel& m) { return m.byteHeldDuring(1, 0x8C, 0x10, from, to); },
         true},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.query(model), row.held) << row.what;
    }
}

TEST(ModelHistory, SaysWhenItCannotReachBackFarEnough) {
    PlcModel model({1});
    // Starts as true so that the first query has to clear it itself.
    bool complete = true;
    model.setByte(1, 0, 9);
    // The byte does hold 9 at this point, so false together with complete == false means "not
    // known", not "never held".
    EXPECT_FALSE(model.byteHeldDuring(1, 0, 9, 0, PlcModel::nowUs(), &complete)) << "off";
    EXPECT_FALSE(complete);
    EXPECT_EQ(model.historyStartUs(), -1);

    const int64_t beforeEnabling = PlcModel::nowUs();
    model.enableHistory(true);
    EXPECT_TRUE(model.history().empty());
    // The byte has held 9 all along, but the interval begins before recording did, so the query is
    // not answered from the part it does cover.
    EXPECT_FALSE(model.byteHeldDuring(1, 0, 9, beforeEnabling, PlcModel::nowUs(), &complete));
    EXPECT_FALSE(complete);

    // Five changes, three kept: the first two are dropped.
    model.setHistoryLimit(3);
    std::vector<int64_t> stamps;
    for (uint8_t value = 1; value <= 5; ++value) {
        // Each stamp is taken just before its change: stamps[i] lies after the write of i and
        // before the write of i + 1.
        stamps.push_back(PlcModel::nowUs());
        model.setByte(1, 0, value);
    }
    EXPECT_EQ(model.history().size(), 3u);
    // With the changes to 1 and 2 dropped, intervals from stamps[0] and stamps[1] reach back over
    // a lost change and cannot be answered.
    EXPECT_FALSE(model.byteHeldDuring(1, 0, 1, stamps[0], PlcModel::nowUs(), &complete));
    EXPECT_FALSE(complete);
    EXPECT_FALSE(model.byteHeldDuring(1, 0, 2, stamps[1], PlcModel::nowUs(), &complete));
    EXPECT_FALSE(complete);
    // stamps[2] lies after the last dropped change, so the three kept ones are enough. The leading
    // 2 has no record of its own left; it comes from the `before` of the change to 3.
    EXPECT_EQ(model.valuesDuring(1, 0, 1, stamps[2], PlcModel::nowUs(), &complete),
              (std::vector<uint32_t>{2, 3, 4, 5}));
    EXPECT_TRUE(complete);

    // Switching off also empties the history, so even the interval around the latest change,
    // covered a moment ago, can no longer be answered.
    model.enableHistory(false);
    EXPECT_TRUE(model.history().empty());
    EXPECT_FALSE(model.byteHeldDuring(1, 0, 5, stamps[4], PlcModel::nowUs(), &complete));
    EXPECT_FALSE(complete);
}

} // namespace
