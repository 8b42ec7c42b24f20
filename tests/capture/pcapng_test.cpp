// The pcapng writer and reader: what is written reads back the same, through
// our reader and through Wireshark's (capinfos, tshark); a file cut anywhere
// still opens with the packets written before the cut; damage that is not a
// cut is refused.
#include "link_capture.h"
#include "pcapng.h"
#if defined(Q_OS_UNIX)
#include "file_size_limit.h"
#endif
#include "test_bytes.h"
#include "tool_run.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using namespace talmo::capture;
using talmo::test::findTool;
using talmo::test::hex;
using talmo::test::runTool;

// Filled with values the tests look for in literal form: port and line come back as the interface
// description "/dev/ttyUSB0 at 19200 8E1", and the item X17 is sought in the capinfos output.
// Changing one here means changing those texts too.
CaptureHeader sampleHeader() {
    CaptureHeader h;
    h.application = QStringLiteral("talmo-host 1.0.0");
    h.command = QStringLiteral("read");
    h.items = QStringList{QStringLiteral("D100:2"), QStringLiteral("M0:16"), QStringLiteral("X17")};
    h.station = 3;
    h.maxFrameWords = 16;
    h.multiStation = true;
    h.retries = 4;
    h.writeMode = 2;
    // Every setting off its default, so a key lost on the way shows.
    h.stations = QVector<int>{2, 3, 7};
    h.bestPlan = true;
    h.turnaroundMs = 40;
    h.frameGapMs = 5;
    h.perRequestRetries = false;
    h.demoteAfter = 0;
    h.demoteForMs = 250;
    h.verifyWrites = true;
    h.wordOrderHighFirst = true;
    h.line = QStringLiteral("19200 8E1");
    h.port = QStringLiteral("/dev/ttyUSB0");
    return h;
}

// A request, its reply, a request without reply (an empty inbound packet) and
// one whose bytes need padding; time stamps a second apart plus odd
// microseconds.
QVector<Packet> samplePackets() {
    // The LL suffix makes the product 64-bit; 1767225600 fits an int, but times 1000000 it does
    // not. The 123457 is a full six-digit fraction, so a time rounded to milliseconds or seconds
    // on the way would not compare equal.
    const int64_t t0 = 1767225600LL * 1000000 + 123457; // 2026-01-01 00:00:00.123457 UTC
    QVector<Packet> p;
    p.append({t0,
              hex("02 30 31 35 31 31 43 43 38 30 34 03 31 44"),
              Direction::Outbound,
              {requestComment(1, QStringLiteral("read"), QStringLiteral("D100..D101"), false)},
              0});
    p.append({t0 + 15001,
              hex("06 30 31 35 31 30 30 31 32 33 34 03 30 30"),
              Direction::Inbound,
              {replyComment(1, 1, false, false)},
              0});
    // Has no comment on purpose: the exchange built from it takes its outcome and result from the
    // reply's comment alone, and tshark must show an empty comment field for it.
    p.append({t0 + 1000000,
              hex("02 30 31 35 31 30 30 30 30 30 31 03 45 42"),
              Direction::Outbound,
              {},
              0});
    // An empty inbound packet still counts as a recorded reply: the pairing test expects hasReply
    // to be true with no reply bytes, and outcome "abandoned" with result 41 from this comment.
    p.append(
        {t0 + 1100000, QByteArray(), Direction::Inbound, {replyComment(2, 41, true, false)}, 0});
    // One byte, which pcapng pads to four, while the 14-byte frames are padded to 16. Its
    // direction is unknown, so the pairing counts it as unframed and puts it in no exchange. The
    // explicit size 1 gives the array its length.
    p.append({t0 + 2000003,
              QByteArray("\x15", 1),
              Direction::Unknown,
              {QStringLiteral("two comments"), QStringLiteral("on one packet")},
              0});
    return p;
}

// The packets go in one write call each. The writer is a local and so is gone before the caller
// opens the path; the caller's dir must outlive every use of the path, since QTemporaryDir removes
// its files when destroyed. Failures use EXPECT because gtest's ASSERT macros cannot return from a
// function with a result.
QString writeSample(const QTemporaryDir& dir, const QString& name) {
    QString path = dir.filePath(name);
    PcapngWriter w;
    QString error;
    const CaptureHeader h = sampleHeader();
    EXPECT_TRUE(w.open(path, sectionFor(h), interfaceFor(h), &error)) << error.toStdString();
    for (const Packet& p : samplePackets()) {
        EXPECT_TRUE(w.write(p, &error)) << error.toStdString();
    }
    return path;
}

