// What the host is told about its writes and once-reads: exactly one true
// report each (also when the queue is full or the driver chose the ids),
// callbacks that call back into the driver, stations the link cannot address,
// and retry words the host may set to anything.
#include "address/address_tools.h"
#include "driver/driver.h"
#include "test_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using talmo::test::goodReply;

// One call of the finish callback, without its tag. Equality over all three fields lets a test
// compare the whole list at once, so a missing, extra or misordered report fails just as a wrong
// result does. In these tests result 1 means done and 2 means failed or refused.
struct Report {
    int id1, id2, result;
    bool operator==(const Report& o) const {
        return id1 == o.id1 && id2 == o.id2 && result == o.result;
    }
};

std::ostream& operator<<(std::ostream& out, const Report& r) {
    return out << "(" << r.id1 << ", " << r.id2 << ", " << r.result << ")";
}

// Global because the driver is handed record as a plain function, which has no way to carry a
// pointer to the fixture. SetUp empties it, so no test sees the reports of the one before.
std::vector<Report> reports;
// Runs inside FinishCallBack, after the report is recorded.
std::function<void()> insideCallBack;

void record(int /*tag*/, int id1, int id2, int result) {
    reports.push_back({id1, id2, result});
    // The report is stored first, so anything a nested call reports lands behind the report that
    // caused it.
    if (insideCallBack) {
        insideCallBack();
    }
}

QString text(const char* s) {
    return QString::fromLatin1(s);
}

// Runs fn on another thread; a call that does not return in time is a
// deadlock, and the process ends with a message rather than hang the run.
void returnsWithin(std::chrono::seconds limit, const std::function<void()>& fn) {
    // The task makes the end of fn visible through the future, which can be waited on with a time
    // limit; a thread can only be joined without one.
    std::packaged_task<void()> task(fn);
    std::future<void> done = task.get_future();
    std::thread worker(std::move(task));
    if (done.wait_for(limit) != std::future_status::ready) {
        std::fprintf(stderr, "driver call did not return: deadlock\n");
        // There is no way to go on from here: joining would hang, and destroying a joinable thread
        // ends the process anyway, without the message.
        std::abort();
    }
    // A ready future only says that fn has ended. The thread itself must still be joined before
    // worker is destroyed.
    worker.join();
}

// Shared ground for the tests below: a driver bound to info, with record as its callback. The
// driver reads info live, so a test can change a field after SetUp and the next driver call goes
// by the new value. A failed transfer is played by answering a frame with an empty reply.
class Outcomes : public ::testing::Test {
protected:
    void SetUp() override {
        reports.clear();
        insideCallBack = nullptr;
        // Blocks are cut to this size, so 48 words make three of them.
        info.maxFrameWords = 16;
        info.stationNo = 1;
        info.retryLimit = 0; // every failure abandons at once
        info.writeMode = 2;
        info.hostTag = 7;
        driver.SetComInfo(&info);
        driver.RegistCallBackFuncIntf(&record, nullptr);
    }
    // The hook usually captures locals of the test body by reference, and those are gone by now.
    // It must not outlive them.
    void TearDown() override { insideCallBack = nullptr; }

