// The value formats of typed items: the driver's bytes to values, values to
// the table's text and to JSON, and the limits of every format. Every
// expected byte and text here is worked out by hand.
#include "value_format.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStringList>

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace talmo::host {
namespace {

// Takes the same two steps for each test table: the name is parsed first, then fitted to the
// device. The checks are EXPECT because ASSERT cannot be used in a function that returns a value;
// after a failure the caller goes on with whatever format holds, so read the first failure first.
ValueFormat formatOf(const char* regType, const char* name) {
    // Set beforehand so that the fitting step below has a defined name to work with even when
    // parsing fails.
    FormatName parsed = FormatName::U16;
    QString error;
    EXPECT_TRUE(parseFormat(QLatin1String(name), &parsed, &error)) << error.toStdString();
    ValueFormat format;
    // The device decides what a name means: u32 on D is a pair of 16-bit words, u32 on 32CV is one
    // whole counter. That is why a test names both.
    EXPECT_TRUE(fitFormat(QLatin1String(regType), parsed, &format, &error)) << error.toStdString();
    return format;
}

// "2A 1F" -> the bytes 0x2A 0x1F.
QByteArray bytesOf(const char* hex) {
    // fromHex skips characters that are not hex digits. This lets the tables part the bytes with
    // spaces, but it also means that a mistyped digit in a table is dropped without a message.
    return QByteArray::fromHex(QByteArray(hex));
}

// One row of a read table: what arrives and both forms in which it must be shown. The word order
// is not part of the row, as a whole table shares one.
struct ReadCase {
    const char* regType;
    const char* format;
    // Counts values of the format, except for str, where it counts characters and the result is
    // one value.
    int count;
    const char* bytes; // as the driver delivers them
    // The comma is added by the test, not by toText, so a str row whose text holds a comma would
    // be hard to tell from two values.
    const char* text;  // the values as the table shows them, joined by ','
    // Written without spaces, since the comparison is made on the compact text character by
    // character.
    const char* json;  // the values as a compact JSON array
};

// Decodes the bytes once and renders the same values twice, so a failure in only one of the two
// checks points at toText or toJson, and a failure in both at valuesFrom or the format.
void expectReads(const ReadCase& c, WordOrder order) {
    // The checks sit in a shared helper, so their line numbers are the same for each row; the
    // trace tells which row failed.
    SCOPED_TRACE(std::string(c.regType) + "@" + c.format + " " + c.bytes);
    const ValueFormat format = formatOf(c.regType, c.format);
    const QVector<DecodedValue> values = valuesFrom(format, bytesOf(c.bytes), c.count, order);
    QStringList texts;
    QJsonArray json;
    for (const DecodedValue& v : values) {
        // The format goes in along with the value, because the value alone does not settle its
        // text: the same number may be wanted as 10 or as 0x000A.
        texts << toText(v, format);
        json.append(toJson(v, format));
    }
    // Joining also checks how many values there are. One case escapes this: a single empty text
    // and no value at all both join to an empty string, and only the JSON below tells [""] from
    // [].
    EXPECT_EQ(texts.join(QLatin1Char(',')).toStdString(), c.text);
    // Numbers and strings are told apart here: u16 gives [10], while hex gives a quoted text.
    // Values without a JSON form, such as an invalid bcd word, give null.
    EXPECT_EQ(QJsonDocument(json).toJson(QJsonDocument::Compact).toStdString(), c.json);
}

// Takes the table by reference to an array, so its length is deduced and a row can be added
// without a count to keep in step.
template <std::size_t N> void expectAllReads(const ReadCase (&cases)[N], WordOrder order) {
    for (const ReadCase& c : cases) {
        expectReads(c, order);
    }
}

// ---- format names -------------------------------------------------------------------------

TEST(ValueFormatName, ParsesTheNamesExactly) {
    // The refused rows differ from a valid name by case, by a space at either end, by naming a
    // format that does not exist, or by being empty. They show that the text is neither trimmed
    // nor folded to lower case before it is looked up.
    struct Case {
        const char* text;
        bool ok;
        // Compared only where ok is true; in the refused rows it is a filler.
        FormatName name;
    };
    // clang-format off
    const Case cases[] = {
        {"u16", true,  FormatName::U16},
        {"s16", true,  FormatName::S16},
        {"hex", true,  FormatName::Hex},
        {"bin", true,  FormatName::Bin},
        {"bcd", true,  FormatName::Bcd},
        {"u32", true,  FormatName::U32},
        {"s32", true,  FormatName::S32},
        {"f32", true,  FormatName::F32},
        {"str", true,  FormatName::Str},
        {"bit", true,  FormatName::Bit},
        {"U16", false, FormatName::U16},
        {"F32", false, FormatName::U16},
        {"f64", false, FormatName::U16},
        {"u8",  false, FormatName::U16},
        {" u16", false, FormatName::U16},
        {"u16 ", false, FormatName::U16},
        {"",    false, FormatName::U16},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Declared inside the loop, so a result from one row cannot make the next one pass.
        FormatName name = FormatName::U16;
        QString error;
        // Stops the test at the first row that disagrees, since the branch below relies on the
        // result and on ok being the same.
        ASSERT_EQ(parseFormat(QLatin1String(c.text), &name, &error), c.ok);
        if (c.ok) {
            EXPECT_EQ(name, c.name);
            // Checks the way back as well: the text of a format must be the name it was parsed
            // from, so that printed names can be typed in again.
            EXPECT_EQ(formatText(name).toStdString(), c.text);
        } else {
            // Looks for a part of the message only, which leaves the rest of its wording free to
            // change.
            EXPECT_NE(error.indexOf(QLatin1String("unknown format")), -1) << error.toStdString();
        }
    }
}

// Checks kind as well as name, because a name does not settle the kind: u32 also fits word
// devices, where it reads two words. A default for Counter32 with the kind Word would have the
// right name and still decode wrongly.
TEST(ValueFormatName, DefaultsPerDeviceKind) {
    EXPECT_EQ(defaultFormat(ValueKind::Word).name, FormatName::U16);
    EXPECT_EQ(defaultFormat(ValueKind::Word).kind, ValueKind::Word);
    EXPECT_EQ(defaultFormat(ValueKind::Counter32).name, FormatName::U32);
    EXPECT_EQ(defaultFormat(ValueKind::Counter32).kind, ValueKind::Counter32);
    EXPECT_EQ(defaultFormat(ValueKind::Bit).name, FormatName::Bit);
    EXPECT_EQ(defaultFormat(ValueKind::Bit).kind, ValueKind::Bit);
}

// The rows cover three groups: word devices take each format but bit, 32CV takes hex, u32 and s32,
// and bit devices take bit alone. Near names matter: TV and CV hold words, T and C hold bits. Q
// and the lower-case d are not devices, so even u16 is refused there.
TEST(ValueFormatName, FitsOnlyTheDevicesThatCarryIt) {
    struct Case {
        const char* regType;
        FormatName name;
        bool ok;
    };
    // clang-format off
    const Case cases[] = {
        {"D",    FormatName::U16, true},
        {"SD",   FormatName::S16, true},
        {"TV",   FormatName::Hex, true},
        {"CV",   FormatName::Bin, true},
        {"D",    FormatName::Bcd, true},
        {"D",    FormatName::U32, true},
        {"D",    FormatName::S32, true},
        {"D",    FormatName::F32, true},
        {"D",    FormatName::Str, true},
        {"D",    FormatName::Bit, false},
        {"32CV", FormatName::U32, true},
        {"32CV", FormatName::S32, true},
        {"32CV", FormatName::Hex, true},
        {"32CV", FormatName::U16, false},
        {"32CV", FormatName::S16, false},
        {"32CV", FormatName::Bin, false},
        {"32CV", FormatName::Bcd, false},
        {"32CV", FormatName::F32, false},
        {"32CV", FormatName::Str, false},
        {"32CV", FormatName::Bit, false},
        {"M",    FormatName::Bit, true},
        {"X",    FormatName::Bit, true},
        {"Y",    FormatName::Bit, true},
        {"SM",   FormatName::Bit, true},
        {"S",    FormatName::Bit, true},
        {"T",    FormatName::Bit, true},
        {"C",    FormatName::Bit, true},
        {"M",    FormatName::F32, false},
        {"M",    FormatName::U16, false},
        {"C",    FormatName::Str, false},
        {"Q",    FormatName::U16, false},
        {"d",    FormatName::U16, false},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.regType) + "@" + formatText(c.name).toStdString());
        ValueFormat format;
        QString error;
        // An ASSERT, so that format is read below only after a successful fit.
        ASSERT_EQ(fitFormat(QLatin1String(c.regType), c.name, &format, &error), c.ok);
        if (c.ok) {
            EXPECT_EQ(format.name, c.name);
            // The result of valueKindOf is dereferenced without a check, so this belongs in the
            // branch where fitFormat has just accepted the device.
            EXPECT_EQ(format.kind, *valueKindOf(QLatin1String(c.regType)));
        } else {
            // Only asks for some message, because the reasons differ between a wrong pairing and
            // an unknown device. The exact words for a wrong pairing are checked in the next test.
            EXPECT_FALSE(error.isEmpty());
        }
    }
}

