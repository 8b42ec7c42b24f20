// Cutting a listened-to byte stream into frames, on a table of streams, each
// fed in chunks with their arrival times; and pairing the frames into
// exchanges with the statistics per station.
#include "frame_splitter.h"
#include "test_bytes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace talmo::capture;
using talmo::test::withChecksum;

// The silence, in microseconds, that breaks off an unfinished frame. The table stays on both sides
// of it: pauses of 1,000 keep a frame whole, one of 11,000 cuts it.
constexpr int64_t kGapUs = 5000;

QByteArray frame(char lead, const char* body) {
    QByteArray f(1, lead);
    f.append(body);
    f.append('\x03');
    return withChecksum(f);
}

// Fourteen bytes: STX, ten characters, ETX and two checksum digits. The case with three reads cuts
// it at 3 and 11, so its last read begins with the ETX.
const QByteArray kRead = frame('\x02', "01511CC804");      // read D100..D101
const QByteArray kReply = frame('\x06', "015100D2040500"); // its reply
const QByteArray kRead2 = frame('\x02', "0251000101");     // station 2
const QByteArray kNak = frame('\x15', "025102");
// The size is given because the second byte is zero, where a C string would end. None of the four
// bytes is STX, ACK or NAK, so no frame can start inside.
const QByteArray kGarbage("\xFF\x00zz", 4);

struct Chunk {
    QByteArray bytes;
    int64_t atUs;
};

struct Expected {
    FrameKind kind;
    QByteArray bytes;
};

struct Case {
    const char* what;
    std::vector<Chunk> chunks;
    std::vector<Expected> frames;
};

std::string kindName(FrameKind k) {
    switch (k) {
    case FrameKind::Request:
        return "request";
    case FrameKind::Ack:
        return "ack";
    case FrameKind::Nak:
        return "nak";
    case FrameKind::Unframed:
        break;
    }
    return "unframed";
}