    // Serves the next frame with a good reply or none; -1 when there is none.
    int serve(bool good) {
        ComFrame* frame = driver.ComCommunication();
        if (frame == nullptr) {
            // Not necessarily the end of the work: the cycle also returns no frame when it rests
            // after five writes or once-reads in a row.
            return -1;
        }
        // An empty reply counts as a failure; with retryLimit 0 the frame is given up on this
        // first one.
        return driver.DataCom(good ? goodReply(*frame) : QByteArray());
    }
    // Leaves the link in error: a read abandoned.
    void breakLink() {
        ComVar read{};
        read.regType = text("D");
        read.count = 1;
        read.station = 1;
        driver.AddListReadVar(read);
        // This would also pass on -1, when no frame was sent at all, so the error flag is checked
        // as well. A failed ASSERT here leaves only this helper, not the test that called it.
        ASSERT_NE(serve(false), 1);
        ASSERT_TRUE(driver.linkErrorSet());
    }
    QByteArray imageWords(const char* type, int address, int station, int count) {
        QByteArray data;
        // The driver fills data and its return code is dropped. For D the result has two bytes a
        // word, so 9000 words come back as 18000 bytes.
        driver.GetRegisterData(text(type), address, station, data, count);
        return data;
    }
    size_t cacheEntries() {
        size_t n = 0;
        // Only the number is carried out of the callback; no reference to the image is kept after
        // it.
        driver.withImage([&](talmo::RegisterImage& image) { n = image.stationCache().size(); });
        return n;
    }

    ComInfo info{};
    Talmo_Vudivoru driver;
};

// ---- writes whose ids the driver chose ------------------------------------------

struct Target {
    const char* type;
    int address;
    int station;
    int count;
};

// Two writes queued one after the other, with the outcome each gets on the link. Both start at
// address 100, so the driver gives both the ids (0, 100) whatever their type, station or length.
struct IdCase {
    const char* name;
    Target first;
    bool firstGood;
    Target second;
    bool secondGood;
    int expectedResult; // of the one report for (0, 100)
};

class DriverIds : public Outcomes, public ::testing::WithParamInterface<IdCase> {};

// The single report for the shared ids may say 1 only if nothing the first write failed to store
// is still unwritten. With D100 to D101 failed and D100 alone rewritten, D101 is still missing, so
// the result is 2. With D100 failed and D100 to D101 written afterwards, everything is covered and
// the result is 1.
TEST_P(DriverIds, AFailureIsNeverFoldedIntoAnotherWritesSuccess) {
    const IdCase& c = GetParam();
    // Makes the station of each write count, which the case with stations 1 and 2 depends on.
    info.multiStation = 1;
    for (const Target& t : {c.first, c.second}) {
        driver.SetRegisterData(text(t.type), t.address, t.station, QByteArray(2 * t.count, '\1'),
                               t.count);
    }
    // Both writes keep a place of their own, even when the second goes to the very same register.
    // Otherwise there would be no second outcome to serve.
    ASSERT_EQ(driver.writeListSize(), 2);
    serve(c.firstGood);
    EXPECT_TRUE(reports.empty()) << "the first report waits for the later write";
    serve(c.secondGood);
    EXPECT_EQ(reports, (std::vector<Report>{{0, 100, c.expectedResult}}));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Reports, DriverIds,
    ::testing::Values(
        IdCase{"d_fails_m_succeeds", {"D", 100, 1, 1}, false, {"M", 100, 1, 1}, true, 2},
        IdCase{"d_succeeds_m_fails", {"D", 100, 1, 1}, true, {"M", 100, 1, 1}, false, 2},
        IdCase{"d_and_m_succeed", {"D", 100, 1, 1}, true, {"M", 100, 1, 1}, true, 1},
        IdCase{"station1_fails_station2_succeeds", {"D", 100, 1, 1}, false, {"D", 100, 2, 1}, true, 2},
        IdCase{"rewrite_succeeds_after_failure", {"D", 100, 1, 1}, false, {"D", 100, 1, 1}, true, 1},
        IdCase{"rewrite_fails_after_success", {"D", 100, 1, 1}, true, {"D", 100, 1, 1}, false, 2},
        IdCase{"shorter_rewrite_leaves_d101_unwritten", {"D", 100, 1, 2}, false, {"D", 100, 1, 1}, true, 2},
        IdCase{"longer_rewrite_covers_all", {"D", 100, 1, 1}, false, {"D", 100, 1, 2}, true, 1}),
    [](const ::testing::TestParamInfo<IdCase>& p) { return std::string(p.param.name); });
// clang-format on

