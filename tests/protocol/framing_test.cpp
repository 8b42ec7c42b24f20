// Request frames byte for byte, the choice of builder by register type, reply
// validation and the value of reply characters. Every checksum below was
// worked out apart from the code under test.
#include "protocol/framing.h"
#include "test_bytes.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace p = talmo::protocol;

namespace {

using talmo::test::bytes;

// Test names from the case tables.
struct CaseName {
    // GoogleTest calls this with each row's parameter info. The returned text becomes part of the
    // test's name, so row names must be unique within a suite and use only letters, digits and
    // underscores.
    template <class Info> std::string operator()(const Info& info) const { return info.param.name; }
};
const CaseName caseName;

// Builds the input block for both frame builders. Fields not set here are zero or empty through
// the braces, and data left out stands for a variable with no value bytes.
ComVar variable(const char* regType, int32_t address, int32_t station, int32_t count,
                const QByteArray& data = {}) {
    ComVar var{};
    // These numbers and the aux text have no part in the expected frame bytes. They all differ, so
    // a field that is lost or swapped when the builder copies the variable shows up in Frames.
    var.id1 = 7;
    var.id2 = 8;
    var.extra1 = 11;
    var.spare4 = 14;
    var.auxText = QStringLiteral("aux");
    var.regType = QString::fromLatin1(regType);
    var.address = address;
    var.station = station;
    var.count = count;
    var.data = data;
    return var;
}

// STX, the printable body (station ... data), ETX, the two checksum digits.
QByteArray wire(const QByteArray& body, const char* checksum) {
    // The checksum digits are appended as given, not computed, so an expected frame does not
    // depend on checksumOf. They cover the body and ETX but not STX.
    return QByteArray(1, p::kStx) + body + QByteArray(1, p::kEtx) + QByteArray(checksum);
}

// ---- the four builders -----------------------------------------------------

enum class Builder { BitRead, BitForce, WordRead, WordWrite };

// One row holds a variable, the request it must produce and the reply layout the driver should
// then expect.
struct FrameCase {
    const char* name;
    Builder builder;
    const char* regType;
    // Counted from the start of the register's own range, in decimal: Y17 octal is 15, SM9010 is
    // 10 and 32CV201 is 1. Bit reads address bytes of eight bits, so M96 becomes 0x80 + 96/8 =
    // 0x8C and X13 falls in byte 1. Bit forces address the single bit: M100 is 0x400 + 100 =
    // 0x464. Words take two bytes each, D100 giving 0x1C00 + 200 = 0x1CC8, and 32CV counters four,
    // 32CV201 giving 0x1A04.
    int32_t address;
    // Two hex digits carry the low eight bits: 31 goes out as "1F", 255 as "FF" and 256 as "00".
    int32_t station;
    // Bytes for a bit read, 16-bit words for a word read or write; a 32CV counter therefore needs
    // 2. A bit force acts on one bit whatever the count. The frame carries a byte count in two
    // digits, so 127 words give "FE" and 128 words wrap to "00".
    int32_t count;
    // Words are stored low byte first, so 34 12 means 0x1234 and is sent as "3412". Missing bytes
    // are sent as zero: three bytes for two words give "34125600". For a bit force the first byte
    // decides, and 1 alone sets the bit; 2 or no data resets it.
    QByteArray data;
    QByteArray body; // between STX and ETX
    const char* checksum;
    int32_t replyLength;
    // Where the data characters start in the reply: 7 for reads, after ACK and six header
    // characters. Writes are answered without data, so both this and dataLength are 0.
    int32_t dataOffset;
    int32_t dataLength;
};

// GoogleTest finds this overload by the argument's namespace and prints the row's name. Without it
// a failure would show the struct as raw bytes.
void PrintTo(const FrameCase& c, std::ostream* os) {
    *os << c.name;
}

// Through the entry points the driver calls; the row's builder names the kind
// of frame the register type must get from them.
ComFrame build(Builder builder, const ComVar& var) {
    // Starts zeroed, so the reserved fields can be checked for zero afterwards. EXPECT is used
    // below because ASSERT cannot return from a function with a result; a refused variable hands
    // back this empty frame and the caller's comparisons fail too.
    ComFrame frame{};
    const bool read = builder == Builder::BitRead || builder == Builder::WordRead;
    const bool built = read ? p::buildReadFrame(var, frame) : p::buildWriteFrame(var, frame);
    EXPECT_TRUE(built) << var.regType.toStdString();
    return frame;
}

// One test body serves four suites, one for each kind of frame, so a new case is just a new row.
class Frames : public ::testing::TestWithParam<FrameCase> {};

TEST_P(Frames, BytesLengthsAndCopyOfTheVariable) {
    const FrameCase& c = GetParam();
    const ComVar var = variable(c.regType, c.address, c.station, c.count, c.data);
    const ComFrame frame = build(c.builder, var);
    const QByteArray expected = wire(c.body, c.checksum);
    // Compared as spaced hex, since a failure would otherwise print control characters such as STX
    // and ETX.
    EXPECT_EQ(frame.request.toHex(' '), expected.toHex(' '));
    EXPECT_EQ(frame.requestLength, expected.size());
    // Reply lengths follow the full count even where the digits on the wire wrap. C248 with count
    // 256 sends "00" but expects 2 x 256 = 512 data characters and a reply of 522.
    EXPECT_EQ(frame.replyLength, c.replyLength);
    EXPECT_EQ(frame.dataOffset, c.dataOffset);
    EXPECT_EQ(frame.dataLength, c.dataLength);
    // The fixed part is ACK, six header characters, ETX and two checksum digits: 1 + 6 + 1 + 2 =
    // 10. This also catches a table row whose two lengths disagree.
    EXPECT_EQ(frame.replyLength, 10 + frame.dataLength);
    EXPECT_EQ(frame.reserved1, 0);
    EXPECT_EQ(frame.reserved2, 0);
    EXPECT_EQ(frame.reserved3, 0);
    // The frame carries its own copy of the variable, holding the caller's values rather than
    // those reduced for the wire: station 256 stays 256 here although the request says "00".
    EXPECT_EQ(frame.var.regType, var.regType);
    EXPECT_EQ(frame.var.auxText, var.auxText);
    EXPECT_EQ(frame.var.data, var.data);
    EXPECT_EQ(frame.var.id1, 7);
    EXPECT_EQ(frame.var.id2, 8);
    EXPECT_EQ(frame.var.extra1, 11);
    EXPECT_EQ(frame.var.spare4, 14);
    EXPECT_EQ(frame.var.address, c.address);
    EXPECT_EQ(frame.var.station, c.station);
    EXPECT_EQ(frame.var.count, c.count);
}

// 254 bytes fill 127 words, the largest word count whose byte count fits in two digits without
// wrapping.
const QByteArray kA5x254(254, static_cast<char>(0xA5));

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    BitRead, Frames,
    ::testing::Values(
        FrameCase{"X0_station1", Builder::BitRead, "X", 0, 1, 1, {}, "0151000001", "EB", 12, 7, 2},
        FrameCase{"M96_count2", Builder::BitRead, "M", 96, 1, 2, {}, "0151008C02", "07", 14, 7, 4},
        FrameCase{"S0_station31", Builder::BitRead, "S", 0, 31, 1, {}, "1F51030001", "04", 12, 7, 2},
        FrameCase{"X13_unaligned", Builder::BitRead, "X", 13, 1, 1, {}, "0151000101", "EC", 12, 7, 2},
        FrameCase{"Y504_last_station0", Builder::BitRead, "Y", 504, 0, 1, {}, "0051007F01", "07", 12, 7, 2},
        FrameCase{"M8992_last_station255", Builder::BitRead, "M", 8992, 255, 1, {}, "FF5104E401", "33", 12, 7, 2},
        FrameCase{"SM248_last_station256", Builder::BitRead, "SM", 248, 256, 1, {}, "005103FF01", "19", 12, 7, 2},
        FrameCase{"S992_last", Builder::BitRead, "S", 992, 1, 1, {}, "0151037C01", "08", 12, 7, 2},
        FrameCase{"T0_count255", Builder::BitRead, "T", 0, 1, 255, {}, "01510380FF", "21", 520, 7, 510},
        FrameCase{"C248_count256", Builder::BitRead, "C", 248, 1, 256, {}, "015103BF00", "15", 522, 7, 512}),
    caseName);

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    BitForce, Frames,
    ::testing::Values(
        FrameCase{"SetM100", Builder::BitForce, "M", 100, 1, 1, bytes({1}), "01700464", "99", 10, 0, 0},
        FrameCase{"ResetY17octal", Builder::BitForce, "Y", 15, 1, 1, bytes({0}), "0171020F", "A4", 10, 0, 0},
        FrameCase{"SetSM9010_station2", Builder::BitForce, "SM", 10, 2, 1, bytes({1}), "02701F0A", "B4", 10, 0, 0},
        FrameCase{"Count5_first_bit_only", Builder::BitForce, "M", 0, 1, 5, bytes({1, 0, 0, 0, 0}), "01700400", "8F", 10, 0, 0},
        FrameCase{"Value2_resets_C255_station0", Builder::BitForce, "C", 255, 0, 1, bytes({2}), "00711DFF", "CC", 10, 0, 0},
        FrameCase{"EmptyData_resets_T0_station255", Builder::BitForce, "T", 0, 255, 1, {}, "FF711C00", "CB", 10, 0, 0},
        FrameCase{"SetS999_station256", Builder::BitForce, "S", 999, 256, 1, bytes({1}), "00701BE7", "B9", 10, 0, 0},
        FrameCase{"SetY777octal", Builder::BitForce, "Y", 511, 1, 1, bytes({1}), "017003FF", "BA", 10, 0, 0},
        FrameCase{"SetM8999", Builder::BitForce, "M", 8999, 1, 1, bytes({1}), "01702727", "9D", 10, 0, 0},
        FrameCase{"SetSM9255", Builder::BitForce, "SM", 255, 1, 1, bytes({1}), "01701FFF", "CE", 10, 0, 0}),
    caseName);
