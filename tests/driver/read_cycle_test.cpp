// The rebuilt read list on the wire: a driver object polls the merged blocks
// in turn, each as one read frame, and the replies land where the blocks say.
// Frames were worked out by hand from the device tables (byte bases, two hex
// digits per byte, checksum = low 8 bits of the sum of bytes 1..ETX).
#include "driver/driver.h"
#include "test_bytes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using talmo::test::hex;

ComReadItem item(const char* regType, int address, int count) {
    return talmo::test::readItem(regType, address, count);
}

using talmo::test::replyWith;

class ReadCycle : public ::testing::Test {
protected:
    void SetUp() override {
        info.maxFrameWords = 16;
        info.stationNo = 1;
        info.retryLimit = 0;
        driver.SetComInfo(&info);
        const QList<ComReadItem> items{
            item("D", 10, 1),     item("M", 5, 20),  item("32CV", 30, 52),
            item("D_bit", 0, 16), item("X", 3, 128), item("M", 140, 4),
            item("D", 0, 1),      item("M", 0, 10),  item("32CV", 0, 20),
        };
        blocks = driver.ReCreatReadVarList(items);
    }

    // Sends the next frame and answers it with `data` (zeros when empty).
    ComFrame next(QByteArray data = {}) {
        ComFrame* frame = driver.ComCommunication();
        EXPECT_NE(frame, nullptr);
        if (frame == nullptr) {
            return {};
        }
        const ComFrame sent = *frame;
        if (data.isEmpty()) {
            data = QByteArray(sent.dataLength, '0');
        }
        EXPECT_EQ(driver.DataCom(replyWith(data)), 1);
        return sent;
    }

    ComInfo info{};
    Talmo_Vudivoru driver;
    int blocks = 0;
};

TEST_F(ReadCycle, EveryBlockIsOneFrameInTypeOrder) {
    struct Expected {
        const char* request;
        int replyLength;
    };
    const std::vector<Expected> expected{
        // X (0, 17 bytes): bits 3..130 need one byte more than the limit
        {"02 30 31 35 31 30 30 30 30 31 31 03 45 43", 10 + 2 * 17},
        // M (0, 4 bytes) and M (136, 1 byte): byte addresses 0x0080 and 0x0091
        {"02 30 31 35 31 30 30 38 30 30 34 03 46 36", 10 + 2 * 4},
        {"02 30 31 35 31 30 30 39 31 30 31 03 46 35", 10 + 2 * 1},
        // D (0, 11 words): 0x1C00, 22 bytes
        {"02 30 31 35 31 31 43 30 30 31 36 03 30 35", 10 + 4 * 11},
        // 32CV counters 200-209 and 230-255, 8 counters (16 units) per frame
        {"02 30 31 35 31 31 41 30 30 32 30 03 46 45", 10 + 4 * 16}, // 0x1A00, 32 bytes
        {"02 30 31 35 31 31 41 32 30 30 38 03 30 36", 10 + 4 * 4},  // 0x1A20, 8 bytes
        {"02 30 31 35 31 31 41 37 38 32 30 03 30 44", 10 + 4 * 16}, // 0x1A78
        {"02 30 31 35 31 31 41 39 38 32 30 03 30 46", 10 + 4 * 16}, // 0x1A98
        {"02 30 31 35 31 31 41 42 38 32 30 03 31 38", 10 + 4 * 16}, // 0x1AB8
        {"02 30 31 35 31 31 41 44 38 30 38 03 32 30", 10 + 4 * 4},  // 0x1AD8, up to 0x1ADF
    };
    ASSERT_EQ(blocks, static_cast<int>(expected.size()));
    for (size_t i = 0; i < expected.size(); ++i) {
        const ComFrame frame = next();
        EXPECT_EQ(frame.request.toHex(' '), hex(expected[i].request).toHex(' ')) << "frame " << i;
        EXPECT_EQ(frame.replyLength, expected[i].replyLength) << "frame " << i;
        EXPECT_EQ(frame.var.id1, 0);
        EXPECT_EQ(frame.var.id2, -1);
    }
    // the list rotates: the first block comes round again
    EXPECT_EQ(next().request, hex(expected.front().request));
}

TEST_F(ReadCycle, RepliesLandAtTheBlocksAddresses) {
    next(QByteArray(34, '0')); // X
    // M bits 0..31: byte 0 = 0xA5, byte 1 = 0x01
    next("A5010000");
    next("FF"); // M bits 136..143
    // D words 0..10: word 0 = 0x1234, word 10 = 0xBEEF
    next("3412" + QByteArray(36, '0') + "EFBE");
    for (int i = 0; i < 5; ++i) {
        next();
    }
    // 32CV counters 254 and 255 (counters 54 and 55 of the area)
    next("78563412EFCDAB89");

    QByteArray data;
    driver.GetRegisterData(QStringLiteral("M"), 0, 1, data, 9);
    EXPECT_EQ(data, hex("01 00 01 00 00 01 00 01 01"));
    driver.GetRegisterData(QStringLiteral("M"), 135, 1, data, 10);
    EXPECT_EQ(data, hex("00 01 01 01 01 01 01 01 01 00"));
    data.clear();
    driver.GetRegisterData(QStringLiteral("D"), 0, 1, data, 11);
    EXPECT_EQ(data.left(2), hex("34 12"));
    EXPECT_EQ(data.mid(20, 2), hex("EF BE"));
    data.clear();
    driver.GetRegisterData(QStringLiteral("32CV"), 54, 1, data, 4);
    EXPECT_EQ(data, hex("78 56 34 12 EF CD AB 89"));
}

TEST_F(ReadCycle, OnceReadBlocksGoOutBeforeTheReadList) {
    ComVar bits{};
    bits.regType = QStringLiteral("D_bit");
    bits.address = 35; // bits 3 and 4 of D word 2
    bits.count = 2;
    ComVar y{};
    y.regType = QStringLiteral("Y");
    y.address = 3;
    y.count = 5;
    EXPECT_EQ(driver.AddListOnceReadVar(bits), 1);
    EXPECT_EQ(driver.AddListOnceReadVar(y), 2);
    EXPECT_EQ(bits.address, 2);
    EXPECT_EQ(bits.count, 1);

    // D word 2: byte address 0x1C04, 2 bytes; the copy keeps the text "D_bit"
    ComFrame frame = next();
    EXPECT_EQ(frame.request, hex("02 30 31 35 31 31 43 30 34 30 32 03 30 34"));
    EXPECT_EQ(frame.var.regType, QStringLiteral("D_bit"));
    // Y bits 0..15: byte address 0x0040, 2 bytes
    frame = next();
    EXPECT_EQ(frame.request, hex("02 30 31 35 31 30 30 34 30 30 32 03 46 30"));
    // then the read list from its first block
    frame = next();
    EXPECT_EQ(frame.request, hex("02 30 31 35 31 30 30 30 30 31 31 03 45 43"));
}

} // namespace