TEST_F(Outcomes, HostChosenIdsNameOneVariableAndTheLaterOutcomeReports) {
    ComVar d{};
    d.id1 = 3;
    d.id2 = 4;
    d.direction = 1;
    d.regType = text("D");
    d.count = 1;
    d.data = QByteArray(2, '\1');
    // Same ids and address, another register type. Ids the driver picked would keep such a failure
    // apart.
    ComVar m = d;
    m.regType = text("M");
    driver.AddListWriteVar(d);
    driver.AddListWriteVar(m);
    serve(false);
    serve(true);
    // With ids from the host the pair itself names the variable, so D's failure gives way to M's
    // later success, and there is still just one report.
    EXPECT_EQ(reports, (std::vector<Report>{{3, 4, 1}}));
}

// ---- full queues -----------------------------------------------------------------

TEST_F(Outcomes, AWriteTheFullQueueRefusesIsReportedAndNeverShown) {
    breakLink(); // while the link is in error a queued write shows at once
    ComVar filler{};
    filler.id1 = 1;
    filler.direction = 1;
    filler.regType = text("D");
    filler.count = 1;
    // 1024 entries fill the queue. Their ids run from (1, 1000) to (1, 2023), so none can be
    // mistaken for the refused (0, 5000).
    for (int i = 0; i < 1024; ++i) {
        filler.id2 = i + 1000;
        filler.address = i;
        driver.AddListWriteVar(filler);
    }
    // The return value is the length of the queue. It stays at 1024 because the write was not
    // taken.
    EXPECT_EQ(driver.SetRegisterData(text("D"), 5000, 1, QByteArray("\x34\x12", 2), 1), 1024);
    EXPECT_EQ(driver.SetRegisterData(text("D"), 5000, 1, QByteArray("\x35\x12", 2), 1), 1024);
    // The link is in error, so an accepted write would already show here. Zeros prove that a
    // refused one leaves no trace in the image.
    EXPECT_EQ(imageWords("D", 5000, 1, 1), QByteArray(2, '\0'));
    EXPECT_TRUE(reports.empty()) << "reported on the communication thread, not the caller's";

    ASSERT_NE(driver.ComCommunication(), nullptr);
    EXPECT_EQ(reports, (std::vector<Report>{{0, 5000, 2}})) << "once for the ids they share";
    // The refused writes never took a place, and asking for a frame has not taken an entry out.
    EXPECT_EQ(driver.writeListSize(), 1024);
}

TEST_F(Outcomes, ARefusalWaitingBehindAPendingFrameIsReportedAtTheNextCall) {
    ComVar filler{};
    filler.direction = 1;
    filler.regType = text("D");
    filler.count = 1;
    // All of these go to D0 and differ only in id1, which is enough to keep them as separate
    // entries.
    for (int i = 0; i < 1024; ++i) {
        filler.id1 = i;
        driver.AddListWriteVar(filler);
    }
    ComFrame* pending = driver.ComCommunication();
    ASSERT_NE(pending, nullptr);
    filler.id1 = 5;
    filler.id2 = 55;
    // The frame that is out still holds its place in the queue, so there is no room for one more.
    EXPECT_EQ(driver.AddListWriteVar(filler), 1024);
    // While a frame waits for its reply, the same record is handed out again. The refusal has to
    // be reported on this path too, not only when a new frame is chosen.
    EXPECT_EQ(driver.ComCommunication(), pending);
    EXPECT_EQ(reports, (std::vector<Report>{{5, 55, 2}}));
}

TEST_F(Outcomes, AOnceReadTheFullQueueRefusesIsReported) {
    ComVar once{};
    once.id1 = 9;
    once.regType = text("D");
    once.count = 1;
    for (int i = 0; i < 1024; ++i) {
        once.id2 = i;
        once.address = i;
        // The call takes its argument by reference and may move the address on to the last block,
        // so each call gets a copy and once stays as it was.
        ComVar copy = once;
        driver.AddListOnceReadVar(copy);
    }
    once.id2 = 4242;
    once.address = 4242;
    EXPECT_EQ(driver.AddListOnceReadVar(once), 1024);
    ASSERT_NE(driver.ComCommunication(), nullptr);
    EXPECT_EQ(reports, (std::vector<Report>{{9, 4242, 2}}));
}

