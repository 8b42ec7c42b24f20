// The simulated PLC's answers, checked against byte vectors worked out by hand
// (request frames as the link defines them, replies as the model documents
// them: ACK, station, command, "00", data, ETX, checksum).
#include "plc_model.h"
#include "test_bytes.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>

using namespace talmo::sim;

namespace {

using talmo::test::hex;

// Plays the host against a PlcModel: request frames written as hex go into handleRequest(), and
// the reply, the reported outcome and the memory afterwards are compared with values worked out by
// hand. Two parameterized suites cover requests that are carried out and those that are refused or
// ignored; a further test alters frames byte by byte. The rest skips the frames and checks the
// memory itself: separate stations, bounds, element addresses, overlapping devices and the live
// tick. A model is built anew for each case, so no case depends on another.
std::string printable(const QByteArray& bytes) {
    return bytes.toHex(' ').toStdString();
}

// The name must be spelled as in the device tables, such as "32CV", since the entry found is
// dereferenced.
const DeviceInfo& dev(const char* name) {
    const DeviceInfo* device = findDevice(QLatin1String(name));
    EXPECT_NE(device, nullptr) << name;
    return *device;
}

// ---- good requests ------------------------------------------------------------------------

struct Exchange {
    // Becomes part of the GoogleTest name through the generator at the end of the table, so it
    // must be unique there and made of letters and digits only.
    const char* name;
    std::vector<int> stations;
    // Prepares the memory before the request; nullptr when zeroed memory will do.
    std::function<void(PlcModel&)> before;
    // The whole frame from STX to the checksum, since the test adds nothing to it.
    const char* request;
    const char* reply;
    // Checks the memory after a write; nullptr for reads, where the reply says it all.
    std::function<void(const PlcModel&)> after;
};

// GoogleTest finds this by its name and signature and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const Exchange& c, std::ostream* os) {
    *os << c.name;
}

class GoodRequest : public ::testing::TestWithParam<Exchange> {};

TEST_P(GoodRequest, RepliesAndChangesMemory) {
    const Exchange& c = GetParam();
    PlcModel model(c.stations);
    if (c.before) {
        c.before(model);
    }
    // Starts as a value no good request yields, so Answered must have been set by the model.
    RequestOutcome outcome = RequestOutcome::NotFramed;
    const QByteArray reply = model.handleRequest(hex(c.request), &outcome);
    EXPECT_EQ(printable(reply), printable(hex(c.reply)));
    EXPECT_EQ(outcome, RequestOutcome::Answered);
    // answers() has to agree with handleRequest() on whether a reply comes.
    EXPECT_TRUE(model.answers(hex(c.request)));
    if (c.after) {
        c.after(model);
    }
}