// clang-format on

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    WordRead, Frames,
    ::testing::Values(
        FrameCase{"D100_count2", Builder::WordRead, "D", 100, 1, 2, {}, "01511CC804", "1D", 18, 7, 8},
        FrameCase{"SD9000", Builder::WordRead, "SD", 0, 1, 1, {}, "0151160002", "F3", 14, 7, 4},
        FrameCase{"32CV201", Builder::WordRead, "32CV", 1, 1, 2, {}, "01511A0404", "04", 18, 7, 8},
        FrameCase{"D8999_last_station0", Builder::WordRead, "D", 8999, 0, 1, {}, "0051624E02", "0C", 14, 7, 4},
        FrameCase{"SD9255_last_station255", Builder::WordRead, "SD", 255, 255, 1, {}, "FF5117FE02", "4A", 14, 7, 4},
        FrameCase{"TV255_count127", Builder::WordRead, "TV", 255, 1, 127, {}, "015115FEFE", "46", 518, 7, 508},
        FrameCase{"CV199_last_station256", Builder::WordRead, "CV", 199, 256, 1, {}, "0051198E02", "12", 14, 7, 4},
        FrameCase{"32CV255_last", Builder::WordRead, "32CV", 55, 1, 2, {}, "01511ADC04", "27", 18, 7, 8},
        FrameCase{"D0_count128", Builder::WordRead, "D", 0, 1, 128, {}, "01511C0000", "FE", 522, 7, 512},
        FrameCase{"D0_count256", Builder::WordRead, "D", 0, 1, 256, {}, "01511C0000", "FE", 1034, 7, 1024}),
    caseName);