// A missing tool is recorded as a failure, not a skip. ADD_FAILURE does not end the test, so the
// callers assert that the path is not empty before they run it.
QString toolPath(const char* name) {
    QString path = findTool(QLatin1String(name));
    if (path.isEmpty()) {
        ADD_FAILURE() << name << " is not on PATH: install the tshark package (scripts/setup test)";
    }
    return path;
}

// Goes the whole way round: the header becomes section and interface blocks, the file is read
// back, and headerFrom rebuilds the header from the section. A new setting that is stored in the
// file needs a non-default value in sampleHeader and a comparison here.
TEST(Pcapng, WhatIsWrittenReadsBackTheSame) {
    QTemporaryDir dir;
    const QString path = writeSample(dir, QStringLiteral("sample.pcapng"));
    PcapngFile file;
    QString error;
    ASSERT_TRUE(readPcapng(path, &file, &error)) << error.toStdString();
    EXPECT_FALSE(file.truncated);
    ASSERT_EQ(file.interfaces.size(), 1);
    EXPECT_EQ(file.interfaces[0].linkType, kLinkType);
    EXPECT_EQ(file.interfaces[0].name, QStringLiteral("/dev/ttyUSB0"));
    EXPECT_EQ(file.interfaces[0].description, QStringLiteral("/dev/ttyUSB0 at 19200 8E1"));
    EXPECT_EQ(file.section.application, QStringLiteral("talmo-host 1.0.0"));

    const QVector<Packet> expected = samplePackets();
    // Has to be fatal: the loop below indexes both lists by the expected size.
    ASSERT_EQ(file.packets.size(), expected.size());
    for (int i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(file.packets[i].timestampUs, expected[i].timestampUs);
        EXPECT_EQ(file.packets[i].data, expected[i].data);
        EXPECT_EQ(file.packets[i].direction, expected[i].direction);
        EXPECT_EQ(file.packets[i].comments, expected[i].comments);
    }

    // Starts out with the defaults, so a key that was not written or not parsed leaves a default
    // here and differs from the sample.
    CaptureHeader back;
    ASSERT_TRUE(headerFrom(file.section, &back, &error)) << error.toStdString();
    const CaptureHeader h = sampleHeader();
    EXPECT_EQ(back.command, h.command);
    EXPECT_EQ(back.items, h.items);
    EXPECT_EQ(back.station, h.station);
    EXPECT_EQ(back.maxFrameWords, h.maxFrameWords);
    EXPECT_EQ(back.multiStation, h.multiStation);
    EXPECT_EQ(back.retries, h.retries);
    EXPECT_EQ(back.stations, h.stations);
    EXPECT_EQ(back.bestPlan, h.bestPlan);
    EXPECT_EQ(back.turnaroundMs, h.turnaroundMs);
    EXPECT_EQ(back.frameGapMs, h.frameGapMs);
    EXPECT_EQ(back.perRequestRetries, h.perRequestRetries);
    EXPECT_EQ(back.demoteAfter, h.demoteAfter);
    EXPECT_EQ(back.demoteForMs, h.demoteForMs);
    EXPECT_EQ(back.verifyWrites, h.verifyWrites);
    EXPECT_EQ(back.wordOrderHighFirst, h.wordOrderHighFirst);
    EXPECT_EQ(back.line, h.line);
    EXPECT_EQ(back.port, h.port);
}

