// Decoding of read replies: every group in both station modes, the keying of
// 32-bit counters in the station cache, "D_bit" blocks, and frames that reach
// past an area or past the reply.
#include "image/decode_reply.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

using talmo::RegGroup;
using talmo::RegisterImage;
using talmo::RegType;

namespace {

// Test names from the case tables.
struct CaseName {
    // One template serves both suites of this file because each case type has a name member.
    // GoogleTest takes letters, digits and underscores here and needs every name to be unique
    // within its suite, so a new case has to follow that.
    template <class Info> std::string operator()(const Info& info) const { return info.param.name; }
};
const CaseName caseName;

// A read frame as the builders make it: data from offset 7, dataLength data
// characters (-1: as many as the reply carries).
ComFrame readFrame(const char* regType, int32_t address, int32_t station, int32_t dataLength) {
    // Value initialisation leaves the fields not set below at zero or empty, so a case depends
    // just on what it passes in.
    ComFrame frame{};
    frame.var.direction = 0;
    frame.var.regType = QString::fromLatin1(regType);
    frame.var.address = address;
    frame.var.station = station;
    // Data starts after the ACK and the six characters that replyWith() puts in front of it: 1 + 6
    // = 7. The two helpers have to change together.
    frame.dataOffset = 7;
    frame.dataLength = dataLength;
    // Ten framing characters: seven before the data, then ETX and two for the checksum. The sum
    // uses the announced length, so with 8 announced and 4 delivered it says 18 while the reply
    // array holds 14.
    frame.replyLength = 10 + dataLength;
    return frame;
}

// ACK, six uninterpreted characters, the data, ETX and two checksum characters
// (not judged by the decoder).
QByteArray replyWith(const QByteArray& data) {
    // The literals are split because a hex escape takes in every hex digit that follows it.
    // Written in one piece, "\x06" would swallow the characters 0151AB as well, and "\x03" the two
    // zeros.
    return QByteArray("\x06"
                      "0151AB") +
           data +
           QByteArray("\x03"
                      "00");
}

// Runs one reply through the decoder. A negative dataLength is replaced by the size of the data
// before readFrame() sees it; a larger value makes the frame announce more than the reply carries,
// which is how the short-reply cases are made.
void decode(RegisterImage& image, bool multi, const char* regType, int32_t address, int32_t station,
            const QByteArray& data, int32_t dataLength = -1) {
    const ComFrame frame = readFrame(
        regType, address, station, dataLength < 0 ? static_cast<int32_t>(data.size()) : dataLength);
    talmo::DecodeReply(image, multi, frame, replyWith(data));
}

// One element expected to differ from zero. Bit group: index is a byte of the
// area and value that byte; word group: a word; "32CV": a counter.
struct Cell {
    RegType type;
    int32_t index;
    uint32_t value;
};

uint32_t valueAt(const RegisterImage& image, RegType type, int32_t index) {
    switch (talmo::infoOf(type).group) {
    case RegGroup::Bit:
        return image.bitByte(type, index);
    case RegGroup::Word:
        return image.word(type, index);
    case RegGroup::DWord:
        // The counter accessor takes no type, as the image has a single area of 32-bit values.
        return image.dword(index);
    }
    return 0;
}

// Every element of every area is zero except the expected cells.
void expectAreas(const RegisterImage& image, const std::vector<Cell>& cells) {
    for (const talmo::RegTypeInfo& info : talmo::kRegTypes) {
        // Bit areas are compared byte by byte, and rounding up keeps a last, partly used byte in
        // the check. The 9000 bits of M give (9000 + 7) / 8 = 1125 bytes, so index 1124 is the
        // last one.
        const int32_t n = info.group == RegGroup::Bit ? (info.elements + 7) / 8 : info.elements;
        for (int32_t i = 0; i < n; ++i) {
            uint32_t expected = 0;
            for (const Cell& cell : cells) {
                // Cells are found by type and index while the areas are walked. A cell whose index
                // lies outside its area is therefore not compared at all, and of two cells for the
                // same element the later one counts.
                if (cell.type == info.type && cell.index == i) {
                    expected = cell.value;
                }
            }
            EXPECT_EQ(valueAt(image, info.type, i), expected) << info.text << " " << i;
        }
    }
}

// ---- single station ----------------------------------------------------------

struct ImageCase {
    const char* name;
    const char* regType;
    // For bit types this is a bit number, and the data goes to the byte that holds it: X 13 lands
    // in byte 13 / 8 = 1, just as X 8 does, without shifting the value.
    int32_t address;
    // Two hex characters per byte. Words and counters arrive low byte first, so "34127856" at D
    // 100 gives 0x1234 and 0x5678, and "78563412" gives the counter 0x12345678.
    QByteArray data;
    // A tail too short for an item is dropped: six characters at D 0 give one word. With 8
    // announced and "3412" delivered, the first word is stored and the second is skipped, since it
    // would end past the reply.
    int32_t dataLength; // -1: data.size()
    std::vector<Cell> cells;
};

// GoogleTest finds this overload through the argument's type and prints the name in failure
// messages; without it the report would show the raw bytes of the struct.
void PrintTo(const ImageCase& c, std::ostream* os) {
    *os << c.name;
}

class ImageDecode : public ::testing::TestWithParam<ImageCase> {};

TEST_P(ImageDecode, StoresExactlyTheNamedElements) {
    const ImageCase& c = GetParam();
    RegisterImage image;
    decode(image, false, c.regType, c.address, 1, c.data, c.dataLength);
    // Comparing whole areas also catches stray writes. An item past the end is left out while
    // those before it are stored, but a negative start address stores nothing, even where a later
    // item would reach element 0: D -1 with two words leaves D 0 at zero.
    expectAreas(image, c.cells);
    EXPECT_EQ(image.stationCache().size(), 0u);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Bits, ImageDecode,
    ::testing::Values(
        ImageCase{"M16_two_bytes", "M", 16, "A501", -1, {{RegType::M, 2, 0xA5}, {RegType::M, 3, 0x01}}},
        ImageCase{"X8_octal_17", "X", 8, "80", -1, {{RegType::X, 1, 0x80}}},
        ImageCase{"X13_goes_to_its_byte", "X", 13, "FF", -1, {{RegType::X, 1, 0xFF}}},
        ImageCase{"Y_last_byte", "Y", 504, "5A", -1, {{RegType::Y, 63, 0x5A}}},
        ImageCase{"SM_last_byte", "SM", 248, "c3", -1, {{RegType::SM, 31, 0xC3}}},
        ImageCase{"S_last_byte", "S", 992, "01", -1, {{RegType::S, 124, 0x01}}},
        ImageCase{"T_first_byte", "T", 0, "10", -1, {{RegType::T, 0, 0x10}}},
        ImageCase{"C_last_byte", "C", 248, "FE", -1, {{RegType::C, 31, 0xFE}}},
        ImageCase{"G_and_at_sign_are_0", "M", 0, "G1@2", -1, {{RegType::M, 0, 0x01}, {RegType::M, 1, 0x02}}},
        ImageCase{"M_past_the_end_skipped", "M", 8992, "FFFF", -1, {{RegType::M, 1124, 0xFF}}},
        ImageCase{"M_wholly_past_the_end", "M", 9000, "FF", -1, {}},
        ImageCase{"negative_address", "X", -8, "FFFF", -1, {}}),
    caseName);
// clang-format on

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Words, ImageDecode,
    ::testing::Values(
        ImageCase{"D100_two_words", "D", 100, "34127856", -1, {{RegType::D, 100, 0x1234}, {RegType::D, 101, 0x5678}}},
        ImageCase{"CV_lower_case", "CV", 0, "abcd", -1, {{RegType::CV, 0, 0xCDAB}}},
        ImageCase{"SD_last", "SD", 255, "FFFF", -1, {{RegType::SD, 255, 0xFFFF}}},
        ImageCase{"TV_last", "TV", 255, "0100", -1, {{RegType::TV, 255, 0x0001}}},
        ImageCase{"CV_past_the_end_skipped", "CV", 199, "00800080", -1, {{RegType::CV, 199, 0x8000}}},
        ImageCase{"D8999_count2", "D", 8999, "34127856", -1, {{RegType::D, 8999, 0x1234}}},
        ImageCase{"D_negative_address", "D", -2, "34127856", -1, {}},
        ImageCase{"D_negative_reaching_in", "D", -1, "34127856", -1, {}},
        ImageCase{"dataLength6_one_word", "D", 0, "341278", -1, {{RegType::D, 0, 0x1234}}},
        ImageCase{"high_characters_decode_in_words", "D", 0, "\x80" "100", -1, {{RegType::D, 0, 0x0091}}},
        ImageCase{"item_beyond_the_reply_skipped", "D", 0, "3412", 8, {{RegType::D, 0, 0x1234}}},
        ImageCase{"D_bit_into_D", "D_bit", 5, "3412", -1, {{RegType::D, 5, 0x1234}}},
        ImageCase{"lower_case_type_stores_nothing", "sd", 0, "3412", -1, {}},
        ImageCase{"unknown_type_stores_nothing", "DX", 0, "3412", -1, {}}),
    caseName);
