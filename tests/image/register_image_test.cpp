// The register image: packing of bits, words and counters at the edges of
// every area, bounds on every index, and the station cache's index.
#include "image/register_image.h"
#include "test_bytes.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

using talmo::RegisterImage;
using talmo::RegType;

namespace {

using talmo::test::bytes;

// Feeds RegisterImage with host byte arrays and inspects the result through its raw accessors,
// then reads back through the matching Read calls. A host array holds one byte per bit, two per
// word and four per counter; start and count choose the elements. Later tests push that span below
// 0, past the last element and to the int limits. StationCache is checked separately, by the
// positions it hands out. Each test builds its own objects, so tests can run in any order.
struct BitEdge {
    RegType type;
    int32_t index;
    // Derived from index: byte index / 8 with bit index % 8 set. M8999 gives byte 1124 and bit 7,
    // hence 0x80; M13 gives byte 1 and bit 5, hence 0x20.
    int32_t byteIndex;
    uint8_t byteValue;
};

class BitPacking : public ::testing::TestWithParam<BitEdge> {};

TEST_P(BitPacking, SingleBitLandsInItsByteAndReadsBack) {
    const BitEdge& edge = GetParam();
    RegisterImage image;
    image.WriteBits(edge.type, edge.index, 1, bytes({1}));
    EXPECT_EQ(image.bitByte(edge.type, edge.byteIndex), edge.byteValue);
    QByteArray out;
    // The window starts one element early so that both neighbours are seen to stay 0; bit 0 has
    // none before it, so there it starts at 0.
    image.ReadBits(edge.type, edge.index - 1 < 0 ? 0 : edge.index - 1, 3, out);
    const int first = edge.index - 1 < 0 ? 0 : edge.index - 1;
    for (int i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out.at(i), first + i == edge.index ? 1 : 0) << "element " << first + i;
    }
    // The bit is still 1 from the first write, so a zero byte afterwards shows that the 2 was
    // stored as off and not skipped.
    image.WriteBits(edge.type, edge.index, 1, bytes({2})); // any value but 1 clears
    EXPECT_EQ(image.bitByte(edge.type, edge.byteIndex), 0);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    AreaEdges, BitPacking,
    ::testing::Values(
        BitEdge{RegType::X, 0, 0, 0x01},
        BitEdge{RegType::X, 15, 1, 0x80},
        BitEdge{RegType::X, 511, 63, 0x80},
        BitEdge{RegType::Y, 8, 1, 0x01},
        BitEdge{RegType::M, 13, 1, 0x20},
        BitEdge{RegType::M, 8999, 1124, 0x80},
        BitEdge{RegType::SM, 255, 31, 0x80},
        BitEdge{RegType::S, 999, 124, 0x80},
        BitEdge{RegType::T, 7, 0, 0x80},
        BitEdge{RegType::C, 255, 31, 0x80}));
// clang-format on

TEST(WordPacking, WordsTravelLowByteFirstAtBothEnds) {
    for (RegType type : {RegType::D, RegType::SD, RegType::TV, RegType::CV}) {
        RegisterImage image;
        const int32_t last = talmo::infoOf(type).elements - 1;
        image.WriteWords(type, 0, 1, bytes({0x34, 0x12}));
        image.WriteWords(type, last, 1, bytes({0xCD, 0xAB}));
        EXPECT_EQ(image.word(type, 0), 0x1234);
        EXPECT_EQ(image.word(type, last), 0xABCD);
        QByteArray out;
        image.ReadWords(type, last - 1, 2, out);
        EXPECT_EQ(out, bytes({0, 0, 0xCD, 0xAB})) << talmo::infoOf(type).text;
    }
}

TEST(WordPacking, WordWithoutBothBytesIsLeftAlone) {
    RegisterImage image;
    // Preset to a value that the lone third byte, 0x03, would visibly change if half a word were
    // stored.
    image.setWord(RegType::D, 1, 0x5555);
    image.WriteWords(RegType::D, 0, 2, bytes({0x01, 0x02, 0x03}));
    EXPECT_EQ(image.word(RegType::D, 0), 0x0201);
    EXPECT_EQ(image.word(RegType::D, 1), 0x5555);
}

