// The communication cycle: which job comes next, how replies are judged,
// retried and abandoned, how jobs are settled and reported.
#include "driver/driver.h"
#include "test_bytes.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Drives the communication cycle by hand, without a real line: ComCommunication gives the next
// frame, the test makes up a reply or a failure, and DataCom judges it and returns a status
// number. The fixture shares one ComInfo with the driver, through which tests set the retry limit
// and read back the fail count and the end of a read cycle. Settled jobs are reported to a
// callback that collects them in a global list. A frame stays pending until DataCom settles it, so
// the two calls must alternate for the queue to move on.
QString text(const char* s) {
    return QLatin1String(s);
}

using talmo::test::goodReply;

// One callback as the driver made it. The tag is the hostTag set in the fixture; in these tests
// result 1 stands for a job that was done and 2 for one that was given up.
struct Call {
    int tag, id1, id2, result;
    bool operator==(const Call& o) const {
        return tag == o.tag && id1 == o.id1 && id2 == o.id2 && result == o.result;
    }
};
// Global because the callback is registered as a plain function pointer, which has no place for a
// pointer to the fixture.
std::vector<Call> calls;
void record(int tag, int id1, int id2, int result) {
    calls.push_back({tag, id1, id2, result});
}

class Cycle : public ::testing::Test {
protected:
    void SetUp() override {
        // The list outlives each fixture, so calls from the test before would otherwise be counted
        // here.
        calls.clear();
        info.maxFrameWords = 16;
        info.stationNo = 1;
        info.retryLimit = 3;
        info.writeMode = 2;
        info.hostTag = 11;
        // The driver gets the address and works on this very object: tests change retryLimit later
        // without registering it again, and read failCount and readCycleDone from it.
        driver.SetComInfo(&info);
        driver.RegistCallBackFuncIntf(&record, nullptr);
    }

    // Direction 1 is a write and 0 a read. Only a write carries data, two bytes for each counted
    // unit, which fits the word register D.
    static ComVar var(const char* type, int32_t address, int32_t count, int32_t id1, int32_t id2,
                      int32_t direction) {
        ComVar v{};
        v.id1 = id1;
        v.id2 = id2;
        v.direction = direction;
        v.regType = QLatin1String(type);
        v.address = address;
        v.count = count;
        v.station = 1;
        if (direction == 1) {
            v.data = QByteArray(2 * count, '\1');
        }
        return v;
    }
    void addWrite(int32_t id1, int32_t id2, int32_t address = 0) {
        driver.AddListWriteVar(var("D", address, 1, id1, id2, 1));
    }
    void addRead(int32_t id1, int32_t address) {
        driver.AddListReadVar(var("D", address, 1, id1, 0, 0));
    }

    // Serves one frame with a good reply; returns the variable it carried.
    ComVar serveGood() {
        ComFrame* frame = driver.ComCommunication();
        EXPECT_NE(frame, nullptr);
        if (frame == nullptr) {
            return {};
        }
        // Copied before DataCom, which settles the job and ends the frame's time as the pending
        // one.
        const ComVar sent = frame->var;
        EXPECT_EQ(driver.DataCom(goodReply(*frame)), 1);
        return sent;
    }

    // Declared before the driver and so destroyed after it; the driver never holds a pointer to a
    // dead object.
    ComInfo info{};
    Talmo_Vudivoru driver;
};

TEST_F(Cycle, IdleCallsReturnNullAndMarkTheReadCycleDone) {
    info.readCycleDone = 0;
    EXPECT_EQ(driver.ComCommunication(), nullptr);
    EXPECT_EQ(info.readCycleDone, 1);
    EXPECT_EQ(driver.ComCommunication(), nullptr);
    EXPECT_EQ(driver.currentJobKind(), kJobNone);
}

TEST_F(Cycle, FiveWritesInARowThenARest) {
    for (int i = 1; i <= 6; ++i) {
        addWrite(i, i);
    }
    for (int i = 1; i <= 5; ++i) {
        EXPECT_EQ(serveGood().id1, i);
    }
    // The sixth write is still queued, yet this call gives nothing: after five writes in a row
    // there is one empty turn, and then the count starts anew.
    EXPECT_EQ(driver.ComCommunication(), nullptr);
    EXPECT_EQ(serveGood().id1, 6);
}