// clang-format on

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    WordWrite, Frames,
    ::testing::Values(
        FrameCase{"D10_word1234", Builder::WordWrite, "D", 10, 1, 1, bytes({0x34, 0x12}), "01611C14023412", "D0", 10, 0, 0},
        FrameCase{"TV5_count2", Builder::WordWrite, "TV", 5, 1, 2, bytes({0x01, 0x00, 0xCD, 0xAB}), "0161140A040100CDAB", "D0", 10, 0, 0},
        FrameCase{"ShortData_zero_filled", Builder::WordWrite, "D", 0, 1, 2, bytes({0x34, 0x12, 0x56}), "01611C000434125600", "98", 10, 0, 0},
        FrameCase{"EmptyData_CV199_station0", Builder::WordWrite, "CV", 199, 0, 1, {}, "0061198E020000", "D3", 10, 0, 0},
        FrameCase{"32CV255_station255", Builder::WordWrite, "32CV", 55, 255, 2, bytes({0x78, 0x56, 0x34, 0x12}), "FF611ADC0478563412", "F7", 10, 0, 0},
        FrameCase{"SD9255_station256", Builder::WordWrite, "SD", 255, 256, 1, bytes({0xFF, 0x00}), "006117FE02FF00", "0B", 10, 0, 0},
        FrameCase{"D0_count127", Builder::WordWrite, "D", 0, 1, 127, kA5x254, QByteArray("01611C00FE") + kA5x254.toHex().toUpper(), "3E", 10, 0, 0}),
    caseName);
// clang-format on
// clang-format on

// ---- choice of builder -----------------------------------------------------