// A header written before most keys existed: those it lacks keep their
// defaults, the stations come from its items, and it says which it held.
TEST(Pcapng, AnOlderHeaderReadsWithTheDefaultsOfWhatItLacks) {
    // Built by hand rather than by sectionFor, which would write today's keys and leave nothing to
    // fall back on.
    SectionInfo old;
    old.comments =
        QStringList{QStringLiteral("talmo.command=read"),  QStringLiteral("talmo.item=D0"),
                    QStringLiteral("talmo.item=2:D100:4"), QStringLiteral("talmo.item=5:M0"),
                    QStringLiteral("talmo.station=1"),     QStringLiteral("talmo.multi-station=0"),
                    QStringLiteral("talmo.line=9600 8E1")};
    CaptureHeader h;
    QString error;
    ASSERT_TRUE(headerFrom(old, &h, &error)) << error.toStdString();
    const CaptureHeader defaults;
    EXPECT_EQ(h.bestPlan, defaults.bestPlan);
    EXPECT_EQ(h.perRequestRetries, defaults.perRequestRetries);
    EXPECT_EQ(h.demoteAfter, defaults.demoteAfter);
    EXPECT_EQ(h.turnaroundMs, defaults.turnaroundMs);
    // The item "2:D100:4" gives station 2 and "5:M0" gives 5. "D0" names no station, so the
    // header's own station 1 stands for it, which makes 1, 2, 5.
    EXPECT_EQ(h.servedStations(), (QVector<int>{1, 2, 5}));
    // has() tells whether the key was in the file, not what it was set to: multi-station is
    // present with the value 0, plan is absent and only shows its default.
    EXPECT_TRUE(h.has("multi-station"));
    EXPECT_FALSE(h.has("plan"));

    // A bad value of a newer key is refused by name, as the older ones are.
    for (const char* bad : {"talmo.plan=fastest", "talmo.stations=2,1", "talmo.demote-for=0",
                            "talmo.retry-budget=", "talmo.word-order=middle"}) {
        // A fresh copy for each value, so that just one bad entry is present and the error can be
        // about no other. A demote-for of 0 is refused here, though the sample header's
        // demoteAfter of 0 is accepted.
        SectionInfo s = old;
        s.comments << QLatin1String(bad);
        EXPECT_FALSE(headerFrom(s, &h, &error)) << bad;
        // The message must hold the whole key=value text, so that a user can find the entry in the
        // file.
        EXPECT_TRUE(error.contains(QLatin1String(bad))) << error.toStdString();
    }
}

// Pairs packets held in memory, so neither writer nor parser takes part. The sample gives two
// exchanges: request and reply, then request and empty reply.
TEST(Pcapng, ExchangesPairEachRequestWithTheReplyAfterIt) {
    PcapngFile file;
    file.interfaces.append(InterfaceInfo{kLinkType, {}, {}, 6});
    file.packets = samplePackets();
    // A reply with no request before it.
    file.packets.prepend(Packet{0, hex("06 30 30"), Direction::Inbound, {}, 0});
    const CapturedLink link = exchangesOf(file);
    // The orphan is the reply put in front; it must not be attached to the request that follows
    // it. The unframed one is the single byte with unknown direction.
    EXPECT_EQ(link.orphanReplies, 1);
    EXPECT_EQ(link.unframed, 1);
    ASSERT_EQ(link.exchanges.size(), 2);
    EXPECT_EQ(link.exchanges[0].number, 1);
    EXPECT_TRUE(link.exchanges[0].hasReply);
    EXPECT_EQ(link.exchanges[0].outcome, QStringLiteral("good"));
    EXPECT_EQ(link.exchanges[0].result, 1);
    // Index 2, not 1: the orphan put in front moved each sample packet up by one.
    EXPECT_EQ(link.exchanges[0].reply, file.packets[2].data);
    EXPECT_TRUE(link.exchanges[1].hasReply);
    EXPECT_TRUE(link.exchanges[1].reply.isEmpty());
    EXPECT_EQ(link.exchanges[1].outcome, QStringLiteral("abandoned"));
    EXPECT_EQ(link.exchanges[1].result, 41);
}

