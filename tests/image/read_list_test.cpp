// Read-list building: screen items merged into read blocks (alignment, gaps,
// containment, limits, type order, "32CV" in whole counters, clipping to the
// areas) and once-read variables converted and cut into blocks. Every
// expected block is worked out by hand.
#include "image/read_list.h"

#include <gtest/gtest.h>

#include <climits>
#include <ostream>
#include <string>
#include <vector>

using talmo::buildOnceReadBlocks;
using talmo::buildReadBlocks;

namespace {

// One screen item in short form. What address and count measure depends on the type: bits for
// types such as M and X, words for D or TV, and for 32CV the address is in counters but the count
// in 16-bit units, so {"32CV", 30, 52} is 26 counters from index 30.
struct Item {
    const char* regType;
    int address;
    int count;
    const char* aux = "";
};

// A block as the tests expect it. For bit types the address stays in bits but the count is in
// bytes: items M 0-9 and M 5-24 need bits 0 to 24, which gives {"M", 0, 4}.
struct Block {
    std::string regType;
    int address;
    int count;
    // Lets whole vectors be compared, so the order of blocks matters too. Other ComVar fields do
    // not take part; the ReadBlockFields and BlocksCopyTheVariable tests look at those.
    bool operator==(const Block& o) const {
        return regType == o.regType && address == o.address && count == o.count;
    }
};

// GoogleTest finds this overload by argument type and prints a mismatch as D(0, 16) rather than as
// raw bytes.
void PrintTo(const Block& b, std::ostream* os) {
    *os << b.regType << "(" << b.address << ", " << b.count << ")";
}

QList<ComReadItem> itemsOf(const std::vector<Item>& items) {
    QList<ComReadItem> out;
    for (const Item& i : items) {
        ComReadItem item{};
        item.regType = QString::fromUtf8(i.regType);
        item.auxText = QString::fromUtf8(i.aux);
        item.address = i.address;
        item.count = i.count;
        out.append(item);
    }
    return out;
}

std::vector<Block> blocksOf(const QVector<ComVar>& vars) {
    std::vector<Block> out;
    for (const ComVar& v : vars) {
        out.push_back({v.regType.toStdString(), v.address, v.count});
    }
    return out;
}

std::vector<Block> readBlocks(const std::vector<Item>& items, int maxFrameWords) {
    return blocksOf(buildReadBlocks(itemsOf(items), ComVar{}, maxFrameWords));
}

// ---- read blocks ---------------------------------------------------------------------

struct MergeCase {
    // Becomes the test name through caseName, so it must hold only letters, digits and underscores
    // and be unique within its suite.
    const char* name;
    // Limits a block to this many words, or this many bytes for bit types: 16 allows 16 words or
    // 128 bits. Values outside 1 to 127 are clamped, so 0 acts as 1 and 200 as 127. For 32CV an
    // odd limit drops to whole counters, 15 to 14 units, but allows at least one counter of 2
    // units.
    int maxFrameWords;
    // Items may come in any order; the builder sorts them by address within a type before merging.
    // Two join when the span from the block's start to the new end fits the limit: M 0 and M 127
    // span 128 bits and join at limit 16, M 0 and M 128 span 129 and stay apart. Items are clipped
    // to their area, so D at -5 for 10 words leaves words 0 to 4.
    std::vector<Item> items;
    // Blocks come by type in a fixed order, bit types first, then by address. Long items are cut
    // before the byte alignment, which can add a byte: X 3 for 300 bits is cut into bits 3-130,
    // 131-258 and 259-302, giving 17, 17 and 6 bytes from 0, 128 and 256. Word blocks may overlap:
    // CV 0-9 and 5-16 would span 17 words, so both are kept at limit 16.
    std::vector<Block> expected;
};

void PrintTo(const MergeCase& c, std::ostream* os) {
    *os << c.name;
}

class ReadBlocks : public ::testing::TestWithParam<MergeCase> {};

TEST_P(ReadBlocks, MergeAsExpected) {
    const MergeCase& c = GetParam();
    EXPECT_EQ(readBlocks(c.items, c.maxFrameWords), c.expected);
}

std::string caseName(const ::testing::TestParamInfo<MergeCase>& info) {
    return info.param.name;
}

// maxFrameWords 16: 128 bits per bit block, 16 units per word block.
INSTANTIATE_TEST_SUITE_P(
    BitGroup, ReadBlocks,
    ::testing::Values(
        MergeCase{"OverlapGrows", 16, {{"M", 0, 10}, {"M", 5, 20}}, {{"M", 0, 4}}},
        MergeCase{"InsideIsSkipped", 16, {{"M", 0, 16}, {"M", 3, 2}}, {{"M", 0, 2}}},
        MergeCase{"SpanOverLimit", 16, {{"M", 0, 16}, {"M", 140, 4}}, {{"M", 0, 2}, {"M", 136, 1}}},
        MergeCase{"GapBridgedExactly", 16, {{"M", 0, 1}, {"M", 127, 1}}, {{"M", 0, 16}}},
        MergeCase{
            "GapOneBitTooLong", 16, {{"M", 0, 1}, {"M", 128, 1}}, {{"M", 0, 1}, {"M", 128, 1}}},
        MergeCase{"SortedBeforeMerging", 16, {{"M", 100, 4}, {"M", 0, 4}}, {{"M", 0, 13}}},
        MergeCase{"AlignedToItsByte", 16, {{"S", 13, 1}}, {{"S", 8, 1}}},
        MergeCase{"CrossesByteBoundary", 16, {{"T", 7, 2}}, {{"T", 0, 2}}},
        // a full-limit piece off a byte boundary needs one byte more
        MergeCase{"OneByteMoreThanLimit", 16, {{"M", 3, 128}}, {{"M", 0, 17}}},
        MergeCase{"LongItemOffBoundary",
                  16,
                  {{"X", 3, 300}},
                  {{"X", 0, 17}, {"X", 128, 17}, {"X", 256, 6}}},
        MergeCase{
            "LongItemCut", 16, {{"X", 0, 300}}, {{"X", 0, 16}, {"X", 128, 16}, {"X", 256, 6}}},
        MergeCase{"GrowsPieceByPiece",
                  16,
                  {{"Y", 0, 8}, {"Y", 20, 4}, {"Y", 9, 2}, {"Y", 30, 2}},
                  {{"Y", 0, 4}}},
        MergeCase{"ClampedToOneByte", 0, {{"C", 0, 20}}, {{"C", 0, 1}, {"C", 8, 1}, {"C", 16, 1}}}),
    caseName);

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    WordGroup, ReadBlocks,
    ::testing::Values(
        MergeCase{"GapBridged", 16, {{"D", 0, 1}, {"D", 10, 1}}, {{"D", 0, 11}}},
        MergeCase{"GapBridgedExactly", 16, {{"SD", 0, 1}, {"SD", 15, 1}}, {{"SD", 0, 16}}},
        MergeCase{"SpanOverLimit", 16, {{"D", 0, 10}, {"D", 20, 10}}, {{"D", 0, 10}, {"D", 20, 10}}},
        MergeCase{"LongItemCut", 16, {{"D", 0, 40}}, {{"D", 0, 16}, {"D", 16, 16}, {"D", 32, 8}}},
        MergeCase{"InsideAfterGrowth", 16, {{"TV", 0, 10}, {"TV", 12, 2}, {"TV", 2, 3}}, {{"TV", 0, 14}}},
        MergeCase{"PieceEndingPastBlockOpensNew", 16, {{"CV", 0, 10}, {"CV", 5, 12}}, {{"CV", 0, 10}, {"CV", 5, 12}}},
        MergeCase{"ClampedToOne", 0, {{"D", 0, 3}}, {{"D", 0, 1}, {"D", 1, 1}, {"D", 2, 1}}},
        MergeCase{"ClampedTo127", 200, {{"D", 0, 300}}, {{"D", 0, 127}, {"D", 127, 127}, {"D", 254, 46}}}),
    caseName);
