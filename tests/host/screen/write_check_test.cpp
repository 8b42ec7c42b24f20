// The read-back of a write (--verify-writes) against a fake driver: how the
// written range is cut into one-time reads, each with ids of its own, how
// their reports are taken (a late one of an earlier read-back is not), and
// what the image then says of the write.
#include "write_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace talmo::host {
namespace {

// The fake driver: one-time reads are recorded (or all refused), and
// GetRegisterData gives the same bytes whatever is asked.
struct FakeDriver {
    std::vector<ComVar> onceReads;
    bool refuse = false;
    QByteArray image; // what GetRegisterData returns
};
FakeDriver* g_fake = nullptr;

int fakeOnceRead(ComVar* var) {
    if (g_fake->refuse) {
        return 0;
    }
    g_fake->onceReads.push_back(*var);
    return static_cast<int>(g_fake->onceReads.size());
}

int fakeGet(const QString&, int, int, QByteArray& data, int) {
    data = g_fake->image;
    return 1;
}

DriverApi fakeApi() {
    DriverApi api;
    api.AddListOnceReadVar = &fakeOnceRead;
    api.GetRegisterData = &fakeGet;
    return api;
}

struct Cut {
    const char* name;
    const char* regType;
    int address;
    int units;
    int maxFrameWords;
    std::vector<std::pair<int, int>> blocks; // address, count of each one-time read
};

TEST(WriteReadBackTest, CutsTheRangeIntoOneFrameEach) {
    const Cut cuts[] = {
        {"one_word", "D", 100, 1, 32, {{100, 1}}},
        {"words_over_two_frames", "D", 100, 40, 32, {{100, 32}, {132, 8}}},
        // Bits: a one-time read of c bits from a asks (a % 8 + c) / 8 + 1 bytes.
        {"one_bit", "M", 5, 1, 32, {{5, 1}}},
        {"bits_fill_a_frame", "M", 3, 20, 2, {{3, 12}, {15, 8}}},
        // Counters: two units each, the address counting counters.
        {"counters", "32CV", 200, 6, 4, {{200, 4}, {202, 2}}},
        {"counter_at_one_word_frames", "32CV", 210, 2, 1, {{210, 2}}},
    };
    for (const Cut& c : cuts) {
        SCOPED_TRACE(c.name);
        FakeDriver fake;
        g_fake = &fake;
        WriteReadBack readBack(fakeApi());
        const int n =
            readBack.start(QString::fromLatin1(c.regType), c.address, 3, c.units, c.maxFrameWords);
        ASSERT_EQ(n, static_cast<int>(c.blocks.size()));
        ASSERT_EQ(fake.onceReads.size(), c.blocks.size());
        for (size_t i = 0; i < c.blocks.size(); ++i) {
            const ComVar& v = fake.onceReads[i];
            EXPECT_EQ(v.regType, QString::fromLatin1(c.regType));
            EXPECT_EQ(v.address, c.blocks[i].first) << i;
            EXPECT_EQ(v.count, c.blocks[i].second) << i;
            EXPECT_EQ(v.station, 3);
            EXPECT_EQ(v.direction, 0);
            EXPECT_EQ(v.id1, WriteReadBack::kId1);
            if (i > 0) {
                EXPECT_EQ(v.id2, fake.onceReads[i - 1].id2 + 1) << "ids of its own";
            }
        }
        g_fake = nullptr;
    }
}

TEST(WriteReadBackTest, WaitsForEveryBlockAndIgnoresOthersReports) {
    FakeDriver fake;
    g_fake = &fake;
    WriteReadBack readBack(fakeApi());
    // 100 blocks of one word: a window of them at a time.
    ASSERT_EQ(readBack.start(QStringLiteral("D"), 0, 1, 100, 1), 100);
    ASSERT_EQ(static_cast<int>(fake.onceReads.size()), WriteReadBack::kWindow);
    const int first = fake.onceReads.front().id2;
    EXPECT_FALSE(readBack.finished(0, first, 1)) << "a write's report is not the read-back's";
    EXPECT_FALSE(readBack.finished(WriteReadBack::kId1, first - 1, 1)) << "an earlier read-back";
    for (int i = 0; i < 100; ++i) {
        EXPECT_FALSE(readBack.done());
        ASSERT_LT(static_cast<size_t>(i), fake.onceReads.size()) << "the next not queued";
        EXPECT_TRUE(readBack.finished(WriteReadBack::kId1, fake.onceReads[i].id2, i == 7 ? 2 : 1));
    }
    EXPECT_EQ(fake.onceReads.size(), 100u);
    EXPECT_TRUE(readBack.done());
    EXPECT_EQ(readBack.failedBlocks(), 1);

    // A new read-back: the old one's reports no longer count.
    ASSERT_EQ(readBack.start(QStringLiteral("D"), 0, 1, 1, 32), 1);
    EXPECT_FALSE(readBack.finished(WriteReadBack::kId1, first, 1));
    EXPECT_FALSE(readBack.done());
    g_fake = nullptr;
}

TEST(WriteReadBackTest, TheVerdictComparesWhatThePlcHolds) {
    const auto assignment = [](const char* regType, ValueKind kind, int count, QByteArray data) {
        WriteAssignment a;
        a.text = QStringLiteral("x");
        a.target.regType = QString::fromLatin1(regType);
        a.target.address = 10;
        a.target.count = count;
        a.target.format = defaultFormat(kind);
        a.data = std::move(data);
        return a;
    };
    struct Case {
        const char* name;
        WriteAssignment write;
        QByteArray image;
        bool refused; // the driver takes no one-time read
        int abandon;  // result of the block's report
        ReadBackVerdict::Kind kind;
        const char* text;
    };
    const Case cases[] = {
        {"holds", assignment("D", ValueKind::Word, 1, QByteArray("\x39\x30", 2)),
         QByteArray("\x39\x30", 2), false, 1, ReadBackVerdict::Kind::Holds, ""},
        {"differs", assignment("D", ValueKind::Word, 2, QByteArray("\x01\x00\x02\x00", 4)),
         QByteArray("\x01\x00\x07\x00", 4), false, 1, ReadBackVerdict::Kind::Differs, "1 7"},
        // A bit written with any byte but 1 is cleared.
        {"bits_by_state", assignment("M", ValueKind::Bit, 2, QByteArray("\x01\x00", 2)),
         QByteArray("\x01\x00", 2), false, 1, ReadBackVerdict::Kind::Holds, ""},
        {"bit_differs", assignment("M", ValueKind::Bit, 2, QByteArray("\x01\x01", 2)),
         QByteArray("\x01\x00", 2), false, 1, ReadBackVerdict::Kind::Differs, "10"},
        {"abandoned", assignment("D", ValueKind::Word, 1, QByteArray("\x39\x30", 2)),
         QByteArray("\x39\x30", 2), false, 2, ReadBackVerdict::Kind::NotRead,
         "1 of 1 read-back frame abandoned"},
        {"refused", assignment("D", ValueKind::Word, 1, QByteArray("\x39\x30", 2)),
         QByteArray("\x39\x30", 2), true, 0, ReadBackVerdict::Kind::NotRead,
         "1 of 1 read-back frame abandoned"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDriver fake;
        fake.refuse = c.refused;
        fake.image = c.image;
        g_fake = &fake;
        WriteReadBack readBack(fakeApi());
        readBack.start(c.write.target.regType, 10, 1, c.write.target.units(), 32);
        if (!c.refused) {
            ASSERT_EQ(fake.onceReads.size(), 1u);
            readBack.finished(WriteReadBack::kId1, fake.onceReads[0].id2, c.abandon);
        }
        const ReadBackVerdict v =
            judgeReadBack(fakeApi(), readBack, c.write, 1, WordOrder::LowFirst);
        EXPECT_EQ(v.kind, c.kind);
        if (c.kind != ReadBackVerdict::Kind::Holds) {
            EXPECT_EQ(v.text.toStdString(), c.text);
        }
        g_fake = nullptr;
    }
}

} // namespace
} // namespace talmo::host

// One form for counts in write outcomes, singular and plural right.
TEST(WriteOutcomeText, CountsFramesInOneForm) {
    const struct {
        qint64 n;
        const char* noun;
        const char* text;
    } cases[] = {{1, "frame", "1 frame"},
                 {2, "frame", "2 frames"},
                 {0, "frame", "0 frames"},
                 {1, "read-back frame", "1 read-back frame"},
                 {3, "read-back frame", "3 read-back frames"}};
    for (const auto& c : cases) {
        EXPECT_EQ(talmo::host::framesText(c.n, QString::fromLatin1(c.noun)),
                  QString::fromLatin1(c.text));
    }
}
