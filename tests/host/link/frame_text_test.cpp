// The lines --trace, --trace-file and monitor print, built from frames whose
// bytes hold what arg() would take for placeholders ("%1".."%99", "%L1",
// "%%") and bytes outside printable ASCII: each shows exactly, and the fields
// after it stay in their place.
#include "frame_text.h"

#include <gtest/gtest.h>

#include <ostream>

// Readable QString values in failure messages.
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}

namespace {

using namespace talmo::host;

// The explicit size keeps a NUL inside the literal: built from the pointer alone, the array would
// end at the first one. The size counts each byte of the joined pieces but not the closing NUL, as
// in 1 + 12 + 1 + 2 = 16 for the first reply, so it must be changed along with the text.
QByteArray bytes(const char* text, int size) {
    return QByteArray(text, size);
}

// "%1%2...%99": every placeholder arg() knows, one after the other.
QByteArray allPlaceholders() {
    QByteArray out;
    for (int i = 1; i <= 99; ++i) {
        // Numbers 1 to 9 give two bytes each and 10 to 99 give three, 18 + 270 = 288 bytes in all.
        out += '%' + QByteArray::number(i);
    }
    return out;
}

// The two upper-case hex digits of the low 8 bits of the sum of bytes 1 to
// `etx`: worked out apart from the code under test, for the long row.
QByteArray sumDigits(const QByteArray& frame, int etx) {
    unsigned sum = 0;
    // Starts at 1 because the leading control byte is not part of the sum, and runs through `etx`
    // because the ETX is.
    for (int i = 1; i <= etx; ++i) {
        sum += static_cast<unsigned char>(frame.at(i));
    }
    // number() gives lower-case digits without leading zeros, so a sum of 0x10A needs both steps
    // to become "0A".
    return QByteArray::number(sum & 0xFF, 16).toUpper().rightJustified(2, '0');
}

struct ReplyCase {
    const char* name;
    QByteArray frame;
    // The length handed to describeReply. Where it differs from the frame's size, the expected
    // fields open with a count such as "28 of 12 bytes; ".
    int expectedLength;
    QString readable; // readableBytes
    QString fields;   // describeReply
};

// Data begins after the ACK and six more characters, so in the first case "01%1%2" is header and
// only "%3%4%5" shows as data. Its expected sum by hand: 0x61 for "01", 0xB9 for five percent
// signs, 0xFF for the digits 1 to 5 and 3 for ETX make 0x21C, shown as 1C. Angle brackets in the
// data appear as <0x3C> and <0x3E>, which keeps them apart from the tags around control bytes.
std::vector<ReplyCase> replyCases() {
    // The literal is split after the control byte because a hex escape takes in every hex digit
    // that follows it. The frame is 1 + 6 + 288 + 1 + 2 = 298 bytes, which puts its ETX at size -
    // 3.
    const QByteArray many = QByteArray("\x06"
                                       "000000") +
                            allPlaceholders() + "\x03" + "00";
    const QString manyText = QString::fromLatin1(allPlaceholders());
    // clang-format off
    return {
        {"the issue's reply: 01%1%2 then %3%4%5",
         bytes("\x06" "01%1%2%3%4%5" "\x03" "00", 16), 16,
         QStringLiteral("<ACK>01%1%2%3%4%5<ETX>00"),
         QStringLiteral("ACK data %3%4%5 sum 00 WRONG (expected 1C)")},
        {"%99, %10, %L1 and %%",
         bytes("\x06" "000000%99%10%L1%%" "\x03" "00", 21), 21,
         QStringLiteral("<ACK>000000%99%10%L1%%<ETX>00"),
         QStringLiteral("ACK data %99%10%L1%% sum 00 WRONG (expected 2C)")},
        {"bytes 0x80-0xFF, UTF-8, ESC and CSI, NUL, DEL, CR LF TAB, <%1> and a %1 checksum",
         bytes("\x06" "0000%%" "\x80\xFF\xC3\xA9\x9B\x1B[2J" "\x00" "\x7F\x0A\x0D\x09<%1>"
               "\x03" "%1", 28), 12,
         QStringLiteral("<ACK>0000%%<0x80><0xFF><0xC3><0xA9><0x9B><0x1B>[2J<0x00><0x7F><0x0A>"
                        "<0x0D><0x09><0x3C>%1<0x3E><ETX>%1"),
         QStringLiteral("28 of 12 bytes; ACK data <0x80><0xFF><0xC3><0xA9><0x9B><0x1B>[2J<0x00>"
                        "<0x7F><0x0A><0x0D><0x09><0x3C>%1<0x3E> sum %1 WRONG (expected F4)")},
        {"%1 to %99 in the data", many, static_cast<int>(many.size()),
         QStringLiteral("<ACK>000000") + manyText + QStringLiteral("<ETX>00"),
         QStringLiteral("ACK data ") + manyText + QStringLiteral(" sum 00 WRONG (expected ") +
             QString::fromLatin1(sumDigits(many, static_cast<int>(many.size()) - 3)) +
             QLatin1Char(')')},
        {"a NAK whose station is %1",
         bytes("\x15" "%1", 3), 10,
         QStringLiteral("<NAK>%1"),
         QStringLiteral("3 of 10 bytes; does not begin with ACK")},
    };
    // clang-format on
}

struct RequestCase {
    const char* name;
    QByteArray frame;
    QString readable;
    QString fields; // describeRequest
};

// The byte count is shown as the frame states it, even where the data is longer: the first case
// says 2 and carries 9 bytes. With nothing between the count and the ETX, as in the second case,
// the "data" part is left out.
std::vector<RequestCase> requestCases() {
    // clang-format off
    return {
        {"a word write of %1%2%L1%%",
         bytes("\x02" "01" "61" "0000" "02" "%1%2%L1%%" "\x03" "00", 23),
         QStringLiteral("<STX>0161000002%1%2%L1%%<ETX>00"),
         QStringLiteral("station 1 cmd 61 (write) address 0000 bytes 2 data %1%2%L1%% "
                        "sum 00 WRONG (expected 86)")},
        {"a command %1 and a sum %%",
         bytes("\x02" "01" "%1" "0000" "02" "\x03" "%%", 14),
         QStringLiteral("<STX>01%1000002<ETX>%%"),
         QStringLiteral("station 1 cmd %1 (?) address 0000 bytes 2 sum %% WRONG (expected DC)")},
        {"a write of bytes 0x80, 0xFF and ESC",
         bytes("\x02" "01" "61" "0000" "02" "\x80\xFF\x1B" "\x03" "00", 17),
         QStringLiteral("<STX>0161000002<0x80><0xFF><0x1B><ETX>00"),
         QStringLiteral("station 1 cmd 61 (write) address 0000 bytes 2 data <0x80><0xFF><0x1B> "
                        "sum 00 WRONG (expected 87)")},
    };
    // clang-format on
}

// Also the exact text traceMsTime(12) must give, checked in the last test: the number
// right-aligned in seven columns.
const QString kTime = QStringLiteral("     12 ms");

// The expected lines are joined with + and never with arg(), so placeholders in the frames cannot
// disturb the expectation itself.
TEST(FrameTextTest, RepliesHoldingPlaceholdersShowExactlyInEveryLine) {
    for (const ReplyCase& c : replyCases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(readableBytes(c.frame), c.readable);
        EXPECT_EQ(describeReply(c.frame, c.expectedLength), c.fields);

        TracedReply r;
        r.request = bytes("\x02"
                          "01"
                          "51"
                          "0000"
                          "02"
                          "\x03"
                          "D1",
                          14);
        r.reply = c.frame;
        r.replyLength = c.expectedLength;
        r.result = 0;
        r.status = QStringLiteral("failed, retrying");
        r.tookMs = 5;
        EXPECT_EQ(traceReplyLine(kTime, 7, r),
                  kTime + QStringLiteral(" #7 RX ") + c.readable + QStringLiteral("  ") + c.fields +
                      QStringLiteral(" -> DataCom 0 (failed, retrying, reply in 5 ms)"));
        // The notes after it: a stray count, an echo that differs, a local echo cut short.
        r.strayNote = QStringLiteral(" [3 stray bytes dropped before the request]");
        // The note quotes bytes 1 to 4 of the reply, which in the first case are "01%1", so
        // placeholders reach this part of the line too.
        r.echoMismatch = true;
        r.localEcho = true;
        // Four of the request's 14 bytes, hence "echo 4 of 14 bytes, incomplete".
        r.echo = r.request.left(4);
        // Turns "reply in 5 ms" into "gave up after 5 ms"; tookMs itself stays the same.
        r.timedOut = true;
        EXPECT_EQ(traceReplyLine(kTime, 7, r),
                  kTime + QStringLiteral(" #7 RX ") + c.readable + QStringLiteral("  ") + c.fields +
                      QStringLiteral(" -> DataCom 0 (failed, retrying, gave up after 5 ms)"
                                     " [3 stray bytes dropped before the request] [echo ") +
                      readableBytes(c.frame.mid(1, 4)) +
                      QStringLiteral(" is not 0151: taken as a bad reply] [echo 4 of 14 "
                                     "bytes, incomplete]"));

        // The last argument is in microseconds: 2500 prints as 2.5 ms.
        EXPECT_EQ(monitorReplyLine(kTime, 3, c.frame, c.expectedLength, 2500),
                  kTime + QStringLiteral(" #3 RX ") + c.readable + QStringLiteral("  ") + c.fields +
                      QStringLiteral(" (reply in 2.5 ms)"));
        // With no request to give an expected length, the frame's own size is used, so the "28 of
        // 12 bytes" of the third case does not appear here.
        EXPECT_EQ(monitorOrphanLine(kTime, c.frame),
                  kTime + QStringLiteral(" RX ") + c.readable + QStringLiteral("  ") +
                      describeReply(c.frame, static_cast<int>(c.frame.size())) +
                      QStringLiteral(" [a reply without request]"));
        EXPECT_EQ(monitorUnframedLine(kTime, c.frame),
                  kTime + QStringLiteral(" ?? ") + c.readable + QStringLiteral("  [") +
                      QString::number(c.frame.size()) +
                      QStringLiteral(" bytes that form no frame]"));
    }
}

TEST(FrameTextTest, RequestsHoldingPlaceholdersShowExactlyInEveryLine) {
    ComVar word{};
    word.regType = QStringLiteral("D");
    word.address = 0;
    word.count = 1;
    // Shown as "write"; the zero left by value-initialization in the last test shows as "read".
    word.direction = 1;
    for (const RequestCase& c : requestCases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(readableBytes(c.frame), c.readable);
        EXPECT_EQ(describeRequest(c.frame), c.fields);
        // The bracketed block comes from the ComVar and not from the frame, so it reads [write D0]
        // even when the frame's command is "%1".
        EXPECT_EQ(traceRequestLine(kTime, 9, c.frame, word),
                  kTime + QStringLiteral(" #9 TX ") + c.readable + QStringLiteral("  [write D0] ") +
                      c.fields);
        // The monitor line takes no ComVar, so it has no bracketed block.
        EXPECT_EQ(monitorRequestLine(kTime, 4, c.frame),
                  kTime + QStringLiteral(" #4 TX ") + c.readable + QStringLiteral("  ") + c.fields);
    }
}

TEST(FrameTextTest, ABlockOfAnUnknownTypeShowsItsTypeAsText) {
    // A type the host does not know is shown as it came, placeholders and all.
    ComVar odd{};
    odd.regType = QStringLiteral("%1\x7F");
    odd.address = 5;
    odd.count = 2;
    EXPECT_EQ(blockText(odd), QStringLiteral("%1<0x7F> 5 (2)"));
    // After the block come the station, the wait until the next probe in ms, the DataCom result
    // and its status text.
    EXPECT_EQ(traceLocalLine(kTime, 3, odd, 2, 1500, 1, QStringLiteral("good")),
              kTime + QStringLiteral(" #3 -- answered locally [read %1<0x7F> 5 (2)]: station 2 is "
                                     "demoted (next probe in 1500 ms) -> DataCom 1 (good)"));
    EXPECT_EQ(monitorNoReplyLine(kTime, 8), kTime + QStringLiteral(" #8 -- no reply"));
    EXPECT_EQ(traceMsTime(12), kTime);
}

} // namespace