TEST_F(Cycle, WritesComeFirstThenReadsRotate) {
    addWrite(1, 1);
    addWrite(2, 2);
    addWrite(3, 3);
    addRead(0, 100);
    addRead(0, 200);
    std::vector<int> order;
    for (int i = 0; i < 7; ++i) {
        const ComVar sent = serveGood();
        // Writes are recorded by id (1 to 3) and reads by address (100, 200), so one list shows
        // both without overlap. Reads stay in their list after a good reply and come round again.
        order.push_back(sent.direction == 1 ? sent.id1 : sent.address);
    }
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 100, 200, 100, 200}));
}

TEST_F(Cycle, OnceReadsGetFiveTurnsBetweenWritesAndReads) {
    // The content of these reads does not matter; they only give the cycle a read job to turn to
    // after five once-reads.
    for (int i = 1; i <= 6; ++i) {
        driver.AddListReadVar(var("D", 0, 1, 0, 0, 0));
    }
    ComVar once = var("D", 50, 1, 7, 7, 0);
    std::vector<int> kinds;
    for (int i = 0; i < 6; ++i) {
        once.address = 50 + i;
        once.id2 = i;
        driver.AddListOnceReadVar(once);
    }
    addWrite(1, 1);
    for (int i = 0; i < 8; ++i) {
        serveGood();
        // Asked after DataCom, and still the kind of the job just served: 1 for a write, 2 for a
        // once-read, 0 for a cyclic read.
        kinds.push_back(driver.currentJobKind());
    }
    // write, five once-reads, a read job (which resets the counters), the
    // sixth once-read.
    EXPECT_EQ(kinds, (std::vector<int>{1, 2, 2, 2, 2, 2, 0, 2}));
}

TEST_F(Cycle, PlcThatNeverAnswersIsRetriedThenAbandoned) {
    addWrite(5, 9);
    addRead(0, 100);
    // With a limit of 3 the first three failures return 0 and keep the job for another try. The
    // fourth abandons it, so the frame is sent four times in all.
    for (int i = 1; i <= 3; ++i) {
        ASSERT_NE(driver.ComCommunication(), nullptr);
        EXPECT_EQ(driver.DataCom(QByteArray()), 0);
        EXPECT_EQ(info.failCount, i);
    }
    ASSERT_NE(driver.ComCommunication(), nullptr);
    // Abandoning does several things at once: it returns the error number, clears the fail count,
    // sets the link error, removes the write and reports it with result 2.
    EXPECT_EQ(driver.DataCom(QByteArray()), 46); // 41 + id1
    EXPECT_EQ(info.failCount, 0);
    EXPECT_TRUE(driver.linkErrorSet());
    EXPECT_EQ(driver.writeListSize(), 0);
    EXPECT_EQ(calls, (std::vector<Call>{{11, 5, 9, 2}}));

    // A read job that is abandoned moves to the tail like a good one.
    addRead(0, 200);
    // At limit 0 the first failure already abandons the job. One byte is too short a reply, whose
    // number is 71 + id1, here 71 + 0.
    info.retryLimit = 0;
    ComFrame* frame = driver.ComCommunication();
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->var.address, 100);
    EXPECT_EQ(driver.DataCom(QByteArray("x")), 71);
    EXPECT_EQ(driver.readListSnapshot().front().address, 200);
    // The next good reply clears the link error.
    serveGood();
    EXPECT_FALSE(driver.linkErrorSet());
}

// Good replies do not clear the fail count. With a limit of 2 the failures at steps 0 and 2 raise
// it to 1 and 2 and return 0; the one at step 4 makes it 3 and returns 11, despite the good
// replies between them.
TEST_F(Cycle, FailuresCountAcrossGoodRepliesUntilAnAbandonment) {
    info.retryLimit = 2;
    for (int i = 0; i < 3; ++i) {
        addRead(0, 10 * i);
    }
    const std::vector<int> expected{0, 1, 0, 1, 11}; // fail, good, fail, good, fail
    std::vector<int> got;
    for (size_t i = 0; i < expected.size(); ++i) {
        ComFrame* frame = driver.ComCommunication();
        ASSERT_NE(frame, nullptr);
        QByteArray reply = goodReply(*frame);
        if (i % 2 == 0) {
            reply[0] = 0x15; // NAK instead of ACK
        }
        got.push_back(driver.DataCom(reply));
    }
    EXPECT_EQ(got, expected);
}