// A read is STX, station, command 51, four hex digits of address, two of byte count, ETX and
// checksum. The checksum is the low byte of the sum of all characters after STX up to and
// including ETX, as two capital hex digits: the first row adds up to 0x1EB, so "EB" (45 42).
// Replies are summed the same way, without the ACK. Command 61 writes bytes, 70 sets and 71 resets
// a bit; the last two carry a bit address and no count.
INSTANTIATE_TEST_SUITE_P(
    Model, GoodRequest,
    ::testing::Values(
        // Read one byte at 0x0000 (the X bits 0..7) of station 1.
        Exchange{"ReadOneByteZero",
                 {1},
                 nullptr,
                 "02 30 31 35 31 30 30 30 30 30 31 03 45 42",
                 "06 30 31 35 31 30 30 30 30 03 38 41",
                 nullptr},
        Exchange{"ReadOneByteA5",
                 {1},
                 [](PlcModel& m) { m.setByte(1, 0x0000, 0xA5); },
                 "02 30 31 35 31 30 30 30 30 30 31 03 45 42",
                 "06 30 31 35 31 30 30 41 35 03 41 30",
                 nullptr},
        // D100, D101 at 0x1CC8: words low byte first -> data 3412 7856.
        Exchange{"ReadTwoDWords",
                 {1},
                 [](PlcModel& m) {
                     m.setWord(1, 0x1CC8, 0x1234);
                     m.setWord(1, 0x1CCA, 0x5678);
                 },
                 "02 30 31 35 31 31 43 43 38 30 34 03 31 44",
                 "06 30 31 35 31 30 30 33 34 31 32 37 38 35 36 03 43 45",
                 nullptr},
        // 32CV201 at 0x1A04: least significant byte first -> 78563412.
        Exchange{"ReadCounter32",
                 {1},
                 [](PlcModel& m) { m.setDword(1, 0x1A04, 0x12345678); },
                 "02 30 31 35 31 31 41 30 34 30 34 03 30 34",
                 "06 30 31 35 31 30 30 37 38 35 36 33 34 31 32 03 43 45",
                 nullptr},
        // M96 and M111 set: bytes 0x8C = 01, 0x8D = 80.
        Exchange{"ReadMBits",
                 {1},
                 [](PlcModel& m) {
                     // M starts at byte 0x80, and 96 / 8 = 12 leads to 0x8C, bit 0; 111 is bit 7
                     // of the byte after it. One element at either end of the two bytes pins the
                     // bit order.
                     m.setValue(1, dev("M"), 96, 1);
                     m.setValue(1, dev("M"), 111, 1);
                 },
                 "02 30 31 35 31 30 30 38 43 30 32 03 30 37",
                 "06 30 31 35 31 30 30 30 31 38 30 03 46 33",
                 nullptr},
        Exchange{"ReadStation31",
                 {31},
                 [](PlcModel& m) { m.setValue(31, dev("S"), 0, 1); },
                 "02 31 46 35 31 30 33 30 30 30 31 03 30 34",
                 "06 31 46 35 31 30 30 30 31 03 41 31",
                 nullptr},
        Exchange{"ReadLastByte",
                 {1},
                 [](PlcModel& m) { m.setByte(1, kMemoryBytes - 1, 0xFF); },
                 "02 30 31 35 31 36 32 34 46 30 31 03 30 44",
                 "06 30 31 35 31 30 30 46 46 03 42 36",
                 nullptr},
        // D10 = 0x1234: bytes 34 12 at 0x1C14.
        Exchange{"WriteOneWord",
                 {1},
                 nullptr,
                 "02 30 31 36 31 31 43 31 34 30 32 33 34 31 32 03 44 30",
                 "06 30 31 36 31 30 30 03 32 42",
                 [](const PlcModel& m) {
                     EXPECT_EQ(m.byteAt(1, 0x1C14), 0x34);
                     EXPECT_EQ(m.byteAt(1, 0x1C15), 0x12);
                     EXPECT_EQ(m.valueOf(1, dev("D"), 10), 0x1234u);
                     // The byte after the word stays 0: a count of 02 writes two bytes and no
                     // more.
                     EXPECT_EQ(m.byteAt(1, 0x1C16), 0x00);
                 }},
        // TV5, TV6 = 0x0001, 0xABCD.
        Exchange{"WriteTwoWords",
                 {1},
                 nullptr,
                 "02 30 31 36 31 31 34 30 41 30 34 30 31 30 30 43 44 41 42 03 44 30",
                 "06 30 31 36 31 30 30 03 32 42",
                 [](const PlcModel& m) {
                     // TV5 lies at 0x1400 + 2 * 5 = 0x140A. The data 0100CDAB holds both words low
                     // byte first.
                     EXPECT_EQ(m.valueOf(1, dev("TV"), 5), 0x0001u);
                     EXPECT_EQ(m.valueOf(1, dev("TV"), 6), 0xABCDu);
                 }},
        // M100: bit 0x0464 = byte 0x8C, bit 4.
        Exchange{"SetBit",
                 {1},
                 nullptr,
                 "02 30 31 37 30 30 34 36 34 03 39 39",
                 "06 30 31 37 30 30 30 03 32 42",
                 [](const PlcModel& m) {
                     // Comparing the whole byte also shows that no neighbouring bit was set.
                     EXPECT_EQ(m.byteAt(1, 0x8C), 0x10);
                     EXPECT_EQ(m.valueOf(1, dev("M"), 100), 1u);
                 }},
        // Y17 (octal): bit 0x020F = byte 0x41, bit 7; the other bits stay.
        Exchange{"ResetBit",
                 {1},
                 [](PlcModel& m) { m.setByte(1, 0x41, 0xFF); },
                 "02 30 31 37 31 30 32 30 46 03 41 34",
                 "06 30 31 37 31 30 30 03 32 43",
                 [](const PlcModel& m) {
                     // 0xFF without bit 7 is 0x7F; starting from a full byte proves that the reset
                     // clears just this bit.
                     EXPECT_EQ(m.byteAt(1, 0x41), 0x7F);
                     // The C++ literal 017 is octal as well, so it reads like the Y number it
                     // stands for.
                     EXPECT_EQ(m.valueOf(1, dev("Y"), 017), 0u);
                 }},
        // SM9010 on station 2: bit 0x1F0A = byte 0x3E1, bit 2; station 1 untouched.
        Exchange{"SetBitOtherStation",
                 {1, 2},
                 nullptr,
                 "02 30 32 37 30 31 46 30 41 03 42 34",
                 "06 30 32 37 30 30 30 03 32 43",
                 [](const PlcModel& m) {
                     EXPECT_EQ(m.byteAt(2, 0x3E1), 0x04);
                     // Both stations are served by one model, so a write that ignored the station
                     // number would show here.
                     EXPECT_EQ(m.byteAt(1, 0x3E1), 0x00);
                 }}),
    [](const ::testing::TestParamInfo<Exchange>& info) { return std::string(info.param.name); });