// Read as a stream, a file gives the exchanges it gives read whole, and the
// reader ends where it is told to stop.
TEST(Pcapng, AStreamGivesTheExchangesOfTheWholeFileAndStopsWhenAsked) {
    // The first half compares streaming with whole-file reading on the same sample; the second
    // half uses a long file to see the reader give up early.
    QTemporaryDir dir;
    const QString path = writeSample(dir, QStringLiteral("sample.pcapng"));
    PcapngFile whole;
    QString error;
    ASSERT_TRUE(readPcapng(path, &whole, &error)) << error.toStdString();
    const CapturedLink expected = exchangesOf(whole);
    PcapngReader reader;
    ASSERT_TRUE(reader.open(path, &error)) << error.toStdString();
    EXPECT_EQ(reader.section().application, QStringLiteral("talmo-host 1.0.0"));
    // Draws its packets from the reader through the pointer, so the reader is declared first and
    // outlives it. The reader must be open before the first next().
    ExchangeReader exchanges(&reader);
    QVector<CapturedExchange> got;
    CapturedExchange e;
    while (exchanges.next(&e)) {
        got.append(e);
    }
    // next() returns false at the end of the file and on an error alike; only the empty error text
    // shows that the loop ran to the end.
    EXPECT_TRUE(reader.error().isEmpty()) << reader.error().toStdString();
    ASSERT_EQ(got.size(), expected.exchanges.size());
    for (int i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].request, expected.exchanges[i].request) << i;
        EXPECT_EQ(got[i].reply, expected.exchanges[i].reply) << i;
        EXPECT_EQ(got[i].hasReply, expected.exchanges[i].hasReply) << i;
        EXPECT_EQ(got[i].result, expected.exchanges[i].result) << i;
    }
    // Read after the loop, since the count is complete only when the stream has been used up.
    EXPECT_EQ(exchanges.unframed(), expected.unframed);

    // 5,000 packets; asked to stop at the first look (every 1,024 blocks).
    PcapngWriter w;
    const QString longPath = dir.filePath(QStringLiteral("long.pcapng"));
    const CaptureHeader h = sampleHeader();
    ASSERT_TRUE(w.open(longPath, sectionFor(h), interfaceFor(h), &error));
    // Many copies of one packet in a single write call; the file needs well over 1,024 blocks, or
    // the stop check might not be asked at all.
    ASSERT_TRUE(w.write(QVector<Packet>(5000, samplePackets().at(0)), &error));
    PcapngReader stopped;
    int asked = 0;
    // Set before open. It says stop at the first call, so a second call would show as asked being
    // 2.
    stopped.setStopCheck([&asked] { return ++asked > 0; });
    ASSERT_TRUE(stopped.open(longPath, &error)) << error.toStdString();
    int packets = 0;
    Packet p;
    while (stopped.next(&p)) {
        ++packets;
    }
    EXPECT_EQ(asked, 1);
    EXPECT_LT(packets, 1024);
    // Being stopped is reported as an error with the path in front, which sets it apart from a
    // normal end, where the error stays empty.
    EXPECT_EQ(stopped.error(), longPath + QStringLiteral(": stopped"));
}

// Holds the writer against a second implementation: a mistake made alike in our writer and our
// reader would pass the round trip but not this.
TEST(Pcapng, WiresharkReadsTheFile) {
    TALMO_SKIP_WITHOUT("tshark");
    QTemporaryDir dir;
    const QString path = writeSample(dir, QStringLiteral("sample.pcapng"));
    const QString capinfos = toolPath("capinfos");
    const QString tshark = toolPath("tshark");
    ASSERT_FALSE(capinfos.isEmpty());
    ASSERT_FALSE(tshark.isEmpty());

    // -c prints the packet count, -E the link type and -k the section comment, which carries the
    // header's keys.
    const auto info =
        runTool(capinfos, {QStringLiteral("-c"), QStringLiteral("-E"), QStringLiteral("-k"), path});
    ASSERT_EQ(info.exitCode, 0) << info.err.toStdString();
    EXPECT_TRUE(info.out.contains(QStringLiteral("Number of packets:   5")))
        << info.out.toStdString();
    EXPECT_TRUE(info.out.contains(QStringLiteral("USER 0"))) << info.out.toStdString();
    EXPECT_TRUE(info.out.contains(QStringLiteral("talmo.item=X17"))) << info.out.toStdString();

    const auto fields =
        runTool(tshark, {QStringLiteral("-r"), path, QStringLiteral("-T"), QStringLiteral("fields"),
                         QStringLiteral("-e"), QStringLiteral("frame.len"), QStringLiteral("-e"),
                         QStringLiteral("frame.time_epoch"), QStringLiteral("-e"),
                         QStringLiteral("frame.packet_flags_direction"), QStringLiteral("-e"),
                         QStringLiteral("frame.comment")});
    ASSERT_EQ(fields.exitCode, 0) << fields.err.toStdString();
    // trimmed() drops the last newline, but would also take tabs at the very end. The last sample
    // packet must therefore keep a comment, or its line would come out with fewer fields.
    const QStringList lines = fields.out.trimmed().split(QLatin1Char('\n'));
    const QVector<Packet> expected = samplePackets();
    ASSERT_EQ(lines.size(), expected.size()) << fields.out.toStdString();
    for (int i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(lines[i].toStdString());
        // Fields come in the order of the -e options: length, time, direction, comment. split
        // keeps empty parts, so the third packet, without a comment, still gives four.
        const QStringList f = lines[i].split(QLatin1Char('\t'));
        ASSERT_GE(f.size(), 4);
        EXPECT_EQ(f[0].toInt(), expected[i].data.size());
        // Seconds with nine decimals: the microseconds and three zeros.
        const QString us =
            QString::number(expected[i].timestampUs % 1000000).rightJustified(6, QLatin1Char('0'));
        // Compared as text because a double cannot hold a present-day time to nine decimals. The
        // first packet gives "1767225600.123457000".
        EXPECT_EQ(f[1].toStdString(),
                  QString::number(expected[i].timestampUs / 1000000).toStdString() + "." +
                      us.toStdString() + "000");
        const int direction = static_cast<int>(expected[i].direction);
        // The numbers of Direction must equal pcapng's direction bits: 0 unknown, 1 inbound, 2
        // outbound. For an unknown direction tshark is expected to print nothing; an outbound
        // packet gives 0x00000002.
        EXPECT_EQ(f[2].toStdString(),
                  direction == 0 ? std::string() : "0x0000000" + std::to_string(direction));
        // tshark joins several comments with a comma, so the last packet reads "two comments,on
        // one packet".
        EXPECT_EQ(f[3], expected[i].comments.join(QLatin1Char(',')));
    }
}