// clang-format on

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    TypesAndItems, ReadBlocks,
    ::testing::Values(
        MergeCase{"BitGroupBeforeWords", 16, {{"D", 0, 2}, {"X", 0, 8}, {"D", 4, 2}}, {{"X", 0, 1}, {"D", 0, 6}}},
        MergeCase{"FixedTypeOrder", 16, {{"32CV", 0, 2}, {"CV", 0, 1}, {"TV", 0, 1}, {"SD", 0, 1}, {"D", 0, 1}, {"C", 0, 1}, {"T", 0, 1}, {"S", 0, 1}, {"SM", 0, 1}, {"M", 0, 1}, {"Y", 0, 1}, {"X", 0, 1}}, {{"X", 0, 1}, {"Y", 0, 1}, {"M", 0, 1}, {"SM", 0, 1}, {"S", 0, 1}, {"T", 0, 1}, {"C", 0, 1}, {"D", 0, 1}, {"SD", 0, 1}, {"TV", 0, 1}, {"CV", 0, 1}, {"32CV", 0, 2}}},
        MergeCase{"TypesNeverMix", 16, {{"M", 0, 8}, {"SM", 8, 8}, {"S", 0, 8}}, {{"M", 0, 1}, {"SM", 8, 1}, {"S", 0, 1}}},
        MergeCase{"UnknownTypesDropped", 16, {{"D_bit", 0, 10}, {"d", 0, 10}, {"", 0, 10}, {"M ", 0, 1}, {"D", 2, 1}}, {{"D", 2, 1}}},
        MergeCase{"EmptyOrNegativeCountDropped", 16, {{"D", 0, 1}, {"D", 12, 0}, {"D", 14, -3}, {"M", 0, 0}}, {{"D", 0, 1}}},
        MergeCase{"PartBelowZeroClipped", 16, {{"D", -5, 10}, {"M", -3, 5}, {"TV", -10, 10}, {"32CV", -1, 4}}, {{"M", 0, 1}, {"D", 0, 5}, {"32CV", 0, 2}}},
        MergeCase{"PartPastAreaClipped", 16, {{"D", 8990, 100}, {"X", 500, 100}, {"CV", 199, 5}, {"SM", 255, 1}}, {{"X", 496, 2}, {"SM", 248, 1}, {"D", 8990, 10}, {"CV", 199, 1}}},
        MergeCase{"OutsideAreaDropped", 16, {{"D", 9000, 1}, {"X", 512, 8}, {"TV", INT_MAX, INT_MAX}, {"32CV", 56, 2}}, {}}),
    caseName);