// ---- silence and negative replies ---------------------------------------------------------

struct Refusal {
    const char* name;
    const char* request;
    // Separates the reasons for silence, which look alike on the line, from Refused, which sends a
    // negative reply.
    RequestOutcome outcome;
    const char* reply; // empty: no reply
};

void PrintTo(const Refusal& c, std::ostream* os) {
    *os << c.name;
}

class BadRequest : public ::testing::TestWithParam<Refusal> {};

TEST_P(BadRequest, GetsNoReplyOrANegativeOneAndChangesNothing) {
    const Refusal& c = GetParam();
    PlcModel model({1});
    // A mark on the last byte: the WritePastMemory row sends zeros starting there, so a write that
    // was cut off at the end instead of refused would wipe it.
    model.setByte(1, kMemoryBytes - 1, 0x5A);
    // Starts as the one outcome no row expects, so the model has to set it.
    RequestOutcome outcome = RequestOutcome::Answered;
    const QByteArray reply = model.handleRequest(hex(c.request), &outcome);
    EXPECT_EQ(printable(reply), printable(hex(c.reply)));
    EXPECT_EQ(outcome, c.outcome);
    // A negative reply counts as an answer too; only silence makes answers() false.
    EXPECT_EQ(model.answers(hex(c.request)), !reply.isEmpty());
    EXPECT_EQ(model.byteAt(1, kMemoryBytes - 1), 0x5A);
    // The address used by WriteDataMissing: its single data byte must not be stored either.
    EXPECT_EQ(model.byteAt(1, 0x1C00), 0x00);
    // The byte of M100, which ForceWithExtraCharacter would set if the surplus character were
    // ignored.
    EXPECT_EQ(model.byteAt(1, 0x8C), 0x00);
}