TEST(CounterPacking, CountersTravelLeastSignificantByteFirst) {
    RegisterImage image;
    // Counts are in 16-bit units here, two to a counter, so 2 units write one counter and 00 00 01
    // 00 becomes 0x00010000.
    image.WriteDWords(0, 2, bytes({0x00, 0x00, 0x01, 0x00}));
    image.WriteDWords(55, 2, bytes({0x78, 0x56, 0x34, 0x12}));
    EXPECT_EQ(image.dword(0), 0x10000u);
    EXPECT_EQ(image.dword(55), 0x12345678u);

    QByteArray out;
    image.ReadDWords(0, 3, out); // an odd last unit is ignored
    EXPECT_EQ(out, bytes({0x00, 0x00, 0x01, 0x00}));
    QByteArray none;
    image.ReadDWords(0, 1, none);
    EXPECT_TRUE(none.isEmpty());
}

TEST(HostCopies, ReadKeepsBytesBeyondTheCount) {
    RegisterImage image;
    image.setBitByte(RegType::M, 0, 0x05);
    // Longer than the two bytes read, to show that the caller's array is not shortened. 0x05 has
    // bits 0 and 2 set, so the first two elements are 1 and 0.
    QByteArray out(10, '\x7F');
    image.ReadBits(RegType::M, 0, 2, out);
    EXPECT_EQ(out, bytes({1, 0, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F}));
}

// Elements outside an area read as zeros and are never written; a count is
// capped at the size of the area so no count makes the copy grow unbounded.
TEST(Bounds, OutsideElementsReadAsZeroAndAreNeverWritten) {
    RegisterImage image;
    image.setWord(RegType::D, 8999, 0x1111);
    QByteArray out;
    image.ReadWords(RegType::D, 8999, 3, out);
    EXPECT_EQ(out, bytes({0x11, 0x11, 0, 0, 0, 0}));

    image.WriteWords(RegType::D, 8999, 2, bytes({1, 0, 2, 0}));
    EXPECT_EQ(image.word(RegType::D, 8999), 1);
    // Host data stays aligned with the span: the first word belongs to element -1 and is dropped,
    // so D0 gets the second word, 3, and not 0x0909.
    image.WriteWords(RegType::D, -1, 2, bytes({9, 9, 3, 0}));
    EXPECT_EQ(image.word(RegType::D, 0), 3);

    QByteArray bits;
    image.ReadBits(RegType::X, -2, 3, bits);
    EXPECT_EQ(bits.size(), 3);
}

TEST(Bounds, HugeCountsAreCappedAtTheArea) {
    RegisterImage image;
    QByteArray out;
    image.ReadWords(RegType::D, 0, INT_MAX, out);
    EXPECT_EQ(out.size(), 2 * 9000);
    // A read does not shorten its array, so without this the 18000 bytes of the previous read
    // would hide the size of the next.
    out.clear();
    // Start plus count is beyond INT_MAX here, so the end of the span does not fit a 32-bit sum.
    image.ReadBits(RegType::M, INT_MAX - 1, INT_MAX, out);
    EXPECT_EQ(out.size(), 9000);
    out.clear();
    image.ReadDWords(INT_MIN, INT_MAX, out);
    EXPECT_EQ(out.size(), 4 * 56);
    image.WriteBits(RegType::M, INT_MAX - 2, INT_MAX, QByteArray(16, '\1'));
    image.WriteDWords(INT_MAX, INT_MAX, QByteArray(64, '\1'));
    EXPECT_EQ(image.dword(55), 0u);
}

