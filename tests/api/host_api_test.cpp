// Drives the built shared library the way a host does: loads it at run time,
// resolves the exports by name and calls nothing else.
#include "Talmo_Vudivoru.h"
#include "test_bytes.h"

#include <QLibrary>

#include <gtest/gtest.h>

#include <cstddef>

// The host-visible layout: a host with its own copy of these records must
// agree with the driver on every offset.
static_assert(sizeof(ComInfo) == 32 * sizeof(int32_t), "ComInfo is 32 words");
// The offsets count words from zero and the messages from one, so index 4 times 4 bytes is "word
// 5".
static_assert(offsetof(ComInfo, maxFrameWords) == 4 * 4, "word 5");
static_assert(offsetof(ComInfo, stationNo) == 6 * 4, "word 7");
static_assert(offsetof(ComInfo, failCount) == 8 * 4, "word 9");
static_assert(offsetof(ComInfo, bindReset1) == 10 * 4, "word 11");
static_assert(offsetof(ComInfo, bindReset2) == 13 * 4, "word 14");
static_assert(offsetof(ComInfo, readCycleDone) == 17 * 4, "word 18");
static_assert(offsetof(ComInfo, hostTag) == 18 * 4, "word 19");

namespace {

using talmo::test::bytes;

// The pointer types are taken from the header's declarations with decltype, which refers to no
// symbol at link time. A changed signature in the header therefore reaches the calls below at
// compile time, while the addresses come from the loaded library alone.
struct Exports {
    decltype(&SetComInfo) setComInfo = nullptr;
    decltype(&FlashLocalRegister) flashLocalRegister = nullptr;
    decltype(&RegistCallBackFuncIntf) registCallBack = nullptr;
    decltype(&AddListReadVar) addListReadVar = nullptr;
    decltype(&AddListWriteVar) addListWriteVar = nullptr;
    decltype(&AddListOnceReadVar) addListOnceReadVar = nullptr;
    decltype(&ReCreatReadVarList) reCreatReadVarList = nullptr;
    decltype(&ComCommunication) comCommunication = nullptr;
    decltype(&DataCom) dataCom = nullptr;
    decltype(&GetRegisterData) getRegisterData = nullptr;
    decltype(&SetRegisterData) setRegisterData = nullptr;
    decltype(&AddrStringToInt) addrStringToInt = nullptr;
    decltype(&CheckAddrCorrect) checkAddrCorrect = nullptr;
    decltype(&AddrMutilCopy) addrMutilCopy = nullptr;
};

// Fn is deduced from the member passed in, so the cast always fits the declared type. ASSERT_NE
// returns from this function only, so the caller goes on to the next name and one run lists each
// missing export.
template <typename Fn> void resolve(QLibrary& lib, const char* name, Fn& fn) {
    fn = reinterpret_cast<Fn>(lib.resolve(name));
    ASSERT_NE(fn, nullptr) << "missing export " << name;
}

class HostApi : public ::testing::Test {
protected:
    // Runs once for the whole suite: the tests share one loaded library and the driver state in
    // it. A test must therefore set up what it depends on, such as its record, callback or read
    // list.
    static void SetUpTestSuite() {
        library = new QLibrary(QStringLiteral(TALMO_LIBRARY_PATH));
        ASSERT_TRUE(library->load()) << library->errorString().toStdString();
        resolve(*library, "SetComInfo", fn.setComInfo);
        resolve(*library, "FlashLocalRegister", fn.flashLocalRegister);
        resolve(*library, "RegistCallBackFuncIntf", fn.registCallBack);
        resolve(*library, "AddListReadVar", fn.addListReadVar);
        resolve(*library, "AddListWriteVar", fn.addListWriteVar);
        resolve(*library, "AddListOnceReadVar", fn.addListOnceReadVar);
        resolve(*library, "ReCreatReadVarList", fn.reCreatReadVarList);
        resolve(*library, "ComCommunication", fn.comCommunication);
        resolve(*library, "DataCom", fn.dataCom);
        resolve(*library, "GetRegisterData", fn.getRegisterData);
        resolve(*library, "SetRegisterData", fn.setRegisterData);
        resolve(*library, "AddrStringToInt", fn.addrStringToInt);
        resolve(*library, "CheckAddrCorrect", fn.checkAddrCorrect);
        resolve(*library, "AddrMutilCopy", fn.addrMutilCopy);
    }
    static void TearDownTestSuite() {
        // Unloading destroys the driver object with whatever it still holds.
        fn.setComInfo(nullptr);
        // Deleting a QLibrary doesn't unload it, so the unload is explicit and its answer is
        // checked.
        EXPECT_TRUE(library->unload());
        delete library;
        library = nullptr;
    }