// The message has to name the format, the device and what the device takes instead, so a user can
// correct the item without looking up the help.
TEST(ValueFormatName, SaysWhatTheDeviceTakes) {
    ValueFormat format;
    QString error;
    ASSERT_FALSE(fitFormat(QStringLiteral("M"), FormatName::F32, &format, &error));
    EXPECT_EQ(error.toStdString(), "format f32 does not fit M, which takes bit");
    ASSERT_FALSE(fitFormat(QStringLiteral("32CV"), FormatName::Str, &format, &error));
    // The list follows hex, u32, s32 even though u32 is the default on 32CV; the default is not
    // moved to the front.
    EXPECT_EQ(error.toStdString(), "format str does not fit 32CV, which takes hex u32 s32");
}

// ---- units --------------------------------------------------------------------------------

TEST(ValueFormatUnits, CountsValuesOfTheFormat) {
    // Separates three sizes that are easy to mix up. For example 5 characters of str need 3 words,
    // as a half-filled word counts in full, and so 6 bytes; 3 values of s32 need 6 words and 12
    // bytes.
    struct Case {
        const char* regType;
        const char* format;
        // Zero and a negative count must both give zero units and bytes, so a size computed from
        // them can never be negative.
        int count;
        // A counter counts as two units although it is decoded as one 32-bit number: one value on
        // 32CV gives 2 units and 4 bytes.
        int units;
        // Two bytes a unit for words and counters, but one whole byte for each bit, so 32 bits
        // take 32 bytes, not 4.
        int bytes;
    };
    // clang-format off
    const Case cases[] = {
        {"D",    "u16", 1,  1,  2},
        {"D",    "u16", 10, 10, 20},
        {"D",    "s16", 3,  3,  6},
        {"D",    "hex", 4,  4,  8},
        {"D",    "bin", 2,  2,  4},
        {"D",    "bcd", 5,  5,  10},
        {"M",    "bit", 1,  1,  1},
        {"X",    "bit", 32, 32, 32},
        {"D",    "u32", 1,  2,  4},
        {"D",    "s32", 3,  6,  12},
        {"D",    "f32", 2,  4,  8},
        {"D",    "str", 12, 6,  12},
        {"D",    "str", 5,  3,  6},
        {"D",    "str", 1,  1,  2},
        {"32CV", "u32", 1,  2,  4},
        {"32CV", "s32", 2,  4,  8},
        {"32CV", "hex", 3,  6,  12},
        {"D",    "u16", 0,  0,  0},
        {"D",    "u16", -1, 0,  0},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.regType) + ":" + std::to_string(c.count) + "@" + c.format);
        const ValueFormat format = formatOf(c.regType, c.format);
        EXPECT_EQ(unitsFor(format, c.count), c.units);
        EXPECT_EQ(bytesFor(format, c.count), c.bytes);
    }
}

// ---- words and bits read ------------------------------------------------------------------

TEST(ValueFormatRead, ShowsSixteenBitWords) {
    // clang-format off
    const ReadCase cases[] = {
        {"D",  "u16", 1, "00 00", "0",                  "[0]"},
        {"D",  "u16", 1, "01 00", "1",                  "[1]"},
        {"D",  "u16", 1, "34 12", "4660",               "[4660]"},
        {"D",  "u16", 1, "FF 7F", "32767",              "[32767]"},
        {"D",  "u16", 1, "00 80", "32768",              "[32768]"},
        {"D",  "u16", 1, "FF FF", "65535",              "[65535]"},
        {"D",  "u16", 3, "01 00 02 00 03 01", "1,2,259", "[1,2,259]"},
        {"SD", "s16", 1, "00 00", "0",                  "[0]"},
        {"SD", "s16", 1, "FF 7F", "32767",              "[32767]"},
        {"SD", "s16", 1, "00 80", "-32768",             "[-32768]"},
        {"SD", "s16", 1, "FF FF", "-1",                 "[-1]"},
        {"SD", "s16", 1, "18 FC", "-1000",              "[-1000]"},
        {"TV", "hex", 1, "2A 1F", "0x1F2A",             "[\"0x1F2A\"]"},
        {"TV", "hex", 1, "00 00", "0x0000",             "[\"0x0000\"]"},
        {"TV", "hex", 1, "0A 00", "0x000A",             "[\"0x000A\"]"},
        {"TV", "hex", 1, "FF FF", "0xFFFF",             "[\"0xFFFF\"]"},
        {"CV", "bin", 1, "1F 00", "0b0000000000011111", "[\"0b0000000000011111\"]"},
        {"CV", "bin", 1, "00 00", "0b0000000000000000", "[\"0b0000000000000000\"]"},
        {"CV", "bin", 1, "00 80", "0b1000000000000000", "[\"0b1000000000000000\"]"},
        {"CV", "bin", 1, "FF FF", "0b1111111111111111", "[\"0b1111111111111111\"]"},
        {"D",  "bcd", 1, "00 00", "0",                  "[0]"},
        {"D",  "bcd", 1, "09 00", "9",                  "[9]"},
        {"D",  "bcd", 1, "34 12", "1234",               "[1234]"},
        {"D",  "bcd", 1, "99 99", "9999",               "[9999]"},
        {"D",  "bcd", 1, "0A 00", "invalid",            "[null]"},
        {"D",  "bcd", 1, "00 A0", "invalid",            "[null]"},
        {"D",  "bcd", 1, "99 F9", "invalid",            "[null]"},
        {"D",  "bcd", 2, "FF FF 10 00", "invalid,10",   "[null,10]"},
    };
    // clang-format on
    expectAllReads(cases, WordOrder::LowFirst);
}

