// Fault injection: each fault does exactly what it says, the sequence is
// fixed by the seed, and the faults draw independently of each other.
#include "faults.h"

#include <gtest/gtest.h>

#include <vector>

using namespace talmo::sim;

namespace {

QByteArray hex(const char* text) {
    return QByteArray::fromHex(QByteArray(text));
}

// The reply to a one-byte read that found 0xA5: ACK 01 51 00 A5 ETX A0.
const QByteArray kReply = hex("06 30 31 35 31 30 30 41 35 03 41 30");

// The test's own check of a reply's checksum: sum of bytes 1..ETX.
bool checksumHolds(const QByteArray& reply) {
    const int n = static_cast<int>(reply.size());
    unsigned sum = 0;
    for (int i = 1; i <= n - 3; ++i) {
        sum += static_cast<uint8_t>(reply.at(i));
    }
    const QByteArray digits = QByteArray::number(sum & 0xFF, 16).rightJustified(2, '0').toUpper();
    return reply.right(2) == digits;
}

FaultOptions only(double FaultOptions::*field) {
    FaultOptions options;
    options.*field = 1.0;
    return options;
}

TEST(Faults, EachFaultAloneDoesWhatItSays) {
    ASSERT_TRUE(checksumHolds(kReply));
    struct Row {
        const char* name;
        FaultOptions options;
        QByteArray reply;
        QByteArray expected; // what is sent
    };
    const Row rows[] = {
        {"none", FaultOptions{}, kReply, kReply},
        {"drop", only(&FaultOptions::drop), kReply, QByteArray()},
        {"short", only(&FaultOptions::shortReply), kReply, hex("06 30 31 35 31 30 30 41 35 03 41")},
        // The character in front of ETX repeated: ETX one place late.
        {"long", only(&FaultOptions::longReply), kReply,
         hex("06 30 31 35 31 30 30 41 35 35 03 41 30")},
        {"lower-case", only(&FaultOptions::lowerCase), kReply,
         hex("06 30 31 35 31 30 30 41 35 03 61 30")},
        // Checksum 90 has no letter: nothing to change.
        {"lower-case, digits only", only(&FaultOptions::lowerCase),
         hex("06 30 31 35 31 30 30 33 33 03 39 30"), hex("06 30 31 35 31 30 30 33 33 03 39 30")},
        {"late", only(&FaultOptions::late), kReply, kReply},
    };
    for (const Row& row : rows) {
        FaultInjector injector(row.options);
        const FaultResult result = injector.apply(row.reply);
        EXPECT_EQ(result.bytes.toHex(' ').toStdString(), row.expected.toHex(' ').toStdString())
            << row.name;
        EXPECT_EQ(result.dropped, row.expected.isEmpty()) << row.name;
    }
    FaultInjector late(only(&FaultOptions::late));
    EXPECT_EQ(late.apply(kReply).delayMs, 500);
    EXPECT_EQ(FaultInjector().apply(kReply).delayMs, 0);
}

TEST(Faults, CorruptionChangesOneDataOrChecksumDigitAndBreaksTheChecksum) {
    FaultInjector injector(only(&FaultOptions::corrupt));
    // Data characters at 7 and 8, checksum digits at 10 and 11.
    std::vector<int> hits(kReply.size(), 0);
    for (int i = 0; i < 200; ++i) {
        const FaultResult result = injector.apply(kReply);
        ASSERT_EQ(result.bytes.size(), kReply.size());
        int changed = -1;
        for (int k = 0; k < kReply.size(); ++k) {
            if (result.bytes.at(k) != kReply.at(k)) {
                EXPECT_EQ(changed, -1) << "more than one character changed";
                changed = k;
            }
        }
        ASSERT_GE(changed, 0);
        EXPECT_EQ(changed, result.corruptedAt);
        EXPECT_TRUE(changed == 7 || changed == 8 || changed == 10 || changed == 11) << changed;
        EXPECT_TRUE(QByteArray("0123456789ABCDEF").contains(result.bytes.at(changed)));
        EXPECT_FALSE(checksumHolds(result.bytes));
        ++hits[static_cast<size_t>(changed)];
    }
    for (int k : {7, 8, 10, 11}) {
        EXPECT_GT(hits[static_cast<size_t>(k)], 0) << "position " << k << " never chosen";
    }
    // A write acknowledgement has no data: only its checksum can be hit.
    const QByteArray ack = hex("06 30 31 36 31 30 30 03 32 42");
    for (int i = 0; i < 20; ++i) {
        const FaultResult result = injector.apply(ack);
        EXPECT_GE(result.corruptedAt, 8);
        EXPECT_FALSE(checksumHolds(result.bytes));
    }
}

TEST(Faults, SameSeedSameSequenceOtherSeedOtherSequence) {
    FaultOptions options;
    options.drop = 0.2;
    options.corrupt = 0.1;
    options.shortReply = 0.05;
    options.longReply = 0.05;
    options.lowerCase = 0.05;
    options.late = 0.05;
    options.seed = 42;
    FaultInjector a(options);
    FaultInjector b(options);
    options.seed = 43;
    FaultInjector c(options);
    int differences = 0;
    for (int i = 0; i < 300; ++i) {
        const FaultResult ra = a.apply(kReply);
        const FaultResult rb = b.apply(kReply);
        const FaultResult rc = c.apply(kReply);
        ASSERT_EQ(ra.bytes, rb.bytes) << i;
        ASSERT_EQ(ra.describe(), rb.describe()) << i;
        differences += ra.describe() != rc.describe() ? 1 : 0;
    }
    EXPECT_GT(differences, 30);
}

TEST(Faults, FaultsDrawIndependentlyAndAtTheirRate) {
    FaultOptions dropOnly;
    dropOnly.drop = 0.2;
    FaultOptions dropAndMore = dropOnly;
    dropAndMore.corrupt = 0.5;
    dropAndMore.late = 0.5;
    FaultInjector a(dropOnly);
    FaultInjector b(dropAndMore);
    int drops = 0;
    for (int i = 0; i < 2000; ++i) {
        const bool droppedA = a.apply(kReply).dropped;
        ASSERT_EQ(droppedA, b.apply(kReply).dropped) << "the other faults moved the drops";
        drops += droppedA ? 1 : 0;
    }
    // Seed 1 fixes the count; the bounds only say "about one in five".
    EXPECT_GT(drops, 300);
    EXPECT_LT(drops, 500);
}

TEST(Faults, DescribeNamesTheFaults) {
    FaultOptions options;
    options.shortReply = 1;
    options.longReply = 1; // short wins
    options.late = 1;
    options.lateMs = 120;
    FaultInjector injector(options);
    const FaultResult result = injector.apply(kReply);
    EXPECT_TRUE(result.shortened);
    EXPECT_FALSE(result.lengthened);
    EXPECT_EQ(result.describe().toStdString(), "short, late 120 ms");
}

} // namespace