// clang-format on

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Counters, ImageDecode,
    ::testing::Values(
        ImageCase{"32CV200", "32CV", 0, "78563412", -1, {{RegType::CV32, 0, 0x12345678}}},
        ImageCase{"32CV_two_counters", "32CV", 3, "78563412FFFFFFFF", -1, {{RegType::CV32, 3, 0x12345678}, {RegType::CV32, 4, 0xFFFFFFFF}}},
        ImageCase{"32CV_past_the_end_skipped", "32CV", 55, "7856341211111111", -1, {{RegType::CV32, 55, 0x12345678}}},
        ImageCase{"32CV_odd_unit_ignored", "32CV", 0, "785634121111", -1, {{RegType::CV32, 0, 0x12345678}}},
        ImageCase{"high_characters_count_0", "32CV", 0, "\x80\xFF" "563412", -1, {{RegType::CV32, 0, 0x12345600}}}),
    caseName);
// clang-format on

// ---- multi-station -------------------------------------------------------------

struct Entry {
    int32_t station;
    const char* regType;
    int32_t index;
    // A value with a zero byte in it needs the constructor that takes a length, because the one
    // for plain C strings stops at the first zero: "\x90\x00" would shrink to one byte.
    QByteArray value;
};

void expectCache(const RegisterImage& image, const std::vector<Entry>& entries) {
    const auto& actual = image.stationCache().entries();
    // A fatal check, since the loop below indexes both lists by the expected size. It ends this
    // helper but not the test that called it.
    ASSERT_EQ(actual.size(), entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(actual[i].station, entries[i].station);
        EXPECT_EQ(actual[i].regType, QString::fromLatin1(entries[i].regType));
        EXPECT_EQ(actual[i].index, entries[i].index);
        // Hex text keeps unprintable bytes readable when a comparison fails.
        EXPECT_EQ(actual[i].value.toHex(), entries[i].value.toHex());
    }
}