// clang-format on

// "32CV": address in counters, count in 16-bit units, two per counter.
INSTANTIATE_TEST_SUITE_P(
    Counters32, ReadBlocks,
    ::testing::Values(
        // counters 200-209 and 230-255; 16 units = 8 counters per block
        MergeCase{"CutInWholeCounters",
                  16,
                  {{"32CV", 30, 52}, {"32CV", 0, 20}},
                  {{"32CV", 0, 16},
                   {"32CV", 8, 4},
                   {"32CV", 30, 16},
                   {"32CV", 38, 16},
                   {"32CV", 46, 16},
                   {"32CV", 54, 4}}},
        MergeCase{"SpanOverLimit",
                  64,
                  {{"32CV", 0, 20}, {"32CV", 30, 52}},
                  {{"32CV", 0, 20}, {"32CV", 30, 52}}},
        // 127 words: 126 units = 63 counters hold both items and the gap
        MergeCase{"GapBridged", 127, {{"32CV", 0, 20}, {"32CV", 30, 52}}, {{"32CV", 0, 112}}},
        MergeCase{"GapBridgedExactly", 16, {{"32CV", 0, 2}, {"32CV", 7, 2}}, {{"32CV", 0, 16}}},
        MergeCase{"GapOneCounterTooLong",
                  16,
                  {{"32CV", 0, 2}, {"32CV", 8, 2}},
                  {{"32CV", 0, 2}, {"32CV", 8, 2}}},
        MergeCase{"OddUnitsRoundedUp", 16, {{"32CV", 5, 3}}, {{"32CV", 5, 4}}},
        MergeCase{"OddUnitsThenNeighbour",
                  16,
                  {{"32CV", 0, 3}, {"32CV", 1, 2}, {"32CV", 2, 1}},
                  {{"32CV", 0, 6}}},
        // an odd frame limit rounds down to whole counters
        MergeCase{"OddLimit", 15, {{"32CV", 0, 20}}, {{"32CV", 0, 14}, {"32CV", 7, 6}}},
        MergeCase{"LimitAtLeastOneCounter", 1, {{"32CV", 0, 4}}, {{"32CV", 0, 2}, {"32CV", 1, 2}}},
        MergeCase{"ClippedAtLastCounter", 16, {{"32CV", 50, 100}}, {{"32CV", 50, 12}}}),
    caseName);