// Each bit arrives as a byte of its own and in device order, so four bits are four bytes and no
// masking of a packed word is involved.
TEST(ValueFormatRead, ShowsBits) {
    // clang-format off
    const ReadCase cases[] = {
        {"M",  "bit", 1, "00",          "0",       "[0]"},
        {"M",  "bit", 1, "01",          "1",       "[1]"},
        {"X",  "bit", 4, "01 00 00 01", "1,0,0,1", "[1,0,0,1]"},
        {"SM", "bit", 2, "00 00",       "0,0",     "[0,0]"},
    };
    // clang-format on
    expectAllReads(cases, WordOrder::LowFirst);
}

// The first word is the low half: A0 86 01 00 holds the words 0x86A0 and 0x0001, together
// 0x000186A0 or 100000. For f32 the joined word is taken as the bits of a float, so 00 00 C0 3F
// becomes 0x3FC00000 or 1.5. The table's text keeps seven significant digits, 1.234568e+07, where
// JSON keeps 12345678. Infinities and nan become null, as JSON has no number for them.
TEST(ValueFormatRead, ShowsThirtyTwoBitWordPairsLowWordFirst) {
    // clang-format off
    const ReadCase cases[] = {
        {"D",  "u32", 1, "00 00 00 00", "0",          "[0]"},
        {"D",  "u32", 1, "01 00 00 00", "1",          "[1]"},
        {"D",  "u32", 1, "00 00 01 00", "65536",      "[65536]"},
        {"D",  "u32", 1, "A0 86 01 00", "100000",     "[100000]"},
        {"D",  "u32", 1, "78 56 34 12", "305419896",  "[305419896]"},
        {"D",  "u32", 1, "FF FF FF FF", "4294967295", "[4294967295]"},
        {"D",  "u32", 2, "01 00 00 00 00 00 01 00", "1,65536", "[1,65536]"},
        {"SD", "s32", 1, "FF FF FF FF", "-1",          "[-1]"},
        {"SD", "s32", 1, "FF FF FF 7F", "2147483647",  "[2147483647]"},
        {"SD", "s32", 1, "00 00 00 80", "-2147483648", "[-2147483648]"},
        {"SD", "s32", 1, "60 79 FE FF", "-100000",     "[-100000]"},
        {"D",  "f32", 1, "00 00 00 00", "0",            "[0]"},
        {"D",  "f32", 1, "00 00 80 3F", "1",            "[1]"},
        {"D",  "f32", 1, "00 00 C0 3F", "1.5",          "[1.5]"},
        {"D",  "f32", 1, "00 00 80 BE", "-0.25",        "[-0.25]"},
        {"D",  "f32", 1, "CD CC CC 3D", "0.1",          "[0.1]"},
        {"D",  "f32", 1, "00 50 C3 47", "100000",       "[100000]"},
        {"D",  "f32", 1, "4E 61 3C 4B", "1.234568e+07", "[12345678]"},
        {"D",  "f32", 1, "FF FF 7F 7F", "3.402823e+38", "[3.4028235e+38]"},
        {"D",  "f32", 1, "FF FF 7F FF", "-3.402823e+38", "[-3.4028235e+38]"},
        {"D",  "f32", 1, "01 00 00 00", "1.401298e-45", "[1e-45]"},
        {"D",  "f32", 1, "00 00 80 7F", "inf",          "[null]"},
        {"D",  "f32", 1, "00 00 80 FF", "-inf",         "[null]"},
        {"D",  "f32", 1, "00 00 C0 7F", "nan",          "[null]"},
        {"D",  "f32", 2, "00 00 C0 3F 00 00 80 BE", "1.5,-0.25", "[1.5,-0.25]"},
    };
    // clang-format on
    expectAllReads(cases, WordOrder::LowFirst);
}

// HighFirst changes the order of the two words, not of the bytes within a word: 01 00 A0 86 holds
// 0x0001 and then 0x86A0, again 100000. The rows for u16, str and 32CV guard the other side: a
// swap applied to all data alike would turn ABCD into CDAB and spoil whole counters.
TEST(ValueFormatRead, SwapsTheWordsOfEveryThirtyTwoBitFormatWhenAsked) {
    // clang-format off
    const ReadCase cases[] = {
        {"D",  "u32", 1, "00 00 01 00", "1",           "[1]"},
        {"D",  "u32", 1, "01 00 A0 86", "100000",      "[100000]"},
        {"D",  "u32", 1, "34 12 78 56", "305419896",   "[305419896]"},
        {"SD", "s32", 1, "FE FF 60 79", "-100000",     "[-100000]"},
        {"SD", "s32", 1, "00 80 00 00", "-2147483648", "[-2147483648]"},
        {"D",  "f32", 1, "C0 3F 00 00", "1.5",         "[1.5]"},
        {"D",  "f32", 1, "80 BE 00 00", "-0.25",       "[-0.25]"},
        // 16-bit formats and text have no word pairs to swap.
        {"D",  "u16", 2, "01 00 02 00", "1,2",         "[1,2]"},
        {"D",  "hex", 1, "2A 1F",       "0x1F2A",      "[\"0x1F2A\"]"},
        {"D",  "str", 4, "41 42 43 44", "ABCD",        "[\"ABCD\"]"},
        // Counters come whole.
        {"32CV", "u32", 1, "A0 86 01 00", "100000",    "[100000]"},
        {"32CV", "hex", 1, "78 56 34 12", "0x12345678", "[\"0x12345678\"]"},
    };
    // clang-format on
    expectAllReads(cases, WordOrder::HighFirst);
}

