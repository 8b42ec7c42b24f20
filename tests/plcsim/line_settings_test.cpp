// Bits per character and wire time, worked out by hand.
#include "line_settings.h"

#include <gtest/gtest.h>

using namespace talmo::sim;

namespace {

TEST(LineSettings, WireTimeOfCharacters) {
    struct Row {
        LineSettings line;
        int characters;
        int bits;
        int64_t micros;
    };
    const Row rows[] = {
        // 9600 8N1: 10 bits, 960 char/s; 26 chars = 260 bits = 27083.3 us.
        {{9600, 8, Parity::None, 1}, 26, 10, 27084},
        // One character at 9600 8N1: 1041.67 us.
        {{9600, 8, Parity::None, 1}, 1, 10, 1042},
        // 19200 8E1: 11 bits, 1745.45 char/s; 24 chars = 264 bits = 13750 us.
        {{19200, 8, Parity::Even, 1}, 24, 11, 13750},
        // 1200 7O2: 1 + 7 + 1 + 2 = 11 bits; 10 chars = 110 bits = 91666.7 us.
        {{1200, 7, Parity::Odd, 2}, 10, 11, 91667},
        // 115200 8N1: 10 bits; 536 chars (longest write + ack) = 5360 bits = 46527.8 us.
        {{115200, 8, Parity::None, 1}, 536, 10, 46528},
        {{0, 8, Parity::None, 1}, 26, 10, 0},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(bitsPerCharacter(row.line), row.bits);
        EXPECT_EQ(wireTimeMicros(row.characters, row.line), row.micros)
            << row.line.baud << " " << describeLine(row.line).toStdString();
    }
}

TEST(LineSettings, ParityAndRates) {
    Parity parity = Parity::None;
    EXPECT_TRUE(parseParity(QStringLiteral("Even"), &parity));
    EXPECT_EQ(parity, Parity::Even);
    EXPECT_TRUE(parseParity(QStringLiteral("odd"), &parity));
    EXPECT_EQ(parity, Parity::Odd);
    EXPECT_FALSE(parseParity(QStringLiteral("mark"), &parity));
    EXPECT_TRUE(isStandardBaudRate(9600));
    EXPECT_TRUE(isStandardBaudRate(115200));
    EXPECT_FALSE(isStandardBaudRate(9601));
    EXPECT_FALSE(isStandardBaudRate(0));
    EXPECT_EQ(describeLine({9600, 7, Parity::Even, 2}).toStdString(), "7E2");
}

} // namespace