TEST(ReadBlockFields, BlocksKeepTheTemplateAndTheOpeningPiecesText) {
    // Sets fields the blocks take over, and gives regType, address and count values that must be
    // replaced by the block's own.
    ComVar tmpl{};
    tmpl.id1 = 0;
    tmpl.id2 = -1;
    tmpl.extra1 = 7;
    tmpl.extra2 = 8;
    tmpl.station = 3;
    tmpl.regType = QStringLiteral("ignored");
    tmpl.address = 99;
    tmpl.count = 99;
    // equal addresses keep their order: the first item opens the block
    const QVector<ComVar> blocks = buildReadBlocks(
        itemsOf({{"D", 4, 4, "second"}, {"D", 0, 4, "first"}, {"D", 0, 8, "other"}}), tmpl, 16);
    // After sorting, first opens the block with words 0-3, other stretches it to word 7, and
    // second at 4-7 lies inside. That leaves one block of 8 words.
    ASSERT_EQ(blocks.size(), 1);
    const ComVar& b = blocks.front();
    EXPECT_EQ(b.regType, QStringLiteral("D"));
    EXPECT_EQ(b.auxText, QStringLiteral("first"));
    EXPECT_EQ(b.address, 0);
    EXPECT_EQ(b.count, 8);
    EXPECT_EQ(b.id1, 0);
    EXPECT_EQ(b.id2, -1);
    EXPECT_EQ(b.extra1, 7);
    EXPECT_EQ(b.extra2, 8);
    EXPECT_EQ(b.station, 3);
    EXPECT_EQ(b.direction, 0);
    EXPECT_TRUE(b.data.isEmpty());

    // The same two ranges in the other order: list position decides which text is kept, not
    // length.
    const QVector<ComVar> swapped =
        buildReadBlocks(itemsOf({{"D", 0, 8, "other"}, {"D", 0, 4, "first"}}), tmpl, 16);
    ASSERT_EQ(swapped.size(), 1);
    EXPECT_EQ(swapped.front().auxText, QStringLiteral("other"));
}

TEST(ReadBlockFields, ALongListKeepsTheOrderOfEqualAddressesToo) {
    // Enough pieces for the area that they are sorted by counting: every
    // byte of "X" is named twice, the later naming first in the list, and
    // the addresses come in falling order. Each block is opened by the
    // piece listed first at its address.
    std::vector<std::string> texts;
    // The texts run from 63 down to 0 to match the falling addresses below: index 0 is "first 63"
    // at bit 504, and index 63 is "first 0" at bit 0.
    for (int k = 63; k >= 0; --k) {
        texts.push_back("first " + std::to_string(k));
    }
    for (int k = 63; k >= 0; --k) {
        texts.push_back("second " + std::to_string(k));
    }
    // The items store c_str() pointers, so texts must be complete by now: a later push_back could
    // move the strings and leave those pointers dangling.
    std::vector<Item> items;
    for (size_t i = 0; i < texts.size(); ++i) {
        items.push_back({"X", 8 * (63 - static_cast<int>(i % 64)), 1, texts[i].c_str()});
    }
    // With a limit of one byte neighbours cannot merge, so the 128 items give 64 blocks, the
    // second naming of a byte falling inside the block the first one opened.
    const QVector<ComVar> blocks = buildReadBlocks(itemsOf(items), ComVar{}, 1);
    ASSERT_EQ(blocks.size(), 64);
    for (int k = 0; k < 64; ++k) {
        EXPECT_EQ(blocks[k].address, 8 * k);
        EXPECT_EQ(blocks[k].count, 1);
        EXPECT_EQ(blocks[k].auxText, QString::fromStdString("first " + std::to_string(k)));
    }
}