// A counter is one 32-bit number with its lowest byte first. Its hex text is padded to eight
// digits, where a word has four, so 0A 00 00 00 reads 0x0000000A.
TEST(ValueFormatRead, ShowsWholeCounters) {
    // clang-format off
    const ReadCase cases[] = {
        {"32CV", "u32", 1, "00 00 00 00", "0",           "[0]"},
        {"32CV", "u32", 1, "A0 86 01 00", "100000",      "[100000]"},
        {"32CV", "u32", 1, "FF FF FF FF", "4294967295",  "[4294967295]"},
        {"32CV", "u32", 2, "01 00 00 00 00 00 01 00", "1,65536", "[1,65536]"},
        {"32CV", "s32", 1, "FF FF FF FF", "-1",          "[-1]"},
        {"32CV", "s32", 1, "FF FF FF 7F", "2147483647",  "[2147483647]"},
        {"32CV", "s32", 1, "00 00 00 80", "-2147483648", "[-2147483648]"},
        {"32CV", "hex", 1, "78 56 34 12", "0x12345678",  "[\"0x12345678\"]"},
        {"32CV", "hex", 1, "0A 00 00 00", "0x0000000A",  "[\"0x0000000A\"]"},
        {"32CV", "hex", 1, "FF FF FF FF", "0xFFFFFFFF",  "[\"0xFFFFFFFF\"]"},
    };
    // clang-format on
    expectAllReads(cases, WordOrder::LowFirst);
}

// The count cuts the text first: 3 characters out of 41 42 43 44 give ABC. NULs at the end are
// padding and vanish, while one with text behind it is shown, so 41 00 42 00 gives A\x00B. A
// backslash is doubled, and bytes outside printable ASCII appear as \xNN, which keeps the text
// unambiguous. JSON then escapes the result once more, so a single backslash byte ends up as four.
TEST(ValueFormatRead, ShowsTextTwoCharactersAWordLowByteFirst) {
    // clang-format off
    const ReadCase cases[] = {
        {"D", "str", 12, "48 65 6C 6C 6F 00 00 00 00 00 00 00", "Hello", "[\"Hello\"]"},
        {"D", "str", 4,  "41 42 43 44", "ABCD",         "[\"ABCD\"]"},
        {"D", "str", 3,  "41 42 43 44", "ABC",          "[\"ABC\"]"},
        {"D", "str", 1,  "41 42",       "A",            "[\"A\"]"},
        {"D", "str", 4,  "00 00 00 00", "",             "[\"\"]"},
        {"D", "str", 4,  "41 00 42 00", "A\\x00B",      "[\"A\\\\x00B\"]"},
        {"D", "str", 2,  "5C 41",       "\\\\A",        "[\"\\\\\\\\A\"]"},
        {"D", "str", 2,  "01 7F",       "\\x01\\x7F",   "[\"\\\\x01\\\\x7F\"]"},
        {"D", "str", 2,  "E9 41",       "\\xE9A",       "[\"\\\\xE9A\"]"},
        {"D", "str", 2,  "0A 0D",       "\\x0A\\x0D",   "[\"\\\\x0A\\\\x0D\"]"},
        {"D", "str", 2,  "20 41",       " A",           "[\" A\"]"},
        {"D", "str", 2,  "41 20",       "A ",           "[\"A \"]"},
        {"D", "str", 2,  "7E 22",       "~\"",          "[\"~\\\"\"]"},
    };
    // clang-format on
    expectAllReads(cases, WordOrder::LowFirst);
}

// Besides the decoded value, each DecodedValue keeps the units it was made from, before sign, word
// order or digits are applied. The blocks below check this for each type of result.
TEST(ValueFormatRead, KeepsTheRawUnits) {
    // The last digit of 0x000A is not a decimal one, so the first word is invalid. It must not
    // stop the decoding: the second word, 0x1234, still gives 1234.
    const QVector<DecodedValue> bcd =
        valuesFrom(formatOf("D", "bcd"), bytesOf("0A 00 34 12"), 2, WordOrder::LowFirst);
    // The size is asserted before the elements are indexed, here and in the blocks below, because
    // indexing past the end of a QVector is not allowed.
    ASSERT_EQ(bcd.size(), 2);
    EXPECT_EQ(bcd[0].type, DecodedValue::Type::Invalid);
    // Even an invalid value keeps its word, so what the device really held is not lost.
    EXPECT_EQ(bcd[0].raw, QVector<quint32>{0x000A});
    EXPECT_EQ(bcd[1].type, DecodedValue::Type::Integer);
    EXPECT_EQ(bcd[1].integer, 1234);
    EXPECT_EQ(bcd[1].raw, QVector<quint32>{0x1234});

    // The sign belongs to the decoded integer alone. The raw unit stays 0xFFFF and is not widened
    // to 0xFFFFFFFF, although both would stand for -1.
    const QVector<DecodedValue> s16 =
        valuesFrom(formatOf("D", "s16"), bytesOf("FF FF"), 1, WordOrder::LowFirst);
    ASSERT_EQ(s16.size(), 1);
    EXPECT_EQ(s16[0].integer, -1);
    EXPECT_EQ(s16[0].raw, QVector<quint32>{0xFFFF});

    // Read with the high word first, so the number is 0x5678 * 65536 + 0x1234 = 0x56781234.
    const QVector<DecodedValue> pair =
        valuesFrom(formatOf("D", "u32"), bytesOf("78 56 34 12"), 1, WordOrder::HighFirst);
    ASSERT_EQ(pair.size(), 1);
    EXPECT_EQ(pair[0].integer, 0x56781234);
    // The raw words stay in the order of delivery, whatever the word order says. The extra
    // parentheses are needed because the macro would otherwise split its arguments at the comma
    // inside the braces.
    EXPECT_EQ(pair[0].raw, (QVector<quint32>{0x5678, 0x1234}));

    const QVector<DecodedValue> real =
        valuesFrom(formatOf("D", "f32"), bytesOf("00 00 C0 3F"), 1, WordOrder::LowFirst);
    ASSERT_EQ(real.size(), 1);
    EXPECT_EQ(real[0].type, DecodedValue::Type::Real);
    // An exact comparison of floating-point numbers works here because 1.5 has an exact binary
    // form.
    EXPECT_EQ(real[0].real, 1.5);

    // The same four bytes as in the pair above, but on 32CV they make one raw unit of 32 bits
    // instead of two of 16.
    const QVector<DecodedValue> counter =
        valuesFrom(formatOf("32CV", "u32"), bytesOf("78 56 34 12"), 1, WordOrder::LowFirst);
    ASSERT_EQ(counter.size(), 1);
    EXPECT_EQ(counter[0].raw, QVector<quint32>{0x12345678});

    // Three characters need two words, and together they are one value. The low byte is the first
    // character, so 41 42 becomes 0x4241. The raw units keep whole words, including the byte
    // behind the third character.
    const QVector<DecodedValue> text =
        valuesFrom(formatOf("D", "str"), bytesOf("41 42 43 00"), 3, WordOrder::LowFirst);
    ASSERT_EQ(text.size(), 1);
    EXPECT_EQ(text[0].type, DecodedValue::Type::Text);
    EXPECT_EQ(text[0].raw, (QVector<quint32>{0x4241, 0x0043}));

    // Two bytes make two values, each with a raw unit of its own.
    const QVector<DecodedValue> bits =
        valuesFrom(formatOf("M", "bit"), bytesOf("01 00"), 2, WordOrder::LowFirst);
    ASSERT_EQ(bits.size(), 2);
    EXPECT_EQ(bits[0].raw, QVector<quint32>{1});
    EXPECT_EQ(bits[1].raw, QVector<quint32>{0});
}