// A negative reply is NAK, station, command, a two-digit code, ETX and checksum. In these rows 01
// stands for an unknown command, 02 for a range that is empty or leaves memory, and 03 for a
// malformed field or length. The refused frames carry correct checksums, as does TooShort, so what
// fails is the rule named by the row and not the checksum. Lower-case hex is not accepted, neither
// in the checksum nor in an address.
INSTANTIATE_TEST_SUITE_P(
    Model, BadRequest,
    ::testing::Values(
        Refusal{"WrongChecksum", "02 30 31 35 31 30 30 30 30 30 31 03 45 43",
                RequestOutcome::BadChecksum, ""},
        Refusal{"LowerCaseChecksum", "02 30 31 35 31 30 30 30 30 30 31 03 65 62",
                RequestOutcome::BadChecksum, ""},
        Refusal{"StationNotServed", "02 30 32 37 30 31 46 30 41 03 42 34",
                RequestOutcome::OtherStation, ""},
        Refusal{"NoStx", "30 31 35 31 30 30 30 30 30 31 03 45 42", RequestOutcome::NotFramed, ""},
        Refusal{"EtxOutOfPlace", "02 30 31 35 31 30 30 30 30 30 31 45 03 42",
                RequestOutcome::NotFramed, ""},
        Refusal{"TooShort", "02 30 31 03 36 34", RequestOutcome::NotFramed, ""},
        Refusal{"UnknownCommand", "02 30 31 35 32 30 30 30 30 30 31 03 45 43",
                RequestOutcome::Refused, "15 30 31 35 32 30 31 03 32 43"},
        Refusal{"ReadPastMemory", "02 30 31 35 31 36 32 35 30 30 31 03 46 38",
                RequestOutcome::Refused, "15 30 31 35 31 30 32 03 32 43"},
        Refusal{"ReadCountZero", "02 30 31 35 31 30 30 30 30 30 30 03 45 41",
                RequestOutcome::Refused, "15 30 31 35 31 30 32 03 32 43"},
        Refusal{"LowerCaseAddress", "02 30 31 35 31 31 63 30 30 30 31 03 31 46",
                RequestOutcome::Refused, "15 30 31 35 31 30 33 03 32 44"},
        // Count 02 but one data byte: the frame does not fit its count.
        Refusal{"WriteDataMissing", "02 30 31 36 31 31 43 30 30 30 32 33 34 03 36 38",
                RequestOutcome::Refused, "15 30 31 36 31 30 33 03 32 45"},
        // Two bytes from the last byte of memory on: refused, the last byte kept.
        Refusal{"WritePastMemory", "02 30 31 36 31 36 32 34 46 30 32 30 30 30 30 03 43 46",
                RequestOutcome::Refused, "15 30 31 36 31 30 32 03 32 44"},
        Refusal{"ForceWithExtraCharacter", "02 30 31 37 30 30 34 36 34 30 03 43 39",
                RequestOutcome::Refused, "15 30 31 37 30 30 33 03 32 45"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

// A request with any one character after STX replaced by any other byte
// fails its checksum or its framing: the model says nothing and changes
// nothing. The simulator's request damage relies on it.
TEST(ModelDamagedRequest, OneAlteredCharacterIsNeverCarriedOut) {
    // Only requests that change memory are of use here, since the proof is that no change gets
    // recorded.
    const char* const requests[] = {
        "02 30 31 36 31 31 43 31 34 30 32 33 34 31 32 03 44 30", // write D10 = 0x1234
        "02 30 31 37 30 30 34 36 34 03 39 39",                   // set M100
        "02 30 31 37 31 30 32 30 46 03 41 34",                   // reset Y17
    };
    for (const char* text : requests) {
        const QByteArray request = hex(text);
        PlcModel model({1});
        model.setByte(1, 0x41, 0xFF); // Y17 on, for the reset
        // Switched on before the first frame, so that any change made by a damaged one is
        // recorded.
        model.enableHistory(true);
        // Begins after STX and runs through ETX and both checksum digits.
        for (int at = 1; at < request.size(); ++at) {
            for (int value = 0; value < 256; ++value) {
                QByteArray damaged = request;
                damaged[at] = static_cast<char>(value);
                // One of the 256 values is the original character; that frame is valid and would
                // be carried out.
                if (damaged == request) {
                    continue;
                }
                RequestOutcome outcome = RequestOutcome::Answered;
                ASSERT_TRUE(model.handleRequest(damaged, &outcome).isEmpty())
                    << text << " @" << at << " = " << value;
                // One altered character shifts the sum by 1 to 255, so its low byte cannot stay
                // the same. OtherStation is not accepted even when a station digit was hit, so the
                // checksum has to be judged before the station.
                ASSERT_TRUE(outcome == RequestOutcome::BadChecksum ||
                            outcome == RequestOutcome::NotFramed)
                    << text << " @" << at << " = " << value;
            }
        }
        EXPECT_TRUE(model.history().empty()) << text;
        // The undamaged request is one that changes memory.
        model.handleRequest(request);
        // Shows that the empty history above means something: the intact frame does leave an
        // entry.
        EXPECT_FALSE(model.history().empty()) << text;
    }
}

// ---- memory -----------------------------------------------------------------------------

TEST(ModelMemory, StationsHaveSeparateMemory) {
    PlcModel model({1, 2, 3});
    // Numbers passed to setValue() count from 0 within the device.
    model.setValue(2, dev("D"), 0, 0xBEEF);
    EXPECT_EQ(model.valueOf(1, dev("D"), 0), 0u);
    EXPECT_EQ(model.valueOf(2, dev("D"), 0), 0xBEEFu);
    EXPECT_EQ(model.valueOf(3, dev("D"), 0), 0u);
    EXPECT_EQ((std::vector<int>{1, 2, 3}), model.stations());
    EXPECT_FALSE(model.servesStation(4));
}

TEST(ModelMemory, AccessOutsideMemoryOrStationIsHarmless) {
    PlcModel model({1});
    // One position before memory, one past its end, and a station that is not served: each write
    // is dropped without an effect elsewhere.
    model.setByte(1, -1, 0xFF);
    model.setByte(1, kMemoryBytes, 0xFF);
    model.setByte(7, 0, 0xFF);
    model.setBit(1, -3, true);
    model.setWord(1, kMemoryBytes - 1, 0xABCD); // only the first byte fits
    EXPECT_EQ(model.byteAt(1, -1), 0);
    EXPECT_EQ(model.byteAt(1, kMemoryBytes), 0);
    EXPECT_EQ(model.byteAt(7, 0), 0);
    // Byte 0 is the nearest neighbour of the negative addresses and the target of the write to
    // station 7, so it would show a stray write.
    EXPECT_EQ(model.byteAt(1, 0), 0);
    // The low byte comes first, so 0xCD is the half that still fits.
    EXPECT_EQ(model.byteAt(1, kMemoryBytes - 1), 0xCD);
    // The missing high byte reads as 0.
    EXPECT_EQ(model.wordAt(1, kMemoryBytes - 1), 0x00CD);
    // Without a check of the number this would land at 0x1800 + 2 * 200 = 0x1990, which is inside
    // memory, so the address bounds alone would not stop it.
    model.setValue(1, dev("CV"), 200, 5); // CV ends at 199
    EXPECT_EQ(model.valueOf(1, dev("CV"), 200), 0u);
    EXPECT_EQ(model.byteAt(1, 0x1800 + 400), 0);
}

// Element addresses of the device tables: first and last element of each device.
TEST(ModelMemory, DeviceElementsLieWhereTheTablesPutThem) {
    struct Row {
        const char* device;
        // Counts from 0 in every device, so SM 10 is what a memory file calls SM9010 and 32CV 55
        // is 32CV255. The X and Y numbers are octal literals.
        int number;
        int byteAddress;
        int bit; // bit within the byte, -1 for words and counters
    };
    // The address is the base plus number / 8 for bits, 2 * number for words and 4 * number for
    // 32CV. M5119, for example, is 0x80 + 639 = 0x2FF, bit 7.
    const Row rows[] = {
        {"X", 0, 0x0000, 0},      {"X", 0777, 0x003F, 7},  {"Y", 017, 0x0041, 7},
        {"M", 100, 0x008C, 4},    {"M", 5119, 0x02FF, 7},  {"SM", 10, 0x03E1, 2},
        {"S", 999, 0x037C, 7},    {"T", 255, 0x039F, 7},   {"C", 0, 0x03A0, 0},
        {"TV", 255, 0x15FE, -1},  {"SD", 0, 0x1600, -1},   {"CV", 199, 0x198E, -1},
        {"32CV", 55, 0x1ADC, -1}, {"D", 8999, 0x624E, -1},
    };
    for (const Row& row : rows) {
        PlcModel model({1});
        const DeviceInfo& device = dev(row.device);
        EXPECT_EQ(byteAddressOf(device, row.number), row.byteAddress) << row.device << row.number;
        // All ones makes the width visible: a bit device may set one bit only, a word two bytes
        // and a 32-bit counter four.
        model.setValue(1, device, row.number, 0xFFFFFFFFu);
        if (row.bit >= 0) {
            EXPECT_EQ(model.byteAt(1, row.byteAddress), 1 << row.bit) << row.device << row.number;
            EXPECT_EQ(bitAddressOf(device, row.number), 8 * row.byteAddress + row.bit);
        } else {
            const int size = device.kind == DeviceKind::DWord ? 4 : 2;
            // The bytes on both sides must stay 0, which catches an element that is too wide or
            // one byte off.
            EXPECT_EQ(model.byteAt(1, row.byteAddress - 1), 0) << row.device << row.number;
            EXPECT_EQ(model.byteAt(1, row.byteAddress), 0xFF) << row.device << row.number;
            EXPECT_EQ(model.byteAt(1, row.byteAddress + size - 1), 0xFF);
            // D8999 takes the last two bytes, 0x624E and 0x624F, so nothing follows it.
            if (row.byteAddress + size < kMemoryBytes) {
                EXPECT_EQ(model.byteAt(1, row.byteAddress + size), 0);
            }
        }
    }
}

// The byte bases put "M" at 0x0080 and "S" at 0x0300, so the frames reach
// only M0..M5119 on their own bytes: M5120 and up share bytes with S, T, C
// and SM. One byte address space means the simulator shows exactly that.
TEST(ModelMemory, HighMBitsShareTheBytesOfS) {
    PlcModel model({1});
    // 5120 / 8 = 640 = 0x280, and 0x80 + 0x280 = 0x300, the first byte of S.
    model.setValue(1, dev("M"), 5120, 1);
    EXPECT_EQ(model.valueOf(1, dev("S"), 0), 1u);
    // Seen from M, byte 0x3E0 is 0x360 = 864 bytes past the base, and 864 * 8 = 6912.
    model.setValue(1, dev("SM"), 0, 1); // byte 0x3E0 = M bits 6912..6919
    EXPECT_EQ(model.valueOf(1, dev("M"), 6912), 1u);
}

TEST(ModelLive, CountersStepAndTheBitBlinks) {
    PlcModel model({1, 2});
    // Set to the top of its range so that the first tick wraps station 1 to 0, while station 2
    // starts from 0.
    model.setValue(1, dev("D"), 0, 0xFFFF);
    for (int tick = 1; tick <= 10; ++tick) {
        model.liveTick();
        // M0 changes on every fifth tick: still off after the fourth, on after the fifth and off
        // again after the tenth.
        if (tick == 4) {
            EXPECT_EQ(model.valueOf(2, dev("M"), 0), 0u);
        }
        if (tick == 5) {
            EXPECT_EQ(model.valueOf(1, dev("M"), 0), 1u);
            EXPECT_EQ(model.valueOf(2, dev("M"), 0), 1u);
        }
    }
    // The first of the ten ticks goes into the wrap to 0, and the other nine count up to 9.
    EXPECT_EQ(model.valueOf(1, dev("D"), 0), 9u); // wrapped at 0xFFFF + 1
    EXPECT_EQ(model.valueOf(2, dev("D"), 0), 10u);
    EXPECT_EQ(model.valueOf(2, dev("32CV"), 0), 10u);
    EXPECT_EQ(model.valueOf(1, dev("M"), 0), 0u);
}

} // namespace