// A span that starts below 0 keeps every element of it that lies in the area:
// max(start, 0) to min(start + count, size) - 1, in writes and in reads.
TEST(Bounds, ANegativeStartKeepsTheWholePartInsideTheArea) {
    struct Case {
        const char* name;
        RegType type;
        int32_t start;
        int32_t count; // elements (16-bit units for "32CV")
    };
    // clang-format off
    const Case cases[] = {
        {"C-21_count300",   RegType::C,    -21, 300},
        {"D-5_count9010",   RegType::D,    -5,  9010},
        {"TV-1_count257",   RegType::TV,   -1,  257},
        {"32CV-3_units118", RegType::CV32, -3,  118},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RegisterImage image;
        const talmo::RegTypeInfo& info = talmo::infoOf(c.type);
        const int32_t last = info.elements - 1;
        QByteArray data;
        for (int32_t i = 0; i < 4 * c.count; ++i) {
            data.append(static_cast<char>(i % 251 + 1)); // no zero byte, bits all 1 or other
        }
        switch (info.group) {
        case talmo::RegGroup::Bit:
            // Only a host byte of 1 sets a bit, so the patterned data above cannot be used for
            // this group.
            image.WriteBits(c.type, c.start, c.count, QByteArray(c.count, '\1'));
            EXPECT_TRUE(image.bit(c.type, 0));
            EXPECT_TRUE(image.bit(c.type, last));
            break;
        case talmo::RegGroup::Word:
            image.WriteWords(c.type, c.start, c.count, data);
            // The last element sits last - start positions into the host data: for D from -5 that
            // is word 9004, bytes 18008 and 18009. The mask undoes a signed char.
            EXPECT_EQ(image.word(c.type, last),
                      (data.at(2 * (last - c.start)) & 0xFF) |
                          ((data.at(2 * (last - c.start) + 1) & 0xFF) << 8));
            break;
        case talmo::RegGroup::DWord:
            image.WriteDWords(c.start, c.count, data);
            // With start -3 and last 55 the counter is at host position 58, byte 232, which holds
            // 232 + 1 = 233. The 118 units are 59 counters, just enough to reach it.
            EXPECT_EQ(image.dword(last) & 0xFF,
                      static_cast<uint32_t>(data.at(4 * (last - c.start)) & 0xFF));
            break;
        }
        // The read delivers one position per element from the start on, up to
        // the last element of the area, zeros below 0.
        QByteArray out;
        const int width = info.group == talmo::RegGroup::Bit    ? 1
                          : info.group == talmo::RegGroup::Word ? 2
                                                                : 4;
        if (info.group == talmo::RegGroup::Bit) {
            image.ReadBits(c.type, c.start, c.count, out);
        } else if (info.group == talmo::RegGroup::Word) {
            image.ReadWords(c.type, c.start, c.count, out);
        } else {
            image.ReadDWords(c.start, c.count, out);
        }
        // For C from -21 this is 255 + 21 + 1 = 277 bytes, although 300 were asked for: the 23
        // beyond the area are not delivered.
        EXPECT_EQ(out.size(), width * (last - c.start + 1));
        EXPECT_EQ(out.left(width * -c.start), QByteArray(width * -c.start, '\0'));
        EXPECT_NE(out.right(width), QByteArray(width, '\0')) << "the last element is there";
    }
}

TEST(Bounds, AReadNeverAllocatesPastItsBound) {
    RegisterImage image;
    image.WriteWords(RegType::D, 0, 1, bytes({0x34, 0x12}));
    QByteArray out;
    // INT_MIN + 1 + INT_MAX is 0, so the span ends just before element 0 and touches nothing in
    // the area.
    image.ReadWords(RegType::D, INT_MIN + 1, INT_MAX, out);
    EXPECT_EQ(out.size(), 2 * 9000) << "nothing of the span inside: zeros for the area's size";
    // This span does reach D0, but only after 2,097,152 positions below it; the cap, not the
    // count, decides the size.
    image.ReadWords(RegType::D, -(1 << 21), (1 << 21) + 1, out);
    EXPECT_EQ(out.size(), 2 * talmo::kMaxReadPositions);
}