// Too few bytes shorten the result instead of filling the gap: a value is given only when all its
// bytes are there. A caller that needs the full count must therefore compare the size of the
// result itself.
TEST(ValueFormatRead, LeavesOutValuesWithoutTheirBytes) {
    // Three words asked, two and a half delivered: two values.
    EXPECT_EQ(
        valuesFrom(formatOf("D", "u16"), bytesOf("01 00 02 00 03"), 3, WordOrder::LowFirst).size(),
        2);
    // Bytes past the count are not values.
    EXPECT_EQ(
        valuesFrom(formatOf("D", "u16"), bytesOf("01 00 02 00"), 1, WordOrder::LowFirst).size(), 1);
    // One byte covers one bit, so a single value is left of the three asked for.
    EXPECT_EQ(valuesFrom(formatOf("M", "bit"), bytesOf("01"), 3, WordOrder::LowFirst).size(), 1);
    // No bytes at all is an ordinary input with an empty result, even though the count asks for
    // one value.
    EXPECT_TRUE(valuesFrom(formatOf("D", "u16"), QByteArray(), 1, WordOrder::LowFirst).isEmpty());
    // A word pair needs both words, a counter its four bytes, a text all its words.
    EXPECT_EQ(valuesFrom(formatOf("D", "f32"), bytesOf("00 00 C0 3F 00 00"), 2, WordOrder::LowFirst)
                  .size(),
              1);
    // Three bytes would be enough for one whole 16-bit word, but a counter is not given in part.
    EXPECT_TRUE(
        valuesFrom(formatOf("32CV", "u32"), bytesOf("01 00 00"), 1, WordOrder::LowFirst).isEmpty());
    // Unlike numbers, a text is one value over all its words. One byte missing from the second
    // word therefore costs the whole text, not only its last character.
    EXPECT_TRUE(
        valuesFrom(formatOf("D", "str"), bytesOf("41 42 43"), 4, WordOrder::LowFirst).isEmpty());
}

// ---- writes -------------------------------------------------------------------------------

struct WriteCase {
    // Together with format this picks the ValueFormat through formatOf, in the same way as for
    // reads.
    const char* regType;
    const char* format;
    // Must match the number of values in text for numbers and bits. For str it is an upper limit,
    // and a shorter text is padded.
    int count;
    // Several values are parted by commas without spaces around them. It is read as Latin-1, so a
    // row could hold characters up to 0xFF, one byte each.
    const char* text;  // as the user writes it
    // Compared as text, so it must be in upper case with one space between bytes.
    const char* bytes; // as SetRegisterData takes them
};

// The counterpart of expectAllReads for the other direction: each row goes through formatOf and
// encode, and the bytes are compared as hex text, which is easier to read in a failure than the
// raw data.
template <std::size_t N> void expectAllWrites(const WriteCase (&cases)[N], WordOrder order) {
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(std::string(c.regType) + "@" + c.format + " '" + c.text + "'");
        QByteArray bytes;
        QString error;
        // ASSERT leaves this helper at the first row that is refused, so the rows after it are not
        // checked in that run. The message of encode is printed as the reason.
        ASSERT_TRUE(encode(formatOf(c.regType, c.format), QString::fromLatin1(c.text), c.count,
                           order, &bytes, &error))
            << error.toStdString();
        // toHex writes lower case, and toUpper brings it to the style of the tables.
        EXPECT_EQ(bytes.toHex(' ').toUpper().toStdString(), c.bytes);
    }
}

// Shows what may be left out when writing. Leading zeros are allowed in decimals, so 007 is 7. Hex
// needs no 0x, but bin needs its 0b and fills missing digits with zeros. Only s16 takes a plus
// sign here. Each bcd digit fills four bits: 905 becomes 0x0905, stored as 05 09. For s16, -1000
// becomes 65536 - 1000 = 64536 or 0xFC18, stored as 18 FC.
TEST(ValueFormatWrite, EncodesSixteenBitWordsAndBits) {
    // clang-format off
    const WriteCase cases[] = {
        {"D",  "u16", 1, "0",                  "00 00"},
        {"D",  "u16", 1, "1",                  "01 00"},
        {"D",  "u16", 1, "4660",               "34 12"},
        {"D",  "u16", 1, "65535",              "FF FF"},
        {"D",  "u16", 1, "007",                "07 00"},
        {"D",  "u16", 3, "1,2,259",            "01 00 02 00 03 01"},
        {"SD", "s16", 1, "0",                  "00 00"},
        {"SD", "s16", 1, "32767",              "FF 7F"},
        {"SD", "s16", 1, "-32768",             "00 80"},
        {"SD", "s16", 1, "-1",                 "FF FF"},
        {"SD", "s16", 1, "-1000",              "18 FC"},
        {"SD", "s16", 1, "+5",                 "05 00"},
        {"TV", "hex", 1, "0x1F2A",             "2A 1F"},
        {"TV", "hex", 1, "1F2A",               "2A 1F"},
        {"TV", "hex", 1, "0x1f2a",             "2A 1F"},
        {"TV", "hex", 1, "0XFFFF",             "FF FF"},
        {"TV", "hex", 1, "A",                  "0A 00"},
        {"TV", "hex", 1, "0x0",                "00 00"},
        {"CV", "bin", 1, "0b0000000000011111", "1F 00"},
        {"CV", "bin", 1, "0b11111",            "1F 00"},
        {"CV", "bin", 1, "0b1111111111111111", "FF FF"},
        {"CV", "bin", 1, "0b1000000000000000", "00 80"},
        {"CV", "bin", 1, "0b0",                "00 00"},
        {"D",  "bcd", 1, "0",                  "00 00"},
        {"D",  "bcd", 1, "9",                  "09 00"},
        {"D",  "bcd", 1, "10",                 "10 00"},
        {"D",  "bcd", 1, "905",                "05 09"},
        {"D",  "bcd", 1, "1234",               "34 12"},
        {"D",  "bcd", 1, "9999",               "99 99"},
        {"M",  "bit", 1, "0",                  "00"},
        {"M",  "bit", 1, "1",                  "01"},
        {"X",  "bit", 4, "1,0,0,1",            "01 00 00 01"},
    };
    // clang-format on
    expectAllWrites(cases, WordOrder::LowFirst);
}