TEST(ReadBlockLimits, HugeCountsAreClippedToTheArea) {
    // 9000 words at 127 per block: 70 full blocks and one of 110 words.
    const std::vector<Block> d = readBlocks({{"D", 0, INT_MAX}}, 127);
    ASSERT_EQ(d.size(), 71u);
    EXPECT_EQ(d.front(), (Block{"D", 0, 127}));
    EXPECT_EQ(d[1], (Block{"D", 127, 127}));
    EXPECT_EQ(d.back(), (Block{"D", 8890, 110}));
    // 9000 bits = 1125 bytes at one byte per block.
    const std::vector<Block> m = readBlocks({{"M", INT_MIN, INT_MAX}, {"M", 0, INT_MAX}}, 1);
    // The item at INT_MIN ends at INT_MIN + INT_MAX = -1, below the area, so it adds nothing; the
    // blocks come from the second item. The last byte starts at bit 1124 * 8 = 8992.
    ASSERT_EQ(m.size(), 1125u);
    EXPECT_EQ(m.back(), (Block{"M", 8992, 1}));
    // The area holds 56 counters, 112 units, which fits the 126 units that whole counters leave of
    // 127.
    EXPECT_EQ(readBlocks({{"32CV", 0, INT_MAX}}, 127), (std::vector<Block>{{"32CV", 0, 112}}));
    EXPECT_TRUE(readBlocks({{"D", INT_MIN, INT_MAX}}, 16).empty()); // ends below 0
}

TEST(ReadBlockLimits, EmptyItemListGivesNoBlock) {
    EXPECT_TRUE(buildReadBlocks({}, ComVar{}, 16).isEmpty());
}

// ---- once-read blocks ---------------------------------------------------------------------

struct OnceCase {
    const char* name;
    // A type text the builder does not know is kept and cut like words, where buildReadBlocks
    // drops it. With no area to clip to, the end stays within 32 bits: Foo at INT_MAX - 10 for 100
    // gives 11 units.
    const char* regType;
    // In bits for bit types and D_bit. It is rounded down to the byte or word that holds it: M 13
    // becomes 8, and D_bit 35 becomes word 2, with the type text still D_bit.
    int address;
    // Bits turn into one unit more than the division gives: X 0 for 8 bits is 8 / 8 + 1 = 2 bytes,
    // where buildReadBlocks asks for 1. The offset in the first unit counts too: M 13 for 2 bits
    // is (5 + 2) / 8 + 1 = 1 byte. A count of zero or less gives no block.
    int count;
    int maxFrameWords;
    std::vector<Block> expected;
    // Where the last block starts, after conversion. It is reported even when there are no blocks:
    // M 13 with count 0 gives address 8 and count 0. D at -1 for 5 makes no block either, and
    // comes back unchanged as -1 and 5.
    int lastAddress;
    int lastCount;
};

void PrintTo(const OnceCase& c, std::ostream* os) {
    *os << c.name;
}

class OnceReadBlocks : public ::testing::TestWithParam<OnceCase> {};