TEST(Pcapng, AFileCutAnywhereOpensWithThePacketsBeforeTheCut) {
    TALMO_SKIP_WITHOUT("tshark");
    QTemporaryDir dir;
    const QString path = writeSample(dir, QStringLiteral("whole.pcapng"));
    QFile whole(path);
    ASSERT_TRUE(whole.open(QIODevice::ReadOnly));
    const QByteArray bytes = whole.readAll();
    PcapngFile full;
    QString error;
    ASSERT_TRUE(parsePcapng(bytes, &full, &error));

    // The ends of the blocks, from their length fields (little-endian).
    QVector<int> blockEnds;
    for (int at = 0; at + 8 <= bytes.size();) {
        // Bytes 4 to 7 of a block hold its total length. The cast to unsigned matters: where char
        // is signed, a byte of 0x80 or more would turn negative and spoil the sum.
        const auto b = [&](int i) { return static_cast<uint8_t>(bytes.at(at + 4 + i)); };
        at += b(0) | (b(1) << 8) | (b(2) << 16) | (b(3) << 24);
        blockEnds.append(at);
    }
    ASSERT_EQ(blockEnds.size(), 2 + 5); // section, interface, packets
    // The lengths must lead exactly to the end of the file; the loops below rely on it to stay
    // inside blockEnds.
    ASSERT_EQ(blockEnds.last(), bytes.size());
    const int firstPacketAt = blockEnds[1];
    // Every cut inside the packets: the reader keeps the whole blocks before it.
    for (int cut = firstPacketAt; cut < bytes.size(); ++cut) {
        SCOPED_TRACE(cut);
        PcapngFile part;
        ASSERT_TRUE(parsePcapng(bytes.left(cut), &part, &error)) << error.toStdString();
        int whole = 0;
        // Counts the packet blocks that end at or before the cut. A cut at the first packet's
        // start gives 0, one exactly at its end gives 1. The index stays in range because cut is
        // less than the last end.
        while (blockEnds[2 + whole] <= cut) {
            ++whole;
        }
        ASSERT_EQ(part.packets.size(), whole);
        // A cut exactly between two blocks looks like a complete, shorter file, so truncated must
        // be false there and true at every other place.
        EXPECT_EQ(part.truncated, !blockEnds.contains(cut));
        for (int i = 0; i < whole; ++i) {
            EXPECT_EQ(part.packets[i].data, full.packets[i].data);
            EXPECT_EQ(part.packets[i].comments, full.packets[i].comments);
        }
    }

    // tshark opens a file cut in the middle of its third packet and shows the
    // two before it.
    const int cutInThird = blockEnds[3] + 10;
    const QString cutPath = dir.filePath(QStringLiteral("cut.pcapng"));
    QFile cutFile(cutPath);
    ASSERT_TRUE(cutFile.open(QIODevice::WriteOnly));
    cutFile.write(bytes.left(cutInThird));
    // Closing writes out what QFile still buffers; tshark, a separate process, would otherwise see
    // less than the intended cut.
    cutFile.close();
    const QString tshark = toolPath("tshark");
    ASSERT_FALSE(tshark.isEmpty());
    const auto run = runTool(tshark, {QStringLiteral("-r"), cutPath, QStringLiteral("-T"),
                                      QStringLiteral("fields"), QStringLiteral("-e"),
                                      QStringLiteral("frame.number")});
    EXPECT_EQ(run.out.trimmed(), QStringLiteral("1\n2")) << run.err.toStdString();
    // The exit code is not checked; what matters is that the two whole packets are listed and that
    // tshark itself names the cut.
    EXPECT_TRUE(run.err.contains(QStringLiteral("cut short"))) << run.err.toStdString();
}

