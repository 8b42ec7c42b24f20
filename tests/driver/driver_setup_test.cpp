// The driver object's set-up and list calls, and the host's data calls as the
// driver runs them: binding, limits, write queueing and the calls made before
// a record is bound.
#include "driver/driver.h"
#include "test_bytes.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>

namespace {

using talmo::test::bytes;

// The braces zero whatever is not set, multiStation among them, so tests start in single-station
// mode as station 1. With writeMode 2 host writes are queued; the tests that set it to 0 write to
// the image only. 77 and 88 come back as extra1 and extra2 of queued writes.
ComInfo makeInfo() {
    ComInfo info{};
    info.maxFrameWords = 16;
    info.stationNo = 1;
    info.retryLimit = 3;
    info.writeMode = 2;
    info.varDefault1 = 77;
    info.varDefault2 = 88;
    info.hostTag = 5;
    return info;
}

// Station and direction stay 0 and data stays empty; a test that needs them sets them on the
// result.
ComVar var(const char* type, int32_t address, int32_t count, int32_t id1 = 0, int32_t id2 = 0) {
    ComVar v{};
    v.id1 = id1;
    v.id2 = id2;
    v.regType = QLatin1String(type);
    v.address = address;
    v.count = count;
    return v;
}

QString text(const char* s) {
    return QLatin1String(s);
}

// Fills the record with a pattern, so any stray write shows. The copy with the two fields cleared
// is the expected result, compared byte by byte.
TEST(SetComInfo, ClearsWords11And14AndNothingElse) {
    ComInfo info;
    std::memset(&info, 0x5A, sizeof info);
    ComInfo before = info;
    Talmo_Vudivoru driver;
    driver.SetComInfo(&info);
    before.bindReset1 = 0;
    before.bindReset2 = 0;
    EXPECT_EQ(std::memcmp(&info, &before, sizeof info), 0);
    const auto* words = reinterpret_cast<const int32_t*>(&info);
    // The index counts from zero: words[10] is word 11 and words[13] is word 14. This also pins
    // the place of the two fields in the record, which the comparison by field name would not.
    EXPECT_EQ(words[10], 0);
    EXPECT_EQ(words[13], 0);
    EXPECT_EQ(words[4], 0x5A5A5A5A);
}

TEST(Unbound, CallsThatNeedTheRecordDoNothing) {
    Talmo_Vudivoru driver;
    // A marker: a read that touched the buffer would change or resize it. GetRegisterData answers
    // 1 even so, where the write answers 0.
    QByteArray data = bytes({9, 9});
    EXPECT_EQ(driver.ComCommunication(), nullptr);
    EXPECT_EQ(driver.DataCom(QByteArray()), 0);
    EXPECT_EQ(driver.GetRegisterData(text("D"), 0, 1, data, 4), 1);
    EXPECT_EQ(data, bytes({9, 9}));
    EXPECT_EQ(driver.SetRegisterData(text("D"), 0, 1, bytes({1, 2}), 1), 0);
    ComVar once = var("D", 0, 1);
    EXPECT_EQ(driver.AddListOnceReadVar(once), 0);
    // Holds one item, so the 0 below comes from the missing record and not from an empty list.
    QList<ComReadItem> items{ComReadItem{}};
    EXPECT_EQ(driver.ReCreatReadVarList(items), 0);
    EXPECT_EQ(driver.writeListSize(), 0);

    // Binding and then unbinding brings back the same answers.
    ComInfo info = makeInfo();
    driver.SetComInfo(&info);
    // A null record unbinds the driver.
    driver.SetComInfo(nullptr);
    EXPECT_EQ(driver.ComCommunication(), nullptr);
    EXPECT_EQ(driver.SetRegisterData(text("D"), 0, 1, bytes({1, 2}), 1), 0);
}

// Runs to 2000, well past the 1024 of the other two queues, and without a record, which this call
// does not need.
TEST(Lists, ReadListHasNoLimitAndCountsEachCall) {
    Talmo_Vudivoru driver;
    for (int i = 1; i <= 2000; ++i) {
        ASSERT_EQ(driver.AddListReadVar(var("D", i, 1)), i);
    }
}

// The write queue holds at most 1024 entries, however they are offered; each
// call answers the queue's size, and a variable offered to a full queue
// leaves it as it was.
TEST(Lists, TheWriteQueueHoldsAtMost1024) {
    // The answer is the queue's size, not the number accepted. With 2000 bits from address 0, the
    // first 1024 go in and the last entry is address 1023; the rest are dropped. A refused offer
    // leaves the prefill's last address, 1024.
    struct Case {
        const char* name;
        int prefill;     // AddListWriteVar calls before the offer, addresses 1..prefill
        bool hostWrite;  // the offer: SetRegisterData (else AddListWriteVar)
        int count;       // elements the offer holds (one variable each for "M")
        int expected;    // result of the offer
        int lastAddress; // of the queue's last entry afterwards
    };
    // clang-format off
    const Case cases[] = {
        {"1023_plus_one",         1023, false, 1,    1024, 9999},
        {"1024_plus_one_refused", 1024, false, 1,    1024, 1024},
        {"2000_bits_at_once",     0,    true,  2000, 1024, 1023},
        {"full_then_a_bit",       1024, true,  1,    1024, 1024},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the driver, so the record outlives the driver bound to it.
        ComInfo info = makeInfo();
        Talmo_Vudivoru driver;
        driver.SetComInfo(&info);
        for (int i = 1; i <= c.prefill; ++i) {
            ASSERT_EQ(driver.AddListWriteVar(var("D", i, 1)), i);
        }
        const int result = c.hostWrite ? driver.SetRegisterData(text("M"), 0, 1,
                                                                QByteArray(c.count, '\1'), c.count)
                                       : driver.AddListWriteVar(var("D", 9999, 1));
        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(driver.writeListSize(), 1024);
        EXPECT_EQ(driver.writeListSnapshot().back().address, c.lastAddress);
    }
}

// The cases share one driver and build on each other, so their order matters. Each differs from
// the first in one respect, and the last repeats the first after others were queued: the whole
// queue is searched, not just its end.
TEST(Lists, AOnceReadAlreadyQueuedIsNotQueuedAgain) {
    ComInfo info = makeInfo();
    // Needed for the other_station case: in multi-station mode a variable's own station counts.
    info.multiStation = 1;
    Talmo_Vudivoru driver;
    driver.SetComInfo(&info);
    struct Case {
        const char* name;
        int id1, id2, station, address, count;
        int expected; // the queue's size after the call
    };
    // clang-format off
    const Case cases[] = {
        {"first",              1, 1, 1, 0,  10, 1},
        {"the_same_again",     1, 1, 1, 0,  10, 1},
        {"other_ids",          2, 1, 1, 0,  10, 2},
        {"other_station",      1, 1, 2, 0,  10, 3},
        {"other_address",      1, 1, 1, 20, 10, 4},
        {"other_count",        1, 1, 1, 0,  11, 5},
        {"first_again_later",  1, 1, 1, 0,  10, 5},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ComVar v = var("D", c.address, c.count, c.id1, c.id2);
        v.station = c.station;
        EXPECT_EQ(driver.AddListOnceReadVar(v), c.expected);
    }
}

// With blocks of 8 bits, 9000 bits need 1125 blocks, too many, so nothing is queued and the size
// stays 0. 8191 bits round up to 1024 blocks, which just fit; the last starts at bit 8 * 1023 =
// 8184. One more read then leaves the size at 1024.
TEST(Lists, TheOnceReadQueueHoldsAtMost1024Blocks) {
    ComInfo info = makeInfo();
    info.maxFrameWords = 1; // one byte of eight bits a block
    Talmo_Vudivoru driver;
    driver.SetComInfo(&info);
    ComVar all = var("M", 0, 9000, 1, 1); // 1125 bytes: more blocks than the queue takes
    EXPECT_EQ(driver.AddListOnceReadVar(all), 0) << "refused whole";
    ComVar most = var("M", 0, 8191, 1, 1); // 1024 bytes: the whole queue
    EXPECT_EQ(driver.AddListOnceReadVar(most), 1024);
    EXPECT_EQ(driver.onceReadListSnapshot().back().address, 8 * 1023);
    ComVar more = var("D", 0, 1, 2, 2);
    EXPECT_EQ(driver.AddListOnceReadVar(more), 1024);
}

TEST(Lists, ListsHoldCopies) {
    Talmo_Vudivoru driver;
    ComVar v = var("M", 3, 1, 4, 5);
    v.data = bytes({1});
    driver.AddListWriteVar(v);
    // Changes both a plain field and the shared byte array after queueing; neither may reach the
    // stored entry.
    v.address = 99;
    v.data[0] = 0;
    const ComVar stored = driver.writeListSnapshot().front();
    EXPECT_EQ(stored.address, 3);
    EXPECT_EQ(stored.data, bytes({1}));
}

// Binds a record the tests may still change: the driver keeps using this object, so a new
// writeMode or multiStation takes effect without binding again. The record is declared before the
// driver and therefore destroyed after it.
class HostWrites : public ::testing::Test {
protected:
    void SetUp() override { driver.SetComInfo(&info); }
    ComInfo info = makeInfo();
    Talmo_Vudivoru driver;
};

TEST_F(HostWrites, QueuedBitsCarryTheDriverFieldsAndLeaveTheImageAlone) {
    // Station 9 is passed on purpose: in single-station mode it must give way to the record's
    // station 1. The three bits become three entries at 5, 6 and 7.
    EXPECT_EQ(driver.SetRegisterData(text("Y"), 5, 9, bytes({1, 0, 1}), 3), 3);
    const QList<ComVar> list = driver.writeListSnapshot();
    ASSERT_EQ(list.size(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(list[i].address, 5 + i);
        EXPECT_EQ(list[i].count, 1);
        EXPECT_EQ(list[i].direction, 1);
        EXPECT_EQ(list[i].station, 1); // stationNo in single-station mode
        EXPECT_EQ(list[i].extra1, 77);
        EXPECT_EQ(list[i].extra2, 88);
        EXPECT_EQ(list[i].id1, 0);
        EXPECT_EQ(list[i].id2, 5 + i);
        EXPECT_EQ(list[i].regType, text("Y"));
    }
    EXPECT_EQ(list[1].data, bytes({0}));
    QByteArray data;
    // Queued writes are not yet in the image, so the read still gives zeros, one byte per bit.
    driver.GetRegisterData(text("Y"), 5, 1, data, 3);
    EXPECT_EQ(data, bytes({0, 0, 0}));
}

// Three reasons for refusal: X takes no writes in this mode, type texts are case-sensitive, and a
// count of 0 holds nothing to write.
TEST_F(HostWrites, XAndUnknownTypesAreRefused) {
    EXPECT_EQ(driver.SetRegisterData(text("X"), 0, 1, bytes({1}), 1), 0);
    EXPECT_EQ(driver.SetRegisterData(text("d"), 0, 1, bytes({1, 0}), 1), 0);
    EXPECT_EQ(driver.SetRegisterData(text("D"), 0, 1, bytes({1, 0}), 0), 0);
    EXPECT_EQ(driver.writeListSize(), 0);
}

TEST_F(HostWrites, MultiStationWritesKeepTheirStation) {
    info.multiStation = 1;
    driver.SetRegisterData(text("D"), 0, 7, bytes({1, 0}), 1);
    EXPECT_EQ(driver.writeListSnapshot().front().station, 7);
}

TEST_F(HostWrites, ImageOnlyModeStoresEveryTypeAndQueuesNothing) {
    info.writeMode = 0;
    // The same X that is refused when writes are queued is accepted here, as is the unknown type
    // "zz"; both answer 1.
    EXPECT_EQ(driver.SetRegisterData(text("X"), 3, 1, bytes({1}), 1), 1);
    EXPECT_EQ(driver.SetRegisterData(text("zz"), 3, 1, bytes({1}), 1), 1);
    EXPECT_EQ(driver.writeListSize(), 0);
    QByteArray data;
    driver.GetRegisterData(text("X"), 0, 1, data, 4);
    // Reading four bits from address 0 puts bit 3 into the fourth byte.
    EXPECT_EQ(data, bytes({0, 0, 0, 1}));
}

// Extreme counts and addresses must neither overflow nor allocate by the count asked for. The read
// is cut to 9000 words, 18000 bytes, and all are zero because no data came with the write.
TEST_F(HostWrites, HugeCountsStayBounded) {
    info.writeMode = 0;
    EXPECT_EQ(driver.SetRegisterData(text("D"), 0, 1, QByteArray(), INT_MAX), 1);
    QByteArray data;
    EXPECT_EQ(driver.GetRegisterData(text("D"), INT_MIN, 1, data, INT_MAX), 1);
    EXPECT_EQ(data.size(), 2 * 9000);
    EXPECT_EQ(data, QByteArray(2 * 9000, '\0'));
}

} // namespace