// The expected number is a base plus id1: 41 for no reply, 71 for a wrong length, 11 for a wrong
// checksum, first byte or direction. Thus a long reply with id 11 gives 82 and a bad checksum with
// id 4 gives 15. Ids 12 and -1 add nothing, so an empty reply gives plain 41 for both.
struct ReplyCase {
    const char* name;
    int id1;
    int direction;
    int mangle; // 0 none, 1 empty, 2 one byte long, 3 one short, 4 checksum, 5 first byte
    int expected;
};

class Judging : public Cycle, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(Judging, StatusNumbers) {
    const ReplyCase& c = GetParam();
    // Makes the first failure final, so that DataCom returns the error number and not the 0 of a
    // retry.
    info.retryLimit = 0;
    // Goes through the read list whatever the direction, so the rows with direction 1 and 3 show
    // that the reply is judged by the variable's direction and not by the list it came from.
    driver.AddListReadVar(var("D", 0, 1, c.id1, 0, c.direction));
    ComFrame* frame = driver.ComCommunication();
    ASSERT_NE(frame, nullptr);
    QByteArray reply = goodReply(*frame);
    switch (c.mangle) {
    case 1:
        reply.clear();
        break;
    case 2:
        reply.append('0');
        break;
    case 3:
        reply.chop(1);
        break;
    case 4:
        reply[reply.size() - 1] = reply.at(reply.size() - 1) == '0' ? '1' : '0';
        break;
    case 5:
        reply[0] = 'A';
        break;
    default:
        break;
    }
    EXPECT_EQ(driver.DataCom(reply), c.expected);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Replies, Judging,
    ::testing::Values(
        ReplyCase{"good_read", 0, 0, 0, 1},
        ReplyCase{"good_ack", 3, 1, 0, 1},
        ReplyCase{"empty_id5", 5, 0, 1, 46},
        ReplyCase{"empty_id12", 12, 0, 1, 41},
        ReplyCase{"empty_idneg", -1, 0, 1, 41},
        ReplyCase{"long_id11", 11, 0, 2, 82},
        ReplyCase{"short", 2, 0, 3, 73},
        ReplyCase{"checksum", 4, 0, 4, 15},
        ReplyCase{"not_ack", 0, 0, 5, 11},
        ReplyCase{"direction3", 1, 3, 0, 12}),
    [](const ::testing::TestParamInfo<ReplyCase>& p) { return std::string(p.param.name); });
// clang-format on

TEST_F(Cycle, DuplicateWritesAreReportedOnceAtTheLast) {
    // Same ids but different addresses: duplicates are recognised by their ids. The first one done
    // is passed over in silence because another with the same ids still waits, so the host hears
    // once, when the last is settled.
    addWrite(4, 4, 10);
    addWrite(4, 4, 11);
    serveGood();
    EXPECT_TRUE(calls.empty());
    serveGood();
    EXPECT_EQ(calls, (std::vector<Call>{{11, 4, 4, 1}}));
}

TEST_F(Cycle, SecondRegistrationReplacesTheCallback) {
    // Static, because only a lambda without captures turns into a plain function pointer, and a
    // static can be used without capture. It is set to 0 again since it keeps its value when the
    // test is repeated in one process.
    static int otherCalls = 0;
    otherCalls = 0;
    driver.RegistCallBackFuncIntf([](int, int, int, int) { ++otherCalls; }, nullptr);
    addWrite(1, 1);
    serveGood();
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(otherCalls, 1);
    driver.RegistCallBackFuncIntf(nullptr, nullptr);
    addWrite(2, 2);
    serveGood(); // no callback registered: skipped, not called
    EXPECT_EQ(otherCalls, 1);
}