// The counterpart of the cut test: there parsing succeeds and sets truncated, here it must return
// false with a reason.
TEST(Pcapng, DamageThatIsNoCutIsRefused) {
    QTemporaryDir dir;
    QFile f(writeSample(dir, QStringLiteral("sample.pcapng")));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray bytes = f.readAll();
    PcapngFile out;
    QString error;
    const struct {
        const char* what;
        QByteArray bytes;
    } cases[] = {
        {"not pcapng at all", QByteArray("hello, this is plain text of some length")},
        {"classic pcap", hex("D4 C3 B2 A1 02 00 04 00 00 00 00 00 00 00 00 00 FF FF 00 00 93 00 "
                             "00 00 00 00 00 00")},
        {"a block length of 5",
         [&] {
             QByteArray d = bytes;
             d[4] = static_cast<char>(5); // the section header's length field
             // Clears the upper three bytes so that the little-endian length is exactly 5, less
             // than the 12 bytes of the smallest block and no multiple of four.
             d[5] = d[6] = d[7] = 0;
             return d;
         }()},
        {"lengths that disagree",
         [&] {
             QByteArray d = bytes;
             // The last four bytes of the file repeat the length of the last block. Adding 4 keeps
             // the value a multiple of four, so only the mismatch with the leading length can give
             // it away.
             d[static_cast<int>(bytes.size()) - 4] = static_cast<char>(d.at(d.size() - 4) + 4);
             return d;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(parsePcapng(c.bytes, &out, &error));
        EXPECT_FALSE(error.isEmpty());
    }
}

#if defined(Q_OS_UNIX)
// A full disk: the request and its reply that do not fit are not in the file
// at all, the error names the system's reason, and the file reads back whole.
TEST(Pcapng, ARequestWithItsReplyThatDoesNotFitLeavesNothingBehind) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("full.pcapng"));
    PcapngWriter w;
    QString error;
    const CaptureHeader h = sampleHeader();
    ASSERT_TRUE(w.open(path, sectionFor(h), interfaceFor(h), &error)) << error.toStdString();
    const QVector<Packet> packets = samplePackets();
    // Request and reply are passed in one call, since the promise under test is about a call as a
    // whole: either all its packets are in the file or none.
    const QVector<Packet> first{packets[0], packets[1]};
    ASSERT_TRUE(w.write(first, &error)) << error.toStdString();
    // Taken from the file system while the writer is still open, so the first pair must have
    // reached the file by now.
    const qint64 whole = QFileInfo(path).size();
    {
        // Room for the request, not for its reply.
        const talmo::test::FileSizeLimit limit(static_cast<rlim_t>(whole + 60));
        // Without this check a limit that could not be set would look like a writer that ignores
        // it. The braces around end the limit before the file is read back.
        ASSERT_TRUE(limit.set());
        EXPECT_FALSE(w.write(QVector<Packet>{packets[2], packets[3]}, &error));
    }
    EXPECT_EQ(error, QStringLiteral("cannot write the capture %1: File too large").arg(path));
    EXPECT_EQ(w.lastReason(), QStringLiteral("File too large"));
    // The request alone would have fitted, so an unchanged size shows that no part of the failed
    // pair stayed behind.
    EXPECT_EQ(QFileInfo(path).size(), whole);
    PcapngFile file;
    ASSERT_TRUE(readPcapng(path, &file, &error)) << error.toStdString();
    EXPECT_FALSE(file.truncated);
    ASSERT_EQ(file.packets.size(), 2);
    EXPECT_EQ(file.packets[1].data, packets[1].data);
}
#endif

} // namespace
