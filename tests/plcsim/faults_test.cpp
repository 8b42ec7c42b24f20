// Fault injection: each fault does exactly what it says, the sequence is
// fixed by the seed, and the faults draw independently of each other (request
// damage from a sequence of its own).
#include "faults.h"
#include "test_bytes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace talmo::sim;

namespace {

using talmo::test::hex;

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

// The index of the one byte in which `changed` differs from `original`
// (same length), -1 for none, -2 for more than one.
int changedAt(const QByteArray& original, const QByteArray& changed) {
    int at = -1;
    for (int k = 0; k < original.size(); ++k) {
        if (changed.at(k) != original.at(k)) {
            at = at == -1 ? k : -2;
        }
    }
    return at;
}

// Some of every reply fault.
FaultOptions someOfEach(uint64_t seed) {
    FaultOptions options;
    options.drop = 0.2;
    options.corrupt = 0.1;
    options.shortReply = 0.05;
    options.longReply = 0.05;
    options.lowerCase = 0.05;
    options.late = 0.05;
    options.seed = seed;
    return options;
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
        const int changed = changedAt(kReply, result.bytes);
        ASSERT_GE(changed, 0) << "none or more than one character changed";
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
    FaultOptions options = someOfEach(42);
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

// Write D10 = 0x1234: STX ... ETX D0.
const QByteArray kRequest = hex("02 30 31 36 31 31 43 31 34 30 32 33 34 31 32 03 44 30");

TEST(Faults, RequestDamageAltersOnePrintableCharacterAfterStx) {
    FaultOptions options;
    options.damageRequests = 1;
    FaultInjector injector(options);
    std::vector<int> hits(kRequest.size(), 0);
    for (int i = 0; i < 400; ++i) {
        const RequestDamage damage = injector.damageRequest(kRequest);
        ASSERT_TRUE(damage.damaged);
        ASSERT_EQ(damage.bytes.size(), kRequest.size());
        const int changed = changedAt(kRequest, damage.bytes);
        ASSERT_GE(changed, 0) << "none or more than one character changed";
        ASSERT_EQ(changed, damage.damagedAt);
        const char c = damage.bytes.at(changed);
        EXPECT_TRUE(c >= 0x20 && c < 0x7F) << int(c);
        EXPECT_EQ(damage.describe().toStdString(), "damaged@" + std::to_string(changed));
        ++hits[static_cast<size_t>(changed)];
    }
    EXPECT_EQ(hits[0], 0) << "STX altered";
    for (int k = 1; k < kRequest.size(); ++k) {
        EXPECT_GT(hits[static_cast<size_t>(k)], 0) << "position " << k << " never chosen";
    }
    const RequestDamage none = FaultInjector().damageRequest(kRequest);
    EXPECT_FALSE(none.damaged);
    EXPECT_EQ(none.bytes, kRequest);
    EXPECT_TRUE(none.describe().isEmpty());
}

// Request damage draws from its own sequence: the reply faults of a seed
// are the same with it and without it, and its own sequence is the seed's.
TEST(Faults, RequestDamageLeavesTheReplyFaultsAlone) {
    const FaultOptions replies = someOfEach(7);
    FaultOptions damaging = replies;
    damaging.damageRequests = 0.3;
    FaultInjector plain(replies);
    FaultInjector a(damaging);
    FaultInjector b(damaging);
    damaging.seed = 8;
    FaultInjector otherSeed(damaging);
    int damaged = 0;
    int differences = 0;
    for (int i = 0; i < 1000; ++i) {
        const RequestDamage da = a.damageRequest(kRequest);
        ASSERT_EQ(da.bytes, b.damageRequest(kRequest).bytes) << i;
        differences += da.bytes != otherSeed.damageRequest(kRequest).bytes ? 1 : 0;
        damaged += da.damaged ? 1 : 0;
        const FaultResult expected = plain.apply(kReply);
        const FaultResult ra = a.apply(kReply);
        ASSERT_EQ(ra.bytes, expected.bytes) << i;
        ASSERT_EQ(ra.describe(), expected.describe()) << i;
        b.apply(kReply);
        otherSeed.apply(kReply);
    }
    // Seed 7 fixes the counts; the bounds only say "about three in ten".
    EXPECT_GT(damaged, 220);
    EXPECT_LT(damaged, 380);
    EXPECT_GT(differences, 200);
    // A skipped reply takes the draws of one reply.
    FaultInjector skipping(replies);
    FaultInjector applying(replies);
    skipping.skipReply();
    applying.apply(kReply);
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(skipping.apply(kReply).describe(), applying.apply(kReply).describe()) << i;
    }
}

// Duplicate and late reply leave the bytes as they are and only say where
// the reply goes; a late reply is never duplicated as well. They draw from a
// sequence of their own: every other fault of a seed stays where it was.
TEST(Faults, RepliesForTheNextRequestDrawApart) {
    struct Row {
        const char* name;
        double duplicate;
        double lateReply;
        bool duplicated;
        bool held;
        const char* described;
    };
    const Row rows[] = {
        {"duplicate", 1, 0, true, false, "duplicate"},
        {"late_reply", 0, 1, false, true, "late reply"},
        {"late_reply_wins", 1, 1, false, true, "late reply"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FaultOptions options;
        options.duplicate = row.duplicate;
        options.lateReply = row.lateReply;
        EXPECT_TRUE(options.any());
        const FaultResult result = FaultInjector(options).apply(kReply);
        EXPECT_EQ(result.bytes, kReply);
        EXPECT_EQ(result.duplicated, row.duplicated);
        EXPECT_EQ(result.heldForNext, row.held);
        EXPECT_EQ(result.describe().toStdString(), row.described);
    }

    const FaultOptions others = someOfEach(11);
    FaultOptions moving = others;
    moving.duplicate = 0.3;
    moving.lateReply = 0.1;
    FaultInjector plain(others);
    FaultInjector a(moving);
    int duplicated = 0;
    int held = 0;
    for (int i = 0; i < 2000; ++i) {
        const FaultResult expected = plain.apply(kReply);
        const FaultResult got = a.apply(kReply);
        ASSERT_EQ(got.bytes, expected.bytes) << i;
        ASSERT_EQ(got.dropped, expected.dropped) << i;
        ASSERT_EQ(got.delayMs, expected.delayMs) << i;
        duplicated += got.duplicated ? 1 : 0;
        held += got.heldForNext ? 1 : 0;
    }
    // Seed 11 fixes the counts; the bounds only say "about 22 and 8 in 100"
    // (a dropped reply goes nowhere, a late reply is not duplicated as well).
    EXPECT_GT(duplicated, 340);
    EXPECT_LT(duplicated, 530);
    EXPECT_GT(held, 110);
    EXPECT_LT(held, 210);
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