    static QLibrary* library;
    static Exports fn;
};

QLibrary* HostApi::library = nullptr;
Exports HostApi::fn;

// Holds the arguments of the latest callback and the number of calls so far, so a test can tell
// one report from several.
struct Finished {
    int tag = 0, id1 = 0, id2 = 0, result = 0, calls = 0;
};
// File scope, because the driver takes a plain function pointer that can't carry a test object.
// Tests reset it before the cycle they measure.
Finished finished;
void onFinished(int tag, int id1, int id2, int result) {
    // The right side is built completely before the assignment, so calls still reads the old count
    // here.
    finished = {tag, id1, id2, result, finished.calls + 1};
}

// Runs the host loop until the driver has nothing more to send or `limit`
// frames went out; answers every frame through `answer`.
template <typename Answer> int runLoop(const Exports& fn, int limit, Answer answer) {
    // Returns the number of frames answered. A result equal to limit means the loop was stopped by
    // the limit, not by the driver running out.
    int frames = 0;
    // The limit is tested before the next frame is asked for, so no frame is fetched and then left
    // unanswered.
    while (frames < limit) {
        ComFrame* frame = fn.comCommunication();
        if (frame == nullptr) {
            break;
        }
        ++frames;
        QByteArray reply = answer(*frame);
        fn.dataCom(&reply);
    }
    return frames;
}

TEST_F(HostApi, ImageRoundTripWithoutAPlc) {
    ComInfo info{};
    info.maxFrameWords = 16;
    info.stationNo = 1;
    info.writeMode = 0;
    // A nonzero start value makes the clearing visible: binding writes 0 back into the caller's
    // own record.
    info.bindReset1 = 42;
    fn.setComInfo(&info);
    EXPECT_EQ(info.bindReset1, 0);

    QString d = QStringLiteral("D");
    // The count is in words and the data in bytes, low byte first: two words need four bytes, here
    // 0x1234 and 0x0056.
    EXPECT_EQ(fn.setRegisterData(d, 100, 1, bytes({0x34, 0x12, 0x56, 0x00}), 2), 1);
    QByteArray data;
    EXPECT_EQ(fn.getRegisterData(d, 100, 1, data, 2), 1);
    EXPECT_EQ(data, bytes({0x34, 0x12, 0x56, 0x00}));
    QString unknown = QStringLiteral("sd");
    QByteArray untouched = bytes({7});
    // For this type text the call still returns 1 but leaves the buffer as it was, so the return
    // value alone doesn't show that data was read.
    EXPECT_EQ(fn.getRegisterData(unknown, 0, 1, untouched, 4), 1);
    EXPECT_EQ(untouched, bytes({7}));
}

TEST_F(HostApi, WriteQueueLimitThroughTheExport) {
    ComInfo info{};
    fn.setComInfo(&info);
    ComVar var{};
    var.regType = QStringLiteral("X"); // never sent: this test runs no cycle
    int last = 0;
    for (int i = 0; i < 1100; ++i) {
        last = fn.addListWriteVar(&var, 0);
    }
    // The return value is the queue length, and it stays at 1024 for the last 76 of the 1100
    // calls.
    EXPECT_EQ(last, 1024);
    // Drain: "X" has no write frame, so the cycle settles every entry as
    // failed without sending anything.
    fn.registCallBack(&onFinished, nullptr);
    finished = {};
    // Set after the writes were queued, yet the callback is expected to carry 9: the tag is read
    // from the record when the report is made.
    info.hostTag = 9;
    EXPECT_EQ(fn.comCommunication(), nullptr);
    // The 76 writes the full queue refused are reported once (they share their
    // ids), and so are the 1024 queued ones: only the last of those reports.
    EXPECT_EQ(finished.calls, 2);
    EXPECT_EQ(finished.result, 2);
    EXPECT_EQ(finished.tag, 9);
}

TEST_F(HostApi, ReadCycleThroughTheExports) {
    ComInfo info{};
    info.maxFrameWords = 16;
    info.stationNo = 1;
    info.retryLimit = 1;
    fn.setComInfo(&info);

    QList<ComReadItem> items;
    ComReadItem item{};
    item.regType = QStringLiteral("D");
    item.address = 100;
    item.count = 2;
    items.append(item);
    ASSERT_EQ(fn.reCreatReadVarList(items), 1);

    ComFrame* frame = fn.comCommunication();
    ASSERT_NE(frame, nullptr);
    // In text this is STX, "01" station, "51" read, "1CC8" address, "04" bytes, ETX, "1D". D100
    // lies at 0x1C00 + 2 * 100 = 0x1CC8. The checksum is the low byte of the sum from the station
    // through ETX: 0x21D gives 1D.
    EXPECT_EQ(frame->request, QByteArray::fromHex("0230313531314343383034033144"));
    EXPECT_EQ(frame->requestLength, 14);
    // ACK, six digits for station, command and error, eight digits for four data bytes, ETX and
    // two checksum digits: 1 + 6 + 8 + 1 + 2 = 18.
    EXPECT_EQ(frame->replyLength, 18);
    // The request must stay the first member, so that a host can use the frame pointer as a
    // pointer to a QByteArray.
    EXPECT_EQ(reinterpret_cast<QByteArray*>(frame), &frame->request);

    QByteArray empty;
    EXPECT_EQ(fn.dataCom(&empty), 0); // retried
    // A retry hands out the same frame object again, not the next item.
    EXPECT_EQ(fn.comCommunication(), frame);
    QByteArray reply = talmo::test::replyWith("34127856");
    EXPECT_EQ(fn.dataCom(&reply), 1);

    QString d = QStringLiteral("D");
    QByteArray data;
    fn.getRegisterData(d, 100, 1, data, 2);
    EXPECT_EQ(data, bytes({0x34, 0x12, 0x78, 0x56}));

    // A PLC that never answers: abandoned at the second failure (retryLimit
    // 1, failCount carried over from the retry above).
    QByteArray none;
    ASSERT_NE(fn.comCommunication(), nullptr);
    EXPECT_EQ(fn.dataCom(&none), 41);
    // Giving up on the frame sets the count back to 0.
    EXPECT_EQ(info.failCount, 0);
}

TEST_F(HostApi, WriteIsReportedThroughTheCallback) {
    ComInfo info{};
    info.maxFrameWords = 16;
    info.stationNo = 1;
    info.writeMode = 2;
    info.hostTag = 3;
    fn.setComInfo(&info);
    fn.registCallBack(&onFinished, nullptr);
    finished = {};
    QList<ComReadItem> none;
    // An item left in the shared read list by another test would add read frames to the loop and
    // break the count of one.
    fn.reCreatReadVarList(none);

    QString d = QStringLiteral("D");
    EXPECT_EQ(fn.setRegisterData(d, 10, 1, bytes({0x34, 0x12}), 1), 1);
    const int frames = runLoop(fn, 10, [](const ComFrame& frame) {
        // D10 lies at 0x1C00 + 2 * 10 = 0x1C14; "02" is the byte count and "3412" the word 0x1234,
        // low byte first.
        EXPECT_EQ(frame.request, QByteArray::fromHex("023031363131433134303233343132034430"));
        return talmo::test::replyWith(QByteArray());
    });
    EXPECT_EQ(frames, 1);
    EXPECT_EQ(finished.calls, 1);
    EXPECT_EQ(finished.tag, 3);
    // The second id carries the register address given to the write.
    EXPECT_EQ(finished.id2, 10);
    EXPECT_EQ(finished.result, 1);
}

TEST_F(HostApi, AddressToolsNeedNoDriverState) {
    QString x = QStringLiteral("X");
    QString text17 = QStringLiteral("17");
    EXPECT_EQ(fn.addrStringToInt(x, text17), 15);

    QString d = QStringLiteral("D");
    QString bad = QStringLiteral("1 0");
    int value = -7;
    EXPECT_EQ(fn.checkAddrCorrect(d, bad, &value, 1, 1, 1),
              QStringLiteral("The register address can not contain spaces!"));
    // A refused address leaves the caller's value untouched.
    EXPECT_EQ(value, -7);

    QStringList texts{QStringLiteral("old")};
    QVector<int> numbers{1};
    // The copies start one step after the base: 100 + 10, then 120 and 130, never 100 itself. Both
    // lists are replaced, not appended to, and an empty return text means success.
    EXPECT_TRUE(fn.addrMutilCopy(d, 100, 3, 10, texts, numbers, 1).isEmpty());
    EXPECT_EQ(texts,
              (QStringList{QStringLiteral("110"), QStringLiteral("120"), QStringLiteral("130")}));
    EXPECT_EQ(numbers, (QVector<int>{110, 120, 130}));
}

} // namespace