TEST_P(OnceReadBlocks, ConvertAndCut) {
    const OnceCase& c = GetParam();
    ComVar var{};
    var.regType = QString::fromUtf8(c.regType);
    var.address = c.address;
    var.count = c.count;
    const talmo::OnceReadCut cut = buildOnceReadBlocks(var, c.maxFrameWords);
    EXPECT_EQ(blocksOf(cut.blocks), c.expected);
    EXPECT_EQ(cut.lastAddress, c.lastAddress);
    EXPECT_EQ(cut.lastCount, c.lastCount);
    EXPECT_FALSE(cut.tooLong);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Conversion, OnceReadBlocks,
    ::testing::Values(
        OnceCase{"BitsToBytes", "Y", 3, 5, 16, {{"Y", 0, 2}}, 0, 2},
        OnceCase{"ByteBoundaryAsksOneMore", "X", 0, 8, 16, {{"X", 0, 2}}, 0, 2},
        OnceCase{"BitAddressAligned", "M", 13, 2, 16, {{"M", 8, 1}}, 8, 1},
        OnceCase{"BitsCutByBytes", "M", 0, 300, 16, {{"M", 0, 16}, {"M", 128, 16}, {"M", 256, 6}}, 256, 6},
        OnceCase{"BitsOffBoundaryCut", "M", 5, 300, 16, {{"M", 0, 16}, {"M", 128, 16}, {"M", 256, 7}}, 256, 7},
        OnceCase{"DBitToWords", "D_bit", 35, 2, 16, {{"D_bit", 2, 1}}, 2, 1},
        OnceCase{"DBitAcrossWords", "D_bit", 15, 2, 16, {{"D_bit", 0, 2}}, 0, 2},
        OnceCase{"DBitCut", "D_bit", 0, 600, 16, {{"D_bit", 0, 16}, {"D_bit", 16, 16}, {"D_bit", 32, 6}}, 32, 6},
        OnceCase{"WordsCut", "D", 0, 40, 16, {{"D", 0, 16}, {"D", 16, 16}, {"D", 32, 8}}, 32, 8},
        OnceCase{"WordsFit", "SD", 10, 16, 16, {{"SD", 10, 16}}, 10, 16},
        OnceCase{"UnknownTextCut", "Foo", 0, 40, 16, {{"Foo", 0, 16}, {"Foo", 16, 16}, {"Foo", 32, 8}}, 32, 8},
        OnceCase{"ClampedToOne", "D", 0, 3, 0, {{"D", 0, 1}, {"D", 1, 1}, {"D", 2, 1}}, 2, 1},
        OnceCase{"ClampedTo127", "D", 0, 300, 200, {{"D", 0, 127}, {"D", 127, 127}, {"D", 254, 46}}, 254, 46},
        OnceCase{"ClampedBitsToOneByte", "C", 0, 20, -4, {{"C", 0, 1}, {"C", 8, 1}, {"C", 16, 1}}, 16, 1}),
    [](const ::testing::TestParamInfo<OnceCase>& info) { return std::string(info.param.name); });
// clang-format on

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    NoBlockAndClipping, OnceReadBlocks,
    ::testing::Values(
        OnceCase{"CountZero", "D", 5, 0, 16, {}, 5, 0},
        OnceCase{"CountZeroBits", "M", 13, 0, 16, {}, 8, 0},
        OnceCase{"CountNegative", "D_bit", 35, -3, 16, {}, 2, 0},
        OnceCase{"NegativeAddress", "D", -1, 5, 16, {}, -1, 5},
        OnceCase{"ExtraByteClippedAtAreaEnd", "X", 504, 8, 16, {{"X", 504, 1}}, 504, 1},
        OnceCase{"WordsClippedAtAreaEnd", "D", 8990, 100, 16, {{"D", 8990, 10}}, 8990, 10},
        OnceCase{"OutsideArea", "D", 9000, 5, 16, {}, 9000, 0},
        OnceCase{"BitsOutsideArea", "T", 260, 5, 16, {}, 256, 0},
        OnceCase{"DBitClippedToDArea", "D_bit", 143999, 1, 16, {{"D_bit", 8999, 1}}, 8999, 1},
        OnceCase{"DBitOutsideDArea", "D_bit", 144000, 1, 16, {}, 9000, 0},
        OnceCase{"UnknownTextKeptIn32Bits", "Foo", INT_MAX - 10, 100, 16, {{"Foo", INT_MAX - 10, 11}}, INT_MAX - 10, 11},
        OnceCase{"HugeCountClipped", "TV", 200, INT_MAX, 127, {{"TV", 200, 56}}, 200, 56}),
    [](const ::testing::TestParamInfo<OnceCase>& info) { return std::string(info.param.name); });
