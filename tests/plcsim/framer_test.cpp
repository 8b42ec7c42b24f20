// Cutting the line's bytes into request frames.
#include "request_framer.h"

#include <gtest/gtest.h>

#include <vector>

using namespace talmo::sim;

namespace {

const QByteArray kRead = QByteArray::fromHex("02 30 31 35 31 30 30 30 30 30 31 03 45 42");
const QByteArray kSet = QByteArray::fromHex("02 30 31 37 30 30 34 36 34 03 39 39");

// Drains the framer: next() is called until it reports no further complete frame, so several
// frames from one feed come out in arrival order and an unfinished tail stays behind.
std::vector<QByteArray> framesOf(RequestFramer& framer) {
    std::vector<QByteArray> out;
    QByteArray frame;
    while (framer.next(&frame)) {
        out.push_back(frame);
    }
    return out;
}

TEST(RequestFramer, FramesFromPiecesAndRuns) {
    struct Row {
        const char* name;
        std::vector<QByteArray> pieces;
        std::vector<QByteArray> frames;
        long discarded;
    };
    // `discarded` counts bytes given up for good. The two unfinished rows expect 0 because their
    // bytes are still waiting: kRead has its ETX at index 11, so left(11) stops just before it and
    // left(13) holds ETX and one of two checksum characters.
    const Row rows[] = {
        {"whole", {kRead}, {kRead}, 0},
        {"byte by byte",
         [] {
             std::vector<QByteArray> bytes;
             for (char c : kRead) {
                 bytes.push_back(QByteArray(1, c));
             }
             return bytes;
         }(),
         {kRead},
         0},
        {"two in one read", {kRead + kSet}, {kRead, kSet}, 0},
        {"garbage before", {QByteArray("\x15junk\x03zz", 8) + kSet}, {kSet}, 8},
        // A frame cut short by a new STX is dropped; the new one is taken.
        {"restart on STX", {kRead.left(6), kSet}, {kSet}, 6},
        // Checksum characters are taken whatever they are; judging is the model's job.
        {"any checksum",
         {QByteArray("\x02"
                     "01\x03"
                     "zz")},
         {QByteArray("\x02"
                     "01\x03"
                     "zz")},
         0},
        {"no ETX yet", {kRead.left(11)}, {}, 0},
        {"checksum half there", {kRead.left(13)}, {}, 0},
    };
    for (const Row& row : rows) {
        RequestFramer framer;
        for (const QByteArray& piece : row.pieces) {
            framer.feed(piece);
        }
        // Frames are taken out before discarded() is read, so the count covers everything fed in
        // the row.
        const std::vector<QByteArray> frames = framesOf(framer);
        // Must be an ASSERT: the loop below indexes row.frames by the position in frames.
        ASSERT_EQ(frames.size(), row.frames.size()) << row.name;
        for (size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(frames[i].toHex().toStdString(), row.frames[i].toHex().toStdString())
                << row.name;
        }
        EXPECT_EQ(framer.discarded(), row.discarded) << row.name;
    }
}

TEST(RequestFramer, OverlongFrameIsDroppedAndTheNextOneTaken) {
    RequestFramer framer;
    // One STX and kMaxFrameBytes + 10 letters, with no ETX, make kMaxFrameBytes + 11 bytes. All of
    // them count as discarded, including those that arrive after the limit is passed.
    framer.feed(QByteArray(1, '\x02') + QByteArray(RequestFramer::kMaxFrameBytes + 10, 'A'));
    framer.feed(kRead);
    const std::vector<QByteArray> frames = framesOf(framer);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], kRead);
    EXPECT_EQ(framer.discarded(), RequestFramer::kMaxFrameBytes + 11);
}

TEST(RequestFramer, LongestWriteFrameIsTaken) {
    // "61" with 255 bytes: 14 + 510 characters.
    QByteArray frame("\x02"
                     "01611C00FF");
    // STX and ten header characters make 11; 510 data digits, ETX and two checksum characters
    // bring the frame to 524.
    frame += QByteArray(510, '0');
    // The literal is split because a hex escape takes every hex digit that follows, so "\x0300"
    // would be a single escape.
    frame += "\x03"
             "00";
    ASSERT_EQ(frame.size(), 524);
    RequestFramer framer;
    framer.feed(frame);
    EXPECT_EQ(framesOf(framer).size(), 1u);
}

TEST(RequestFramer, DescribesControlCharacters) {
    EXPECT_EQ(describeBytes(QByteArray::fromHex("02 30 03 06 15 7f 41")).toStdString(),
              "<STX>0<ETX><ACK><NAK><7f>A");
}

} // namespace
