// Host reads and writes of the image and the station cache, and the cutting
// of a host write into write variables.
#include "image/host_io.h"
#include "test_bytes.h"

#include <gtest/gtest.h>

#include <climits>

using talmo::RegisterImage;
using talmo::RegType;

namespace {

using talmo::test::bytes;

// Builds a write request as the host would hand it over. The type is plain text, so the tests can
// also pass names that the image does not know.
ComVar writeVar(const char* type, int32_t address, int32_t count, QByteArray data,
                int32_t station = 1) {
    ComVar var{};
    var.direction = 1;
    var.regType = QLatin1String(type);
    var.address = address;
    var.count = count;
    var.station = station;
    // The array was taken by value, so it can be moved on without a further copy.
    var.data = std::move(data);
    return var;
}

TEST(SingleStation, ReadDeliversTheHostLayoutOfEachGroup) {
    RegisterImage image;
    image.setWord(RegType::D, 100, 0x1234);
    image.setWord(RegType::D, 101, 0x0056);
    image.setDword(0, 0x10000);
    QByteArray words;
    talmo::readImage(image, false, RegType::D, 100, 7, 2, words);
    // Each word is delivered as two bytes, low byte first: 0x1234 becomes 34 12. The station
    // argument, 7 here, has no effect in this mode.
    EXPECT_EQ(words, bytes({0x34, 0x12, 0x56, 0x00}));
    QByteArray counters;
    talmo::readImage(image, false, RegType::CV32, 0, 7, 3, counters);
    // The count is in 16-bit units, two per counter. Three units hold one whole counter, so four
    // bytes come back and the odd unit adds nothing.
    EXPECT_EQ(counters, bytes({0x00, 0x00, 0x01, 0x00}));
}

TEST(SingleStation, WriteVarStoresEveryGroupAndIgnoresUnknownTypes) {
    RegisterImage image;
    // The host passes one byte per bit. X 3 set to 1 becomes bit 3 of byte 0, which is the 0x08
    // checked below.
    talmo::WriteVarToImage(image, false, writeVar("X", 3, 1, bytes({1})));
    talmo::WriteVarToImage(image, false, writeVar("TV", 5, 2, bytes({1, 0, 0xCD, 0xAB})));
    talmo::WriteVarToImage(image, false, writeVar("32CV", 1, 2, bytes({1, 2, 3, 4})));
    talmo::WriteVarToImage(image, false, writeVar("d", 0, 1, bytes({9, 9})));
    // Host writes do not map "D_bit" to D, unlike the reply decoder. This line and the lower-case
    // "d" above it would both show up in D 0.
    talmo::WriteVarToImage(image, false, writeVar("D_bit", 0, 1, bytes({9, 9})));
    EXPECT_EQ(image.bitByte(RegType::X, 0), 0x08);
    EXPECT_EQ(image.word(RegType::TV, 5), 0x0001);
    EXPECT_EQ(image.word(RegType::TV, 6), 0xABCD);
    EXPECT_EQ(image.dword(1), 0x04030201u);
    EXPECT_EQ(image.word(RegType::D, 0), 0);
    EXPECT_EQ(image.stationCache().size(), 0u);
}

TEST(MultiStation, ReadOfAFreshKeyDeliversZerosAndLeavesAnEntry) {
    RegisterImage image;
    // The buffer starts out longer than the result and filled with another value, so the check
    // fails if the read appends or leaves old bytes standing.
    QByteArray data(10, '\x7F');
    talmo::readImage(image, true, RegType::M, 12, 3, 1, data);
    EXPECT_EQ(data, bytes({0}));
    ASSERT_EQ(image.stationCache().size(), 1u);
    const talmo::StationCacheEntry& entry = image.stationCache().at(0);
    EXPECT_EQ(entry.station, 3);
    EXPECT_EQ(entry.regType, QStringLiteral("M"));
    // M 12 lies in the byte that starts at bit 8, and that bit is the key, as it is for decoded
    // replies.
    EXPECT_EQ(entry.index, 8);
    // A new entry starts with four zero bytes, although a bit entry delivers its bits from the
    // first byte.
    EXPECT_EQ(entry.value, QByteArray(4, '\0'));

    talmo::readImage(image, true, RegType::D, 0, 3, 3, data);
    // Three fresh words of two bytes each; the four-byte starting value of an entry does not leak
    // into the result.
    EXPECT_EQ(data.size(), 6);
}

TEST(MultiStation, WritesAndReadsKeepStationsApart) {
    RegisterImage image;
    talmo::WriteVarToImage(image, true, writeVar("SD", 0, 1, bytes({0x34, 0x12}), 2));
    talmo::WriteVarToImage(image, true, writeVar("M", 9, 1, bytes({1}), 2));
    QByteArray sd;
    talmo::readImage(image, true, RegType::SD, 0, 2, 1, sd);
    EXPECT_EQ(sd, bytes({0x34, 0x12}));
    // The same address for station 5 has an entry of its own and reads as zero, whatever was
    // written for station 2.
    talmo::readImage(image, true, RegType::SD, 0, 5, 1, sd);
    EXPECT_EQ(sd, bytes({0, 0}));

    const long m = image.stationCache().find(2, RegType::M, 8);
    // The test has to stop here if nothing was found, because a negative result cast to size_t
    // would become a huge index.
    ASSERT_GE(m, 0);
    // M 9 is bit 1 of the byte keyed 8, so writing 1 to it gives 0x02. Reading M 8 to M 10 below
    // turns that byte back into 0, 1, 0.
    EXPECT_EQ(image.stationCache().at(static_cast<size_t>(m)).value, bytes({0x02}));
    QByteArray bits;
    talmo::readImage(image, true, RegType::M, 8, 2, 3, bits);
    EXPECT_EQ(bits, bytes({0, 1, 0}));
    // The areas are never touched in this mode.
    EXPECT_EQ(image.word(RegType::SD, 0), 0);
}

// "32CV" halves are keyed by unit 2 x counter + half, so counter 0's upper
// half and counter 1's lower half never share an entry.
TEST(MultiStation, CounterHalvesHaveTheirOwnEntries) {
    RegisterImage image;
    talmo::WriteVarToImage(image, true, writeVar("32CV", 0, 2, bytes({1, 2, 3, 4}), 1));
    // Counter 1 uses units 2 and 3. If it were keyed from 1, its first two bytes would replace the
    // 3 and 4 written just before.
    talmo::WriteVarToImage(image, true, writeVar("32CV", 1, 2, bytes({5, 6, 7, 8}), 1));
    QByteArray both;
    talmo::readImage(image, true, RegType::CV32, 0, 1, 4, both);
    EXPECT_EQ(both, bytes({1, 2, 3, 4, 5, 6, 7, 8}));
    QByteArray second;
    talmo::readImage(image, true, RegType::CV32, 1, 1, 2, second);
    EXPECT_EQ(second, bytes({5, 6, 7, 8}));
    EXPECT_GE(image.stationCache().find(1, RegType::CV32, 3), 0);
}

TEST(MultiStation, OutOfAreaAndHugeCountsMakeNoEntries) {
    RegisterImage image;
    QByteArray data;
    talmo::readImage(image, true, RegType::D, 8998, 1, 4, data);
    // D ends at 8999, so two of the four words exist. The result still has the full eight bytes,
    // with zeros for the rest, but entries are made for the two real words alone.
    EXPECT_EQ(data, QByteArray(8, '\0'));
    EXPECT_EQ(image.stationCache().size(), 2u);
    // The range ends at D -3, wholly below the area, so the number of entries stays at two.
    talmo::readImage(image, true, RegType::D, -5, 1, 3, data);
    EXPECT_EQ(image.stationCache().size(), 2u);
    talmo::readImage(image, true, RegType::TV, 0, 1, INT_MAX, data);
    // A huge count is cut to the 256 words of TV before the buffer is sized.
    EXPECT_EQ(data.size(), 2 * 256);
    // Address plus count does not fit in 32 bits here. A sum that wrapped to a negative number
    // could pass a range check and let the write through.
    talmo::WriteVarToImage(image, true, writeVar("M", INT_MAX - 3, INT_MAX, QByteArray(8, '\1')));
    talmo::readImage(image, true, RegType::CV32, 55, 1, 4, data);
    // Four units ask for counters 55 and 56. Counter 55 is the last, so it brings two entries,
    // while both counters fill the result.
    EXPECT_EQ(data.size(), 8);
    EXPECT_LE(image.stationCache().size(), 2u + 256u + 2u);
}

struct Block {
    int32_t address;
    int32_t count;
    QByteArray data;
};

void expectBlocks(const QVector<ComVar>& vars, const std::vector<Block>& expected) {
    // Fatal, because the loop indexes the variables by the expected size.
    ASSERT_EQ(static_cast<size_t>(vars.size()), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        const ComVar& var = vars[static_cast<int>(i)];
        EXPECT_EQ(var.address, expected[i].address) << "block " << i;
        EXPECT_EQ(var.count, expected[i].count) << "block " << i;
        EXPECT_EQ(var.data, expected[i].data) << "block " << i;
        // Each write variable carries its own start address in id2 as well, so it has to move
        // along with the address when a request is cut or clipped.
        EXPECT_EQ(var.id2, var.address) << "block " << i;
        EXPECT_EQ(var.direction, 1);
    }
}

ComVar tmpl() {
    ComVar var{};
    var.direction = 1;
    return var;
}

QByteArray ramp(int n) {
    QByteArray out;
    for (int i = 0; i < n; ++i) {
        // Each byte tells its own offset, modulo 256, so a block cut at the wrong place shows at
        // once in its data.
        out.append(static_cast<char>(i));
    }
    return out;
}

TEST(MultiStation, ANegativeStartKeepsTheWholePartInsideTheArea) {
    RegisterImage image;
    ComVar var{};
    var.regType = QStringLiteral("C");
    var.address = -21;
    // The request runs from C -21 to C 278, past both ends. Cutting the count to 256 before
    // dropping the 21 bits below zero would end the write at C 234.
    var.count = 300;
    var.station = 4;
    var.data = QByteArray(300, '\1');
    // Bit entries take a written bit only once they hold a value: read first.
    QByteArray out;
    talmo::readImage(image, true, RegType::C, 0, 4, 256, out);
    talmo::WriteVarToImage(image, true, var);
    talmo::readImage(image, true, RegType::C, -21, 4, 300, out);
    // The result keeps the 21 places below zero and the 256 bits of the area, and leaves out the
    // 23 beyond it. C 0 is therefore found at offset 21.
    ASSERT_EQ(out.size(), 21 + 256);
    EXPECT_EQ(out.mid(21), QByteArray(256, '\1')) << "C0 to C255, C235 to C255 included";

    var.regType = QStringLiteral("D");
    var.address = -5;
    // The same with words: D 8999 takes word 9004 of the data, five places further than its
    // address, and is reached only if the start is clipped before the length.
    var.count = 9010;
    var.data = QByteArray(2 * 9010, '\x7');
    talmo::WriteVarToImage(image, true, var);
    talmo::readImage(image, true, RegType::D, 8999, 4, 1, out);
    EXPECT_EQ(out, QByteArray(2, '\x7'));
}

TEST(SplitHostWrite, BitsBecomeOneVariableEachWithZeroFill) {
    // Bits are not packed into blocks, so the frame size of 16 plays no part. Each variable has
    // count 1 and a single data byte.
    expectBlocks(talmo::splitHostWrite(tmpl(), RegType::Y, 5, 3, bytes({1, 0, 1}), 16),
                 {{5, 1, bytes({1})}, {6, 1, bytes({0})}, {7, 1, bytes({1})}});
    expectBlocks(talmo::splitHostWrite(tmpl(), RegType::M, 0, 2, bytes({1}), 16),
                 {{0, 1, bytes({1})}, {1, 1, bytes({0})}});
    // X gives no write variables at all, while Y and M do.
    EXPECT_TRUE(talmo::splitHostWrite(tmpl(), RegType::X, 0, 1, bytes({1}), 16).isEmpty());
    EXPECT_TRUE(talmo::splitHostWrite(tmpl(), RegType::M, 0, 0, bytes({1}), 16).isEmpty());
}

TEST(SplitHostWrite, WordsAreCutIntoFrameSizedBlocks) {
    const QByteArray data = ramp(80);
    // Sixteen words are 32 bytes, so block n starts at byte 32 x n of the data, and the last block
    // takes the 8 words that are left.
    expectBlocks(talmo::splitHostWrite(tmpl(), RegType::D, 0, 40, data, 16),
                 {{0, 16, data.mid(0, 32)}, {16, 16, data.mid(32, 32)}, {32, 8, data.mid(64, 16)}});
    // Two words need four bytes; the one that is missing is filled with zero.
    expectBlocks(talmo::splitHostWrite(tmpl(), RegType::D, 0, 2, bytes({7, 8, 9}), 16),
                 {{0, 2, bytes({7, 8, 9, 0})}});
    // maxFrameWords outside 1..127 is taken as the nearest value in range.
    EXPECT_EQ(talmo::splitHostWrite(tmpl(), RegType::D, 0, 3, ramp(6), 0).size(), 3);
    // A limit of 1000 is taken as 127, which cuts 300 words into 127, 127 and 46.
    EXPECT_EQ(talmo::splitHostWrite(tmpl(), RegType::D, 0, 300, ramp(600), 1000).size(), 3);
}

TEST(SplitHostWrite, CountersAreCutIntoWholeCounters) {
    // Ten units are five counters and use 20 bytes, so the second half of this data must not
    // appear in a block. Addresses advance in counters while counts are in units: a block of 4
    // units moves the address on by 2.
    const QByteArray data = ramp(40);
    // 5 units per frame round down to 4 units = 2 counters.
    expectBlocks(talmo::splitHostWrite(tmpl(), RegType::CV32, 10, 10, data, 5),
                 {{10, 4, data.mid(0, 8)}, {12, 4, data.mid(8, 8)}, {14, 2, data.mid(16, 4)}});
    // One unit per frame still carries a whole counter.
    expectBlocks(talmo::splitHostWrite(tmpl(), RegType::CV32, 0, 4, ramp(8), 1),
                 {{0, 2, ramp(8).mid(0, 4)}, {1, 2, ramp(8).mid(4, 4)}});
}

TEST(SplitHostWrite, ElementsOutsideTheAreaAreNotSent) {
    const auto words = talmo::splitHostWrite(tmpl(), RegType::D, 8990, 20, ramp(40), 127);
    expectBlocks(words, {{8990, 10, ramp(40).mid(0, 20)}});
    const auto below = talmo::splitHostWrite(tmpl(), RegType::D, -2, 4, ramp(8), 127);
    // The data is clipped together with the address. Two words fall below zero, so the block
    // starts at D 0 with byte 4 of the data.
    expectBlocks(below, {{0, 2, ramp(8).mid(4, 4)}});
    // The count is cut to the 9000 bits of M before variables are made, which keeps a huge count
    // from filling memory. No data was passed, so these are zero fills.
    EXPECT_EQ(talmo::splitHostWrite(tmpl(), RegType::M, 0, INT_MAX, {}, 16).size(), 9000);
    // Counters 50 to 55 remain, 12 units in all, which fit into a single block.
    EXPECT_EQ(talmo::splitHostWrite(tmpl(), RegType::CV32, 50, INT_MAX, {}, 127).size(), 1);
}

} // namespace