TEST_F(Cycle, ReadCycleIsDoneAtTheReplyAfterTheLastEntry) {
    QList<ComReadItem> items;
    ComReadItem a{};
    a.regType = text("D");
    a.address = 0;
    a.count = 1;
    ComReadItem b = a;
    b.address = 100;
    items << a << b;
    // Rebuilding the list also clears readCycleDone. With two entries it is set at the third good
    // reply, when the cycle has come round to the first entry again, and not at the second.
    ASSERT_EQ(driver.ReCreatReadVarList(items), 2);
    EXPECT_EQ(info.readCycleDone, 0);
    serveGood();
    serveGood();
    EXPECT_EQ(info.readCycleDone, 0);
    serveGood();
    EXPECT_EQ(info.readCycleDone, 1);

    info.readCycleDone = 0;
    serveGood();
    ASSERT_NE(driver.ComCommunication(), nullptr);
    // The limit is 3, so this failure is only a retry, but the replies counted before it are lost:
    // three more good ones are needed, not two.
    EXPECT_EQ(driver.DataCom(QByteArray()), 0); // a failure restarts the count
    serveGood();
    serveGood();
    EXPECT_EQ(info.readCycleDone, 0);
    serveGood();
    EXPECT_EQ(info.readCycleDone, 1);
}

// The pending frame keeps its own variable, address 100, although the new list no longer holds it.
// Its good reply still moves the head of the list to the tail, so 1000 goes behind 2000 without
// having been read.
TEST_F(Cycle, RebuildWhileAReadIsPendingRotatesTheNewList) {
    addRead(0, 100);
    ComFrame* frame = driver.ComCommunication();
    ASSERT_NE(frame, nullptr);
    QList<ComReadItem> items;
    ComReadItem a{};
    a.regType = text("D");
    a.address = 1000;
    a.count = 1;
    ComReadItem b = a;
    b.address = 2000;
    items << a << b;
    driver.ReCreatReadVarList(items);
    EXPECT_EQ(driver.ComCommunication(), frame); // still pending, sent unchanged
    EXPECT_EQ(frame->var.address, 100);
    EXPECT_EQ(driver.DataCom(goodReply(*frame)), 1);
    EXPECT_EQ(driver.readListSnapshot().front().address, 2000);
}

TEST_F(Cycle, EntriesWithoutAFrameAreSettledAndTheNextJobStarts) {
    driver.AddListWriteVar(var("X", 0, 1, 1, 1, 1));
    driver.AddListWriteVar(var("d", 0, 1, 2, 2, 1));
    ComVar once = var("zz", 0, 1, 3, 3, 0);
    driver.AddListOnceReadVar(once);
    driver.AddListReadVar(var("Q", 0, 1, 0, 0, 0));
    addRead(0, 100);
    // One call works through all four entries that yield no frame and goes on to the valid read.
    // The two writes and the once-read are reported with result 2; the cyclic read is removed
    // without a report.
    ComFrame* frame = driver.ComCommunication();
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->var.address, 100);
    EXPECT_EQ(calls, (std::vector<Call>{{11, 1, 1, 2}, {11, 2, 2, 2}, {11, 3, 3, 2}}));
    EXPECT_EQ(driver.writeListSize(), 0);
    EXPECT_EQ(driver.onceReadListSize(), 0);
    EXPECT_EQ(driver.readListSize(), 1);
}

