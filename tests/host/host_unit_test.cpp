// The host's own parts, without a driver: the time-out arithmetic, one
// exchange over a scripted link and clock (over a pseudo-terminal in
// serial_link_test.cpp), the parsing of items and writes (with a fake
// address checker standing in for the driver's), the frame texts, the plan over a fake driver, the
// loop's reopening of a lost link and its one wake-up for a waiting command.
#include "comm_loop.h"
#include "exchange.h"
#include "frame_text.h"
#include "host_options.h"
#include "json_stream.h"
#include "link_timing.h"
#include "plan.h"
#include "screen_items.h"
#include "test_bytes.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutex>
#include <QRegularExpression>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <ostream>

// Readable QString values in failure messages.
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}

#include <atomic>
#include <cstdlib>
#include <deque>
#include <limits>
#include <random>
#include <string_view>
#include <thread>
#include <vector>

using namespace talmo::host;
using namespace std::string_view_literals;

namespace {

// ---- time-out arithmetic --------------------------------------------------------

struct TimingCase {
    // Becomes the suffix of the test's name through the lambda of the suite below, so it has to be
    // unique in the table and made of letters, digits and underscores.
    const char* name;
    SerialSettings serial;
    int requestLength;
    int replyLength;
    // Counted in halves so that 1.5 stop bits still give a whole number: 8N1 is 1 + 8 + 1 = 10
    // bits, 20 halves, and 1 + 5 + 1.5 is 15 halves.
    int halfBits;     // per character
    int replyTimeout; // ms
    int charGap;      // ms
};

// Found by googletest through the argument's namespace; without it a failing case would be shown
// as the raw bytes of the struct.
void PrintTo(const TimingCase& c, std::ostream* os) {
    *os << c.name;
}

class TimingTest : public ::testing::TestWithParam<TimingCase> {};

// The character gap comes to ten character times with a floor of 50 ms: at 300 baud 10 x 7.5 / 300
// = 250 ms, while at 9600 baud the 10.4 ms are raised to 50. The reply time-out depends on both
// lengths, the gap on the serial settings alone.
TEST_P(TimingTest, FollowsTheBaudRateAndFraming) {
    const TimingCase& c = GetParam();
    EXPECT_EQ(halfBitsPerCharacter(c.serial), c.halfBits);
    EXPECT_EQ(replyTimeoutMs(c.serial, c.requestLength, c.replyLength), c.replyTimeout);
    EXPECT_EQ(charGapMs(c.serial), c.charGap);
}

// Worked by hand: characters x bits / baud, rounded up to ms, + 100 ms.
INSTANTIATE_TEST_SUITE_P(
    Table, TimingTest,
    ::testing::Values(
        // 14 + 138 = 152 chars x 10 bits / 9600 = 158.33 ms -> 159 + 100.
        TimingCase{
            "word_read_9600_8N1", {9600, 8, Parity::None, StopBits::One}, 14, 138, 20, 259, 50},
        // 14 + 12 = 26 chars x 11 bits (1+7+1+2) / 1200 = 238.33 -> 239 + 100;
        // gap 10 x 11 / 1200 = 91.7 -> 92 ms.
        TimingCase{
            "bit_read_1200_7E2", {1200, 7, Parity::Even, StopBits::Two}, 14, 12, 22, 339, 92},
        // 12 + 10 = 22 chars x 10 bits / 115200 = 1.91 -> 2 + 100; gap floor 50.
        TimingCase{"force_115200", {115200, 8, Parity::None, StopBits::One}, 12, 10, 20, 102, 50},
        // 5 data bits, 1.5 stop bits: 1 + 5 + 1.5 = 7.5 bits = 15 half bits;
        // 20 chars x 7.5 / 300 = 500 ms.
        TimingCase{
            "five_bits_300", {300, 5, Parity::None, StopBits::OneAndHalf}, 10, 10, 15, 600, 250}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- one exchange over a scripted link --------------------------------------------

class FakeClock : public Clock {
public:
    qint64 nowMs() const override { return now; }
    // The fake time in ms. It starts at 1000, so an arrival scripted at 1010 comes 10 ms after the
    // test begins. Only ScriptedLink::read moves it.
    mutable qint64 now = 1000;
};

// A link whose input arrives at scripted clock times. Waiting moves the fake
// clock, so time-outs are exact and nothing sleeps.
class ScriptedLink : public Transport {
public:
    // Keeps a reference, so the clock has to be built before the link and outlive it.
    explicit ScriptedLink(FakeClock& clock) : clock_(clock) {}

    // One burst of input: all its bytes become readable together once the clock reaches the
    // absolute time in "at".
    struct Arrival {
        qint64 at;
        QByteArray bytes;
    };
    // Must be in ascending order of time. deliverDue looks only at the front, so an early burst
    // queued behind a later one would be held back until that one is due.
    std::deque<Arrival> arrivals;
    QByteArray pending; // received, not yet read
    QByteArray written;
    // Absolute fake time from which the link counts as lost; a negative value means it never is.
    qint64 lostAt = -1;
    bool opened = true;

    bool open(QString*) override { return opened = true; }
    void close() override { opened = false; }
    bool isOpen() const override { return opened; }
    // Takes the whole buffer at once and ignores the time-out, so sending costs no fake time. It
    // fails only when the clock has already reached lostAt.
    IoStatus write(const QByteArray& b, int) override {
        if (lost()) {
            return IoStatus::Lost;
        }
        written += b;
        return IoStatus::Ok;
    }
    // Jumps the clock to whichever comes first: the end of the wait, the next arrival or the loss.
    // At 1040 with a wait of 30 ms and the next burst at 1150, the clock goes to 1070 and the
    // result is a time-out.
    IoStatus read(QByteArray& out, int maxBytes, int timeoutMs) override {
        deliverDue();
        // Input that is already pending, or a time-out of 0, leaves the clock where it is.
        if (pending.isEmpty() && timeoutMs > 0) {
            const qint64 until = clock_.now + timeoutMs;
            // With nothing more scripted, the end of the wait is used, so an empty queue cannot
            // shorten it.
            const qint64 next = arrivals.empty() ? until : arrivals.front().at;
            // One ms past the end of the wait can never be the minimum, so a link without a
            // scripted loss waits its full time.
            const qint64 lostTime = lostAt >= 0 ? lostAt : until + 1;
            // The outer max keeps time from running backwards when the loss lies in the past: at
            // 1020 with lostAt 1015 the minimum is 1015, and the clock has to stay at 1020.
            clock_.now = std::max(clock_.now, std::min({until, next, lostTime}));
            // A burst due exactly at the new time must be moved to pending now, or a wait that
            // ended because of an arrival would be reported as a time-out.
            deliverDue();
        }
        // Asked after the clock has moved and before any bytes are handed out, so a loss reached
        // by this wait is seen at once and bytes still pending then are not returned.
        if (lost()) {
            return IoStatus::Lost;
        }
        if (pending.isEmpty()) {
            return IoStatus::TimedOut;
        }
        // Hands out at most maxBytes and keeps the rest, so a caller that asks for too much would
        // be caught by what is left in pending.
        out += pending.left(maxBytes);
        pending.remove(0, std::min<int>(maxBytes, static_cast<int>(pending.size())));
        return IoStatus::Ok;
    }
    // Delivers first, so bytes that are due but that no read has fetched are counted and dropped
    // as well. Bursts with a later time stay scripted.
    int discardInput() override {
        deliverDue();
        const int n = static_cast<int>(pending.size());
        pending.clear();
        return n;
    }
    QString errorText() const override { return QStringLiteral("unplugged"); }

private:
    bool lost() const { return lostAt >= 0 && clock_.now >= lostAt; }
    // Joins the bursts that have come due into one run of bytes, as a receive buffer does; the
    // caller cannot see where one burst ended and the next began.
    void deliverDue() {
        while (!arrivals.empty() && arrivals.front().at <= clock_.now) {
            pending += arrivals.front().bytes;
            arrivals.pop_front();
        }
    }
    FakeClock& clock_;
};

class ExchangeTest : public ::testing::Test {
protected:
    // The reply time-out of 200 ms and the gap of 30 ms are far apart, so that finishedMs alone
    // tells which of the two ended an exchange.
    ExchangeTest() : link(clock) {
        timing.replyTimeoutMs = 200;
        timing.charGapMs = 30;
        timing.writeTimeoutMs = 50;
        timing.echoTimeoutMs = 50;
    }
    // The last argument is the time of the last traffic on the line, here the current fake time.
    ExchangeResult run(int replyLength) {
        return runExchange(link, clock, request, replyLength, timing, clock.now);
    }
    // Declared before the link because members are built in the order of declaration and the link
    // takes a reference to the clock.
    FakeClock clock;
    ScriptedLink link;
    ExchangeTiming timing;
    // Fourteen bytes: STX, the text 01511CC804, ETX and the checksum 1D. The bytes after STX up to
    // and including ETX add up to 0x21D, and the low byte of that is sent as two hex digits.
    const QByteArray request = talmo::test::hex("0230313531314343383034033144");
};

TEST_F(ExchangeTest, CollectsExactlyTheReplyLengthFromChunks) {
    // 4 + 4 + 2 bytes make the ten wanted. The last burst has five, so the exchange must ask for
    // just the two it still lacks.
    link.arrivals = {{1010, "abcd"}, {1020, "efgh"}, {1025, "ijXYZ"}};
    const ExchangeResult r = run(10);
    EXPECT_EQ(r.reply, QByteArray("abcdefghij"));
    EXPECT_FALSE(r.replyTimedOut);
    EXPECT_EQ(r.finishedMs, 1025); // ends with the last byte, not at the time-out
    EXPECT_EQ(link.written, request);
    EXPECT_EQ(link.pending, QByteArray("XYZ")); // left for the next discard
}

TEST_F(ExchangeTest, NoReplyEndsAtTheReplyTimeout) {
    // Nothing is scripted, so the wait for a first byte runs its full 200 ms. The 30 ms gap must
    // not apply before a reply has begun.
    const ExchangeResult r = run(10);
    EXPECT_TRUE(r.reply.isEmpty());
    EXPECT_TRUE(r.replyTimedOut);
    EXPECT_TRUE(r.sent);
    EXPECT_EQ(r.finishedMs - r.startedMs, 200);
}

TEST_F(ExchangeTest, SilenceInsideAReplyEndsItAfterTheCharacterGap) {
    // The gap runs from the last byte received: 1040 + 30 = 1070. The burst at 1150 would still
    // lie within the 200 ms of the reply time-out, but the reply is over by then.
    link.arrivals = {{1040, "abc"}, {1150, "def"}}; // 110 ms of silence > 30
    const ExchangeResult r = run(10);
    EXPECT_EQ(r.reply, QByteArray("abc"));
    EXPECT_TRUE(r.replyTimedOut);
    EXPECT_EQ(r.finishedMs, 1070);
}

TEST_F(ExchangeTest, LocalEchoIsReadAndDroppedBeforeTheReply) {
    timing.localEcho = true;
    // The echo is split on purpose: six bytes first, then the other eight in one burst with the
    // start of the reply. It has to be cut at the length of the request, not where a burst ends.
    link.arrivals = {{1005, request.left(6)}, {1008, request.mid(6) + "rep"}, {1030, "ly"}};
    const ExchangeResult r = run(5);
    EXPECT_EQ(r.echo, request);
    EXPECT_EQ(r.reply, QByteArray("reply"));
}

TEST_F(ExchangeTest, StaleInputIsDroppedBeforeTheRequest) {
    // Ten bytes are there before the exchange begins, while the burst at 1010 is not yet due at
    // 1000. The discard before sending therefore counts ten and cannot touch the real reply.
    link.pending = "late reply";
    link.arrivals = {{1010, "fresh"}};
    const ExchangeResult r = run(5);
    EXPECT_EQ(r.strayBytes, 10);
    EXPECT_EQ(r.reply, QByteArray("fresh"));
}

TEST_F(ExchangeTest, FrameGapWaitsForAQuietLine) {
    // On a silent line the request would go out at 1000 + 40 = 1040. The noise at 1020 moves that
    // to 1020 + 40 = 1060, and its five bytes count as stray.
    timing.frameGapMs = 40;
    const qint64 lastTraffic = clock.now;
    link.arrivals = {{1020, "noise"}}; // restarts the quiet time: send at 1060
    const ExchangeResult r = runExchange(link, clock, request, 4, timing, lastTraffic);
    EXPECT_EQ(r.strayBytes, 5);
    EXPECT_EQ(r.startedMs, 1060);
}

TEST_F(ExchangeTest, LinkLostDuringTheReplyIsReported) {
    link.arrivals = {{1010, "ab"}};
    // Falls inside the 30 ms gap that follows the bytes of 1010, which would end at 1040. The loss
    // therefore ends the exchange first, and the two bytes received before it are kept in the
    // result.
    link.lostAt = 1015;
    const ExchangeResult r = run(10);
    EXPECT_TRUE(r.sent);
    EXPECT_TRUE(r.lost);
    EXPECT_EQ(r.reply, QByteArray("ab"));
}

// ---- items and writes, against a fake address checker ------------------------------

struct CheckCall {
    // One record per question put to the address check. The tests read from it what was asked, and
    // also that nothing was asked at all.
    QString regType, addrText;
    // The length counts elements of the register type, not 16-bit units: 32CV200:2 is asked with 2
    // although it covers 4 units. The address type is 0 for the bit types and 1 for the others in
    // the cases below.
    int length, language, addrType;
};
// Global because fakeCheck is a free function without a place for a test's state. ItemsTest
// empties it before each test, and loops over cases clear it again where they count the calls.
std::vector<CheckCall> g_checks;
QString g_refuse; // address text the fake refuses

QString fakeCheck(const QString& regType, const QString& addrText, int* addrValue, int length,
                  int language, int addrType) {
    // Recorded before the refusal is decided, so a refused address counts as asked too.
    g_checks.push_back({regType, addrText, length, language, addrType});
    if (addrText == g_refuse) {
        // A text that is not empty is a refusal, and the parser passes it on in its own message;
        // FileErrorNamesTheLineAndTheDriversMessage expects it word for word.
        return QStringLiteral("Address Format:dddd, range:0~8999");
    }
    *addrValue = addrText.toInt();
    // An empty text means the address is accepted.
    return {};
}

// The driver's numbering, except that "D" is shifted by 1000: a host that
// computed the number itself would not see that.
int fakeToInt(const QString& regType, const QString& addrText) {
    // X and Y addresses are written in octal: "17" is 1 x 8 + 7 = 15.
    if (regType == QLatin1String("X") || regType == QLatin1String("Y")) {
        return addrText.toInt(nullptr, 8);
    }
    // These texts start at 9000, so "9010" gives 10.
    if (regType == QLatin1String("SM") || regType == QLatin1String("SD")) {
        return addrText.toInt() - 9000;
    }
    // The 32-bit counters start at 200, so "32CV200" is number 0 and "32CV255" is 55.
    if (regType == QLatin1String("32CV")) {
        return addrText.toInt() - 200;
    }
    // "D100" becomes 1100, while types such as M and TV keep the number as written.
    return addrText.toInt() + (regType == QLatin1String("D") ? 1000 : 0);
}

// Sets the two address functions that parsing needs. Tests that run a read cycle add the other
// entries to the result, as PlanTest does.
DriverApi fakeAddressApi() {
    DriverApi api;
    api.CheckAddrCorrect = &fakeCheck;
    api.AddrStringToInt = &fakeToInt;
    return api;
}

class ItemsTest : public ::testing::Test {
protected:
    // The recorded calls and the refused address are globals, so what one test left there would
    // otherwise show up in the next.
    void SetUp() override {
        g_checks.clear();
        g_refuse.clear();
    }
    DriverApi api = fakeAddressApi();
};

// One item text and what the parser has to make of it.
struct ItemCase {
    const char* text;
    const char* regType;
    const char* addrText;
    int count;
    // One unit per element for bit and word types, two for each 32-bit counter: 32CV200:2 has 4
    // units.
    int units;
    int addrType;
};

TEST_F(ItemsTest, SplitsTypeAddressAndCountAndAsksTheDriver) {
    const ItemCase cases[] = {
        {"D100:10", "D", "100", 10, 10, 1},    {"M0:32", "M", "0", 32, 32, 0},
        {"X17", "X", "17", 1, 1, 0},           {"SD9000:4", "SD", "9000", 4, 4, 1},
        {"32CV200:2", "32CV", "200", 2, 4, 1}, {"SM9010", "SM", "9010", 1, 1, 0},
        {"TV3:2", "TV", "3", 2, 2, 1},
    };
    for (const ItemCase& c : cases) {
        SCOPED_TRACE(c.text);
        // Emptied for each case, so that the size check below proves exactly one question per
        // item.
        g_checks.clear();
        ScreenItem item;
        QString message;
        ASSERT_TRUE(parseItem(api, QString::fromLatin1(c.text), &item, &message))
            << qPrintable(message);
        EXPECT_EQ(item.regType, QLatin1String(c.regType));
        EXPECT_EQ(item.addrText, QLatin1String(c.addrText));
        EXPECT_EQ(item.count, c.count);
        EXPECT_EQ(item.units(), c.units);
        // Must stop the test when it fails, because the lines after it read the first record.
        ASSERT_EQ(g_checks.size(), 1u);
        EXPECT_EQ(g_checks[0].length, c.count);
        EXPECT_EQ(g_checks[0].language, 1);
        EXPECT_EQ(g_checks[0].addrType, c.addrType);
        // The address number is the driver's, whatever the text says.
        EXPECT_EQ(item.address, fakeToInt(item.regType, item.addrText));
    }
}

TEST_F(ItemsTest, StationCountAndFormatCountValuesOfTheFormat) {
    // A count is given in values of the format and turned into units: two f32 values take 4 units,
    // and a str packs two characters into a unit, rounded up, so 3 characters take 2.
    const struct {
        const char* text;
        // -1 means that the text names no station; 0 is a station like any other.
        int station;
        int count;
        FormatName format;
        int units;
        int length; // what the driver is asked to check, in elements
        // The shortest text with the same meaning. D300:2@str loses its count because a str
        // without one has two characters, while D300:1@str keeps it. 32CV201:3 resolves to u32
        // without the format being written out.
        const char* canonical;
    } cases[] = {
        {"D100", -1, 1, FormatName::U16, 1, 1, "D100"},
        {"2:D100:4@s16", 2, 4, FormatName::S16, 4, 4, "2:D100:4@s16"},
        {"D200:2@f32", -1, 2, FormatName::F32, 4, 4, "D200:2@f32"},
        {"D300:12@str", -1, 12, FormatName::Str, 6, 6, "D300:12@str"},
        {"D300:3@str", -1, 3, FormatName::Str, 2, 2, "D300:3@str"},
        {"D300@str", -1, 2, FormatName::Str, 1, 1, "D300@str"},
        {"D300:1@str", -1, 1, FormatName::Str, 1, 1, "D300:1@str"},
        {"D300:2@str", -1, 2, FormatName::Str, 1, 1, "D300@str"},
        {"32CV200@s32", -1, 1, FormatName::S32, 2, 1, "32CV200@s32"},
        {"0:M0:16", 0, 16, FormatName::Bit, 16, 16, "0:M0:16"},
        {"255:SD9000@bcd", 255, 1, FormatName::Bcd, 1, 1, "255:SD9000@bcd"},
        {"32CV201:3", -1, 3, FormatName::U32, 6, 3, "32CV201:3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        g_checks.clear();
        ScreenItem item;
        QString message;
        ASSERT_TRUE(parseItem(api, QString::fromLatin1(c.text), &item, &message))
            << qPrintable(message);
        EXPECT_EQ(item.station, c.station);
        EXPECT_EQ(item.count, c.count);
        EXPECT_EQ(item.format.name, c.format);
        EXPECT_EQ(item.units(), c.units);
        EXPECT_EQ(item.canonical(), QLatin1String(c.canonical));
        ASSERT_EQ(g_checks.size(), 1u);
        EXPECT_EQ(g_checks[0].length, c.length);
        // Station 0 has to win over the fallback: 0:M0:16 gives 0, not 7. Only -1 lets the
        // fallback through.
        EXPECT_EQ(item.stationOr(7), c.station >= 0 ? c.station : 7);
    }
    // The limits and the syntax around station, count and format: 255 is the highest station (it
    // passes in the table above), a floating-point format does not fit bits or 32-bit counters,
    // and neither the count after a colon nor the format after an @ may be left empty.
    for (const char* bad : {"256:D0", "1000:D0", "D0@f64", "M0@f32", "32CV200@f32", "D0@",
                            "D0:2000000", "X0@bit@u16", "D0:@s16", "-1:D0"}) {
        SCOPED_TRACE(bad);
        g_checks.clear();
        ScreenItem item;
        QString message;
        EXPECT_FALSE(parseItem(api, QString::fromLatin1(bad), &item, &message));
        EXPECT_FALSE(message.isEmpty());
        EXPECT_TRUE(g_checks.empty()) << "the driver was asked";
    }
}

TEST_F(ItemsTest, TypedWritesTakeTheirFormatsValuesAndWordOrder) {
    const struct {
        const char* text;
        // The order of the two 16-bit words in a 32-bit value. Within a word the low byte comes
        // first in both orders: 1.5 is 0x3FC00000, so its high word 3FC0 is written c03f and only
        // changes places with 0000.
        WordOrder order;
        // Negative numbers are in two's complement (-5 is FFFB, so fbff) and bcd puts one decimal
        // digit in each four bits (1234 is 0x1234, so 3412). A text is filled with zero bytes up
        // to its count and to a whole unit: ABC gives 41424300, and AB with a count of 4 gives
        // 41420000.
        const char* hex;
        int units;
    } cases[] = {
        {"D200@f32=1.5", WordOrder::LowFirst, "0000c03f", 2},
        {"D200@f32=1.5", WordOrder::HighFirst, "c03f0000", 2},
        {"D210@s16=-5", WordOrder::LowFirst, "fbff", 1},
        {"D220@str=AB", WordOrder::LowFirst, "4142", 1},
        {"D220@str=ABC", WordOrder::LowFirst, "41424300", 2},
        {"D220:4@str=AB", WordOrder::LowFirst, "41420000", 2},
        {"D230@hex=0x1F", WordOrder::LowFirst, "1f00", 1},
        {"D240@bcd=1234", WordOrder::LowFirst, "3412", 1},
        {"D250:2@u32=1,70000", WordOrder::LowFirst, "0100000070110100", 4},
        {"2:D100=7", WordOrder::LowFirst, "0700", 1},
        {"D100=-1,0x1234,65535", WordOrder::LowFirst, "ffff3412ffff", 3},
        {"32CV200@s32=-2", WordOrder::HighFirst, "feffffff", 2}, // counters come whole
        {"M5=1", WordOrder::LowFirst, "01", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        WriteAssignment a;
        QString message;
        ASSERT_TRUE(parseAssignment(api, QString::fromLatin1(c.text), c.order, &a, &message))
            << qPrintable(message);
        EXPECT_EQ(a.data, talmo::test::hex(c.hex));
        EXPECT_EQ(a.target.units(), c.units);
    }
    // The count of a str is its limit in characters, whatever the registers could hold: AB would
    // fit the one unit of D0:1@str but is refused. A word without a format takes -1, as in the
    // table above, whereas an explicit u16 takes no sign.
    const struct {
        const char* text;
        // A part of the message that has to appear in it; the words around it are not fixed here.
        const char* reason;
    } refused[] = {
        {"D10@s16=40000", "32767"},
        {"M0@f32=1", "does not fit"},
        {"D0:1@str=ABC", "3 characters, more than the count of 1"},
        {"D0:1@str=AB", "2 characters, more than the count of 1"},
        {"D0:3@str=ABCD", "4 characters, more than the count of 3"},
        {"D0:2=1", "1 values for a count of 2"},
        {"D0@u16=-1", "without a sign"},
        {"D0@f32=nan", "finite"},
        {"D0=70000", "65535"},
        {"D0@str=\u00e9", "is not ASCII"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.text);
        WriteAssignment a;
        QString message;
        // Read as UTF-8 because the last row holds a character outside ASCII; as Latin-1 its two
        // bytes would become two characters.
        EXPECT_FALSE(
            parseAssignment(api, QString::fromUtf8(c.text), WordOrder::LowFirst, &a, &message));
        EXPECT_TRUE(message.contains(QString::fromLatin1(c.reason))) << qPrintable(message);
    }
}

// A refused value is named once in the message, whatever the format says.
TEST_F(ItemsTest, ARefusedValueIsNamedOnce) {
    const struct {
        const char* text;
        // The whole message, not a part of it. The word "value" stands in front only where the
        // text names no format, and in a list it is the refused value that is quoted, not the
        // list.
        const char* message;
    } cases[] = {
        {"D10=65536", "value '65536': u16 takes 0 to 65535"},
        {"D10=1,65536", "value '65536': u16 takes 0 to 65535"},
        {"D10@u16=65536", "'65536': u16 takes 0 to 65535"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        WriteAssignment a;
        QString message;
        EXPECT_FALSE(
            parseAssignment(api, QString::fromUtf8(c.text), WordOrder::LowFirst, &a, &message));
        // Compared for equality, because a message that named the value twice would still contain
        // the right text.
        EXPECT_EQ(message, QString::fromLatin1(c.message));
    }
}

TEST_F(ItemsTest, RefusesMalformedItemsWithAMessage) {
    // The fake driver takes any address text, as the real one takes "+5" and
    // stops at what it cannot read: these must be refused before it is asked.
    for (const std::string_view text :
         {"100"sv, "D1:0"sv, "D1:x"sv, "D1:"sv, ":5"sv, "D"sv, "D+5"sv, "D-5"sv, "D 5"sv, "D5 "sv,
          "D1\0x"sv, "D1x"sv, "X8"sv, "Y19"sv, "D1:+3"sv, "D1: 3"sv, "D1:3 "sv}) {
        // Built from pointer and length: as a C string, the text with a NUL inside would end there
        // and look like a good item.
        const QString t = QString::fromLatin1(text.data(), static_cast<int>(text.size()));
        SCOPED_TRACE(qPrintable(t));
        g_checks.clear();
        ScreenItem item;
        QString message;
        // X8 and Y19 are in the list because 8 and 9 are not octal digits. Signs and blanks are
        // refused in the address and in the count alike.
        EXPECT_FALSE(parseItem(api, t, &item, &message));
        EXPECT_FALSE(message.isEmpty());
        EXPECT_TRUE(g_checks.empty()) << "the driver was asked";
    }
}

TEST_F(ItemsTest, ALineWithANulByteIsRefusedEvenInAComment) {
    // The second text has its NUL behind the comment sign, so the check has to see the whole line
    // before comments are cut off. The line after each bad one is good, which shows that the error
    // is not put off or passed over.
    for (const std::string_view text : {"D0\nD1\0x\nD2"sv, "D0\n# \0\nD2"sv}) {
        QVector<ScreenItem> items;
        QString error;
        EXPECT_FALSE(parseItemsText(api,
                                    QString::fromLatin1(text.data(), static_cast<int>(text.size())),
                                    QStringLiteral("f"), &items, &error));
        EXPECT_EQ(error, QStringLiteral("f:2: NUL byte in the line"));
    }
}

TEST_F(ItemsTest, FileErrorNamesTheLineAndTheDriversMessage) {
    // Makes the driver refuse an item whose syntax is good, so the error has to come from the
    // address check and not from the parser.
    g_refuse = QStringLiteral("9999");
    QVector<ScreenItem> items;
    QString error;
    const QString text = QStringLiteral("# screen 1\nD0:4\n\nM0:8   # lamps\nD9999:2\nD5\n");
    EXPECT_FALSE(parseItemsText(api, text, QStringLiteral("screen.items"), &items, &error));
    EXPECT_EQ(error, QStringLiteral("screen.items:5: bad item 'D9999:2': Address Format:dddd, "
                                    "range:0~8999"));
    EXPECT_EQ(items.size(), 2); // the lines before it
    EXPECT_EQ(items.at(1).origin, QStringLiteral("screen.items:4"));
}

TEST_F(ItemsTest, ReadItemsCarryTheDriversUnits) {
    QVector<ScreenItem> items;
    QString error;
    ASSERT_TRUE(parseItemsText(api, QStringLiteral("32CV200:3\nY7:9"), QStringLiteral("f"), &items,
                               &error));
    // Turns items into what the driver's read list takes: the driver's own address number, 200 -
    // 200 = 0 for 32CV200, and the count in units.
    const QList<ComReadItem> r = toReadItems(items);
    ASSERT_EQ(r.size(), 2);
    EXPECT_EQ(r.at(0).regType, QStringLiteral("32CV"));
    EXPECT_EQ(r.at(0).count, 6); // three counters, two 16-bit units each
    EXPECT_EQ(r.at(0).address, 0);
    // For a bit type a unit is one bit, so the count stays 9 and is not rounded up to whole bytes
    // here.
    EXPECT_EQ(r.at(1).count, 9);
}

TEST_F(ItemsTest, AssignmentsBecomeTheBytesSetRegisterDataTakes) {
    const struct {
        const char* text;
        // A bit takes one byte, a word two and a counter four, low byte first: 1234 is 0x04D2, so
        // d204, and 70000 is 0x00011170, so 70110100.
        const char* hex;
        // In elements, as the driver's check is asked: the four bytes of 32CV200=70000 are one
        // counter. Without a count in the text, the number of values decides.
        int count;
    } cases[] = {
        {"D100=1234", "d204", 1},      {"D10=1,-1,0x1234", "0100ffff3412", 3},
        {"M5=1,0", "0100", 2},         {"32CV200=70000", "70110100", 1},
        {"32CV201=-2", "feffffff", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        WriteAssignment a;
        QString message;
        ASSERT_TRUE(
            parseAssignment(api, QString::fromLatin1(c.text), WordOrder::LowFirst, &a, &message))
            << qPrintable(message);
        EXPECT_EQ(a.data, talmo::test::hex(c.hex));
        EXPECT_EQ(a.target.count, c.count);
        // Reads the last record because this loop does not clear the list between cases.
        EXPECT_EQ(g_checks.back().length, c.count);
    }
    // 65536 and -32769 lie just outside what 16 bits can hold, unsigned and signed. The others
    // fail on a bit that is neither 0 nor 1, a missing value or item, a count that does not match,
    // a format, a station or the address text.
    for (const char* bad :
         {"D0=65536", "D0=-32769", "M0=2", "D0=", "=5", "D0=abc", "D0:2=1", "D0@s16=40000",
          "M0@f32=1", "D0:1@str=ABC", "300:D0=1", "D+5=1", "D 5=1", "D5 =1", "Y8=1"}) {
        SCOPED_TRACE(bad);
        g_checks.clear();
        WriteAssignment a;
        QString message;
        EXPECT_FALSE(
            parseAssignment(api, QString::fromLatin1(bad), WordOrder::LowFirst, &a, &message));
        EXPECT_FALSE(message.isEmpty());
        // Holds for bad values too: in D0=65536 the address is good, and still the driver must not
        // be asked.
        EXPECT_TRUE(g_checks.empty()) << "the driver was asked";
    }
}

// The split of item texts in one pass agrees with the pattern that defines
// the syntax, part by part, on a table of texts and on 20,000 texts made of
// the characters that matter to it (a fixed seed: the same texts every run).
TEST(ItemSplitTest, AgreesWithTheItemPattern) {
    // The groups are station, register type, address, count and format. The address ends at the
    // first colon or @, the count at the first @, and the format takes the rest: D1:2:3@a:b@c
    // gives the count 2:3 and the format a:b@c.
    const QRegularExpression pattern(
        QStringLiteral("^(?:([0-9]+):)?([0-9]*[A-Za-z_]+)([^:@]*)(?::([^@]*))?(?:@(.*))?$"));
    std::vector<QString> texts;
    // Chosen for the places where the parts could be confused: digits that may be a station or the
    // start of a type (2:32CV), empty parts (D: and D@), and line breaks. In a pattern the closing
    // $ also matches before a last line feed, so D1@f32 followed by one still has the format f32.
    for (const char* t : {"D100",  "2:D100:4@s16", "32CV200@s32", "0:M7",     "12:",
                          "1:2:D", "D:",           "D@",          "D:@",      "D::4",
                          "D@@x",  "D1:2:3@a:b@c", "123",         "",         ":D1",
                          "@",     "_x9",          "9_",          "D 1",      " D1",
                          "D1 ",   "X17:3",        "12:34:56",    "2:32CV",   "32CV",
                          "3X",    "D-1",          "D+5:2",       "D1@f32\n", "D1\n",
                          "D\n1",  "1\n:D",        "D1:\t2"}) {
        texts.push_back(QString::fromLatin1(t));
    }
    // A line separator outside the 8-bit range, in the format, where the dot of the pattern treats
    // line ends apart from other characters.
    texts.push_back(QStringLiteral("D1@f32") + QChar(0x2028));
    // The accented letter is not in A to Z, so the type ends at D and the address text is the
    // letter and the 1.
    texts.push_back(QString::fromUtf8("D\u00e91"));
    std::mt19937 random(20240601u);
    const char alphabet[] = "0129DMXSV_a:@ -\n\t\r";
    // Both bounds are included, so empty texts are generated too.
    std::uniform_int_distribution<int> length(0, 10);
    // The array's size counts the closing NUL and the upper bound is included: 18 characters make
    // 19 bytes, and the last index is 17.
    std::uniform_int_distribution<int> pick(0, static_cast<int>(sizeof(alphabet)) - 2);
    for (int i = 0; i < 20000; ++i) {
        QString t;
        for (int n = length(random); n > 0; --n) {
            t += QLatin1Char(alphabet[pick(random)]);
        }
        texts.push_back(t);
    }
    int matched = 0;
    for (const QString& t : texts) {
        SCOPED_TRACE(t.toStdString());
        const QRegularExpressionMatch m = pattern.match(t);
        ItemParts parts;
        // Both must agree on refusal as well as on acceptance. The parts are compared only for
        // texts that match.
        ASSERT_EQ(splitItemText(t, &parts), m.hasMatch());
        if (!m.hasMatch()) {
            continue;
        }
        ++matched;
        // The start of a group that took no part is -1. That tells D, without a count, from D:,
        // with an empty one; the captured text is empty in both cases.
        EXPECT_EQ(parts.hasStation, m.capturedStart(1) >= 0);
        EXPECT_EQ(parts.station.toString(), m.captured(1));
        EXPECT_EQ(parts.regType.toString(), m.captured(2));
        EXPECT_EQ(parts.addrText.toString(), m.captured(3));
        EXPECT_EQ(parts.hasCount, m.capturedStart(4) >= 0);
        EXPECT_EQ(parts.count.toString(), m.captured(4));
        EXPECT_EQ(parts.hasFormat, m.capturedStart(5) >= 0);
        EXPECT_EQ(parts.format.toString(), m.captured(5));
    }
    EXPECT_GT(matched, 1000); // the generated texts reach the interesting cases
}

// The twelve register type texts by their place; anything else, however
// close, is none of them.
TEST(ValueKindTest, TypeTextsResolveToTheirPlaceAndNothingElseDoes) {
    // The order is what is tested: the place in this list is the index that the functions below
    // must return.
    const char* twelve[] = {"X", "Y", "M", "SM", "S", "T", "C", "D", "SD", "TV", "CV", "32CV"};
    for (int i = 0; i < kRegTypeCount; ++i) {
        const QString text = QString::fromLatin1(twelve[i]);
        SCOPED_TRACE(twelve[i]);
        // Two ways to ask the same question: this one returns -1 for an unknown text, the next an
        // empty optional.
        EXPECT_EQ(regTypeIndexOf(text), i);
        EXPECT_EQ(regTypeIndex(text), std::optional<int>(i));
        EXPECT_EQ(regTypeText(i), text);
        EXPECT_EQ(valueKindOf(text), std::optional<ValueKind>(valueKindAt(i)));
        // Places 0 to 6 (X to C) are bits, 7 to 10 (D, SD, TV, CV) are words and 11 (32CV) is the
        // 32-bit counter.
        EXPECT_EQ(valueKindAt(i),
                  i < 7 ? ValueKind::Bit : (i < 11 ? ValueKind::Word : ValueKind::Counter32));
    }
    // Near misses: wrong case, a letter too many or too few, added blanks, and letters of real
    // types put together wrongly, such as SV and DV.
    for (const char* other :
         {"",   "x",   "d",     "sm",   "DD",   "MS", "SX",    "XV", "DV",  "SV",
          "32", "32C", "32CV ", "32cv", "33CV", "3",  "D_bit", " D", "SMM", "TVV"}) {
        SCOPED_TRACE(other);
        EXPECT_EQ(regTypeIndexOf(QString::fromLatin1(other)), -1);
        EXPECT_FALSE(valueKindOf(QString::fromLatin1(other)).has_value());
    }
    // U+0158 has the low byte 0x58, which is the code of X.
    EXPECT_EQ(regTypeIndexOf(QString(QChar(u'X' + 0x100))), -1); // not cut to 8 bits
}

TEST(AddressTextTest, WritesTheDriverNumberAsThePanelDoes) {
    // The way back from the driver's number to the text: 15 is 17 in octal, 1 + 9000 is 9001 and
    // 55 + 200 is 255. D stays at 100, as no driver, and so no shift by 1000, is involved here.
    EXPECT_EQ(addressText(QStringLiteral("X"), 15), QStringLiteral("17"));
    EXPECT_EQ(addressText(QStringLiteral("SD"), 1), QStringLiteral("9001"));
    EXPECT_EQ(addressText(QStringLiteral("32CV"), 55), QStringLiteral("255"));
    EXPECT_EQ(addressText(QStringLiteral("D"), 100), QStringLiteral("100"));
}

// ---- frame texts --------------------------------------------------------------------

TEST(FrameTextTest, DescribesRequestsAndReplies) {
    // Read of M 96, 2 bytes, station 1 (checksum 07).
    EXPECT_EQ(describeRequest(talmo::test::hex("0230313531303038433032033037")),
              QStringLiteral("station 1 cmd 51 (read) address 008C bytes 2 sum 07 ok"));
    // Set M100: bit address 0464, checksum 99.
    EXPECT_EQ(describeRequest(talmo::test::hex("023031373030343634033939")),
              QStringLiteral("station 1 cmd 70 (set bit) bit address 0464 sum 99 ok"));
    // The same request with 98 sent as its checksum. The bytes after STX up to and including ETX
    // add up to 0x199, so 99 is expected.
    EXPECT_EQ(describeRequest(talmo::test::hex("023031373030343634033938")),
              QStringLiteral("station 1 cmd 70 (set bit) bit address 0464 sum 98 WRONG "
                             "(expected 99)"));
    EXPECT_EQ(describeReply({}, 12), QStringLiteral("no reply"));
    // A lone NAK (0x15): the text gives the length received against the length expected as well as
    // the wrong first byte.
    EXPECT_EQ(describeReply(talmo::test::hex("15"), 12),
              QStringLiteral("1 of 12 bytes; does not begin with ACK"));
}

TEST(FrameTextTest, ReadableBytesNameTheControlCharacters) {
    // The angle brackets themselves are written as hex codes, so a bracket in the output always
    // belongs to a code or a name. Bytes without a name here, such as 0x1C, 0x7F and 0xFF, are
    // written as hex too.
    struct Case {
        const char* hex;
        const char* readable;
    };
    // clang-format off
    const Case cases[] = {
        {"02303135311C03",   "<STX>0151<0x1C><ETX>"},
        {"0630310341",       "<ACK>01<ETX>A"},
        {"153031",           "<NAK>01"},
        {"3C3E00FF7F",       "<0x3C><0x3E><0x00><0xFF><0x7F>"},
        {"",                 ""},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hex);
        EXPECT_EQ(readableBytes(talmo::test::hex(c.hex)), QLatin1String(c.readable));
    }
}

TEST(FrameTextTest, GoodReplyHasTheExpectedLengthAndChecksum) {
    ComFrame frame{};
    // The data make up 4 of the 14 bytes. ACK, ETX and two checksum digits take another 4, which
    // leaves ten places to be filled with the character 0: the four of the data and six before
    // them.
    frame.dataLength = 4;
    frame.replyLength = 14;
    // ACK, ten '0' (0x30 each: 480) and ETX (3): 483 = 0x1E3, so "E3".
    EXPECT_EQ(goodReplyFor(frame), talmo::test::hex("06"
                                                    "30303030303030303030"
                                                    "03"
                                                    "4533"));
}

TEST(FrameTextTest, BlockTextShowsTheElementsCovered) {
    ComVar v{};
    v.regType = QStringLiteral("X");
    // Bits are read in whole bytes: one byte from bit 8 covers bits 8 to 15, which are X10 to X17
    // in octal.
    v.address = 8;
    v.count = 1; // one byte
    EXPECT_EQ(blockText(v), QStringLiteral("X10..X17"));
    v.regType = QStringLiteral("32CV");
    v.address = 0;
    // Four 16-bit units are two 32-bit counters, numbers 0 and 1, so 32CV200 and 32CV201.
    v.count = 4;
    EXPECT_EQ(blockText(v), QStringLiteral("32CV200..32CV201"));
    v.regType = QStringLiteral("Y");
    // With direction 1 just the one element is named. The count is still 4 from the lines above
    // and has no effect; 15 is 17 in octal.
    v.direction = 1;
    v.address = 15;
    EXPECT_EQ(blockText(v), QStringLiteral("Y17"));
}

// ---- the plan over a fake driver ------------------------------------------------------

// A driver that makes one block per item and checks each reply it is given.
struct FakeCycle {
    QList<ComReadItem> items;
    // Keeps growing over several cycles; fakeNext takes it modulo the number of items.
    int next = 0;
    ComFrame frame{};
    // Set from the making of a frame until its reply has been judged.
    bool pending = false;
    std::vector<QByteArray> replies;
};
// Shared by the three free functions below. A test has to reset it before it makes a plan, as
// planFor does, or replies of an earlier test would be counted.
FakeCycle g_cycle;

// Starts again at the first item and reports one block per item. It leaves the pending flag alone,
// so a rebuild has to come after the reply to the last frame; otherwise the old frame would be
// handed out once more.
int fakeRebuild(QList<ComReadItem>& items) {
    g_cycle.items = items;
    g_cycle.next = 0;
    return static_cast<int>(items.size());
}

// Returns the same frame until fakeDataCom has been given its reply, and only then builds the next
// one. The list must not be empty, because its size is the divisor below.
ComFrame* fakeNext() {
    if (!g_cycle.pending) {
        const ComReadItem& item = g_cycle.items.at(g_cycle.next % g_cycle.items.size());
        g_cycle.frame = ComFrame{};
        g_cycle.frame.request = QByteArray(14, 'r');
        g_cycle.frame.requestLength = 14;
        // Only M counts as a bit type here, so the screens in the plan tests are made of D and M
        // items.
        const bool bit = item.regType == QLatin1String("M");
        // Data travel as two hex characters per byte. M0:16 is 2 bytes and so 4 characters; D0:4
        // is 4 words and so 16.
        g_cycle.frame.dataLength = bit ? 2 * ((item.count + 7) / 8) : 4 * item.count;
        // Ten bytes stand around the data, seven before and three after, so D0:4 is answered with
        // 26 bytes and M0:16 with 14.
        g_cycle.frame.replyLength = 10 + g_cycle.frame.dataLength;
        g_cycle.frame.dataOffset = 7;
        g_cycle.frame.var.regType = item.regType;
        g_cycle.frame.var.address = item.address;
        // In bytes for bits and in words otherwise, the measure blockText works with: a count of 2
        // for M0:16 is shown as M0..M15.
        g_cycle.frame.var.count = bit ? (item.count + 7) / 8 : item.count;
        g_cycle.pending = true;
    }
    // Points into the global cycle, so its contents change when the next frame is built.
    return &g_cycle.frame;
}

// Judges a reply by its length alone, with 1 for a good one, and goes on to the next item whatever
// the result. The replies are kept so that a test can count them.
int fakeDataCom(QByteArray* reply) {
    g_cycle.replies.push_back(*reply);
    g_cycle.pending = false;
    ++g_cycle.next;
    return reply->size() == g_cycle.frame.replyLength ? 1 : 71;
}

// The plan of a screen over the fake driver.
class PlanTest : public ::testing::Test {
protected:
    // A fatal assertion only leaves this helper, not the test that calls it. Callers therefore
    // wrap the call in ASSERT_NO_FATAL_FAILURE, so as not to go on with an empty plan.
    void planFor(const QString& screen, const PlanSettings& ps, Plan* plan) {
        // Also drops the replies and the pending flag that an earlier plan left behind.
        g_cycle = FakeCycle{};
        QVector<ScreenItem> items;
        QString error;
        ASSERT_TRUE(parseItemsText(api_, screen, QStringLiteral("t"), &items, &error));
        ASSERT_TRUE(makePlan(api_, items, ps, plan, &error)) << qPrintable(error);
    }

private:
    // The address functions of the item tests together with the three of the fake cycle, so
    // parsing and planning use the same shifted numbers for D.
    DriverApi api_ = [] {
        DriverApi api = fakeAddressApi();
        api.ReCreatReadVarList = &fakeRebuild;
        api.ComCommunication = &fakeNext;
        api.DataCom = &fakeDataCom;
        return api;
    }();
};

TEST_F(PlanTest, CountsFramesBytesAndTimeOfOneCycle) {
    PlanSettings ps;
    ps.serial = SerialSettings{9600, 8, Parity::None, StopBits::One};
    ps.turnaroundMs = 10;
    Plan plan;
    ASSERT_NO_FATAL_FAILURE(planFor(QStringLiteral("D0:4\nM0:16"), ps, &plan));
    // D0:4: 14 + 26 bytes; M0:16: 14 + 14 bytes. 68 bytes x 10 bits / 9600 =
    // 70833.4 us (each frame rounded up: 41667 + 29167), + 2 x 10 ms.
    ASSERT_EQ(plan.frames.size(), 2);
    EXPECT_EQ(plan.merged.frames, 2);
    EXPECT_EQ(plan.merged.bytesSent, 28);
    // 26 bytes for the words and 14 for the bits.
    EXPECT_EQ(plan.merged.bytesReceived, 40);
    // The turnaround is charged once per frame, and each frame is rounded up to a whole
    // microsecond before the sum: 90834 us in all.
    EXPECT_EQ(plan.merged.cycleUs, 41667 + 29167 + 20000);
    EXPECT_EQ(plan.frames.at(0).covers, QStringList{QStringLiteral("D0:4")});
    EXPECT_EQ(plan.frames.at(1).block, QStringLiteral("M0..M15"));
    // Every frame got a good reply of its full length: two for the merged
    // cycle, one per item, and the screen's list is rebuilt at the end.
    ASSERT_EQ(g_cycle.replies.size(), 4u);
    EXPECT_EQ(g_cycle.replies[0].size(), 26);
    EXPECT_EQ(g_cycle.items.size(), 2);
    EXPECT_EQ(planJson(plan)
                  .value(QStringLiteral("merged"))
                  .toObject()
                  .value(QStringLiteral("frames"))
                  .toInt(),
              2);
}

TEST_F(PlanTest, ShowsTheBestPlanAndTheGapToIt) {
    PlanSettings ps;
    ps.serial = SerialSettings{9600, 8, Parity::None, StopBits::One};
    ps.turnaroundMs = 10;
    // Limits the frames of the best plan; the fake driver does not know of it.
    ps.maxFrameWords = 32;
    Plan plan;
    // The fake driver reads the two words in two frames; one frame is cheaper.
    ASSERT_NO_FATAL_FAILURE(planFor(QStringLiteral("D0\nD2"), ps, &plan));
    // Driver: two frames of 14 + 14 bytes, 28 x 10 / 9600 s = 29166.7 ->
    // 29167 us + 10 ms each: 78334 us. Best: the three words in one frame of 14 + 22
    // bytes, 37500 us + 10 ms = 47500 us. Gap 30834 / 47500 = 64.91 %.
    EXPECT_EQ(plan.merged.cycleUs, 78334);
    ASSERT_EQ(plan.bestFrames.size(), 1);
    // The fake numbers "D" from 1000; blocks show the driver's numbers.
    EXPECT_EQ(plan.bestFrames.at(0).block, QStringLiteral("D1000..D1002"));
    EXPECT_EQ(plan.bestFrames.at(0).replyLength, 22);
    // D1 lies between the two items and is read along with them, but it belongs to no item and so
    // is not listed.
    EXPECT_EQ(plan.bestFrames.at(0).covers,
              (QStringList{QStringLiteral("D0"), QStringLiteral("D2")}));
    EXPECT_EQ(plan.best.frames, 1);
    EXPECT_EQ(plan.best.bytesSent + plan.best.bytesReceived, 36);
    EXPECT_EQ(plan.best.cycleUs, 47500);
    EXPECT_NEAR(plan.gapPercent, 64.91, 0.01);
    EXPECT_TRUE(
        planText(plan).contains(QStringLiteral("Gap to the best plan: 64.9% (30.8 ms per cycle)")))
        << qPrintable(planText(plan));
    const QJsonObject json = planJson(plan);
    EXPECT_NEAR(json.value(QStringLiteral("gapPercent")).toDouble(), 64.91, 0.01);
    EXPECT_EQ(json.value(QStringLiteral("best")).toObject().value(QStringLiteral("frames")).toInt(),
              1);
}

TEST_F(PlanTest, SaysWhenTheDriverReadsMoreThanAFrameMayHold) {
    PlanSettings ps;
    ps.maxFrameWords = 2; // the fake reads the 4 words in one frame all the same
    Plan plan;
    ASSERT_NO_FATAL_FAILURE(planFor(QStringLiteral("D0:4"), ps, &plan));
    // The best plan keeps to the limit and needs 4 / 2 = 2 frames, although the driver does it in
    // one.
    EXPECT_EQ(plan.best.frames, 2);
    // One frame costs less than two, so the driver's plan comes out cheaper than the best
    // permitted one and the gap is negative.
    EXPECT_LT(plan.gapPercent, 0);
    EXPECT_TRUE(planText(plan).contains(
        QStringLiteral("The driver reads more than 2 units in one frame in D1000..D1003")))
        << qPrintable(planText(plan));
    EXPECT_EQ(planJson(plan)
                  .value(QStringLiteral("merged"))
                  .toObject()
                  .value(QStringLiteral("overLimit"))
                  .toArray()
                  .size(),
              1);
}

TEST_F(PlanTest, ANullFrameIsAnError) {
    DriverApi api = fakeAddressApi();
    // Promises one block, so that makePlan goes on to ask for its frame and meets the null
    // pointer.
    api.ReCreatReadVarList = [](QList<ComReadItem>&) { return 1; };
    api.ComCommunication = []() -> ComFrame* { return nullptr; };
    // One item built by hand instead of parsed; the error has to come from the missing frame, not
    // from the item.
    QVector<ScreenItem> items(1);
    items[0].regType = QStringLiteral("D");
    Plan plan;
    QString error;
    EXPECT_FALSE(makePlan(api, items, PlanSettings{}, &plan, &error));
    EXPECT_EQ(error, QStringLiteral("the driver made no frame for read block 1 of 1"));
}

// The JSON written as a stream is, byte for byte, what QJsonDocument writes
// of the same values: numbers around every limit of its formats, text
// that must be escaped, empty and nested containers; handed on in pieces
// of a few bytes.
TEST(JsonStreamTest, WritesTheBytesQJsonDocumentWrites) {
    // 9007199254740992 is 2^53, up to which a double holds every whole number; the next one it can
    // hold is 2 higher. NaN and infinity have no number in JSON, and what is expected for them is
    // what QJsonDocument writes.
    const double doubles[] = {0.0,
                              -0.0,
                              1.0,
                              0.1,
                              37.084,
                              2.6041666666666665,
                              1.0 / 3,
                              -5.5,
                              1e-7,
                              123456.0,
                              1e15,
                              9007199254740992.0,
                              9007199254740994.0,
                              1e16,
                              123456789012345678.0,
                              1e21,
                              -1e300,
                              std::numeric_limits<double>::quiet_NaN(),
                              std::numeric_limits<double>::infinity()};
    // 2^53 + 1 and its negative are the first whole numbers that a double cannot hold exactly, so
    // a writer that passed them through one would print a different last digit.
    const qint64 integers[] = {0,
                               -1,
                               std::numeric_limits<int>::max(),
                               std::numeric_limits<int>::min(),
                               qint64(1) << 53,
                               (qint64(1) << 53) + 1,
                               -(qint64(1) << 53) - 1,
                               std::numeric_limits<qint64>::max()};
    // A high surrogate without its partner, a letter, and a low surrogate on its own. None of the
    // surrogates has a valid UTF-8 form, so both writers have to replace them in the same way.
    QString lone;
    lone += QChar(0xD800);
    lone += QLatin1Char('x');
    lone += QChar(0xDC00);
    const QString strings[] = {QString(),
                               QStringLiteral("D100:10(part)"),
                               QString::fromUtf8("a\"b\\c/\b\f\n\r\t\x01\x1f\x7f"),
                               QString::fromUtf8("\u00e9 \u20ac \U0001F600"),
                               lone,
                               QString(QChar(0xDBFF))};
    QJsonArray numbers;
    QJsonArray texts;
    for (const double d : doubles) {
        numbers.append(d);
    }
    for (const qint64 n : integers) {
        numbers.append(n);
    }
    for (const QString& t : strings) {
        texts.append(t);
    }
    // QJsonObject writes its keys sorted, while the stream writes them in the order of the calls.
    // The keys a to g are therefore used in alphabetical order.
    const QJsonObject doc{{QStringLiteral("a"), numbers},
                          {QStringLiteral("b"), texts},
                          {QStringLiteral("c"), QJsonObject{}},
                          {QStringLiteral("d"), QJsonArray{QJsonArray{}, QJsonObject{}, true}},
                          {QStringLiteral("e"), QJsonObject{{QStringLiteral("f"), false},
                                                            {QStringLiteral("g"), QJsonValue()}}}};
    QByteArray streamed;
    int pieces = 0;
    {
        // The block around it ends the stream before its output is compared, while the captured
        // variables live on. With a size as small as 7, longer numbers and texts are spread over
        // several pieces.
        JsonStream j(
            [&](const QByteArray& piece) {
                streamed += piece;
                ++pieces;
            },
            7);
        // From here on the calls repeat the document above value by value; a change in one has to
        // be made in the other.
        j.beginObject();
        j.key("a");
        j.beginArray();
        for (const double d : doubles) {
            j.value(d);
        }
        // Goes into the same array as the doubles but through the overload for whole numbers, as
        // in the document.
        for (const qint64 n : integers) {
            j.value(n);
        }
        j.endArray();
        j.key("b");
        j.beginArray();
        for (const QString& t : strings) {
            j.value(t);
        }
        j.endArray();
        j.key("c");
        j.beginObject();
        j.endObject();
        j.key("d");
        j.beginArray();
        j.beginArray();
        j.endArray();
        j.beginObject();
        j.endObject();
        j.value(true);
        j.endArray();
        j.key("e");
        j.beginObject();
        j.key("f");
        j.value(false);
        j.key("g");
        j.null();
        j.endObject();
        j.endObject();
    }
    EXPECT_EQ(streamed.toStdString(),
              QJsonDocument(doc).toJson(QJsonDocument::Indented).toStdString());
    // Proves that the output really came in parts; handed over in one piece, the same bytes would
    // pass the comparison above.
    EXPECT_GT(pieces, 10);
}

// The plan written as a stream is the bytes of the plan's document, for
// plans with and without a best plan of their own, over the frame limit,
// over several stations, with and without the demo screen's mark.
TEST_F(PlanTest, StreamedJsonIsTheBytesOfThePlansDocument) {
    // In turn: no shorter plan to show, two frames that one could replace, a frame over the limit
    // of 2, and three stations, the last item taking the default one.
    const struct {
        const char* items;
        int maxFrameWords;
    } screens[] = {{"D0:4\nM0:16", 32}, {"D0\nD2", 32}, {"D0:4", 2}, {"2:D0\n3:M0:9\nD5:3", 32}};
    for (const auto& screen : screens) {
        SCOPED_TRACE(screen.items);
        PlanSettings ps;
        ps.serial = SerialSettings{9600, 8, Parity::Even, StopBits::One};
        ps.maxFrameWords = screen.maxFrameWords;
        ps.frameGapMs = 3;
        Plan plan;
        ASSERT_NO_FATAL_FAILURE(planFor(QString::fromLatin1(screen.items), ps, &plan));
        // An empty optional must leave the mark out altogether, which is different from writing
        // false.
        for (const std::optional<bool> demo : {std::optional<bool>(), std::optional<bool>(true)}) {
            QJsonObject o = planJson(plan);
            if (demo) {
                // The object sorts the key in among the others, so the stream has to write it at
                // that place and not at its end.
                o.insert(QStringLiteral("demoScreen"), *demo);
            }
            QByteArray streamed;
            writePlanJson(plan, demo, [&streamed](const QByteArray& piece) { streamed += piece; });
            EXPECT_EQ(streamed.toStdString(),
                      QJsonDocument(o).toJson(QJsonDocument::Indented).toStdString());
        }
        // The text form is held to the same rule: the pieces put together must equal what planText
        // returns.
        QString text;
        writePlanText(plan, [&text](const QString& piece) { text += piece; });
        EXPECT_EQ(text, planText(plan));
    }
}

// A screen that shows one item in several places has each read on its own
// once through the driver; the costs are those of reading every one (as the
// trace, which shows every cycle, does), and items that differ in station or
// units are read apart.
TEST_F(PlanTest, AnItemShownTwiceCostsWhatReadingItAgainCosts) {
    // Five of the seven items are different. The third repeats the first and the sixth the second;
    // the others differ in station, in count (D0:5) or in format (u32 doubles the units).
    const QString screen = QStringLiteral("D0:4\nM0:16\nD0:4\n2:D0:4\nD0:5\nM0:16\nD0:4@u32");
    // Index 0 is the plan made without a trace, index 1 the one made with it.
    Plan plans[2];
    int rebuilds[2] = {0, 0};
    for (int traced = 0; traced < 2; ++traced) {
        g_cycle = FakeCycle{};
        DriverApi api = fakeAddressApi();
        // Static, so that the lambda below can count without a capture. It is initialised only
        // once for both rounds, hence the assignment that follows.
        static int s_rebuilds = 0;
        s_rebuilds = 0;
        api.ReCreatReadVarList = [](QList<ComReadItem>& list) {
            ++s_rebuilds;
            return fakeRebuild(list);
        };
        api.ComCommunication = &fakeNext;
        api.DataCom = &fakeDataCom;
        QVector<ScreenItem> items;
        QString error;
        ASSERT_TRUE(parseItemsText(api, screen, QStringLiteral("t"), &items, &error));
        PlanSettings ps;
        ps.serial = SerialSettings{9600, 8, Parity::None, StopBits::One};
        // An empty function means that no trace is wanted. A trace that ignores its text is enough
        // to have every item read on its own.
        const std::function<void(const QString&)> trace =
            traced ? [](const QString&) {} : std::function<void(const QString&)>();
        ASSERT_TRUE(makePlan(api, items, ps, &plans[traced], &error, trace)) << qPrintable(error);
        rebuilds[traced] = s_rebuilds;
    }
    // Saving the repeated reads must not show in the result: every figure is the same in both
    // plans.
    EXPECT_EQ(QJsonDocument(planJson(plans[0])).toJson(),
              QJsonDocument(planJson(plans[1])).toJson());
    // Stations 1 and 2, then each item alone, then the screen again; without
    // the trace the second "D0:4" and the second "M0:16" are not asked.
    EXPECT_EQ(rebuilds[1], 2 + 7 + 1);
    EXPECT_EQ(rebuilds[0], 2 + 5 + 1);
    ASSERT_EQ(plans[0].perItem.size(), 7);
    // The third item was not read itself when there was no trace, yet it carries the cost of the
    // first.
    EXPECT_EQ(plans[0].perItem.at(2).cost.bytesReceived, plans[0].perItem.at(0).cost.bytesReceived);
    // D0:5 starts at the same address but is one word longer: 30 bytes come back instead of 26.
    EXPECT_NE(plans[0].perItem.at(4).cost.bytesReceived, plans[0].perItem.at(0).cost.bytesReceived);
}

// ---- the loop: a lost link is closed, reopened and polled again -------------------------

// A driver with one read frame that counts the replies it judges.
std::atomic<int> g_loopReplies{0};
// Atomic because the loop's thread counts while the test's thread reads.
std::atomic<int> g_loopEmptyReplies{0};
// Has no lock, so it has to be filled in before the loop is started.
ComFrame g_loopFrame{};

ComFrame* loopNext() {
    return &g_loopFrame;
}
// An empty reply is how the loop passes on an exchange that got no bytes. It is counted separately
// and judged as bad.
int loopDataCom(QByteArray* reply) {
    g_loopReplies.fetch_add(1);
    if (reply->isEmpty()) {
        g_loopEmptyReplies.fetch_add(1);
    }
    return reply->size() == g_loopFrame.replyLength ? 1 : 0;
}

// A link that answers every request at once, is lost after `lostAfter`
// requests, refuses `refusals` reopen attempts and then works again. The
// n-th refused attempt found a device it refused (refusal()) when
// refusedDevices[n] is not empty, else none.
class FlakyLink : public Transport {
public:
    // Kept outside the link, so that the counts go on over every open and can be read by the test.
    struct Shared {
        QMutex mutex;
        int requests = 0;
        // The number of the request, counted from 1, whose reply is lost. With 0 it never happens,
        // because the count is raised before it is compared.
        int lostAfter = 3;
        int refusals = 2;
        // Counts refused attempts as well.
        int opens = 0;
        QStringList refusedDevices;
    };
    explicit FlakyLink(Shared& s) : s_(s) {}
    bool open(QString* error) override {
        QMutexLocker lock(&s_.mutex);
        ++s_.opens;
        // Cleared on every attempt, so a device refused earlier is not reported for an attempt
        // that found none.
        refusal_.clear();
        // The first open always succeeds; refusals apply only to attempts to reopen.
        if (s_.opens > 1 && s_.refusals > 0) {
            --s_.refusals;
            *error = QStringLiteral("no such device");
            if (!s_.refusedDevices.isEmpty()) {
                refusal_ = s_.refusedDevices.takeFirst();
            }
            return false;
        }
        open_ = true;
        return true;
    }
    QString refusal() const override { return refusal_; }
    void close() override { open_ = false; }
    bool isOpen() const override { return open_; }
    IoStatus write(const QByteArray&, int) override {
        QMutexLocker lock(&s_.mutex);
        // Equality and not "at least", so the link is lost once and works for all requests after
        // the reopening. The write itself still succeeds; the loss shows in the next read.
        if (++s_.requests == s_.lostAfter) {
            lost_ = true;
        }
        replyDue_ = true;
        return IoStatus::Ok;
    }
    // One reply per request, all of it at once; a quiet line otherwise.
    IoStatus read(QByteArray& out, int maxBytes, int timeoutMs) override {
        if (lost_) {
            // Reset here, so that the link can be opened and used again afterwards.
            lost_ = false;
            replyDue_ = false; // the reply goes with the link
            return IoStatus::Lost;
        }
        if (!replyDue_) {
            // Really sleeps, unlike the scripted link, because this test runs on a real clock and
            // thread. The max keeps a negative time-out from turning into a huge unsigned one.
            QThread::msleep(static_cast<unsigned long>(std::max(timeoutMs, 0)));
            return IoStatus::TimedOut;
        }
        replyDue_ = false;
        // Exactly as many bytes as were asked for, so a caller that wants the whole reply gets all
        // 12 in one read and loopDataCom accepts it.
        out += QByteArray(maxBytes, 'x');
        return IoStatus::Ok;
    }
    int discardInput() override { return 0; }
    QString errorText() const override { return QStringLiteral("unplugged"); }

private:
    Shared& s_;
    bool open_ = false;
    bool lost_ = false;
    bool replyDue_ = false;
    QString refusal_;
};

// The events a loop told, from its thread.
struct ToldEvents {
    // Guards the list, which the loop's thread appends to and the test reads.
    QMutex mutex;
    QStringList list;
};

// Runs a loop over FlakyLinks sharing `shared` until `good` replies came,
// and stops it; the loop is returned for its counters.
std::unique_ptr<CommLoop> runFlakyLoop(const DriverApi& api, FlakyLink::Shared& shared, int good,
                                       ToldEvents& told) {
    g_loopFrame = ComFrame{};
    g_loopFrame.request = QByteArray(14, 'r');
    g_loopFrame.replyLength = 12;
    g_loopReplies = 0;
    g_loopEmptyReplies = 0;
    LoopSettings ls;
    // Short, so that the refused attempts take milliseconds and not a real waiting time.
    ls.reopenIntervalMs = 10;
    ls.timeoutMs = 50;
    // With one block to a cycle, each good exchange completes a cycle; the comparison of the two
    // counters below rests on that.
    ls.readBlocks = 1;
    // The factory and the event callback hold references to the caller's objects, so the shared
    // state and the event list must be declared before the loop and outlive it.
    auto loop = std::make_unique<CommLoop>(
        api, nullptr, ls, [&shared] { return std::make_unique<FlakyLink>(shared); },
        std::make_shared<SteadyClock>(), [](const QString&) {},
        [&told](const QString& e) {
            QMutexLocker lock(&told.mutex);
            told.list << e;
        });
    QString error;
    if (!loop->start(&error)) {
        ADD_FAILURE() << qPrintable(error);
        // Returns the loop that did not start rather than a null pointer, because the callers go
        // on to read its counters.
        return loop;
    }
    const QDeadlineTimer deadline(20000); // only a hang reaches it
    while (loop->stats().good.load() < good && !deadline.hasExpired()) {
        QThread::msleep(5);
    }
    // Has to come before the return: the tests read the number of opens without its mutex, which
    // needs the loop to have ended.
    loop->stop();
    return loop;
}

DriverApi flakyLoopApi() {
    DriverApi api;
    api.ComCommunication = &loopNext;
    api.DataCom = &loopDataCom;
    return api;
}

TEST(CommLoopTest, ReopensALostLinkAndGoesOnPolling) {
    const DriverApi api = flakyLoopApi();
    // With the defaults, requests 1 and 2 are answered and the third loses the link. Opens 2 and 3
    // are refused, the fourth works, and polling goes on to ten good replies.
    FlakyLink::Shared shared;
    ToldEvents told;
    const std::unique_ptr<CommLoop> loop = runFlakyLoop(api, shared, 10, told);
    EXPECT_GE(loop->stats().good.load(), 10);
    EXPECT_EQ(loop->stats().portLosses.load(), 1);
    EXPECT_EQ(shared.opens, 4);              // the first open, two refusals, the reopen
    EXPECT_EQ(g_loopEmptyReplies.load(), 1); // the reply lost with the link
    // The exchange that was lost does not complete a cycle.
    EXPECT_EQ(loop->stats().cycles.load(), loop->stats().good.load());
    QMutexLocker lock(&told.mutex);
    const QStringList& events = told.list;
    // Just the loss and the return: refused attempts that found no device are not told.
    ASSERT_EQ(events.size(), 2);
    EXPECT_TRUE(events.at(0).startsWith(QStringLiteral("the port is gone (unplugged)")));
    EXPECT_TRUE(events.at(1).startsWith(QStringLiteral("the port is back")));
}

TEST(CommLoopTest, ADeviceRefusedOnReopenIsToldOnceAndThePortWaitedFor) {
    // Another device three times, none, the other device again, then its own.
    const QString other = QStringLiteral("the port P now leads to another device (x)");
    const DriverApi api = flakyLoopApi();
    FlakyLink::Shared shared;
    shared.refusals = 5;
    // One entry is used up per refusal; the empty one stands for an attempt that found no device
    // at all.
    shared.refusedDevices = QStringList{other, other, other, QString(), other};
    ToldEvents told;
    const std::unique_ptr<CommLoop> loop = runFlakyLoop(api, shared, 10, told);
    EXPECT_GE(loop->stats().good.load(), 10);
    EXPECT_EQ(shared.opens, 7); // the first open, five refusals, the reopen
    QMutexLocker lock(&told.mutex);
    const QStringList& events = told.list;
    // The other device turns up four times, the last time after an attempt without any, and still
    // makes only one event.
    ASSERT_EQ(events.size(), 3) << qPrintable(events.join(QLatin1Char('\n')));
    EXPECT_TRUE(events.at(0).startsWith(QStringLiteral("the port is gone (unplugged)")));
    EXPECT_EQ(events.at(1), other);
    EXPECT_TRUE(events.at(2).startsWith(QStringLiteral("the port is back")));
}

// ---- the loop wakes a waiting command once, not after every exchange --------------------

TEST(CommLoopTest, WakesTheWaitingThreadOnceWhenTheConditionHolds) {
    g_loopFrame = ComFrame{};
    g_loopFrame.request = QByteArray(14, 'r');
    g_loopFrame.replyLength = 12;
    DriverApi api;
    api.ComCommunication = &loopNext;
    api.DataCom = &loopDataCom;
    FlakyLink::Shared shared;
    shared.lostAfter = 0; // never lost
    LoopSettings ls;
    ls.timeoutMs = 50;
    ls.readBlocks = 1;
    CommLoop loop(
        api, nullptr, ls, [&shared] { return std::make_unique<FlakyLink>(shared); },
        std::make_shared<SteadyClock>(), [](const QString&) {}, [](const QString&) {});
    // Needs no lock: the slot has an object of this thread as its context, so it runs here, from
    // the event loop, and not on the loop's thread.
    int wakeUps = 0;
    QEventLoop events;
    QObject::connect(&loop, &CommLoop::reached, &events, [&] {
        ++wakeUps;
        events.quit();
    });
    QTimer::singleShot(20000, &events, &QEventLoop::quit); // only a hang reaches it
    const auto twentyCycles = [](const LoopStats& st) { return st.cycles.load() >= 20; };
    QString error;
    // Set before the start, so that no cycle can pass unnoticed. False means that the condition
    // does not hold yet and the signal will follow.
    ASSERT_FALSE(loop.notifyWhen(twentyCycles)); // nothing has happened yet
    ASSERT_TRUE(loop.start(&error)) << qPrintable(error);
    events.exec();
    // The condition stays true with every further cycle, so a loop that did not drop the request
    // after the first signal would go on sending it.
    EXPECT_EQ(wakeUps, 1);
    EXPECT_GE(loop.stats().cycles.load(), 20);

    // Many more exchanges, and nobody waiting: no more wake-ups.
    const qint64 seen = loop.stats().good.load();
    const QDeadlineTimer deadline(20000);
    // 200 further exchanges, each of which could have raised the signal again.
    while (loop.stats().good.load() < seen + 200 && !deadline.hasExpired()) {
        QThread::msleep(5);
    }
    // A signal sent too often would still wait in this thread's queue; it has to be delivered
    // before the count says anything.
    QCoreApplication::processEvents();
    EXPECT_EQ(wakeUps, 1);
    EXPECT_TRUE(loop.notifyWhen(twentyCycles)); // holds already: nothing to wait for
    loop.stop();
    // Once more after the stop, to catch a signal from the last exchanges or from the notifyWhen
    // call that was already satisfied.
    QCoreApplication::processEvents();
    EXPECT_EQ(wakeUps, 1);
}

// ---- the command line ---------------------------------------------------------------------

TEST(CommandLineTest, ReadsCommandsItemsAndSettings) {
    HostOptions o;
    int code = -1;
    QString out;
    ASSERT_EQ(parseHostCommandLine(
                  {QStringLiteral("talmo-host"), QStringLiteral("read"), QStringLiteral("D0:4"),
                   QStringLiteral("--baud"), QStringLiteral("19200"), QStringLiteral("--parity"),
                   QStringLiteral("E"), QStringLiteral("--data-bits"), QStringLiteral("7"),
                   QStringLiteral("--stop-bits"), QStringLiteral("2"), QStringLiteral("--json")},
                  &o, &code, &out),
              ParseOutcome::Run);
    EXPECT_EQ(o.command, Command::Read);
    EXPECT_EQ(o.arguments, QStringList{QStringLiteral("D0:4")});
    // Checks speed, data bits, parity and stop bits in one text.
    EXPECT_EQ(o.serial.describe(), QStringLiteral("19200 7E2"));
    EXPECT_TRUE(o.json);

    // A fresh set of options, so that the values below are the defaults and not left over from the
    // first command line.
    HostOptions d;
    ASSERT_EQ(
        parseHostCommandLine({QStringLiteral("talmo-host"), QStringLiteral("M0")}, &d, &code, &out),
        ParseOutcome::Run);
    EXPECT_EQ(d.command, Command::Watch); // items alone: watch
    EXPECT_EQ(d.serial.baud, 9600);
    EXPECT_EQ(d.retries, 2);
    EXPECT_EQ(d.timeoutMs, -1);
}

TEST(CommandLineTest, RefusesBadSettingsWithExitCode2) {
    // Either a setting with a value that is not allowed, or a command that lacks what it needs or
    // is given what it does not take: write without an assignment, serve with --json and an item,
    // read with --log.
    const QStringList bad[] = {
        {QStringLiteral("--baud"), QStringLiteral("fast")},
        {QStringLiteral("--max-frame-words"), QStringLiteral("128")},
        {QStringLiteral("--station"), QStringLiteral("256")},
        {QStringLiteral("--station"), QStringLiteral("-1")},
        {QStringLiteral("--duration"), QStringLiteral("0")},
        {QStringLiteral("--stop-bits"), QStringLiteral("1.5")}, // only with 5 data bits
        {QStringLiteral("write")},
        {QStringLiteral("serve"), QStringLiteral("--json"), QStringLiteral("D0")},
        {QStringLiteral("read"), QStringLiteral("--log"), QStringLiteral("x.csv")},
        {QStringLiteral("--nonsense")},
    };
    for (const QStringList& args : bad) {
        SCOPED_TRACE(qPrintable(args.join(QLatin1Char(' '))));
        HostOptions o;
        int code = -1;
        QString out;
        // The program's name goes in front because the parser takes a full argument list, in which
        // the first entry is not an option.
        EXPECT_EQ(
            parseHostCommandLine(QStringList{QStringLiteral("talmo-host")} + args, &o, &code, &out),
            ParseOutcome::Exit);
        EXPECT_EQ(code, kExitUsage);
        // The reason has to be handed back as text for the caller to show, not only as the exit
        // code.
        EXPECT_FALSE(out.isEmpty());
    }
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv); // QCommandLineParser and the loop's thread want one
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