TEST(StationCache, EntriesKeepTheirOrderAndAreFoundByKey) {
    talmo::StationCache cache;
    // FindCacheEntry appends an entry for a new key and returns its position. The next two keys
    // differ from this one only in type and only in station, so both parts must count.
    const size_t a = cache.FindCacheEntry(3, RegType::M, 8);
    const size_t b = cache.FindCacheEntry(3, RegType::D, 8);
    const size_t c = cache.FindCacheEntry(4, RegType::M, 8);
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(b, 1u);
    EXPECT_EQ(c, 2u);
    EXPECT_EQ(cache.FindCacheEntry(3, RegType::M, 8), a);
    EXPECT_EQ(cache.at(b).regType, QStringLiteral("D"));
    EXPECT_EQ(cache.at(b).value, QByteArray(4, '\0'));
    // Unlike FindCacheEntry, find adds nothing for a missing key, which is why the size below is
    // still 3.
    EXPECT_EQ(cache.find(9, RegType::M, 8), -1);
    EXPECT_EQ(cache.size(), 3u);
}

TEST(StationCache, NegativeStationsAndManyEntriesStayDistinct) {
    talmo::StationCache cache;
    for (int32_t station = -50; station < 50; ++station) {
        for (int32_t index = 0; index < 1000; ++index) {
            cache.FindCacheEntry(station, RegType::D, index);
        }
    }
    ASSERT_EQ(cache.size(), 100000u);
    const size_t pos = cache.FindCacheEntry(-1, RegType::D, 999);
    EXPECT_EQ(cache.at(pos).station, -1);
    EXPECT_EQ(cache.at(pos).index, 999);
    EXPECT_EQ(cache.size(), 100000u);
}

TEST(StationCache, EveryKeyHasOneEntryWhereverItIsKept) {
    // Keys the directories hold (link stations, keys in the area, bit keys
    // on a byte boundary) and keys they do not, side by side.
    struct Key {
        int32_t station;
        RegType type;
        int32_t index;
    };
    const std::vector<Key> keys{
        {0, RegType::D, 0},      {255, RegType::D, 8999}, {256, RegType::D, 0},
        {-1, RegType::D, 0},     {1, RegType::D, 9000},   {1, RegType::D, -1},
        {1, RegType::M, 8},      {1, RegType::M, 3},      {1, RegType::M, 9000},
        {1, RegType::CV32, 111}, {1, RegType::CV32, 112}, {INT_MIN, RegType::X, INT_MIN},
        {1, RegType::D, 63},     {1, RegType::D, 64},     {1, RegType::SD, 63},
    };
    talmo::StationCache cache;
    for (const Key& k : keys) {
        EXPECT_EQ(cache.find(k.station, k.type, k.index), -1);
    }
    for (size_t i = 0; i < keys.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cache.FindCacheEntry(keys[i].station, keys[i].type, keys[i].index), i);
        const talmo::StationCacheEntry& e = cache.at(i);
        EXPECT_EQ(e.station, keys[i].station);
        EXPECT_EQ(e.regType, QLatin1String(talmo::infoOf(keys[i].type).text));
        EXPECT_EQ(e.index, keys[i].index);
        EXPECT_EQ(e.value, QByteArray(4, '\0'));
    }
    for (size_t i = 0; i < keys.size(); ++i) {
        EXPECT_EQ(cache.FindCacheEntry(keys[i].station, keys[i].type, keys[i].index), i);
        EXPECT_EQ(cache.find(keys[i].station, keys[i].type, keys[i].index), static_cast<long>(i));
    }
    EXPECT_EQ(cache.size(), keys.size());
    // Neighbours of the keys were never made.
    EXPECT_EQ(cache.find(1, RegType::M, 0), -1);
    EXPECT_EQ(cache.find(1, RegType::D, 62), -1);
    EXPECT_EQ(cache.find(2, RegType::D, 63), -1);
    EXPECT_EQ(cache.find(1, RegType::TV, 63), -1);
}

