// The Wireshark dissector (tools/wireshark/talmo.lua) in tshark: a capture of
// hand-made frames, each kind and device, read back field by field; the
// filters users type select what they name.
#include "link_capture.h"
#include "pcapng.h"
#include "test_bytes.h"
#include "tool_run.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using namespace talmo::capture;
using talmo::test::findTool;
using talmo::test::runTool;
using talmo::test::withChecksum;

const QString kDissector = QStringLiteral(TALMO_DISSECTOR);

// The fields a row states; the others must be empty.
const QStringList kFields =
    QStringLiteral("talmo.kind talmo.station talmo.command talmo.command_name talmo.device "
                   "talmo.element talmo.last_element talmo.count talmo.word talmo.counter "
                   "talmo.bits talmo.bit_value talmo.error talmo.checksum_ok talmo.length_ok "
                   "talmo.request_in talmo.outcome talmo.result ")
        .trimmed()
        .split(QLatin1Char(' '));

// One packet of the capture and what tshark must print for it. Names in fields have to be spelled
// as in kFields, less the prefix, or their values are never compared.
struct Row {
    const char* what;
    QByteArray bytes;
    Direction direction;
    std::map<std::string, std::string> fields; // the fields stated, by name without "talmo."
    // Written as the packet's comment when not empty. The rows that have one are the ones that
    // expect outcome and result; the good reply for 32CV201 has none and expects neither.
    QString comment;
};

// Builds a well-formed frame: lead byte, body, ETX, then the checksum from withChecksum. The body
// is a C string, so it cannot hold a zero byte.
QByteArray frame(char lead, const char* body) {
    QByteArray f(1, lead);
    f.append(body);
    f.append('\x03');
    return withChecksum(f);
}

// Swaps the last checksum digit for another valid one: '0' becomes '1', anything else becomes '0',
// so the result always differs. The length stays the same, so length_ok is still 1 in the row that
// uses it. f must not be empty.
QByteArray badChecksum(QByteArray f) {
    f[f.size() - 1] = f.at(f.size() - 1) == '0' ? '1' : '0';
    return f;
}