struct ChoiceCase {
    const char* regType;
    const char* readCommand;  // nullptr: no read frame
    const char* writeCommand; // nullptr: no write frame (value byte 1)
};

// The match is exact: lower case, a trailing space or an empty text gets no frame. X and D_bit can
// be read but not written.
TEST(BuilderChoice, ExactTextsPickTheirFrameOthersNone) {
    const ChoiceCase cases[] = {
        {"X", "51", nullptr},     {"Y", "51", "70"},        {"M", "51", "70"},
        {"SM", "51", "70"},       {"S", "51", "70"},        {"T", "51", "70"},
        {"C", "51", "70"},        {"D", "51", "61"},        {"SD", "51", "61"},
        {"TV", "51", "61"},       {"CV", "51", "61"},       {"32CV", "51", "61"},
        {"D_bit", "51", nullptr}, {"d", nullptr, nullptr},  {"x", nullptr, nullptr},
        {"", nullptr, nullptr},   {"D ", nullptr, nullptr}, {"32cv", nullptr, nullptr},
    };
    for (const ChoiceCase& c : cases) {
        // Names the register type in every failure below, including an ASSERT that ends the test
        // at this row.
        SCOPED_TRACE(c.regType);
        // The two bytes serve both kinds of write: a full word for the word registers, and a first
        // byte of 1 for bits, which selects "70" (set) rather than "71" (reset).
        const ComVar var = variable(c.regType, 8, 1, 1, bytes({1, 0}));
        ComFrame sentinel{};
        // A length no real frame can have, so a builder that returns false after writing to its
        // output is noticed.
        sentinel.requestLength = -5;

        ComFrame read = sentinel;
        ASSERT_EQ(p::buildReadFrame(var, read), c.readCommand != nullptr);
        if (c.readCommand != nullptr) {
            // Characters 3 and 4 hold the command, after STX and the two station digits.
            EXPECT_EQ(read.request.mid(3, 2), QByteArray(c.readCommand));
            EXPECT_EQ(read.var.regType, var.regType);
        } else {
            EXPECT_EQ(read.requestLength, -5); // untouched
        }

        // A fresh copy, so the result of the read above cannot hide what the write builder did.
        ComFrame write = sentinel;
        ASSERT_EQ(p::buildWriteFrame(var, write), c.writeCommand != nullptr);
        if (c.writeCommand != nullptr) {
            EXPECT_EQ(write.request.mid(3, 2), QByteArray(c.writeCommand));
        } else {
            EXPECT_EQ(write.requestLength, -5);
        }
    }
}

// The request must equal that of D100 with count 2. The kept text lets whoever handles the reply
// tell a bit block from plain D words.
TEST(BuilderChoice, DBitBlockIsReadAsDWordsAndKeepsItsText) {
    ComFrame frame{};
    ASSERT_TRUE(p::buildReadFrame(variable("D_bit", 100, 1, 2), frame));
    EXPECT_EQ(frame.request, wire("01511CC804", "1D"));
    EXPECT_EQ(frame.replyLength, 18);
    EXPECT_EQ(frame.dataOffset, 7);
    EXPECT_EQ(frame.dataLength, 8);
    EXPECT_EQ(frame.var.regType, QStringLiteral("D_bit"));
}

// ---- digits, checksum and reply validation ---------------------------------

TEST(Digits, UpperCaseDigitsOfTheLowBits) {
    QByteArray all;
    for (int v = 0; v < 16; ++v) {
        all.append(p::HexDigit(v));
    }
    EXPECT_EQ(all, QByteArray("0123456789ABCDEF"));

    QByteArray out;
    // The requested width is kept by dropping high digits or padding with zeros. The four calls
    // add "2345", "1F", "00" and "0FFFFFFFF", which join to the expected text.
    p::appendHex(out, 0x12345u, 4); // high bits dropped
    p::appendHex(out, 31u, 2);
    p::appendHex(out, 256u, 2);
    p::appendHex(out, 0xFFFFFFFFu, 9); // a ninth digit has no bits left
    EXPECT_EQ(out, QByteArray("23451F000FFFFFFFF"));

    // Bytes 1..11 of the X 0 read sum to 491 = 0x1EB.
    EXPECT_EQ(p::checksumOf(wire("0151000001", "EB"), 1, 11), 0xEB);
    // A range that starts before the frame and runs past its end sums just the bytes that exist: 1
    // + 2 = 3.
    EXPECT_EQ(p::checksumOf(QByteArray("\x01\x02"), -3, 40), 0x03); // clipped to the frame
}

