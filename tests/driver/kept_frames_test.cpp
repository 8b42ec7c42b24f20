// The frames read-list entries keep between cycles are never stale: after
// every change that can alter a request (a rebuilt list, another
// maxFrameWords or stationNo, another record bound, entries added while a
// frame is out, the multi-station mode switched, a request abandoned), each
// frame the driver sends is exactly the frame built afresh for the entry
// whose turn it is. The reference frames come from the frame builder itself,
// for the head of the read list as the driver reports it.
#include "driver/driver.h"
#include "image/read_list.h"
#include "image/register_image.h"
#include "protocol/framing.h"
#include "test_bytes.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

namespace {

using talmo::test::goodReply;

ComReadItem item(const char* regType, int address, int count) {
    return talmo::test::readItem(regType, address, count);
}

ComVar readVar(const char* regType, int address, int count, int station) {
    ComVar v{};
    v.regType = QString::fromLatin1(regType);
    v.address = address;
    v.count = count;
    v.station = station;
    return v;
}

// The frame a driver that keeps nothing would send next: built afresh for the
// first entry of the list that gets one (in multi-station mode an entry for a
// station the link cannot address gets none and leaves the list; so does one
// wholly outside its area).
bool freshFrameFor(const QList<ComVar>& list, bool multiStation, ComFrame* out) {
    for (const ComVar& entry : list) {
        if (multiStation && !talmo::isLinkStation(entry.station)) {
            continue;
        }
        ComVar part = entry;
        if (talmo::readPartOf(entry, &part.address, &part.count) == talmo::ReadPart::Outside) {
            continue;
        }
        if (talmo::protocol::buildReadFrame(part, *out)) {
            return true;
        }
    }
    return false;
}

void expectSameFrame(const ComFrame& sent, const ComFrame& fresh, const std::string& where) {
    EXPECT_EQ(sent.request.toHex(' '), fresh.request.toHex(' ')) << where;
    EXPECT_EQ(sent.requestLength, fresh.requestLength) << where;
    EXPECT_EQ(sent.replyLength, fresh.replyLength) << where;
    EXPECT_EQ(sent.dataLength, fresh.dataLength) << where;
    EXPECT_EQ(sent.var.regType, fresh.var.regType) << where;
    EXPECT_EQ(sent.var.address, fresh.var.address) << where;
    EXPECT_EQ(sent.var.count, fresh.var.count) << where;
    EXPECT_EQ(sent.var.station, fresh.var.station) << where;
}

class KeptFrames : public ::testing::Test {
public:
    void SetUp() override {
        info.maxFrameWords = 16;
        info.stationNo = 1;
        info.retryLimit = 1;
        driver.SetComInfo(&info);
    }

    // Serves `frames` frames, answered well, each checked against the fresh
    // frame of the head of the list.
    void serve(int frames, const std::string& step) {
        for (int i = 0; i < frames; ++i) {
            const std::string where = step + ", frame " + std::to_string(i + 1);
            ComFrame fresh{};
            const bool expected =
                freshFrameFor(driver.readListSnapshot(), bound->multiStation != 0, &fresh);
            ComFrame* sent = driver.ComCommunication();
            ASSERT_EQ(sent != nullptr, expected) << where;
            if (sent == nullptr) {
                return;
            }
            expectSameFrame(*sent, fresh, where);
            ASSERT_EQ(driver.DataCom(goodReply(*sent)), 1) << where;
        }
    }