// A once-read is read whole or refused whole: when its blocks do not all fit
// the queue beside what it holds, none of them is sent and it reports 2, once.
struct FitCase {
    const char* name;
    int maxFrameWords;
    int count;  // D words from D0, ids (5, 7)
    int queued; // one-word once-reads queued first: D5000 on, ids (1, 0) on
    // True when queued plus the number of blocks is at most 1024: 1 + 1023 fits, 1 + 1024 does
    // not.
    bool fits;
};

// Makes a failing case show its name instead of its raw bytes.
std::ostream& operator<<(std::ostream& out, const FitCase& c) {
    return out << c.name;
}

class OnceReadFit : public Outcomes, public ::testing::WithParamInterface<FitCase> {};

// Queues some one-word reads, then the variable under test, and works out by hand which frames and
// reports must follow. The cycle is then run until the queue is empty and both lists are compared
// in full, so a stray block of a refused variable would show.
TEST_P(OnceReadFit, AVariableIsReadWholeOrRefusedWhole) {
    const FitCase& c = GetParam();
    // Must be set before anything is queued, since the blocks are cut when the read is added.
    info.maxFrameWords = c.maxFrameWords;
    ComVar once{};
    once.id1 = 1;
    once.regType = text("D");
    once.count = 1;
    for (int i = 0; i < c.queued; ++i) {
        once.id2 = i;
        once.address = 5000 + i;
        ComVar copy = once;
        driver.AddListOnceReadVar(copy);
    }
    ComVar whole = once;
    whole.id1 = 5;
    whole.id2 = 7;
    whole.address = 0;
    whole.count = c.count;
    // Division rounded up: 9000 words in frames of 8 give 9007 / 8 = 1125 blocks.
    const int blocks = (c.count + c.maxFrameWords - 1) / c.maxFrameWords;
    // A refusal leaves the length at what was queued before, without even the blocks there was
    // room for.
    EXPECT_EQ(driver.AddListOnceReadVar(whole), c.queued + (c.fits ? blocks : 0));
    // Holds for a refused read as well: 1125 blocks of 8 words end at address 1124 * 8 = 8992.
    EXPECT_EQ(whole.address, (blocks - 1) * c.maxFrameWords) << "its last block, as ever";

    // What goes out: byte address (D0 at 0x1C00, two bytes a word) and byte
    // count of each frame, in queue order.
    const auto asked = [](int address, int words) {
        // Upper-case hex padded with zeros to four and two digits. One word at D5000 is 0x1C00 +
        // 10000 = 0x4310, so the text is 431002.
        return QByteArray::number(0x1C00 + 2 * address, 16).toUpper().rightJustified(4, '0') +
               QByteArray::number(2 * words, 16).toUpper().rightJustified(2, '0');
    };
    std::vector<QByteArray> expectedFrames;
    std::vector<Report> expectedReports;
    if (!c.fits) {
        // The refusal comes before the other reports because the first cycle call delivers it,
        // ahead of any reply.
        expectedReports.push_back({5, 7, 2}); // at the first cycle call
    }
    for (int i = 0; i < c.queued; ++i) {
        expectedFrames.push_back(asked(5000 + i, 1));
        expectedReports.push_back({1, i, 1});
    }
    if (c.fits) {
        for (int k = 0; k < blocks; ++k) {
            const int address = k * c.maxFrameWords;
            expectedFrames.push_back(asked(address, std::min(c.maxFrameWords, c.count - address)));
        }
        // One report for the variable, after its last block, however many blocks it took.
        expectedReports.push_back({5, 7, 1});
    }

    std::vector<QByteArray> sent;
    // Five once-reads in a row, then a call without a frame: at most 1.2
    // calls a frame; far more means the queue never empties.
    for (int calls = 0; calls < 4000; ++calls) {
        ComFrame* frame = driver.ComCommunication();
        if (frame == nullptr) {
            // A call without a frame may be just a rest, so only an empty queue ends the loop.
            if (driver.onceReadListSize() == 0) {
                break;
            }
            continue;
        }
        // Skips the first five characters, the station among them, and keeps the four address
        // digits and two count digits that asked writes.
        sent.push_back(frame->request.mid(5, 6));
        ASSERT_EQ(driver.DataCom(goodReply(*frame)), 1);
    }
    EXPECT_EQ(driver.onceReadListSize(), 0);
    ASSERT_EQ(sent.size(), expectedFrames.size());
    EXPECT_EQ(sent, expectedFrames);
    EXPECT_EQ(reports, expectedReports);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    FullQueues, OnceReadFit,
    ::testing::Values(
        FitCase{"blocks_1024_empty_queue",       1, 1024,  0, true},
        FitCase{"blocks_1024_one_queued",        1, 1024,  1, false},
        FitCase{"blocks_1023_one_queued",        1, 1023,  1, true},
        FitCase{"blocks_1025_empty_queue",       1, 1025,  0, false},
        FitCase{"blocks_1025_three_queued",      1, 1025,  3, false},
        FitCase{"blocks_1030_empty_queue",       1, 1030,  0, false},
        FitCase{"blocks_1125_empty_queue",       8, 9000,  0, false},
        FitCase{"blocks_1125_one_queued",        8, 9000,  1, false},
        FitCase{"blocks_1000_24_queued",         1, 1000, 24, true},
        FitCase{"blocks_1000_25_queued",         1, 1000, 25, false}),
    [](const ::testing::TestParamInfo<FitCase>& p) { return std::string(p.param.name); });