struct ReplyCase {
    const char* name;
    QByteArray reply;
    // What was asked: 0 for a read, 1 for a write. It decides which success code a sound reply
    // gets, and other values make even a sound reply invalid.
    int direction;
    int expected;
};

// Byte arrays rather than characters, so that + joins them to the literals in the table; a
// character plus a literal would only move a pointer.
const QByteArray kAck(1, p::kAck);
const QByteArray kEtx(1, p::kEtx);

// A sound reply has at least five bytes, starts with ACK, has ETX third from the end and finishes
// with upper-case checksum digits. The sum leaves out the first byte: "0123453412" and ETX add up
// to 508 = 0x1FC, hence "FC". The NAK and STX rows therefore carry a matching checksum and fail on
// their first byte alone. What the characters between mean is not checked, as the "G@zz" row
// shows.
TEST(ValidateReply, Table) {
    const ReplyCase cases[] = {
        {"read reply", kAck + "0123453412" + kEtx + "FC", 0, p::kReplyRead},
        {"same reply to a write", kAck + "0123453412" + kEtx + "FC", 1, p::kReplyWriteAck},
        {"write acknowledgement", kAck + "012345" + kEtx + "32", 1, p::kReplyWriteAck},
        {"direction 2", kAck + "0123453412" + kEtx + "FC", 2, p::kReplyInvalid},
        {"direction -1", kAck + "0123453412" + kEtx + "FC", -1, p::kReplyInvalid},
        {"shortest sound reply", kAck + "A" + kEtx + "44", 0, p::kReplyRead},
        {"data not hex still passes", kAck + "012345G@zz" + kEtx + "AD", 0, p::kReplyRead},
        {"empty", QByteArray(), 0, p::kReplyInvalid},
        {"4 bytes, framed consistently", kAck + kEtx + "03", 0, p::kReplyInvalid},
        {"NAK first", QByteArray(1, 0x15) + "0123453412" + kEtx + "FC", 0, p::kReplyInvalid},
        {"STX first", QByteArray(1, p::kStx) + "0123453412" + kEtx + "FC", 0, p::kReplyInvalid},
        {"ETX one early", kAck + "012345341" + kEtx + "2FC", 0, p::kReplyInvalid},
        {"ETX one late", kAck + "0123453412F" + kEtx + "C", 0, p::kReplyInvalid},
        {"checksum low digit wrong", kAck + "0123453412" + kEtx + "FD", 0, p::kReplyInvalid},
        {"checksum high digit wrong", kAck + "0123453412" + kEtx + "EC", 0, p::kReplyInvalid},
        {"checksum lower case", kAck + "0123453412" + kEtx + "fc", 0, p::kReplyInvalid},
        {"checksum digits swapped", kAck + "0123453412" + kEtx + "CF", 0, p::kReplyInvalid},
        {"checksum over data too", kAck + "0123453413" + kEtx + "FC", 0, p::kReplyInvalid},
    };
    for (const ReplyCase& c : cases) {
        EXPECT_EQ(p::ValidateReply(c.reply, c.direction), c.expected) << c.name;
    }
}

// ---- reply characters --------------------------------------------------------

TEST(HexNibble, EveryClassOfCharacter) {
    // Characters that are not hex digits still give a value instead of an error. Codes below '0'
    // give 0, those from '0' to '@' the low four bits of the code less 0x30, and those from 'A' up
    // the low four bits of the code less 0x37. So 'Z' is 0x5A - 0x37 = 0x23, giving 3, and
    // lower-case letters match upper-case ones.
    const struct {
        int c;
        int nibble;
    } cases[] = {
        {0x00, 0}, {0x2F, 0}, {'0', 0},  {'9', 9},  {':', 10}, {'?', 15}, {'@', 0},
        {'A', 10}, {'F', 15}, {'G', 0},  {'O', 8},  {'Z', 3},  {'a', 10}, {'f', 15},
        {'g', 0},  {0x7F, 8}, {0x80, 9}, {0xC0, 9}, {0xFF, 8},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(p::HexNibble(static_cast<uint8_t>(c.c)), c.nibble) << "code " << c.c;
    }
    // The first character is the high half: 10 x 16 + 11 = 0xAB, with mixed case accepted.
    EXPECT_EQ(p::HexByte('a', 'B'), 0xAB);
    // A character that is not a digit is not reported here either: '@' counts as 0 and leaves the
    // low half, 1.
    EXPECT_EQ(p::HexByte('@', '1'), 0x01);
}

} // namespace
