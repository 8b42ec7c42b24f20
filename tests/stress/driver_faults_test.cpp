// Driver faults the fuzz targets and the concurrency stress found, each kept
// as a small deterministic case so it stays fixed.
//
//   * DataCom counts a good reply with jobFramesDone + 1 in 32 bits: a host
//     that left INT_MAX in the word (the record is the host's, and nothing
//     stops it writing the driver's words) makes that addition overflow,
//     undefined behaviour; in practice the count wraps to INT_MIN, the job is
//     not settled and its frame is sent again. Found by fuzz_export_sequences
//     and fuzz_replies (tests/stress/regressions/export_sequences/).
//   * A host write (SetRegisterData) queued while the link is up, whose frame
//     is built after a failure has put the link in error, never reaches the
//     image: SetRegisterData stores a write into the image at once only while
//     the link is in error, and the frame builder skips the image while it is,
//     counting on SetRegisterData having done it. The write is acknowledged,
//     the PLC holds the value, and host reads go on showing the old one. Found
//     by the concurrency stress.
#include "driver/driver.h"
#include "plc_model.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QList>

#include <climits>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace {

struct Report {
    int id1;
    int id2;
    int result;
};
std::vector<Report> reports;

void onFinish(int /*hostTag*/, int id1, int id2, int result) {
    reports.push_back(Report{id1, id2, result});
}

constexpr int kStation = 1;
constexpr int kAddress = 8200; // no read block covers it

QByteArray word(uint16_t value) {
    QByteArray data;
    data.append(static_cast<char>(value & 0xFF));
    data.append(static_cast<char>(value >> 8));
    return data;
}

struct Link {
    explicit Link(int multiStation) {
        reports.clear();
        info.maxFrameWords = 16;
        info.stationNo = kStation;
        info.retryLimit = 0; // the first failure abandons: the link is then in error
        info.writeMode = 2;
        info.multiStation = multiStation;
        driver.SetComInfo(&info);
        driver.RegistCallBackFuncIntf(onFinish, nullptr);
    }

    void readList() {
        ComReadItem item{};
        item.regType = QStringLiteral("D");
        item.address = 0;
        item.count = 1;
        driver.ReCreatReadVarList(QList<ComReadItem>{item});
    }
    void hostWrite(uint16_t value) {
        QString type = QStringLiteral("D");
        driver.SetRegisterData(type, kAddress, kStation, word(value), 1);
    }
    // The pending frame gets no reply and is abandoned: the link is in error.
    void failPending() {
        ASSERT_NE(driver.ComCommunication(), nullptr);
        ASSERT_GT(driver.DataCom(QByteArray()), 1);
        ASSERT_TRUE(driver.linkErrorSet());
    }
    // The next frame is the host write; the PLC answers it.
    void serveWrite() {
        ComFrame* frame = driver.ComCommunication();
        ASSERT_NE(frame, nullptr);
        ASSERT_EQ(frame->var.direction, 1);
        ASSERT_EQ(driver.DataCom(plc.handleRequest(frame->request)), 1);
    }
    uint16_t imageWord() {
        QString type = QStringLiteral("D");
        QByteArray data;
        driver.GetRegisterData(type, kAddress, kStation, data, 1);
        return data.size() >= 2 ? static_cast<uint16_t>(static_cast<uint8_t>(data.at(0)) |
                                                        (static_cast<uint8_t>(data.at(1)) << 8))
                                : 0;
    }
    uint32_t plcWord() {
        return plc.valueOf(kStation, *talmo::sim::findDevice(QStringLiteral("D")), kAddress);
    }

    ComInfo info{};
    Talmo_Vudivoru driver;
    talmo::sim::PlcModel plc{{kStation}};
};

// ---- jobFramesDone ----

class JobFramesDone : public testing::TestWithParam<int32_t> {};

// A good reply to the only frame of a job settles it, whatever the host left
// in jobFramesDone: the write is reported once and not sent again.
TEST_P(JobFramesDone, GoodReplySettlesTheJob) {
    Link link(0);
    link.hostWrite(5);
    ComFrame* frame = link.driver.ComCommunication();
    ASSERT_NE(frame, nullptr);
    link.info.jobFramesDone = GetParam();
    EXPECT_EQ(link.driver.DataCom(link.plc.handleRequest(frame->request)), 1);
    ASSERT_EQ(reports.size(), 1u) << "the write was not settled";
    EXPECT_EQ(reports[0].result, 1);
    EXPECT_EQ(link.driver.writeListSize(), 0);
    EXPECT_EQ(link.driver.ComCommunication(), nullptr) << "the write was sent again";
}

INSTANTIATE_TEST_SUITE_P(HostValues, JobFramesDone, testing::Values(0, 1, INT_MAX - 1, INT_MAX),
                         [](const testing::TestParamInfo<int32_t>& info) {
                             return info.param == INT_MAX       ? std::string("IntMax")
                                    : info.param == INT_MAX - 1 ? std::string("IntMaxLess1")
                                                                : std::to_string(info.param);
                         });

// ---- host writes and link errors ----

enum class LinkState { UpThroughout, InErrorWhenQueued, InErrorWhenSent };

struct ImageCase {
    LinkState state;
    int multiStation;
    const char* name;
};

void PrintTo(const ImageCase& c, std::ostream* os) {
    *os << c.name;
}

class HostWriteImage : public testing::TestWithParam<ImageCase> {};

// An acknowledged host write shows in the image (or the station cache), as
// it does in the PLC, whenever the link was in error.
TEST_P(HostWriteImage, AcknowledgedWriteShows) {
    Link link(GetParam().multiStation);
    link.readList();
    switch (GetParam().state) {
    case LinkState::UpThroughout:
        link.hostWrite(5);
        break;
    case LinkState::InErrorWhenQueued:
        link.failPending();
        link.hostWrite(5);
        break;
    case LinkState::InErrorWhenSent:
        ASSERT_NE(link.driver.ComCommunication(), nullptr); // the read is pending
        link.hostWrite(5);
        link.failPending();
        break;
    }
    link.serveWrite();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports.back().result, 1);
    EXPECT_EQ(link.plcWord(), 5u);
    EXPECT_EQ(link.imageWord(), 5) << "the image does not show the acknowledged write";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostWriteImage,
    testing::Values(ImageCase{LinkState::UpThroughout, 0, "UpSingle"},
                    ImageCase{LinkState::InErrorWhenQueued, 0, "ErrorQueuedSingle"},
                    ImageCase{LinkState::InErrorWhenSent, 0, "ErrorSentSingle"},
                    ImageCase{LinkState::UpThroughout, 1, "UpMulti"},
                    ImageCase{LinkState::InErrorWhenQueued, 1, "ErrorQueuedMulti"},
                    ImageCase{LinkState::InErrorWhenSent, 1, "ErrorSentMulti"}),
    [](const testing::TestParamInfo<ImageCase>& info) { return std::string(info.param.name); });

} // namespace