// For f32 the point may stand at either end of the digits, and the exponent may have a capital E
// and a plus sign. The sign of -0 is kept as the top bit. 1.4e-45 is not exact but rounds to the
// smallest float above zero, whose bits are 1. The two largest rows round to the finite limits,
// not to infinity.
TEST(ValueFormatWrite, EncodesThirtyTwoBitWordPairsLowWordFirst) {
    // clang-format off
    const WriteCase cases[] = {
        {"D",  "u32", 1, "0",              "00 00 00 00"},
        {"D",  "u32", 1, "65536",          "00 00 01 00"},
        {"D",  "u32", 1, "100000",         "A0 86 01 00"},
        {"D",  "u32", 1, "305419896",      "78 56 34 12"},
        {"D",  "u32", 1, "4294967295",     "FF FF FF FF"},
        {"SD", "s32", 1, "-1",             "FF FF FF FF"},
        {"SD", "s32", 1, "2147483647",     "FF FF FF 7F"},
        {"SD", "s32", 1, "-2147483648",    "00 00 00 80"},
        {"SD", "s32", 1, "-100000",        "60 79 FE FF"},
        {"D",  "f32", 1, "0",              "00 00 00 00"},
        {"D",  "f32", 1, "-0",             "00 00 00 80"},
        {"D",  "f32", 1, "1",              "00 00 80 3F"},
        {"D",  "f32", 1, "1.5",            "00 00 C0 3F"},
        {"D",  "f32", 1, "-0.25",          "00 00 80 BE"},
        {"D",  "f32", 1, ".5",             "00 00 00 3F"},
        {"D",  "f32", 1, "2.",             "00 00 00 40"},
        {"D",  "f32", 1, "0.1",            "CD CC CC 3D"},
        {"D",  "f32", 1, "100000",         "00 50 C3 47"},
        {"D",  "f32", 1, "1e5",            "00 50 C3 47"},
        {"D",  "f32", 1, "1E+5",           "00 50 C3 47"},
        {"D",  "f32", 1, "12345678",       "4E 61 3C 4B"},
        {"D",  "f32", 1, "3.4028235e38",   "FF FF 7F 7F"},
        {"D",  "f32", 1, "-3.4028235e+38", "FF FF 7F FF"},
        {"D",  "f32", 1, "1.4e-45",        "01 00 00 00"},
        {"D",  "f32", 2, "1.5,-0.25",      "00 00 C0 3F 00 00 80 BE"},
    };
    // clang-format on
    expectAllWrites(cases, WordOrder::LowFirst);
}

// The writing side of the swap: 100000 is 0x000186A0, so the high word goes out first as 01 00,
// then the low one as A0 86. If only one of encode and valuesFrom honoured the word order, a value
// written would read back as another number.
TEST(ValueFormatWrite, SwapsTheWordsOfEveryThirtyTwoBitFormatWhenAsked) {
    // clang-format off
    const WriteCase cases[] = {
        {"D",    "u32", 1, "1",          "00 00 01 00"},
        {"D",    "u32", 1, "100000",     "01 00 A0 86"},
        {"SD",   "s32", 1, "-100000",    "FE FF 60 79"},
        {"D",    "f32", 1, "1.5",        "C0 3F 00 00"},
        {"D",    "u16", 2, "1,2",        "01 00 02 00"},
        {"D",    "str", 4, "ABCD",       "41 42 43 44"},
        {"32CV", "u32", 1, "100000",     "A0 86 01 00"},
        {"32CV", "hex", 1, "0x12345678", "78 56 34 12"},
    };
    // clang-format on
    expectAllWrites(cases, WordOrder::HighFirst);
}

// Without a prefix the digits of hex are still hex digits: 12345678 gives the same bytes as
// 0x12345678, not those of the decimal number. Short input is filled with zeros at the high end,
// so 0xA is stored as 0A 00 00 00.
TEST(ValueFormatWrite, EncodesWholeCounters) {
    // clang-format off
    const WriteCase cases[] = {
        {"32CV", "u32", 1, "0",           "00 00 00 00"},
        {"32CV", "u32", 1, "100000",      "A0 86 01 00"},
        {"32CV", "u32", 1, "4294967295",  "FF FF FF FF"},
        {"32CV", "u32", 2, "1,65536",     "01 00 00 00 00 00 01 00"},
        {"32CV", "s32", 1, "-1",          "FF FF FF FF"},
        {"32CV", "s32", 1, "2147483647",  "FF FF FF 7F"},
        {"32CV", "s32", 1, "-2147483648", "00 00 00 80"},
        {"32CV", "hex", 1, "0x12345678",  "78 56 34 12"},
        {"32CV", "hex", 1, "12345678",    "78 56 34 12"},
        {"32CV", "hex", 1, "0xA",         "0A 00 00 00"},
        {"32CV", "hex", 1, "0xFFFFFFFF",  "FF FF FF FF"},
    };
    // clang-format on
    expectAllWrites(cases, WordOrder::LowFirst);
}

// The padding goes up to whole words: ABC with a count of 3 gives four bytes, the last one NUL. An
// empty text is allowed and clears all the words. The escape \x takes exactly two hex digits, so
// \xE9A is the byte E9 followed by the letter A, and \x20A is how a text starts with a space.
TEST(ValueFormatWrite, EncodesTextPaddedWithNuls) {
    // clang-format off
    const WriteCase cases[] = {
        {"D", "str", 12, "Hello",      "48 65 6C 6C 6F 00 00 00 00 00 00 00"},
        {"D", "str", 4,  "ABCD",       "41 42 43 44"},
        {"D", "str", 3,  "ABC",        "41 42 43 00"},
        {"D", "str", 1,  "A",          "41 00"},
        {"D", "str", 4,  "",           "00 00 00 00"},
        {"D", "str", 4,  "A B",        "41 20 42 00"},
        {"D", "str", 4,  "A\tB",       "41 09 42 00"},
        {"D", "str", 4,  "A\\x00B",    "41 00 42 00"},
        {"D", "str", 2,  "\\\\A",      "5C 41"},
        {"D", "str", 2,  "\\x01\\x7f", "01 7F"},
        {"D", "str", 2,  "\\xE9A",     "E9 41"},
        {"D", "str", 2,  "\\x20A",     "20 41"},
        {"D", "str", 2,  "~\"",        "7E 22"},
    };
    // clang-format on
    expectAllWrites(cases, WordOrder::LowFirst);
}