TEST(StationCache, ARunFindsOrAppendsAcrossPagesInOrder) {
    talmo::StationCache cache;
    cache.FindCacheEntry(7, RegType::D, 130);
    cache.at(0).value = bytes({0xAA, 0xBB});
    std::vector<QByteArray> seen;
    // Units 60 to 199: three pages of slots; unit 130 exists already.
    cache.forEachInRun(7, RegType::D, 60, 140, [&](QByteArray& value) {
        seen.push_back(value);
        value = bytes({static_cast<uint8_t>(seen.size())});
    });
    ASSERT_EQ(seen.size(), 140u);
    EXPECT_EQ(seen[70], bytes({0xAA, 0xBB}));
    ASSERT_EQ(cache.size(), 140u);
    for (int32_t unit = 60; unit < 200; ++unit) {
        SCOPED_TRACE(unit);
        const long pos = cache.find(7, RegType::D, unit);
        ASSERT_GE(pos, 0);
        // Appended in slot order after the entry that was there.
        EXPECT_EQ(pos, unit == 130 ? 0 : (unit < 130 ? unit - 59 : unit - 60));
        EXPECT_EQ(cache.at(static_cast<size_t>(pos)).value,
                  bytes({static_cast<uint8_t>(unit - 59)}));
    }
    // Bit group slots are bytes: slot 2 is the group at bit 16.
    cache.forEachInRun(7, RegType::M, 2, 1, [](QByteArray& value) { value = bytes({0x0F}); });
    EXPECT_EQ(cache.at(static_cast<size_t>(cache.find(7, RegType::M, 16))).value, bytes({0x0F}));
}

TEST(StationCache, ARunOutsideTheAreaOrTheLinkStationsIsNotWalked) {
    talmo::StationCache cache;
    int walked = 0;
    const auto count = [&walked](QByteArray&) { ++walked; };
    cache.forEachInRun(1, RegType::D, 8990, 11, count); // one past D8999
    cache.forEachInRun(1, RegType::D, -1, 2, count);    // one below 0
    cache.forEachInRun(1, RegType::M, 1125, 1, count);  // M has 1125 groups
    cache.forEachInRun(256, RegType::D, 0, 1, count);   // no such link station
    cache.forEachInRun(-1, RegType::D, 0, 1, count);
    cache.forEachInRun(1, RegType::D, 0, INT_MAX, count);
    EXPECT_EQ(walked, 0);
    EXPECT_EQ(cache.size(), 0u);
    cache.forEachInRun(255, RegType::CV32, 0, 112, count); // all of it
    EXPECT_EQ(walked, 112);
}

TEST(StationCache, ACopyIsIndependentAndFindsItsOwnEntries) {
    talmo::StationCache original;
    original.FindCacheEntry(3, RegType::D, 5);
    original.FindCacheEntry(-4, RegType::D, 5); // kept outside the directories
    original.FindCacheEntry(3, RegType::M, 8);
    talmo::StationCache copy = original;
    copy.at(copy.FindCacheEntry(3, RegType::D, 5)).value = bytes({0x34, 0x12});
    copy.at(copy.FindCacheEntry(-4, RegType::D, 5)).value = bytes({0x01});
    EXPECT_EQ(copy.FindCacheEntry(3, RegType::M, 8), 2u);
    EXPECT_EQ(copy.FindCacheEntry(9, RegType::D, 5), 3u);
    copy.forEachInRun(3, RegType::D, 5, 1, [](QByteArray& value) { value = bytes({0x78}); });
    EXPECT_EQ(copy.at(0).value, bytes({0x78}));
    EXPECT_EQ(copy.size(), 4u);
    // The original saw none of it.
    EXPECT_EQ(original.size(), 3u);
    EXPECT_EQ(original.at(0).value, QByteArray(4, '\0'));
    EXPECT_EQ(original.at(1).value, QByteArray(4, '\0'));
    EXPECT_EQ(original.find(9, RegType::D, 5), -1);
    original = copy;
    EXPECT_EQ(original.at(1).value, bytes({0x01}));
    EXPECT_EQ(original.find(9, RegType::D, 5), 3);
}

} // namespace