// clang-format on

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Counters32, OnceReadBlocks,
    ::testing::Values(
        OnceCase{"CutInWholeCounters", "32CV", 0, 20, 16, {{"32CV", 0, 16}, {"32CV", 8, 4}}, 8, 4},
        OnceCase{"LongCut", "32CV", 30, 52, 16, {{"32CV", 30, 16}, {"32CV", 38, 16}, {"32CV", 46, 16}, {"32CV", 54, 4}}, 54, 4},
        OnceCase{"OddUnitsRoundedUp", "32CV", 5, 3, 16, {{"32CV", 5, 4}}, 5, 4},
        OnceCase{"OddLimit", "32CV", 0, 20, 15, {{"32CV", 0, 14}, {"32CV", 7, 6}}, 7, 6},
        OnceCase{"ClippedAtLastCounter", "32CV", 54, 10, 16, {{"32CV", 54, 4}}, 54, 4},
        OnceCase{"OutsideArea", "32CV", 56, 2, 16, {}, 56, 0}),
    [](const ::testing::TestParamInfo<OnceCase>& info) { return std::string(info.param.name); });
// clang-format on

TEST(OnceReadLimits, BlocksCopyTheVariable) {
    ComVar var{};
    var.id1 = 4;
    var.id2 = 9;
    var.direction = 0;
    var.station = 6;
    var.extra1 = 11;
    var.auxText = QStringLiteral("aux");
    var.regType = QStringLiteral("D");
    var.address = 0;
    var.count = 20;
    const QVector<ComVar> blocks = buildOnceReadBlocks(var, 16).blocks;
    // 20 words at 16 per block give 16 and 4, so the copy is checked on a later block as well as
    // on the first.
    ASSERT_EQ(blocks.size(), 2);
    for (const ComVar& b : blocks) {
        EXPECT_EQ(b.id1, 4);
        EXPECT_EQ(b.id2, 9);
        EXPECT_EQ(b.station, 6);
        EXPECT_EQ(b.extra1, 11);
        EXPECT_EQ(b.auxText, QStringLiteral("aux"));
    }
}

// A cut the queue could never hold whole makes no block at all; one that
// fills it exactly is made whole.
TEST(OnceReadLimits, ACutLongerThanTheQueueMakesNoBlock) {
    struct Case {
        const char* name;
        const char* regType;
        // In bits for M: 8191 gives 8191 / 8 + 1 = 1024 bytes, which fits, and 8999 gives 1125,
        // which does not.
        int count;
        // A limit of 1 makes the number of blocks equal to the number of units, which puts 1024
        // and 1025 on either side of the longest cut allowed. With 8, the 9000 words of D still
        // need 1125 blocks.
        int maxFrameWords;
        int blocks; // made; 0 with tooLong
        bool tooLong;
        // Filled in even when no block is made: the whole D area at 8 words would end with a block
        // at 8992 of 8 words.
        int lastAddress, lastCount; // of the last block of the whole cut
    };
    // clang-format off
    const Case cases[] = {
        {"words_1024_blocks",  "D", 1024,    1, 1024, false, 1023, 1},
        {"words_1025_blocks",  "D", 1025,    1, 0,    true,  1024, 1},
        {"whole_d_area_1125",  "D", 9000,    8, 0,    true,  8992, 8},
        {"huge_count_clipped", "D", INT_MAX, 1, 0,    true,  8999, 1},
        {"bytes_1125_blocks",  "M", 8999,    1, 0,    true,  8 * 1124, 1},
        {"bytes_1024_blocks",  "M", 8191,    1, 1024, false, 8 * 1023, 1},
        {"no_area_kept_bounded", "Foo", INT_MAX, 1, 0, true, INT_MAX - 1, 1},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ComVar var{};
        var.regType = QString::fromLatin1(c.regType);
        var.count = c.count;
        const talmo::OnceReadCut cut = buildOnceReadBlocks(var, c.maxFrameWords);
        EXPECT_EQ(cut.blocks.size(), c.blocks);
        EXPECT_EQ(cut.tooLong, c.tooLong);
        EXPECT_EQ(cut.lastAddress, c.lastAddress);
        EXPECT_EQ(cut.lastCount, c.lastCount);
        // back() must not be called on an empty vector, which is what the tooLong cases return.
        if (!cut.blocks.isEmpty()) {
            EXPECT_EQ(cut.blocks.back().address, c.lastAddress);
        }
    }
}

} // namespace
