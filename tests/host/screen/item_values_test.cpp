// What the host shows of an item: never a value no reply brought, the last
// known one marked stale after an abandoned block, and the same truth in
// the table, the JSON and the log rows.
#include "cycle_log.h"
#include "item_values.h"

#include <QJsonArray>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <vector>

namespace talmo::host {
namespace {

// The count is in the block's own units, which depend on the type: for "M" a unit is a byte of
// eight bits, and for "32CV" two units make one counter. The cases below rely on this when they
// set a block's count against an item's elements.
ComVar block(const char* regType, int address, int count, int station = 1) {
    ComVar v{};
    v.regType = QString::fromLatin1(regType);
    v.address = address;
    v.count = count;
    v.station = station;
    return v;
}

// One step of a history, applied in order: good is true for a block that a reply filled and false
// for one given up on, and atMs is the time passed on with it.
struct Settled {
    ComVar var;
    bool good;
    qint64 atMs;
};

// Freshness over a history of settled blocks, asked about one range.
TEST(FreshnessTest, AnItemIsFreshOnlyWhereGoodRepliesCoveredAllOfIt) {
    // Here first and elements are in the item's own units, and a lastGoodMs of -1 goes with Never.
    // An item spread over blocks takes the oldest of their times: D30 to D33 needs both D0-D31
    // (time 10) and D32-D39 (time 20), so 10 is expected. The M block of 2 bytes from bit 8 holds
    // bits 8 to 23, so 20 to 23 fit while 22 to 25 run past it. Four 32CV units hold counters 0
    // and 1, so counter 2 is outside.
    const struct {
        const char* name;
        std::vector<Settled> history;
        const char* regType;
        qint64 first, elements;
        ItemStatus status;
        qint64 lastGoodMs;
    } cases[] = {
        {"nothing settled", {}, "D", 100, 1, ItemStatus::Never, -1},
        {"covered", {{block("D", 100, 32), true, 50}}, "D", 110, 4, ItemStatus::Ok, 50},
        {"other type", {{block("D", 100, 32), true, 50}}, "SD", 110, 4, ItemStatus::Never, -1},
        {"only part covered", {{block("D", 100, 8), true, 50}}, "D", 105, 4, ItemStatus::Never, -1},
        {"two blocks cover it",
         {{block("D", 0, 32), true, 10}, {block("D", 32, 8), true, 20}},
         "D",
         30,
         4,
         ItemStatus::Ok,
         10},
        {"abandoned before any good",
         {{block("D", 0, 8), false, 10}},
         "D",
         0,
         1,
         ItemStatus::Never,
         -1},
        {"good, then abandoned",
         {{block("D", 0, 8), true, 10}, {block("D", 0, 8), false, 20}},
         "D",
         0,
         1,
         ItemStatus::Stale,
         10},
        {"abandoned, then good again",
         {{block("D", 0, 8), true, 10},
          {block("D", 0, 8), false, 20},
          {block("D", 0, 8), true, 30}},
         "D",
         0,
         1,
         ItemStatus::Ok,
         30},
        // Bit blocks count bytes from their first bit; 32CV blocks count two
        // units a counter.
        {"bits", {{block("M", 8, 2), true, 5}}, "M", 20, 4, ItemStatus::Ok, 5},
        {"bits past the block", {{block("M", 8, 2), true, 5}}, "M", 22, 4, ItemStatus::Never, -1},
        {"counters", {{block("32CV", 0, 4), true, 5}}, "32CV", 1, 1, ItemStatus::Ok, 5},
        {"counters past the block",
         {{block("32CV", 0, 4), true, 5}},
         "32CV",
         2,
         1,
         ItemStatus::Never,
         -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own object, so no block settled in one case can make an item of
        // another look fresh.
        Freshness f(false, 1);
        for (const Settled& s : c.history) {
            f.noteSettled(s.var, s.good, s.atMs);
        }
        const Freshness::State st =
            f.stateOf(1, QString::fromLatin1(c.regType), c.first, c.elements);
        EXPECT_EQ(st.status, c.status);
        EXPECT_EQ(st.lastGoodMs, c.lastGoodMs);
    }
}

TEST(FreshnessTest, StationsAreKeptApartOnlyInMultiStationMode) {
    Freshness multi(true, 1);
    multi.noteSettled(block("D", 0, 8, 2), true, 5);
    EXPECT_EQ(multi.stateOf(2, QStringLiteral("D"), 0, 1).status, ItemStatus::Ok);
    EXPECT_EQ(multi.stateOf(3, QStringLiteral("D"), 0, 1).status, ItemStatus::Never);
    // One station: the frames carry the link's station whatever they say.
    Freshness single(false, 1);
    // The block names station 9 and the question names station 4, yet the item must be Ok: in this
    // mode neither number may take part in the lookup.
    single.noteSettled(block("D", 0, 8, 9), true, 5);
    EXPECT_EQ(single.stateOf(4, QStringLiteral("D"), 0, 1).status, ItemStatus::Ok);
}

// A read list's frames come round every cycle with the same shared type
// text; frames alike in address, count and station but not in type or
// station keep their own blocks, and a copy of the text with a storage of
// its own settles the same block.
TEST(FreshnessTest, FramesThatComeRoundKeepTheirOwnBlocks) {
    Freshness f(true, 1);
    // These three are built once and passed again in each round, so the type text keeps the same
    // storage, as it does for a read list that comes round.
    const ComVar d = block("D", 100, 16);
    const ComVar m = block("M", 100, 16);
    const ComVar d2 = block("D", 100, 16, 2);
    for (int round = 0; round < 3; ++round) {
        f.noteSettled(d, true, 10 + round);
        f.noteSettled(m, false, 10 + round);
        // Good at 10 and 11, then abandoned at 12: the item must end Stale with 11, the time of
        // its last good reply and not that of the failure.
        f.noteSettled(d2, round != 2, 10 + round);
    }
    const Freshness::State dState = f.stateOf(1, QStringLiteral("D"), 100, 16);
    EXPECT_EQ(dState.status, ItemStatus::Ok);
    EXPECT_EQ(dState.lastGoodMs, 12);
    // Sixteen bytes are 128 bits, so this asks for the whole M block. It was abandoned in every
    // round, and the good D block at the same address must not count for it.
    EXPECT_EQ(f.stateOf(1, QStringLiteral("M"), 100, 128).status, ItemStatus::Never);
    const Freshness::State d2State = f.stateOf(2, QStringLiteral("D"), 100, 16);
    EXPECT_EQ(d2State.status, ItemStatus::Stale);
    EXPECT_EQ(d2State.lastGoodMs, 11);
    f.noteSettled(block("D", 100, 16), false, 20); // the same block, its text copied
    EXPECT_EQ(f.stateOf(1, QStringLiteral("D"), 100, 16).status, ItemStatus::Stale);
    // Going back to the first text must reach the block that the copy has just made stale. Were
    // the two kept as separate blocks, the abandoned one could still hide this good reply.
    f.noteSettled(d, true, 21);
    EXPECT_EQ(f.stateOf(1, QStringLiteral("D"), 100, 16).lastGoodMs, 21);
}

// Station and addrText keep their defaults, so a test that depends on them sets them itself. A
// format that does not fit the type is reported as a failure here, but the item is still returned.
ScreenItem typed(const char* regType, int count, FormatName name, const char* text) {
    ScreenItem item;
    item.regType = QString::fromLatin1(regType);
    item.text = QString::fromLatin1(text);
    item.count = count;
    QString error;
    EXPECT_TRUE(fitFormat(item.regType, name, &item.format, &error));
    item.formatGiven = true;
    return item;
}

// For Never the values stay empty and the bytes are ignored, so whatever is printed for such a
// reading has to take its length from the item's count. The other states get a fixed age of 120
// ms.
ItemReading reading(ItemStatus status, const ValueFormat& f, const QByteArray& bytes, int count) {
    ItemReading r;
    r.status = status;
    r.ageMs = status == ItemStatus::Never ? -1 : 120;
    if (status != ItemStatus::Never) {
        r.values = valuesFrom(f, bytes, count);
    }
    return r;
}

TEST(ReadingTest, NeverShowsNoNumberAndStaleIsMarkedEverywhere) {
    const ScreenItem words = typed("D", 2, FormatName::S16, "D100:2@s16");
    // Words are stored low byte first: fe ff is 0xFFFE, which is -2 as s16 and 65534 unsigned, and
    // 05 00 is 5. A negative value lets the checks tell formatted values from raw words.
    const QByteArray minusTwo = QByteArray::fromHex("feff0500");
    const ItemReading never = reading(ItemStatus::Never, words.format, {}, 2);
    const ItemReading stale = reading(ItemStatus::Stale, words.format, minusTwo, 2);
    const ItemReading ok = reading(ItemStatus::Ok, words.format, minusTwo, 2);

    EXPECT_EQ(readingText(words, never), QStringLiteral("- -"));
    EXPECT_EQ(readingText(words, stale), QStringLiteral("-2 5 (stale)"));
    EXPECT_EQ(readingText(words, ok), QStringLiteral("-2 5"));

    const QJsonObject n = readingJson(words, 3, never);
    EXPECT_EQ(n.value(QStringLiteral("values")).toArray(),
              QJsonArray({QJsonValue(QJsonValue::Null), QJsonValue(QJsonValue::Null)}));
    EXPECT_TRUE(n.value(QStringLiteral("raw")).toArray().isEmpty());
    EXPECT_EQ(n.value(QStringLiteral("status")).toString(), QStringLiteral("never"));
    // The age of -1 that marks Never must come out as null, so that no reader takes it for a
    // duration.
    EXPECT_TRUE(n.value(QStringLiteral("age_ms")).isNull());
    EXPECT_EQ(n.value(QStringLiteral("station")).toInt(), 3);
    EXPECT_EQ(n.value(QStringLiteral("item")).toString(), QStringLiteral("D100:2@s16"));

    const QJsonObject s = readingJson(words, 3, stale);
    // Stale values stay in the JSON, and only the status and age set them apart from fresh ones;
    // the CSV row in the test below leaves such cells empty instead.
    EXPECT_EQ(s.value(QStringLiteral("values")).toArray(), QJsonArray({-2, 5}));
    EXPECT_EQ(s.value(QStringLiteral("raw")).toArray(), QJsonArray({65534, 5}));
    EXPECT_EQ(s.value(QStringLiteral("status")).toString(), QStringLiteral("stale"));
    EXPECT_EQ(s.value(QStringLiteral("age_ms")).toInt(), 120);
    EXPECT_EQ(s.value(QStringLiteral("format")).toString(), QStringLiteral("s16"));

    // Bits keep their groups of eight, dashes included.
    const ScreenItem bits = typed("M", 10, FormatName::Bit, "M0:10");
    // Ten bits give a group of eight and a rest of two, with a dash for each bit.
    EXPECT_EQ(readingText(bits, reading(ItemStatus::Never, bits.format, {}, 10)),
              QStringLiteral("-------- --"));
    // A str item is one value, its text.
    const ScreenItem text = typed("D", 4, FormatName::Str, "D300:4@str");
    const ItemReading t = reading(ItemStatus::Ok, text.format, QByteArray("AB,\"", 4), 4);
    EXPECT_EQ(readingJson(text, 1, t).value(QStringLiteral("values")).toArray(),
              QJsonArray({QStringLiteral("AB,\"")}));
}

TEST(CycleLogTest, ColumnsCellsAndStamps) {
    ScreenItem one = typed("D", 1, FormatName::U16, "D100");
    // Without a given format the column is headed by the plain address, with no "@u16" added.
    one.formatGiven = false;
    // Two values need two columns, so the heading drops the ":2" of the item's text and adds an
    // index to each: [0] and [1]. The str item below is a single value and keeps one column under
    // its full text.
    ScreenItem f32 = typed("D", 2, FormatName::F32, "2:D200:2@f32");
    f32.addrText = QStringLiteral("200");
    f32.station = 2;
    ScreenItem text = typed("D", 4, FormatName::Str, "D300:4@str");
    const QVector<ScreenItem> items{one, f32, text};
    EXPECT_EQ(csvColumns(items),
              (QStringList{QStringLiteral("time"), QStringLiteral("D100"),
                           QStringLiteral("2:D200@f32[0]"), QStringLiteral("2:D200@f32[1]"),
                           QStringLiteral("D300:4@str")}));
    // The f32 bytes decode to 1.5 and -1.5, real numbers that must still not reach the CSV row
    // because the reading is stale.
    const QVector<ItemReading> readings{
        reading(ItemStatus::Ok, one.format, QByteArray::fromHex("0700"), 1),
        reading(ItemStatus::Stale, f32.format, QByteArray::fromHex("0000c03f0000c0bf"), 2),
        reading(ItemStatus::Ok, text.format, QByteArray("a,\"b", 4), 4)};
    // Both stale cells are empty but keep their commas, so later columns stay in place. The text
    // holds a comma and a quote, so it is wrapped in quotes and its own quote is doubled.
    EXPECT_EQ(csvLine(csvCells(QStringLiteral("T"), items, readings)),
              QStringLiteral("T,7,,,\"a,\"\"b\""));
    const QJsonObject row = jsonlRow(QStringLiteral("T"), items, {1, 2, 1}, readings, {});
    EXPECT_FALSE(row.value(QStringLiteral("ok")).toBool()); // one item is stale
    EXPECT_EQ(row.value(QStringLiteral("items")).toArray().size(), 3);

    // The second argument is an offset from UTC in seconds: 3600 moves the shown hour to 01:00 and
    // gives the suffix +01:00, while the instant remains the epoch.
    EXPECT_EQ(isoStamp(0, 3600), QStringLiteral("1970-01-01T01:00:00.000+01:00"));
    // A zero offset may be written as Z or as +00:00, and the pattern accepts both.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^1970-01-01T00:00:01\\.5\\d\\d(Z|\\+00:00)$"))
                    .match(isoStamp(1500, 0))
                    .hasMatch());
}

} // namespace
} // namespace talmo::host