struct CacheCase {
    const char* name;
    const char* regType;
    int32_t address;
    int32_t station;
    QByteArray data;
    std::vector<Entry> entries; // in cache order
};

void PrintTo(const CacheCase& c, std::ostream* os) {
    *os << c.name;
}

class CacheDecode : public ::testing::TestWithParam<CacheCase> {};

TEST_P(CacheDecode, MakesExactlyTheseEntriesAndLeavesTheAreas) {
    const CacheCase& c = GetParam();
    RegisterImage image;
    // Bit entries are keyed by the first bit of their byte, so M 13 is found under 8. Counters
    // make two entries keyed 2 x counter + half: counter 1 uses 2 and 3, counter 55 uses 110 and
    // 111. "D_bit" data goes under D.
    decode(image, true, c.regType, c.address, c.station, c.data);
    expectCache(image, c.entries);
    // The empty list demands that every area element is still zero.
    expectAreas(image, {});
}

// Entries hold the bytes in reply order, low byte first, so the word 0x1234 is kept as 34 12.
// Objects at namespace scope are initialised from top to bottom, hence the place of these two
// above the cases that copy them.
const QByteArray k3412("\x34\x12", 2);
const QByteArray k7856("\x78\x56", 2);

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    AllGroups, CacheDecode,
    ::testing::Values(
        CacheCase{"D5_station3", "D", 5, 3, "3412", {{3, "D", 5, k3412}}},
        CacheCase{"M8_station1", "M", 8, 1, "0F", {{1, "M", 8, "\x0F"}}},
        CacheCase{"X0_two_bytes_station0", "X", 0, 0, "0180", {{0, "X", 0, "\x01"}, {0, "X", 8, "\x80"}}},
        CacheCase{"M13_keyed_by_its_byte", "M", 13, 1, "FF", {{1, "M", 8, "\xFF"}}},
        CacheCase{"M_past_the_end_skipped", "M", 8992, 1, "FFFF", {{1, "M", 8992, "\xFF"}}},
        CacheCase{"TV_past_the_end_skipped", "TV", 255, 1, "34127856", {{1, "TV", 255, k3412}}},
        CacheCase{"32CV200_station2", "32CV", 0, 2, "78563412", {{2, "32CV", 0, k7856}, {2, "32CV", 1, k3412}}},
        CacheCase{"32CV201_keys_2_and_3", "32CV", 1, 2, "78563412", {{2, "32CV", 2, k7856}, {2, "32CV", 3, k3412}}},
        CacheCase{"32CV255_past_the_end_skipped", "32CV", 55, 2, "7856341211111111", {{2, "32CV", 110, k7856}, {2, "32CV", 111, k3412}}},
        CacheCase{"32CV_high_characters_decode", "32CV", 0, 1, "\x80" "000", {{1, "32CV", 0, QByteArray("\x90\x00", 2)}}},
        CacheCase{"D_bit_under_D", "D_bit", 7, 1, "3412", {{1, "D", 7, k3412}}},
        CacheCase{"negative_address", "D", -1, 1, "34127856", {}},
        CacheCase{"lower_case_type", "d", 0, 1, "3412", {}}),
    caseName);
// clang-format on