// Each row must fail with its own message. Hex and bin count digits, not size: 0x0001F is refused
// although 31 would fit. The limit of f32 follows rounding: 3.4028235e38 still rounds to the
// largest float, 3.4028236e38 lies past the halfway point and would become infinity. Similarly
// 1e-50 would turn into 0 without notice, so it is refused as well.
TEST(ValueFormatWrite, RefusesWhatTheFormatCannotCarry) {
    struct Case {
        const char* regType;
        const char* format;
        // Zero is refused before any value could be written. A count above 1 also changes the
        // message, which then names the position, as in "value 2", counted from 1.
        int count;
        const char* text;
        // Users see these texts, so a change of wording in encode has to be repeated here.
        const char* error; // the message, word for word
    };
    // clang-format off
    const Case cases[] = {
        {"D",    "u16", 1, "65536",     "'65536': u16 takes 0 to 65535"},
        {"D",    "u16", 1, "99999999999999999999", "'99999999999999999999': u16 takes 0 to 65535"},
        {"D",    "u16", 1, "-1",        "'-1': u16 takes 0 to 65535, without a sign"},
        {"D",    "u16", 1, "+1",        "'+1': u16 takes 0 to 65535, without a sign"},
        {"D",    "u16", 1, "1.5",       "'1.5': '.' is not a decimal digit (u16 takes 0 to 65535)"},
        {"D",    "u16", 1, "0x10",      "'0x10': 'x' is not a decimal digit (u16 takes 0 to 65535)"},
        {"D",    "u16", 1, "",          "'': empty"},
        {"D",    "u16", 1, " 1",        "spaces around the value"},
        {"D",    "u16", 1, "1 ",        "spaces around the value"},
        {"D",    "u16", 2, "1, 2",      "value 2 ' 2': spaces around the value"},
        {"D",    "u16", 3, "1,,2",      "value 2 '': empty"},
        {"D",    "u16", 1, "1,2",       "count 1: 2 values given"},
        {"D",    "u16", 2, "1",         "count 2: 1 value given"},
        {"D",    "u16", 0, "1",         "count 0: at least 1"},
        {"SD",   "s16", 1, "32768",     "'32768': s16 takes -32768 to 32767"},
        {"SD",   "s16", 1, "-32769",    "'-32769': s16 takes -32768 to 32767"},
        {"SD",   "s16", 1, "-",         "'-': no digits"},
        {"SD",   "s16", 1, "--1",       "'--1': '-' is not a decimal digit (s16 takes -32768 to 32767)"},
        {"TV",   "hex", 1, "0x12345",   "'0x12345': too many hex digits (at most 4)"},
        {"TV",   "hex", 1, "12345",     "'12345': too many hex digits (at most 4)"},
        {"TV",   "hex", 1, "0x0001F",   "'0x0001F': too many hex digits (at most 4)"},
        {"TV",   "hex", 1, "0x",        "'0x': no hex digits"},
        {"TV",   "hex", 1, "0xG1",      "'0xG1': 'G' is not a hex digit"},
        {"TV",   "hex", 1, "-0x1",      "'-0x1': '-' is not a hex digit"},
        {"32CV", "hex", 1, "0x123456789", "'0x123456789': too many hex digits (at most 8)"},
        {"CV",   "bin", 1, "101",       "'101': bin takes 0b and binary digits"},
        {"CV",   "bin", 1, "0b",        "'0b': no binary digits"},
        {"CV",   "bin", 1, "0b2",       "'0b2': '2' is not a binary digit"},
        {"CV",   "bin", 1, "0b11111111111111111", "'0b11111111111111111': too many binary digits (at most 16)"},
        {"D",    "bcd", 1, "10000",     "'10000': bcd takes 0 to 9999"},
        {"D",    "bcd", 1, "-1",        "'-1': bcd takes 0 to 9999, without a sign"},
        {"D",    "bcd", 1, "0x12",      "'0x12': 'x' is not a decimal digit (bcd takes 0 to 9999)"},
        {"D",    "u32", 1, "4294967296", "'4294967296': u32 takes 0 to 4294967295"},
        {"D",    "u32", 1, "-1",        "'-1': u32 takes 0 to 4294967295, without a sign"},
        {"D",    "s32", 1, "2147483648", "'2147483648': s32 takes -2147483648 to 2147483647"},
        {"D",    "s32", 1, "-2147483649", "'-2147483649': s32 takes -2147483648 to 2147483647"},
        {"32CV", "u32", 1, "4294967296", "'4294967296': u32 takes 0 to 4294967295"},
        {"32CV", "s32", 1, "-2147483649", "'-2147483649': s32 takes -2147483648 to 2147483647"},
        {"D",    "f32", 1, "nan",       "'nan': f32 takes a finite decimal number"},
        {"D",    "f32", 1, "NaN",       "'NaN': f32 takes a finite decimal number"},
        {"D",    "f32", 1, "inf",       "'inf': f32 takes a finite decimal number"},
        {"D",    "f32", 1, "-inf",      "'-inf': f32 takes a finite decimal number"},
        {"D",    "f32", 1, "0x1p3",     "'0x1p3': f32 takes a finite decimal number"},
        {"D",    "f32", 1, "1.5f",      "'1.5f': f32 takes a finite decimal number"},
        {"D",    "f32", 1, ".",         "'.': f32 takes a finite decimal number"},
        {"D",    "f32", 1, "e5",        "'e5': f32 takes a finite decimal number"},
        {"D",    "f32", 1, "1e",        "'1e': f32 takes a finite decimal number"},
        {"D",    "f32", 1, "1.5e+",     "'1.5e+': f32 takes a finite decimal number"},
        {"D",    "f32", 1, "1e39",      "'1e39': out of float range (largest 3.402823e+38)"},
        {"D",    "f32", 1, "-3.5e38",   "'-3.5e38': out of float range (largest 3.402823e+38)"},
        {"D",    "f32", 1, "3.4028236e38", "'3.4028236e38': out of float range (largest 3.402823e+38)"},
        {"D",    "f32", 1, "1e400",     "'1e400': out of float range (largest 3.402823e+38)"},
        {"D",    "f32", 1, "1e-50",     "'1e-50': too small for a float (smallest 1.401298e-45)"},
        {"D",    "f32", 1, " 1.5",      "spaces around the value"},
        {"M",    "bit", 1, "2",         "'2': a bit takes 0 or 1"},
        {"M",    "bit", 1, "1.5",       "'1.5': a bit takes 0 or 1"},
        {"M",    "bit", 1, "-1",        "'-1': a bit takes 0 or 1"},
        {"M",    "bit", 1, "01",        "'01': a bit takes 0 or 1"},
        {"M",    "bit", 1, "on",        "'on': a bit takes 0 or 1"},
        {"M",    "bit", 2, "1,2",       "value 2 '2': a bit takes 0 or 1"},
        {"D",    "str", 2, "ABC",       "3 characters, more than the count of 2"},
        {"D",    "str", 4, "ABCDE",     "5 characters, more than the count of 4"},
        {"D",    "str", 3, "ABCDE",     "5 characters, more than the count of 3"},
        {"D",    "str", 3, "ABCD",      "4 characters, more than the count of 3"},
        {"D",    "str", 1, "AB",        "2 characters, more than the count of 1"},
        {"D",    "str", 1, "\\x41\\x42\\x43", "3 characters, more than the count of 1"},
        {"D",    "str", 2, "\\q",       "bad escape at character 1 (\\\\ or \\xNN)"},
        {"D",    "str", 2, "\\x4",      "bad escape at character 1 (\\\\ or \\xNN)"},
        {"D",    "str", 2, "\\xG1",     "bad escape at character 1 (\\\\ or \\xNN)"},
        {"D",    "str", 2, "A\\",       "bad escape at character 2 (\\\\ or \\xNN)"},
        {"D",    "str", 2, " A",        "spaces at the start or the end (write them as \\x20)"},
        {"D",    "str", 2, "A ",        "spaces at the start or the end (write them as \\x20)"},
        {"D",    "str", 0, "",          "count 0: at least 1"},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.regType) + "@" + c.format + " '" + c.text + "'");
        // A marker to show that encode leaves its output alone when it fails. It matters most for
        // rows such as "1,,2", where the first value is good and must still not reach the caller.
        QByteArray bytes("untouched");
        QString error;
        EXPECT_FALSE(encode(formatOf(c.regType, c.format), QString::fromLatin1(c.text), c.count,
                            WordOrder::LowFirst, &bytes, &error));
        EXPECT_EQ(error.toStdString(), c.error);
        // Comparing the content, not just the length, also catches an output that was cleared or
        // partly filled.
        EXPECT_EQ(bytes.toStdString(), "untouched");
    }
}