// Ranges are cut down to the part inside the area, and the frame shows the result. For D from -5
// with 10 words, D0 to D4 remain: address 1C00 and 5 * 2 = 0A bytes. For D8998 with 4 words two
// remain: 1C00 + 2 * 8998 = 624C, 04 bytes. M counts bits by address but bytes by count, so -16
// with 4 bytes covers bits -16 to 15 and leaves two bytes.
TEST_F(Cycle, HostReadVariablesAreReadOnlyWhereTheyLieInTheirArea) {
    struct Case {
        const char* name;
        const char* type;
        int32_t address;
        int32_t count;    // as the host gives it: bytes for bits, units for words
        const char* sent; // address and count digits of the frame; nullptr: no frame
    };
    // clang-format off
    const Case cases[] = {
        {"D_below_0",          "D",    -100, 10,  nullptr},
        {"D_past_the_end",     "D",    9000, 4,   nullptr},
        {"D_count_0",          "D",    5,    0,   nullptr},
        {"D_across_0",         "D",    -5,   10,  "1C000A"},   // D0..D4: 5 words
        {"D_across_the_end",   "D",    8998, 4,   "624C04"},   // D8998, D8999
        {"M_across_0",         "M",    -16,  4,   "008002"},   // bytes 0, 1 of M
        {"32CV_across_the_end","32CV", 54,   6,   "1AD808"},   // counters 54, 55
        {"X_inside",           "X",    8,    2,   "000102"},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new driver for each row, since a readable entry stays in the list and would be served
        // again in the next row.
        Talmo_Vudivoru fresh;
        fresh.SetComInfo(&info);
        fresh.AddListReadVar(var(c.type, c.address, c.count, 0, 0, 0));
        ComFrame* frame = fresh.ComCommunication();
        if (c.sent == nullptr) {
            EXPECT_EQ(frame, nullptr);
            EXPECT_EQ(fresh.readListSize(), 0) << "an entry that can never be read leaves the list";
            continue;
        }
        ASSERT_NE(frame, nullptr);
        // Skips the lead byte, two station and two command characters, then takes four address and
        // two count digits.
        EXPECT_EQ(frame->request.mid(5, 6), QByteArray(c.sent));
        EXPECT_EQ(fresh.DataCom(goodReply(*frame, '1')), 1);
        EXPECT_EQ(fresh.readListSize(), 1) << "the entry stays and is read again";
    }
}

// A reply that nobody waits for must not count as a failure, or stray bytes on the line could use
// up the retries of the next job.
TEST_F(Cycle, DataComWithoutAPendingFrameChangesNothing) {
    info.failCount = 2;
    EXPECT_EQ(driver.DataCom(QByteArray("junk")), 0);
    EXPECT_EQ(info.failCount, 2);
    EXPECT_FALSE(driver.linkErrorSet());
}

TEST_F(Cycle, WriteShowsInTheImageWhenItsFrameIsBuilt) {
    QByteArray data;
    driver.SetRegisterData(text("D"), 10, 1, QByteArray("\x34\x12", 2), 1);
    driver.GetRegisterData(text("D"), 10, 1, data, 1);
    // The write is only queued so far, so the image still holds zeros; building the frame is what
    // copies the value in.
    EXPECT_EQ(data, QByteArray(2, '\0'));
    ASSERT_NE(driver.ComCommunication(), nullptr);
    driver.GetRegisterData(text("D"), 10, 1, data, 1);
    EXPECT_EQ(data, QByteArray("\x34\x12", 2));
}

TEST_F(Cycle, WhileTheLinkIsDownHostWritesGoStraightIntoTheImage) {
    info.retryLimit = 0;
    addRead(0, 100);
    ASSERT_NE(driver.ComCommunication(), nullptr);
    driver.DataCom(QByteArray());
    ASSERT_TRUE(driver.linkErrorSet());
    driver.SetRegisterData(text("D"), 10, 1, QByteArray("\x34\x12", 2), 1);
    QByteArray data;
    driver.GetRegisterData(text("D"), 10, 1, data, 1);
    EXPECT_EQ(data, QByteArray("\x34\x12", 2));
    // The value is visible at once, but the write is queued as well, so it is still sent to the
    // station later.
    EXPECT_EQ(driver.writeListSize(), 1);
}

// The caller holds the frame by pointer while both lists grow by 1000 entries. The frame must
// therefore not live in storage that moves when a list grows; pointer and bytes are both compared.
TEST_F(Cycle, PendingFrameStaysPutWhileTheListsGrow) {
    addWrite(1, 1);
    ComFrame* frame = driver.ComCommunication();
    ASSERT_NE(frame, nullptr);
    const QByteArray sent = frame->request;
    for (int i = 0; i < 1000; ++i) {
        addWrite(2, i);
        addRead(0, i);
    }
    EXPECT_EQ(driver.ComCommunication(), frame);
    EXPECT_EQ(frame->request, sent);
}

} // namespace