    ComInfo info{};
    ComInfo* bound = &info;
    Talmo_Vudivoru driver;
};

const QList<ComReadItem> kScreen{item("D", 100, 4), item("D", 130, 2), item("M", 0, 12),
                                 item("32CV", 2, 6)};
const QList<ComReadItem> kOther{item("D", 200, 40), item("Y", 8, 3)};

struct Change {
    const char* name;
    // Changes the driver (or what it is bound to) after two served cycles.
    std::function<void(KeptFrames&)> apply;
};

void PrintTo(const Change& c, std::ostream* os) {
    *os << c.name;
}

class KeptFramesAfter : public KeptFrames, public ::testing::WithParamInterface<Change> {};

TEST_P(KeptFramesAfter, EveryFrameIsTheFreshOne) {
    const int blocks = driver.ReCreatReadVarList(kScreen);
    ASSERT_GT(blocks, 2);
    serve(2 * blocks, "before");
    GetParam().apply(*this);
    serve(2 * blocks + 6, "after");
}

INSTANTIATE_TEST_SUITE_P(Changes, KeptFramesAfter,
                         ::testing::Values(
                             // A rebuild while a frame of the old list is out: its record must not
                             // become the frame of an entry of the new list.
                             Change{"rebuilt_while_a_frame_is_out",
                                    [](KeptFrames& t) {
                                        ComFrame* out = t.driver.ComCommunication();
                                        ASSERT_NE(out, nullptr);
                                        const QByteArray reply = goodReply(*out);
                                        t.driver.ReCreatReadVarList(kOther);
                                        ASSERT_EQ(t.driver.DataCom(reply), 1);
                                    }},
                             Change{"rebuilt_between_frames",
                                    [](KeptFrames& t) { t.driver.ReCreatReadVarList(kOther); }},
                             // The same items in frames of another size.
                             Change{"max_frame_words_then_rebuilt",
                                    [](KeptFrames& t) {
                                        t.info.maxFrameWords = 2;
                                        t.driver.ReCreatReadVarList(kScreen);
                                    }},
                             // The station goes into the blocks when the list is built.
                             Change{"station_then_rebuilt",
                                    [](KeptFrames& t) {
                                        t.info.stationNo = 0x2A;
                                        t.driver.ReCreatReadVarList(kScreen);
                                    }},
                             // Another record with another station and limit, the list rebuilt.
                             Change{"another_record_bound",
                                    [](KeptFrames& t) {
                                        static ComInfo other{};
                                        other = ComInfo{};
                                        other.maxFrameWords = 5;
                                        other.stationNo = 7;
                                        t.driver.SetComInfo(&other);
                                        t.bound = &other;
                                        t.driver.ReCreatReadVarList(kScreen);
                                    }},
                             // Entries added behind the one whose frame is out.
                             Change{"added_while_a_frame_is_out",
                                    [](KeptFrames& t) {
                                        ComFrame* out = t.driver.ComCommunication();
                                        ASSERT_NE(out, nullptr);
                                        const QByteArray reply = goodReply(*out);
                                        ComVar d = readVar("D", 500, 3, 1);
                                        t.driver.AddListReadVar(d);
                                        ComVar m = readVar("M", 64, 2, 1);
                                        t.driver.AddListReadVar(m);
                                        ASSERT_EQ(t.driver.DataCom(reply), 1);
                                    }},
                             // Single-station frames carry the low 8 bits of a block's station; in
                             // multi-station mode a block for station 300 gets no frame at all,
                             // however often its frame was sent before.
                             Change{"multi_station_switched_on",
                                    [](KeptFrames& t) {
                                        ComVar far = readVar("D", 40, 2, 300);
                                        t.driver.AddListReadVar(far);
                                        ComVar near = readVar("D", 40, 2, 3);
                                        t.driver.AddListReadVar(near);
                                        t.serve(8, "single-station, station 300 as 44");
                                        t.info.multiStation = 1;
                                    }},
                             // An abandoned frame is dropped; its entry's next frame is built anew.
                             Change{"abandoned",
                                    [](KeptFrames& t) {
                                        ASSERT_NE(t.driver.ComCommunication(), nullptr);
                                        EXPECT_EQ(t.driver.DataCom(QByteArray()), 0); // retried
                                        EXPECT_NE(t.driver.DataCom(QByteArray()), 1); // abandoned
                                        EXPECT_EQ(t.driver.pendingFrames(), 0);
                                    }}),
                         [](const auto& info) { return std::string(info.param.name); });

// The kept frame is the driver's own record between cycles: the pointer the
// host gets for an entry stays the same from cycle to cycle, and its bytes
// are those of the first cycle.
TEST_F(KeptFrames, AnEntryIsSentInTheSameRecordEveryCycle) {
    ASSERT_EQ(driver.ReCreatReadVarList({item("D", 100, 16)}), 1);
    ComFrame* first = driver.ComCommunication();
    ASSERT_NE(first, nullptr);
    const QByteArray request = first->request;
    ASSERT_EQ(driver.DataCom(goodReply(*first)), 1);
    for (int cycle = 0; cycle < 3; ++cycle) {
        ComFrame* again = driver.ComCommunication();
        ASSERT_EQ(again, first) << cycle;
        EXPECT_EQ(again->request, request) << cycle;
        ASSERT_EQ(driver.DataCom(goodReply(*again)), 1);
    }
}

} // namespace