// The text has four characters and the count is 4, so the length cannot be the reason for the
// refusal. The byte E9 itself may be written, but only as \xE9, since a character beyond ASCII
// does not say which bytes are meant.
TEST(ValueFormatWrite, RefusesCharactersOutsideAscii) {
    QByteArray bytes("untouched");
    QString error;
    EXPECT_FALSE(encode(formatOf("D", "str"), QStringLiteral("caf\u00E9"), 4, WordOrder::LowFirst,
                        &bytes, &error));
    // Compared as QString, so the accented letter is one character on both sides and no encoding
    // comes into play.
    EXPECT_EQ(error, QStringLiteral("'\u00E9' is not ASCII (write bytes as \\xNN)"));
    EXPECT_EQ(bytes.toStdString(), "untouched");
}

// Works only with text in the form that toText produces, such as 0x000A with all its digits; a
// valid input like 0xA would come back in the longer form. The str row has four characters for a
// count of 6: the two NULs of padding vanish on reading, while the NUL inside the text survives as
// \x00.
TEST(ValueFormatWrite, ReadsBackWhatItWrote) {
    // The table's own text goes back to the same bytes, and those to the text.
    // clang-format off
    const WriteCase cases[] = {
        {"D",    "hex", 2, "0x1F2A,0x000A",       "2A 1F 0A 00"},
        {"D",    "bin", 1, "0b0000000000011111",  "1F 00"},
        {"D",    "f32", 1, "-0.25",               "80 BE 00 00"},
        {"32CV", "hex", 1, "0x0000000A",          "0A 00 00 00"},
        {"D",    "str", 6, "A\\x00\\\\\\xE9",     "41 00 5C E9 00 00"},
    };
    // clang-format on
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.text);
        const ValueFormat format = formatOf(c.regType, c.format);
        QByteArray bytes;
        QString error;
        // The bytes are needed for the reading step, so a refusal ends the test here.
        ASSERT_TRUE(encode(format, QString::fromLatin1(c.text), c.count, WordOrder::HighFirst,
                           &bytes, &error))
            << error.toStdString();
        // HighFirst shows in the f32 row: -0.25 is 0xBE800000, its high word 0xBE80 goes first,
        // and the bytes are 80 BE 00 00.
        EXPECT_EQ(bytes.toHex(' ').toUpper().toStdString(), c.bytes);
        QStringList texts;
        // Must use the same count and word order as the writing step, as the bytes carry neither.
        for (const DecodedValue& v : valuesFrom(format, bytes, c.count, WordOrder::HighFirst)) {
            texts << toText(v, format);
        }
        EXPECT_EQ(texts.join(QLatin1Char(',')).toStdString(), c.text);
    }
}

// The help and the README list the formats of the table, each on the devices
// it fits.
TEST(ValueFormatName, TheHelpAndTheReadmeListTheFormatsOfTheTable) {
    const QString help = formatsHelp();
    // A search for the bare names, which shows that none of them is missing from the help but not
    // on which device it is listed.
    for (const char* name : {"u16", "s16", "hex", "bin", "bcd", "u32", "s32", "f32", "str"}) {
        EXPECT_TRUE(help.contains(QLatin1String(name))) << name;
    }
    // Ties the formats to a device: the order, the mark for the default and the closing semicolon
    // all have to match.
    EXPECT_TRUE(help.contains(QStringLiteral("on 32CV: hex u32 (default) s32;")));

    // TALMO_SOURCE_DIR is a string literal joined to the file name while compiling, so the test
    // reads the README of the source tree and needs that tree when it runs. The file is opened
    // without QIODevice::Text, so its line ends are compared as they are.
    QFile readme(QStringLiteral(TALMO_SOURCE_DIR "/README.md"));
    ASSERT_TRUE(readme.open(QIODevice::ReadOnly)) << TALMO_SOURCE_DIR "/README.md";
    const QString text = QString::fromUtf8(readme.readAll());
    // The line end is part of the marker, so the compared text starts on the next line. A README
    // with CR LF line ends would not contain this marker.
    const QString begin = QStringLiteral("<!-- talmo-host formats: begin -->\n");
    const qsizetype from = text.indexOf(begin);
    const qsizetype to = text.indexOf(QStringLiteral("<!-- talmo-host formats: end -->"));
    // Checked before any arithmetic on the positions, as indexOf gives -1 for a marker that is not
    // there.
    ASSERT_GE(from, 0) << "README.md has no " << begin.toStdString();
    // Covers two mistakes at once: an end marker that is missing, where to is -1, and one that
    // stands before the begin marker.
    ASSERT_GT(to, from);
    // The begin marker is 35 characters long. With from at 100 and to at 400 the text starts at
    // 135 and has 400 - 100 - 35 = 265 characters, up to the end marker and including the line end
    // before it. The comparison is exact, so a change to the format table also needs the README
    // changed.
    EXPECT_EQ(text.mid(from + begin.size(), to - from - begin.size()).toStdString(),
              formatsMarkdown().toStdString())
        << "README.md's formats differ from the format table: paste the expected text";
}

} // namespace
} // namespace talmo::host