// The order of the rows is part of the test: row i becomes frame i + 1 of the capture, and both
// request_in and the frame lists in FiltersSelectWhatTheyName use those numbers. A row inserted in
// the middle shifts all the later ones.
const QVector<Row>& rows() {
    // Read and write addresses are the device base plus an offset in bytes: D100 is 0x1C00 + 2 x
    // 100 = 0x1CC8, and 32CV201 is 0x1A00 + 4 = 0x1A04, since 32CV counts from 200. Set and reset
    // use bit addresses, 8 x the byte base plus the element: M100 is 0x400 + 100 = 0x464, and Y17,
    // octal for 15, is 0x200 + 15 = 0x20F. Data goes low byte first, so CDAB is 0xABCD, or 43981.
    static const QVector<Row> table{
        {"read D100..D101",
         frame('\x02', "01511CC804"),
         Direction::Outbound,
         {{"kind", "request"},
          {"station", "1"},
          {"command", "51"},
          {"command_name", "read"},
          {"device", "D"},
          {"element", "D100"},
          {"last_element", "D101"},
          {"count", "4"},
          {"checksum_ok", "1"}},
         {}},
        {"its reply: the words 0x1234 and 5, low byte first",
         frame('\x06', "0151003412"
                       "0500"),
         Direction::Inbound,
         {{"kind", "ack"},
          {"station", "1"},
          {"command", "51"},
          {"command_name", "read"},
          {"device", "D"},
          {"word", "4660,5"},
          {"error", "0"},
          {"checksum_ok", "1"},
          {"length_ok", "1"},
          {"request_in", "1"},
          {"outcome", "good"},
          {"result", "1"}},
         replyComment(1, 1, false, false)},
        {"read X10..X17 (octal), station 31",
         frame('\x02', "1F51000101"),
         Direction::Outbound,
         {{"kind", "request"},
          {"station", "31"},
          {"command", "51"},
          {"command_name", "read"},
          {"device", "X"},
          {"element", "X10"},
          {"last_element", "X17"},
          {"count", "1"},
          {"checksum_ok", "1"}},
         {}},
        {"its reply with a bad checksum",
         badChecksum(frame('\x06', "1F510081")),
         Direction::Inbound,
         {{"kind", "ack"},
          {"station", "31"},
          {"command", "51"},
          {"command_name", "read"},
          {"device", "X"},
          {"bits", "10000001"},
          {"error", "0"},
          {"checksum_ok", "0"},
          {"length_ok", "1"},
          {"request_in", "3"},
          {"outcome", "retried"},
          {"result", "0"}},
         replyComment(2, 0, false, false)},
        {"read SD9000, station 2",
         frame('\x02', "0251160002"),
         Direction::Outbound,
         {{"kind", "request"},
          {"station", "2"},
          {"command", "51"},
          {"command_name", "read"},
          {"device", "SD"},
          {"element", "SD9000"},
          {"count", "2"},
          {"checksum_ok", "1"}},
         {}},
        {"no reply",
         QByteArray(),
         Direction::Inbound,
         {{"kind", "no reply"},
          {"device", "SD"},
          {"request_in", "5"},
          {"outcome", "abandoned"},
          {"result", "41"}},
         replyComment(3, 41, true, false)},
        {"read 32CV201, one counter",
         frame('\x02', "01511A0404"),
         Direction::Outbound,
         {{"kind", "request"},
          {"station", "1"},
          {"command", "51"},
          {"command_name", "read"},
          {"device", "32CV"},
          {"element", "32CV201"},
          {"count", "4"},
          {"checksum_ok", "1"}},
         {}},
        {"its reply: 70000 least significant byte first",
         frame('\x06', "01510070110100"),
         Direction::Inbound,
         {{"kind", "ack"},
          {"station", "1"},
          {"command", "51"},
          {"command_name", "read"},
          {"device", "32CV"},
          {"counter", "70000"},
          {"error", "0"},
          {"checksum_ok", "1"},
          {"length_ok", "1"},
          {"request_in", "7"}},
         {}},
        {"set M100",
         frame('\x02', "01700464"),
         Direction::Outbound,
         {{"kind", "request"},
          {"station", "1"},
          {"command", "70"},
          {"command_name", "set bit"},
          {"device", "M"},
          {"element", "M100"},
          {"bit_value", "1"},
          {"checksum_ok", "1"}},
         {}},
        {"a reply one byte short",
         frame('\x06', "017000").left(9),
         Direction::Inbound,
         {{"kind", "ack"},
          {"station", "1"},
          {"command", "70"},
          {"command_name", "set bit"},
          {"device", "M"},
          {"error", "0"},
          {"checksum_ok", "0"},
          {"length_ok", "0"},
          {"request_in", "9"}},
         {}},
        {"reset Y17",
         frame('\x02', "0171020F"),
         Direction::Outbound,
         {{"kind", "request"},
          {"station", "1"},
          {"command", "71"},
          {"command_name", "reset bit"},
          {"device", "Y"},
          {"element", "Y17"},
          {"bit_value", "0"},
          {"checksum_ok", "1"}},
         {}},
        {"refused: NAK with error 02",
         frame('\x15', "017102"),
         Direction::Inbound,
         {{"kind", "nak"},
          {"station", "1"},
          {"command", "71"},
          {"command_name", "reset bit"},
          {"device", "Y"},
          {"error", "2"},
          {"checksum_ok", "1"},
          {"length_ok", "1"},
          {"request_in", "11"}},
         {}},
        {"write TV5..TV6",
         frame('\x02', "0161140A04"
                       "0100CDAB"),
         Direction::Outbound,
         {{"kind", "request"},
          {"station", "1"},
          {"command", "61"},
          {"command_name", "write"},
          {"device", "TV"},
          {"element", "TV5"},
          {"last_element", "TV6"},
          {"count", "4"},
          {"word", "1,43981"},
          {"checksum_ok", "1"}},
         {}},
        {"set SM9010, station 2",
         frame('\x02', "02701F0A"),
         Direction::Outbound,
         {{"kind", "request"},
          {"station", "2"},
          {"command", "70"},
          {"command_name", "set bit"},
          {"device", "SM"},
          {"element", "SM9010"},
          {"bit_value", "1"},
          {"checksum_ok", "1"}},
         {}},
        {"a request cut short after its station",
         QByteArray("\x02"
                    "01"),
         Direction::Outbound,
         {{"kind", "request"}, {"checksum_ok", "0"}},
         {}},
        {"bytes that form no frame",
         QByteArray("\xFF\x00zz", 4),
         Direction::Unknown,
         {{"kind", "unknown"}},
         {}},
    };
    return table;
}

class Dissector : public ::testing::Test {
protected:
    // Writes a fresh capture before each test. The checks are ASSERTs because a fatal failure here
    // keeps the test body from running on a missing or half-written file.
    void SetUp() override {
        TALMO_SKIP_WITHOUT("tshark");
        tshark_ = findTool(QStringLiteral("tshark"));
        ASSERT_FALSE(tshark_.isEmpty())
            << "tshark is not on PATH: install the tshark package (scripts/setup test)";
        ASSERT_TRUE(dir_.isValid());
        path_ = dir_.filePath(QStringLiteral("frames.pcapng"));
        PcapngWriter w;
        CaptureHeader h;
        h.command = QStringLiteral("read");
        QString error;
        ASSERT_TRUE(w.open(path_, sectionFor(h), interfaceFor(h), &error));
        int64_t t = 1767225600LL * 1000000;
        for (const Row& r : rows()) {
            Packet p{t, r.bytes, r.direction, {}, 0};
            if (!r.comment.isEmpty()) {
                p.comments << r.comment;
            }
            // The row without bytes is written too: it must take up frame number 6, which the
            // dissector shows as "no reply".
            ASSERT_TRUE(w.write(p, &error));
            // 20 ms between packets puts each reply 0.020 s after its request, above the 0.015 s
            // that the talmo.reply_time filter asks for.
            t += 20000;
        }
    }