TEST(FrameSplitter, CutsStreamsIntoFramesAndKeepsEveryByte) {
    // 701 bytes with a frame start and no ETX. Alone it comes out as one piece; behind 900 bytes
    // of other garbage the total of 1,601 would pass the 1,024-byte piece, and the two are
    // expected apart.
    const QByteArray longJunk = QByteArray(1, '\x02') + QByteArray(700, 'A');
    const Case cases[] = {
        {"frames back to back in one read",
         {{kRead + kReply + kRead2 + kNak, 0}},
         {{FrameKind::Request, kRead},
          {FrameKind::Ack, kReply},
          {FrameKind::Request, kRead2},
          {FrameKind::Nak, kNak}}},
        {"garbage between a request and its reply",
         {{kRead + kGarbage + kReply, 0}},
         {{FrameKind::Request, kRead}, {FrameKind::Unframed, kGarbage}, {FrameKind::Ack, kReply}}},
        {"a frame split over three reads",
         {{kRead.left(3), 0}, {kRead.mid(3, 8), 1000}, {kRead.mid(11), 2000}, {kReply, 9000}},
         {{FrameKind::Request, kRead}, {FrameKind::Ack, kReply}}},
        {"a frame broken by a silence longer than the gap",
         {{kReply.left(6), 0}, {kReply.mid(6), 6000 + kGapUs}},
         {{FrameKind::Unframed, kReply.left(6)}, {FrameKind::Unframed, kReply.mid(6)}}},
        {"a reply one byte short, then the next request at once",
         {{kReply.left(kReply.size() - 1) + kRead, 0}},
         {{FrameKind::Unframed, kReply.left(kReply.size() - 1)}, {FrameKind::Request, kRead}}},
        {"a reply without request",
         {{kReply, 0}, {kRead, 20000}},
         {{FrameKind::Ack, kReply}, {FrameKind::Request, kRead}}},
        {"garbage at the end of the stream",
         {{kRead + kGarbage, 0}},
         {{FrameKind::Request, kRead}, {FrameKind::Unframed, kGarbage}}},
        {"an STX and far too many characters without ETX",
         {{longJunk + kRead, 0}},
         {{FrameKind::Unframed, longJunk}, {FrameKind::Request, kRead}}},
        {"a flood of ETX, handed on in pieces of 1,024 bytes",
         {{QByteArray(2500, '\x03'), 0}},
         {{FrameKind::Unframed, QByteArray(1024, '\x03')},
          {FrameKind::Unframed, QByteArray(1024, '\x03')},
          {FrameKind::Unframed, QByteArray(452, '\x03')}}},
        {"a frame too long for the piece of garbage before it",
         {{QByteArray(900, 'x') + longJunk + kRead, 0}},
         {{FrameKind::Unframed, QByteArray(900, 'x')},
          {FrameKind::Unframed, longJunk},
          {FrameKind::Request, kRead}}},
        {"garbage, then a frame cut short by a silence",
         {{kGarbage + kRead.left(5), 0}, {kReply, 20000}},
         {{FrameKind::Unframed, kGarbage},
          {FrameKind::Unframed, kRead.left(5)},
          {FrameKind::Ack, kReply}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FrameSplitter splitter(kGapUs);
        QByteArray all;
        for (const Chunk& chunk : c.chunks) {
            splitter.feed(chunk.bytes, chunk.atUs);
            all += chunk.bytes;
        }
        // Releases what is still held: garbage at the end of a stream has neither a following
        // frame nor a silence to close it.
        splitter.finish();
        std::vector<SplitFrame> got;
        SplitFrame f;
        while (splitter.next(&f)) {
            got.push_back(f);
        }
        // Fatal, because the loop indexes c.frames with the positions of got; it also ends the
        // whole test, so later cases do not run.
        ASSERT_EQ(got.size(), c.frames.size());
        QByteArray joined;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(kindName(got[i].kind), kindName(c.frames[i].kind)) << i;
            EXPECT_EQ(got[i].bytes.toHex().toStdString(), c.frames[i].bytes.toHex().toStdString())
                << i;
            EXPECT_LE(got[i].startUs, got[i].endUs);
            joined += got[i].bytes;
        }
        // Catches bytes lost, doubled or put out of order.
        EXPECT_EQ(joined, all) << "no byte is dropped";
    }
}

TEST(FrameSplitter, TimesAFrameFromItsFirstToItsLastByte) {
    // All bytes of a chunk carry the chunk's time, so the first frame starts at 100 and ends at
    // 2100; the pause of 2,000 is within kGapUs. No finish() is needed: a complete frame is ready
    // once its checksum is in.
    FrameSplitter splitter(kGapUs);
    splitter.feed(kRead.left(4), 100);
    splitter.feed(kRead.mid(4), 2100);
    splitter.feed(kReply, 30000);
    SplitFrame f;
    ASSERT_TRUE(splitter.next(&f));
    EXPECT_EQ(f.startUs, 100);
    EXPECT_EQ(f.endUs, 2100);
    ASSERT_TRUE(splitter.next(&f));
    EXPECT_EQ(f.startUs, 30000);
}

TEST(ExchangePairer, PairsRepliesAndCountsPerStation) {
    ExchangePairer pairer;
    QByteArray badReply = kReply;
    // Another valid digit breaks the checksum but keeps the reply's length and shape, so it still
    // pairs with its request.
    badReply[badReply.size() - 1] = badReply.at(badReply.size() - 1) == '0' ? '1' : '0';
    // previousUnanswered is set on a request that arrives while the last one still waits: the
    // request at 9000 finds the one at 5000 open. A NAK closes a request just as an ACK does.
    const struct {
        SplitFrame frame;
        ExchangePairer::Role role;
        int station;
        bool previousUnanswered;
    } steps[] = {
        {{FrameKind::Ack, kReply, 0, 10}, ExchangePairer::Role::OrphanReply, 1, false},
        {{FrameKind::Request, kRead, 100, 200}, ExchangePairer::Role::Request, 1, false},
        {{FrameKind::Ack, kReply, 3200, 3300}, ExchangePairer::Role::Reply, 1, false},
        {{FrameKind::Request, kRead2, 5000, 5100}, ExchangePairer::Role::Request, 2, false},
        {{FrameKind::Request, kRead2, 9000, 9100}, ExchangePairer::Role::Request, 2, true},
        {{FrameKind::Nak, kNak, 10100, 10200}, ExchangePairer::Role::Reply, 2, false},
        {{FrameKind::Unframed, kGarbage, 11000, 11000}, ExchangePairer::Role::Unframed, -1, false},
        {{FrameKind::Request, kRead, 12000, 12100}, ExchangePairer::Role::Request, 1, false},
        {{FrameKind::Ack, badReply, 12600, 12700}, ExchangePairer::Role::Reply, 1, false},
        {{FrameKind::Request, kRead, 20000, 20100}, ExchangePairer::Role::Request, 1, false},
    };
    for (const auto& s : steps) {
        const ExchangePairer::Seen seen = pairer.add(s.frame);
        EXPECT_EQ(seen.role, s.role) << s.frame.startUs;
        EXPECT_EQ(seen.station, s.station) << s.frame.startUs;
        EXPECT_EQ(seen.previousUnanswered, s.previousUnanswered) << s.frame.startUs;
        // Holds only for the step at 3200, as the first kReply is an orphan. The reply time runs
        // from the end of the request to the start of the reply, 3200 - 200 = 3000. The 18 bytes
        // are ten of framing plus eight hex digits for two words.
        if (seen.role == ExchangePairer::Role::Reply && s.frame.bytes == kReply) {
            EXPECT_EQ(seen.replyUs, 3000);
            EXPECT_EQ(seen.expectedLength, 18);
            EXPECT_TRUE(seen.checksumOk);
        }
    }
    pairer.finish(); // the last request had no reply
    // Station 1 has replies after 3,000 and 500 (12600 - 12100), the second with a bad checksum
    // that still counts as a reply. Station 2's NAK counts in both replies and naks, and its
    // request at 5000 is the one without reply.
    const struct {
        int station;
        int64_t requests, replies, naks, noReplies, badChecksums, replyUsMax, replyUsTotal;
    } expected[] = {{1, 3, 2, 0, 1, 1, 3000, 3000 + 500}, {2, 2, 1, 1, 1, 0, 1000, 1000}};
    for (const auto& e : expected) {
        SCOPED_TRACE(e.station);
        const StationStats& st = pairer.stations().at(e.station);
        EXPECT_EQ((std::vector<int64_t>{st.requests, st.replies, st.naks, st.noReplies,
                                        st.badChecksums, st.replyUsMax, st.replyUsTotal}),
                  (std::vector<int64_t>{e.requests, e.replies, e.naks, e.noReplies, e.badChecksums,
                                        e.replyUsMax, e.replyUsTotal}));
    }
    // Counted apart: the orphan names station 1 but is not among that station's two replies.
    EXPECT_EQ(pairer.orphanReplies(), 1);
    EXPECT_EQ(pairer.unframedBytes(), kGarbage.size());
}

} // namespace