// clang-format on

// The blocks of a once-read share its ids, and the host hears of the last:
// it says "read" only when every block was.
TEST_F(Outcomes, AOnceReadIsGoodOnlyWhenEveryBlockWasRead) {
    struct Case {
        const char* name;
        std::vector<bool> answered; // a good reply to each of the three blocks, or none
        int expectedResult;
    };
    const Case cases[] = {
        {"every_block_read", {true, true, true}, 1},
        {"first_abandoned", {false, true, true}, 2},
        {"middle_abandoned", {true, false, true}, 2},
        {"last_abandoned", {true, true, false}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases run on one driver, so each needs an empty report list and has to leave the
        // queue empty for the next.
        reports.clear();
        ComVar once{};
        once.id1 = 5;
        once.id2 = 7;
        once.regType = text("D");
        once.count = 48; // three blocks of 16 words
        EXPECT_EQ(driver.AddListOnceReadVar(once), 3);
        for (bool good : c.answered) {
            // After five once-reads in a row the cycle rests for one call.
            const int result = serve(good);
            // A -1 means the cycle rested and used up no block, so the same outcome is played once
            // more. A second -1 would mean a block is missing.
            ASSERT_NE(result == -1 ? serve(good) : result, -1);
        }
        EXPECT_EQ(driver.onceReadListSize(), 0);
        EXPECT_EQ(reports, (std::vector<Report>{{5, 7, c.expectedResult}}));
    }
}

// ---- calls from inside FinishCallBack ---------------------------------------------------

struct ReentryCase {
    const char* name;
    // Called inside the callback; returns the call's result.
    std::function<int(Talmo_Vudivoru&, ComInfo&)> call;
    // For the calls that add to a list this is the list's new length. ComCommunication is expected
    // to give no frame, even with a write queued just before, and DataCom to return 0.
    int expected;
    // What holds once the cycle call has returned.
    std::function<void(Talmo_Vudivoru&)> after;
};

class Reentry : public Outcomes, public ::testing::WithParamInterface<ReentryCase> {};

// A write is finished on a second thread, and its callback makes one driver call from inside the
// running cycle. A driver that held a lock over the callback which that call needs would hang, and
// returnsWithin turns that into a message.
TEST_P(Reentry, EveryExportWorksOrDoesNothingAndNoneDeadlocks) {
    const ReentryCase& c = GetParam();
    // No case expects this value, so it gives away a callback that never ran.
    int result = INT_MIN;
    bool called = false;
    insideCallBack = [&] {
        // Set before the call is made, so a callback caused by the call itself could not start it
        // again.
        if (!called) {
            called = true;
            result = c.call(driver, info);
        }
    };
    // The write whose end sets off the callback. The GetRegisterData case reads M3 back from
    // inside it and expects 1, so the value must be in the image before the host is told.
    driver.SetRegisterData(text("M"), 3, 1, QByteArray(1, '\1'), 1);
    returnsWithin(std::chrono::seconds(20), [&] { serve(true); });
    // Work queued from the callback waits for a later cycle call and adds no report to this one.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(result, c.expected);
    if (c.after) {
        c.after(driver);
    }
}

// A one-word D write with ids (2, address). Tests that need a read take it too and set direction
// to 0.
ComVar dWrite(int address) {
    ComVar v{};
    v.id1 = 2;
    v.id2 = address;
    v.direction = 1;
    v.regType = QStringLiteral("D");
    v.address = address;
    v.count = 1;
    v.station = 1;
    v.data = QByteArray("\x22\x11", 2);
    return v;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    FromTheCallBack, Reentry,
    ::testing::Values(
        ReentryCase{"SetRegisterData", [](Talmo_Vudivoru& d, ComInfo&) {return d.SetRegisterData(QStringLiteral("D"), 7, 1, QByteArray("\x22\x11", 2), 1);}, 1, [](Talmo_Vudivoru& d) {EXPECT_EQ(d.writeListSize(), 1);}},
        ReentryCase{"AddListWriteVar", [](Talmo_Vudivoru& d, ComInfo&) {return d.AddListWriteVar(dWrite(8));}, 1, [](Talmo_Vudivoru& d) {EXPECT_EQ(d.writeListSize(), 1);}},
        ReentryCase{"AddListOnceReadVar", [](Talmo_Vudivoru& d, ComInfo&) {ComVar v = dWrite(9); v.direction = 0; return d.AddListOnceReadVar(v);}, 1, [](Talmo_Vudivoru& d) {EXPECT_EQ(d.onceReadListSize(), 1);}},
        ReentryCase{"ReCreatReadVarList", [](Talmo_Vudivoru& d, ComInfo&) {ComReadItem item{}; item.regType = QStringLiteral("D"); item.count = 4; return d.ReCreatReadVarList({item});}, 1, [](Talmo_Vudivoru& d) {EXPECT_EQ(d.readListSize(), 1);}},
        ReentryCase{"AddListReadVar", [](Talmo_Vudivoru& d, ComInfo&) {ComVar v = dWrite(10); v.direction = 0; return d.AddListReadVar(v);}, 1, [](Talmo_Vudivoru& d) {EXPECT_EQ(d.readListSize(), 1);}},
        ReentryCase{"GetRegisterData", [](Talmo_Vudivoru& d, ComInfo&) {QByteArray data; const int r = d.GetRegisterData(QStringLiteral("M"), 3, 1, data, 1); return r == 1 && data == QByteArray(1, '\1') ? 1 : 0;}, 1, nullptr},
        ReentryCase{"ComCommunication", [](Talmo_Vudivoru& d, ComInfo&) {d.SetRegisterData(QStringLiteral("D"), 7, 1, QByteArray(2, '\0'), 1); return d.ComCommunication() == nullptr ? 0 : 1;}, 0, [](Talmo_Vudivoru& d) {EXPECT_EQ(d.pendingFrames(), 0);}},
        ReentryCase{"DataCom", [](Talmo_Vudivoru& d, ComInfo&) {QByteArray junk("junk"); return d.DataCom(junk);}, 0, nullptr},
        ReentryCase{"address tools", [](Talmo_Vudivoru&, ComInfo&) {int value = -1; QStringList texts; QVector<int> numbers; talmo::address::addrMutilCopy(QStringLiteral("D"), 0, 2, 1, texts, numbers, 1); const bool ok = talmo::address::addrStringToInt(QStringLiteral("X"), QStringLiteral("17")) == 15 && talmo::address::checkAddrCorrect(QStringLiteral("D"), QStringLiteral("5"), &value, 1, 1, 1) .isEmpty() && value == 5 && numbers.size() == 2; return ok ? 1 : 0;}, 1, nullptr},
        ReentryCase{"SetComInfo and RegistCallBackFuncIntf", [](Talmo_Vudivoru& d, ComInfo& info) {d.SetComInfo(&info); d.RegistCallBackFuncIntf(&record, nullptr); d.FlashLocalRegister(nullptr, nullptr, nullptr); return 1;}, 1, nullptr}),
    [](const ::testing::TestParamInfo<ReentryCase>& p) {
        std::string name = p.param.name;
        // GoogleTest accepts only letters, digits and underscores in these names, and some cases
        // have spaces in theirs.
        for (char& ch : name) {
            if (ch == ' ') {
                ch = '_';
            }
        }
        return name;
    });
// clang-format on

TEST_F(Outcomes, EachFinishedWriteMayQueueTheNext) {
    constexpr int kWrites = 20;
    int queued = 1;
    // Each report queues one more write until 20 have been queued, so the queue is refilled from
    // inside the very call that finishes its only entry.
    insideCallBack = [&] {
        if (queued < kWrites) {
            driver.SetRegisterData(text("D"), queued, 1, QByteArray(2, '\1'), 1);
            ++queued;
        }
    };
    driver.SetRegisterData(text("D"), 0, 1, QByteArray(2, '\1'), 1);
    returnsWithin(std::chrono::seconds(20), [&] {
        // After five writes in a row the cycle rests for one call; two calls
        // in a row without a frame mean there is nothing left.
        for (int idle = 0, guard = 0; idle < 2 && guard < 10 * kWrites; ++guard) {
            // A served frame sets the count back to 0, so a single rest does not end the loop. The
            // guard of 200 calls stops a chain that would never end.
            idle = serve(true) == -1 ? idle + 1 : 0;
        }
    });
    ASSERT_EQ(reports.size(), static_cast<size_t>(kWrites));
    for (int i = 0; i < kWrites; ++i) {
        // Ids are (0, address), so this shows D0 to D19 finished in the order queued, each
        // reported once.
        EXPECT_EQ(reports[static_cast<size_t>(i)], (Report{0, i, 1}));
    }
}

// ---- stations --------------------------------------------------------------------------

TEST_F(Outcomes, MultiStationNeverAddressesAStationTheLinkCannotCarry) {
    info.multiStation = 1;
    // Cut to 8 bits these would be stations 0, 1 and 255, which are real addresses, so a frame
    // sent for them would reach the wrong device.
    for (int station : {256, 257, -1}) {
        SCOPED_TRACE(station);
        reports.clear();
        driver.SetRegisterData(text("D"), 100, station, QByteArray("\x34\x12", 2), 1);
        EXPECT_EQ(driver.ComCommunication(), nullptr) << "no frame for it, so none for station 01";
        // Though it never went out, the write still gets its one report, from the cycle call that
        // passed over it.
        EXPECT_EQ(reports, (std::vector<Report>{{0, 100, 2}}));
        EXPECT_EQ(imageWords("D", 0, station, 9000), QByteArray(18000, '\0'));
        ComVar read = dWrite(0);
        read.direction = 0;
        read.station = station;
        driver.AddListReadVar(read);
        EXPECT_EQ(driver.ComCommunication(), nullptr);
        EXPECT_EQ(driver.readListSize(), 0) << "an entry that can never be sent leaves the list";
    }
    // Neither the refused writes and reads nor the look at the image above may create a cache
    // entry for such a station.
    EXPECT_EQ(cacheEntries(), 0u);

    breakLink(); // a queued write goes straight into the image now, but not for station 300
    // It is accepted into the queue, hence 1; it is dropped only when its turn comes.
    EXPECT_EQ(driver.SetRegisterData(text("D"), 5, 300, QByteArray("\x34\x12", 2), 1), 1);
    EXPECT_EQ(cacheEntries(), 0u);

    driver.SetRegisterData(text("D"), 5, 255, QByteArray("\x34\x12", 2), 1);
    // One call passes over the write for station 300 and goes on to the next entry, so the frame
    // is already the one for station 255.
    ComFrame* frame = driver.ComCommunication();
    ASSERT_NE(frame, nullptr);
    // The station is two hex digits after the first character, which makes 255 the highest that
    // fits.
    EXPECT_EQ(frame->request.mid(1, 2), QByteArray("FF"));
}

TEST_F(Outcomes, SingleStationSendsTheLowBitsOfStationNo) {
    // 257 is 0x101, and its low 8 bits are 1. The station 0 passed to SetRegisterData has no say
    // in this mode.
    info.stationNo = 257;
    driver.SetRegisterData(text("D"), 5, 0, QByteArray("\x34\x12", 2), 1);
    ComFrame* frame = driver.ComCommunication();
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->request.mid(1, 2), QByteArray("01"));
}