    talmo::test::ToolRun tshark(const QStringList& extra) {
        QStringList args{QStringLiteral("-X"), QStringLiteral("lua_script:") + kDissector,
                         QStringLiteral("-r"), path_};
        return runTool(tshark_, args + extra);
    }

    QTemporaryDir dir_;
    QString tshark_;
    QString path_;
};

TEST_F(Dissector, EveryFrameIsDecodedIntoItsFields) {
    // -2 reads the capture in two passes, and -T fields prints one line per packet with a tab
    // between the fields.
    QStringList args{QStringLiteral("-2"), QStringLiteral("-T"), QStringLiteral("fields")};
    for (const QString& field : kFields) {
        // The -e options set the column order, so column k of the output is kFields[k]; the
        // comparison below depends on it.
        args << QStringLiteral("-e") << field;
    }
    const auto run = tshark(args);
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    // A message naming Lua on stderr fails the test even when tshark exits with 0.
    EXPECT_FALSE(run.err.contains(QStringLiteral("Lua"))) << run.err.toStdString();
    // Only the empty piece after the last newline is dropped: a packet without any of the 18
    // fields would still print 17 tabs, so it keeps its line.
    const QStringList lines = run.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), rows().size()) << run.out.toStdString();
    for (int i = 0; i < rows().size(); ++i) {
        const Row& row = rows()[i];
        SCOPED_TRACE(row.what);
        const QStringList got = lines[i].split(QLatin1Char('\t'));
        ASSERT_EQ(got.size(), kFields.size()) << lines[i].toStdString();
        for (int k = 0; k < kFields.size(); ++k) {
            // Drops the six characters of "talmo.", so "talmo.kind" is looked up as "kind".
            const std::string name = kFields[k].mid(6).toStdString();
            const auto stated = row.fields.find(name);
            // A field the row leaves out must be empty, so an extra value from the dissector fails
            // as well. A field that occurs twice in a packet arrives joined by a comma, as in
            // "4660,5".
            const std::string expected = stated == row.fields.end() ? "" : stated->second;
            EXPECT_EQ(got[k].toStdString(), expected) << "field " << name;
        }
    }
}

TEST_F(Dissector, FiltersSelectWhatTheyName) {
    // checksum_ok is 0 in 4, 10 and 15, yet checksum_bad names only 4: the short reply 10 and the
    // cut request 15 count as framing_bad. Station 2 selects 5 and 14 but not 6, as the missing
    // reply to 5 has no station field.
    const struct {
        const char* filter;
        const char* frames;
    } cases[] = {
        {"talmo.station == 2", "5,14"},
        {"talmo.device == \"D\"", "1,2"},
        {"talmo.checksum_ok == 0", "4,10,15"},
        {"talmo.kind == \"nak\"", "12"},
        {"talmo.error == 2", "12"},
        {"talmo.element == \"Y17\"", "11"},
        {"talmo.command == \"70\" && talmo.device == \"M\"", "9,10"},
        {"talmo.outcome == \"abandoned\"", "6"},
        {"talmo.reply_time > 0.015", "2,4,6,8,10,12"},
        {"talmo.checksum_bad", "4"},
        {"talmo.framing_bad", "10,15"},
        {"talmo.length_bad", "10"},
        {"_ws.expert.severity == warning", "4,10,15"},
        {"_ws.expert.severity == error", ""}, // no Lua error on any frame
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter);
        const auto run =
            tshark({QStringLiteral("-2"), QStringLiteral("-Y"), QLatin1String(c.filter),
                    QStringLiteral("-T"), QStringLiteral("fields"), QStringLiteral("-e"),
                    QStringLiteral("frame.number")});
        // An unknown field or a syntax error in a filter makes tshark exit with an error, so the
        // empty selection expected by the last case cannot come from a broken filter.
        ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
        // One number per line becomes a list: 5 and 14 on two lines turn into "5,14", and no match
        // gives the empty string.
        EXPECT_EQ(run.out.trimmed().replace(QLatin1Char('\n'), QLatin1Char(',')).toStdString(),
                  c.frames);
    }
}

} // namespace