TEST(CacheDecodeSequence, NeighbouringCountersKeepTheirHalves) {
    RegisterImage image;
    decode(image, true, "32CV", 0, 1, "78563412");
    // Counter 1 has to go to keys 2 and 3. With a key of address plus half it would start at 1 and
    // replace the upper half of counter 0, which the expected 34 12 under key 1 rules out.
    decode(image, true, "32CV", 1, 1, "DDCCBBAA");
    expectCache(image, {{1, "32CV", 0, k7856},
                        {1, "32CV", 1, k3412},
                        {1, "32CV", 2, "\xDD\xCC"},
                        {1, "32CV", 3, "\xBB\xAA"}});
}

TEST(CacheDecodeSequence, ItemMissingFromTheReplyEmptiesOnlyItsExistingEntry) {
    RegisterImage image;
    decode(image, true, "D", 0, 4, "34127856");
    // The frame announces three words; the reply carries one.
    decode(image, true, "D", 0, 4, "AABB", 12);
    // Twelve characters announce D 0 to D 2. D 0 is replaced, D 1 has an entry and is emptied, and
    // D 2 has none, so none is made for it.
    expectCache(image, {{4, "D", 0, "\xAA\xBB"}, {4, "D", 1, QByteArray()}});
    // Another station's entries and other keys are left alone.
    decode(image, true, "D", 1, 5, "0102");
    decode(image, true, "D", 0, 5, "0304", 8);
    // Entries stand in the order they were made, which puts D 1 of station 5 before its D 0. The
    // last reply lacked D 1, so station 5 loses that value too, while station 4 keeps what it had.
    expectCache(image, {{4, "D", 0, "\xAA\xBB"},
                        {4, "D", 1, QByteArray()},
                        {5, "D", 1, QByteArray()},
                        {5, "D", 0, "\x03\x04"}});
}

TEST(CacheDecodeSequence, ReplyOverwritesAnEntryWholly) {
    RegisterImage image;
    talmo::StationCache& cache = image.stationCache();
    // FindCacheEntry() makes the entry when the key is new, so its result can be used as an index
    // at once. Four bytes are planted to show that the decoder replaces the value: patching the
    // first byte alone would leave 02 03 04 behind.
    cache.at(cache.FindCacheEntry(1, RegType::M, 0)).value = QByteArray("\x01\x02\x03\x04", 4);
    decode(image, true, "M", 0, 1, "F0");
    expectCache(image, {{1, "M", 0, "\xF0"}});
}

// Every character value at every place of a long word reply, where words are
// decoded many at a time: each decodes by the rule of one data character
// (below '0' 0, '0'..'?' c - 0x30, '@' 0, above (c - 0x37) mod 16), written
// out here apart from the decoder.
uint8_t nibbleByRule(uint8_t c) {
    if (c < 0x30 || c == 0x40) {
        return 0;
    }
    return c <= 0x3F ? static_cast<uint8_t>(c - 0x30) : static_cast<uint8_t>((c - 0x37) % 16);
}

TEST(WordDecode, EveryCharacterAtEveryPlaceOfALongReply) {
    // Characters 32 v + p (p < 32) are (v + 37 p) mod 256: every value at
    // every place of a 32-character run, next to ever other neighbours. One
    // word more than whole runs leaves a tail to the word-by-word path.
    QByteArray data;
    for (int k = 0; k < 256 * 32 + 4; ++k) {
        data.append(static_cast<char>((k / 32 + 37 * (k % 32)) & 0xFF));
    }
    const int32_t words = static_cast<int32_t>(data.size() / 4);
    ASSERT_LE(words, talmo::infoOf(RegType::D).elements);
    RegisterImage image;
    decode(image, false, "D", 0, 1, data);
    std::vector<Cell> cells;
    const auto* c = reinterpret_cast<const uint8_t*>(data.constData());
    for (int32_t i = 0; i < words; ++i) {
        const uint8_t* w = c + 4 * i;
        const uint32_t low = (nibbleByRule(w[0]) << 4) | nibbleByRule(w[1]);
        const uint32_t high = (nibbleByRule(w[2]) << 4) | nibbleByRule(w[3]);
        const uint32_t value = low | (high << 8);
        if (value != 0) {
            cells.push_back({RegType::D, i, value});
        }
    }
    ASSERT_GT(cells.size(), 2000u); // nearly every word differs from zero
    expectAreas(image, cells);
}

// Both modes run on one image, so a decoder that wrote to both stores would fail one of the two
// checks at the end.
TEST(DecodeModes, SingleStationLeavesTheCacheAndMultiStationTheAreas) {
    RegisterImage image;
    decode(image, true, "D", 0, 1, "3412");
    decode(image, false, "M", 0, 1, "FF");
    expectCache(image, {{1, "D", 0, k3412}});
    expectAreas(image, {{RegType::M, 0, 0xFF}});
}

} // namespace