// ---- retry words ---------------------------------------------------------------------------

struct RetryCase {
    const char* name;
    int failCount;
    int retryLimit;
    int expectedResult; // of DataCom for an empty reply
    int expectedFailCount;
};

class RetryWords : public Outcomes, public ::testing::WithParamInterface<RetryCase> {};

// The frame is retried while failCount, with negatives taken as 0, is below retryLimit; DataCom
// then returns 0 and the count goes up by one. Otherwise the frame is abandoned, DataCom returns
// 41 and the count goes back to 0. A count of 2 with limit 3 is retried and becomes 3, while
// INT_MAX against INT_MAX is abandoned, so the count is never raised past its range.
TEST_P(RetryWords, AnyValueTheHostWritesBehavesAsDocumented) {
    const RetryCase& c = GetParam();
    driver.SetRegisterData(text("D"), 5, 1, QByteArray(2, '\0'), 1);
    ASSERT_NE(driver.ComCommunication(), nullptr);
    // Written while the frame is out, so DataCom meets exactly these values.
    info.failCount = c.failCount;
    info.retryLimit = c.retryLimit;
    EXPECT_EQ(driver.DataCom(QByteArray()), c.expectedResult);
    EXPECT_EQ(info.failCount, c.expectedFailCount);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Limits, RetryWords,
    ::testing::Values(
        RetryCase{"count_at_max_abandons", INT_MAX, 2, 41, 0},
        RetryCase{"count_and_limit_at_max_abandon", INT_MAX, INT_MAX, 41, 0},
        RetryCase{"limit_at_max_retries", 0, INT_MAX, 0, 1},
        RetryCase{"negative_count_counts_from_zero", -5, 2, 0, 1},
        RetryCase{"lowest_count_counts_from_zero", INT_MIN, 1, 0, 1},
        RetryCase{"negative_count_no_retries", -5, 0, 41, 0},
        RetryCase{"negative_limit_abandons_at_once", 0, -3, 41, 0},
        RetryCase{"ordinary_retry", 2, 3, 0, 3}),
    [](const ::testing::TestParamInfo<RetryCase>& p) { return std::string(p.param.name); });
// clang-format on

} // namespace
