// The line's bytes as the tools show them, end to end, and monitor under a
// flood:
// - frames holding "%1".."%99", "%L1", "%%" and bytes outside printable
//   ASCII show exactly, with the fields after them in their place, in
//   monitor's lines and capture, in --trace, --trace-file, serve's
//   /api/trace and the host's capture (a PLC of the test's own on a
//   pseudo-terminal answers with them);
// - monitor fed a flood of bytes that form no frame and of frames, while its
//   standard output is not read, keeps its memory bounded, ends by itself
//   after --duration, and tells how many bytes it did not show: bytes read =
//   bytes shown + bytes not shown.
#include "host_process.h"
#include "pcapng.h"

#include "pty.h"
#include "pty_client.h"

#include <QElapsedTimer>
#include <QSet>
#include <QStandardPaths>
#include <QThread>

#include <atomic>
#include <fcntl.h>
#include <iostream>
#include <limits>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using talmo::capture::Direction;
using talmo::capture::Packet;
using talmo::capture::PcapngFile;

// ---- the frames --------------------------------------------------------------------

// "%1%2...%99": every placeholder arg() knows.
QByteArray allPlaceholders() {
    QByteArray out;
    for (int i = 1; i <= 99; ++i) {
        out += '%' + QByteArray::number(i);
    }
    return out;
}

// Replies of 42 bytes, the length of the reply to a read of 8 words (ACK, 6
// characters, 32 data characters, ETX, 2 checksum characters), holding what
// arg() would read as placeholders and bytes outside printable ASCII. None
// holds STX, ETX, ACK or NAK inside, nor a space.
QVector<QByteArray> replyRows() {
    QVector<QByteArray> bodies;
    const QByteArray all = allPlaceholders();
    for (int at = 0; at < all.size(); at += 38) {
        bodies << all.mid(at, 38);
    }
    bodies << QByteArray("%L1%%%L2%%%0%%%%1%1%");
    bodies << QByteArray("\x80\x81\x9B\xA0\xC3\xA9\xFE\xFF"
                         "\x00\x01\x04\x05\x07\x08\x09\x0A\x0D\x1B\x1F\x7F"
                         "<%1>",
                         24);
    const QByteArray sums[] = {"%1", "%%", "%0", "\xFF\x80"};
    QVector<QByteArray> rows;
    for (int i = 0; i < bodies.size(); ++i) {
        const QByteArray body = bodies[i].leftJustified(38, '0');
        rows << QByteArray(1, '\x06') + body + '\x03' + sums[i % 4];
    }
    return rows;
}

// Requests with placeholders for monitor to hear: a read of 8 words (its
// reply is 42 bytes), a write whose data is "%1%2%L1%%", a command "%1".
QVector<QByteArray> requestRows() {
    return {QByteArray("\x02"
                       "0151000010\x03"
                       "%1"),
            QByteArray("\x02"
                       "0161000002%1%2%L1%%\x03"
                       "00"),
            QByteArray("\x02"
                       "01%1000002\x03"
                       "%%")};
}

// A byte count from the readable text of a frame: one per <NAME> or <0xNN>,
// one per other character.
int64_t bytesOfReadable(const QString& text) {
    int64_t n = 0;
    for (int i = 0; i < text.size(); ++i, ++n) {
        if (text.at(i) == QLatin1Char('<')) {
            const int end = text.indexOf(QLatin1Char('>'), i);
            i = end < 0 ? i : end;
        }
    }
    return n;
}

// A new pseudo-terminal pair whose descriptors the programs the test starts
// do not inherit; false (with a failure) when none could be opened.
bool openLine(talmo::sim::PtyPair* line) {
    QString error;
    const bool ok = talmo::sim::openPtyPair(line, &error);
    EXPECT_TRUE(ok) << error.toStdString();
    for (int fd : {line->master, line->terminal}) {
        if (fd >= 0) {
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
    }
    return ok;
}

// ---- a PLC of the test's own ---------------------------------------------------------

// Answers each request (STX to ETX and two characters) on a pseudo-terminal
// with the next of `rows`, in turn.
class RowPlc {
public:
    explicit RowPlc(QVector<QByteArray> rows) : rows_(std::move(rows)) {
        ok_ = openLine(&pty_);
        if (ok_) {
            thread_ = std::thread([this] { serve(); });
        }
    }
    ~RowPlc() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        talmo::sim::closePtyPair(&pty_);
    }
    bool ok() const { return ok_; }
    QString path() const { return pty_.path; }
    int answered() const { return answered_.load(); }

private:
    void serve() {
        QByteArray pending;
        char buffer[512];
        while (!stop_) {
            pollfd p{pty_.master, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) {
                continue;
            }
            const ssize_t n = ::read(pty_.master, buffer, sizeof buffer);
            if (n <= 0) {
                continue;
            }
            pending.append(buffer, static_cast<int>(n));
            for (;;) {
                const int stx = static_cast<int>(pending.indexOf('\x02'));
                const int etx = stx < 0 ? -1 : static_cast<int>(pending.indexOf('\x03', stx));
                if (etx < 0 || etx + 2 >= pending.size()) {
                    break;
                }
                pending.remove(0, etx + 3);
                const int i = answered_.load();
                talmo::test::writeAll(pty_.master, rows_[i % rows_.size()]);
                answered_.store(i + 1);
            }
        }
    }
    QVector<QByteArray> rows_;
    bool ok_ = false;
    talmo::sim::PtyPair pty_;
    std::atomic<bool> stop_{false};
    std::atomic<int> answered_{0};
    std::thread thread_;
};

// The host reads D0..D7 of station 1 over and over; every reply is bad, so
// each is retried (30 times) and no station is demoted.
QStringList hostLine(const QString& port) {
    return {QStringLiteral("--port"),
            port,
            QStringLiteral("--retries"),
            QStringLiteral("30"),
            QStringLiteral("--demote-after"),
            QStringLiteral("0"),
            QStringLiteral("--max-frame-words"),
            QStringLiteral("8")};
}

// "     12 ms #3 RX <ACK>...  ACK data ... -> DataCom 0 (failed, retrying, reply in 4 ms)":
// the reply's readable text, with every field after it where it belongs.
const QRegularExpression kTracedReply(QStringLiteral(
    R"(^ *\d+ ms #\d+ RX (\S+)  ACK data \S+ sum \S+ WRONG \(expected [0-9A-F]{2}\) -> DataCom (-?\d+) \((failed, retrying|abandoned: [a-z ]+ \(\d+\)), reply in \d+ ms\)$)"));

// Checks every traced reply in `trace` is one of `rows` and every row was
// traced, with the trace's other fields in place.
void expectRowsTraced(const QString& trace, const QVector<QByteArray>& rows) {
    QSet<QString> wanted;
    for (const QByteArray& row : rows) {
        wanted.insert(readable(row));
    }
    QSet<QString> seen;
    int lines = 0;
    for (const QString& line : trace.split(QLatin1Char('\n'))) {
        if (!line.contains(QLatin1String(" RX "))) {
            continue;
        }
        ++lines;
        const QRegularExpressionMatch m = kTracedReply.match(line);
        ASSERT_TRUE(m.hasMatch()) << line.toStdString();
        EXPECT_TRUE(wanted.contains(m.captured(1))) << line.toStdString();
        EXPECT_TRUE(m.captured(3) == QLatin1String("failed, retrying") ||
                    m.captured(3).startsWith(QLatin1String("abandoned: bad reply")))
            << line.toStdString();
        seen.insert(m.captured(1));
    }
    EXPECT_GE(lines, rows.size());
    EXPECT_EQ(seen, wanted);
}

// Every inbound packet of a host's capture holds one of `rows` exactly, and
// every row is there; the comments read as the host writes them.
void expectRowsCaptured(const QString& path, const QVector<QByteArray>& rows) {
    PcapngFile file;
    QString error;
    ASSERT_TRUE(talmo::capture::readPcapng(path, &file, &error)) << error.toStdString();
    QSet<QByteArray> seen;
    const QRegularExpression comment(QStringLiteral(
        R"(^talmo exchange=\d+ (job=\w+ block=D0\.\.D7|outcome=\w+ result=-?\d+)$)"));
    int inbound = 0;
    for (const Packet& p : file.packets) {
        for (const QString& c : p.comments) {
            EXPECT_TRUE(comment.match(c).hasMatch()) << c.toStdString();
        }
        if (p.direction != Direction::Inbound) {
            continue;
        }
        ++inbound;
        EXPECT_TRUE(rows.contains(p.data)) << p.data.toHex().toStdString();
        seen.insert(p.data);
    }
    EXPECT_GE(inbound, rows.size());
    EXPECT_EQ(seen.size(), rows.size());
}

// ---- placeholders in the host's trace, its capture and the page's trace ---------------

TEST(FrameTextEndToEnd, ReadTraceShowsRepliesHoldingPlaceholdersExactly) {
    const QVector<QByteArray> rows = replyRows();
    RowPlc plc(rows);
    ASSERT_TRUE(plc.ok());
    QTemporaryDir dir;
    const QString capture = dir.filePath(QStringLiteral("read.pcapng"));
    // 31 attempts of one request, each answered by the next row.
    const Result r = runHost(QStringList{QStringLiteral("read"), QStringLiteral("--trace"),
                                         QStringLiteral("--capture"), capture} +
                             hostLine(plc.path()) + QStringList{QStringLiteral("D0:8")});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(plc.answered(), 31) << r.err.toStdString();
    expectRowsTraced(r.err, rows);
    expectRowsCaptured(capture, rows);
}

#if defined(TALMO_HOST_HAS_SERVE) // serve is built with Qt 6 only
TEST(FrameTextEndToEnd, ServeTraceFileAndApiTraceShowRepliesHoldingPlaceholdersExactly) {
    const QVector<QByteArray> rows = replyRows();
    RowPlc plc(rows);
    ASSERT_TRUE(plc.ok());
    QTemporaryDir dir;
    const QString traceFile = dir.filePath(QStringLiteral("trace.txt"));
    QProcess serve;
    serve.start(kHost, QStringList{QStringLiteral("--driver"), kDriver, QStringLiteral("serve"),
                                   QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"),
                                   QStringLiteral("--trace-file"), traceFile} +
                           hostLine(plc.path()) + QStringList{QStringLiteral("D0:8")});
    QString seen;
    ASSERT_TRUE(waitForOutput(serve, QProcess::StandardOutput,
                              QRegularExpression(QStringLiteral("serving (http://\\S+)/")), &seen))
        << seen.toStdString() << serve.readAllStandardError().toStdString();
    const QString url =
        QRegularExpression(QStringLiteral("serving (http://\\S+)/")).match(seen).captured(1);
    const QDeadlineTimer deadline(20000);
    while (plc.answered() < 2 * rows.size() && !deadline.hasExpired()) {
        QThread::msleep(20);
    }
    ASSERT_GE(plc.answered(), 2 * rows.size());
    // The page's trace, as the browser fetches it: curl, the real client.
    const QString curl = QStandardPaths::findExecutable(QStringLiteral("curl"));
    ASSERT_FALSE(curl.isEmpty()) << "curl is not on PATH: scripts/setup test installs it";
    QProcess get;
    get.start(curl, {QStringLiteral("-sS"), QStringLiteral("--max-time"), QStringLiteral("10"),
                     url + QStringLiteral("/api/trace")});
    const Result fetched = finish(get);
    ASSERT_EQ(fetched.exitCode, 0) << fetched.err.toStdString();
    serve.terminate();
    const Result served = finish(serve);
    ASSERT_TRUE(served.finished);

    QSet<QString> wanted;
    for (const QByteArray& row : rows) {
        wanted.insert(readable(row));
    }
    QSet<QString> replies;
    const QJsonArray exchanges =
        parseJson(fetched.out).value(QStringLiteral("exchanges")).toArray();
    for (const auto& v : exchanges) {
        const QJsonObject e = v.toObject();
        EXPECT_EQ(e.value(QStringLiteral("block")).toString(), QStringLiteral("D0..D7"));
        // The read of D0..D7 (device address 1C00, 16 bytes).
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^<STX>01511C0010<ETX>[0-9A-F]{2}$"))
                        .match(e.value(QStringLiteral("request")).toString())
                        .hasMatch())
            << e.value(QStringLiteral("request")).toString().toStdString();
        const QString reply = e.value(QStringLiteral("reply")).toString();
        EXPECT_TRUE(wanted.contains(reply)) << reply.toStdString();
        replies.insert(reply);
    }
    EXPECT_EQ(replies, wanted) << fetched.out.toStdString();

    QFile trace(traceFile);
    ASSERT_TRUE(trace.open(QIODevice::ReadOnly));
    expectRowsTraced(QString::fromUtf8(trace.readAll()), rows);
}
#endif

// ---- texts from the user ----------------------------------------------------------------

// Options, file names and write texts holding placeholders show as given in
// the messages and outputs of both tools, with the rest of the text in place.
TEST(FrameTextEndToEnd, TextsFromTheUserShowAsGiven) {
    QTemporaryDir dir;
    const QString items = dir.filePath(QStringLiteral("%1%2.items"));
    const QString memory = dir.filePath(QStringLiteral("%1.txt"));
    for (const auto& [path, content] :
         {std::pair{items, QByteArray("D0\0\n", 4)}, std::pair{memory, QByteArray("D%1=5\n")}}) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
    }
    Simulator sim;
    ASSERT_FALSE(sim.path().isEmpty());
    struct Case {
        QString program;
        QStringList args;
        int exitCode;
        QString expected; // in standard output or error
    };
    const Case cases[] = {
        {kHost,
         {QStringLiteral("scan"), QStringLiteral("--stations"), QStringLiteral("%1x")},
         2,
         QStringLiteral("bad --stations '%1x': '%1x' is not a station number or a range "
                        "FIRST-LAST (numbers and ranges from 0 to 255, e.g. 0-255 or 1,2,5-9)")},
        {kHost,
         {QStringLiteral("read"), QStringLiteral("--retries"), QStringLiteral("%1"),
          QStringLiteral("D0")},
         2,
         QStringLiteral("bad retry count '%1' for --retries (0 to 1000)")},
        {kHost,
         {QStringLiteral("read"), QStringLiteral("--items"), items},
         2,
         items + QStringLiteral(":1: NUL byte in the line")},
        {kSim,
         {QStringLiteral("--memory"), memory},
         1,
         memory + QStringLiteral(":1: bad D address '%1' (0 to 8999)")},
        {kHost,
         {QStringLiteral("--driver"), kDriver, QStringLiteral("write"), QStringLiteral("--port"),
          sim.path(), QStringLiteral("D0:4@str=%1%2")},
         0,
         QStringLiteral("D0:4@str=%1%2: written and read back (1 frame)")},
        {kHost,
         {QStringLiteral("--driver"), kDriver, QStringLiteral("write"), QStringLiteral("--port"),
          sim.path(), QStringLiteral("--write-mode"), QStringLiteral("1"),
          QStringLiteral("D0:4@str=%1%2")},
         0,
         QStringLiteral("D0:4@str=%1%2: stored in the driver's image only (write mode 1); "
                        "nothing sent")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(QLatin1Char(' ')).toStdString());
        QProcess p;
        p.start(c.program, c.args);
        const Result r = finish(p);
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err.toStdString();
        EXPECT_TRUE(r.out.contains(c.expected) || r.err.contains(c.expected))
            << r.out.toStdString() << r.err.toStdString();
    }
}

// ---- monitor ------------------------------------------------------------------------

// Starts monitor with `args` and waits until it listens.
bool startMonitor(QProcess* monitor, const QStringList& args) {
    monitor->start(kHost, QStringList{QStringLiteral("monitor")} + args);
    QString seen;
    const bool listening = waitForOutput(*monitor, QProcess::StandardError,
                                         QRegularExpression(QStringLiteral("listening on")), &seen);
    EXPECT_TRUE(listening) << seen.toStdString();
    return listening;
}

// Ends the monitor and its line: what it printed, with `shown` (the output
// already taken while waiting) first.
Result stopMonitor(QProcess* monitor, const QString& shown, talmo::sim::PtyPair* line) {
    monitor->terminate();
    Result r = finish(*monitor);
    r.out.prepend(shown);
    talmo::sim::closePtyPair(line);
    return r;
}

TEST(MonitorEndToEnd, ShowsAndCapturesFramesHoldingPlaceholdersExactly) {
    talmo::sim::PtyPair line;
    ASSERT_TRUE(openLine(&line));
    QTemporaryDir dir;
    const QString capture = dir.filePath(QStringLiteral("monitor.pcapng"));
    QString error;
    QProcess monitor;
    ASSERT_TRUE(startMonitor(
        &monitor, {QStringLiteral("--port"), line.path, QStringLiteral("--capture"), capture}));
    // A request, its reply, and bytes that form no frame, for every row.
    const QVector<QByteArray> replies = replyRows();
    const QVector<QByteArray> requests = requestRows();
    const QByteArray garbage("%1%2\x80%%\x7F%L1", 11);
    QVector<QByteArray> frames;
    for (int i = 0; i < replies.size(); ++i) {
        frames << requests[i % requests.size()] << replies[i] << garbage;
    }
    for (const QByteArray& f : frames) {
        ASSERT_TRUE(talmo::test::writeAll(line.master, f));
    }
    // Every frame's line is out once the last piece's gap has passed.
    QString shown;
    EXPECT_TRUE(waitForOutput(
        monitor, QProcess::StandardOutput,
        QRegularExpression(
            QStringLiteral("(?:[\\s\\S]*?bytes that form no frame\\]\\n){%1}").arg(replies.size())),
        &shown))
        << shown.toStdString();
    Result r = stopMonitor(&monitor, shown, &line);
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();

    // One line per frame, in order, each with the frame's text in its place
    // and the fields after it where they belong.
    QStringList lines;
    for (const QString& l : r.out.split(QLatin1Char('\n'))) {
        if (l.contains(QLatin1String(" TX ")) || l.contains(QLatin1String(" RX ")) ||
            l.contains(QLatin1String(" ?? "))) {
            lines << l;
        }
    }
    ASSERT_EQ(lines.size(), frames.size()) << r.out.toStdString();
    const QRegularExpression at(QStringLiteral("^ *\\d+ ms "));
    const QRegularExpression replyEnd(QStringLiteral(" sum \\S+ WRONG \\(expected [0-9A-F]{2}\\) "
                                                     "\\(reply in \\d+\\.\\d ms\\)$"));
    for (int i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        const QString& l = lines[i];
        ASSERT_TRUE(at.match(l).hasMatch()) << l.toStdString();
        const QString rest = l.mid(at.match(l).capturedLength());
        const QString n = QString::number(i / 3 + 1);
        const QString text = readable(frames[i]);
        switch (i % 3) {
        case 0:
            EXPECT_TRUE(rest.startsWith(QStringLiteral("#") + n + QStringLiteral(" TX ") + text +
                                        QStringLiteral("  station 1 cmd ")))
                << l.toStdString();
            break;
        case 1:
            EXPECT_TRUE(rest.startsWith(QStringLiteral("#") + n + QStringLiteral(" RX ") + text +
                                        QStringLiteral("  ")))
                << l.toStdString();
            EXPECT_TRUE(replyEnd.match(rest).hasMatch()) << l.toStdString();
            break;
        default:
            EXPECT_EQ(rest, QStringLiteral("?? ") + text +
                                QStringLiteral("  [11 bytes that form no frame]"));
        }
    }
    // The issue's frame in full: the reply to the read of 8 words.
    EXPECT_TRUE(lines[1].contains(
        QStringLiteral(" #1 RX ") + readable(replies[0]) + QStringLiteral("  ACK data ") +
        QString::fromLatin1(replies[0].mid(7, 32)) + QStringLiteral(" sum %1 WRONG (expected ")))
        << lines[1].toStdString();

    PcapngFile file;
    ASSERT_TRUE(talmo::capture::readPcapng(capture, &file, &error)) << error.toStdString();
    ASSERT_EQ(file.packets.size(), frames.size());
    const char* const kinds[] = {"request", "reply", "unframed"};
    for (int i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(file.packets[i].data, frames[i]);
        EXPECT_EQ(file.packets[i].comments,
                  QStringList{QStringLiteral("talmo monitor kind=") + QLatin1String(kinds[i % 3])});
    }
}

// The bytes the flood sends: pieces of ETX (no frame), then requests and
// replies, over and over.
QByteArray floodPiece() {
    QByteArray piece(32 * 1024, '\x03');
    const QByteArray request = requestRows().at(0);
    const QByteArray reply = replyRows().at(0);
    for (int i = 0; i < 200; ++i) {
        piece += request + reply;
    }
    return piece;
}

// Writes flood pieces to `fd` for `forMs` or until `atMost` bytes went;
// returns how many bytes went.
int64_t flood(int fd, qint64 forMs, int64_t atMost) {
    const QByteArray piece = floodPiece();
    const QDeadlineTimer end(forMs);
    int64_t sent = 0;
    while (!end.hasExpired() && sent < atMost && talmo::test::writeAll(fd, piece)) {
        sent += piece.size();
    }
    return sent;
}

// monitor's arguments for listening on `line` for `seconds`.
QStringList durationArgs(const talmo::sim::PtyPair& line, int seconds) {
    return {QStringLiteral("--port"), line.path, QStringLiteral("--duration"),
            QString::number(seconds)};
}

// "bytes read: N; shown: M; not shown (output fell behind): D in F frames"
struct ShownCounts {
    int64_t read = -1, shown = -1, dropped = -1, frames = -1;
};
ShownCounts shownCounts(const QString& out) {
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("bytes read: (\\d+); shown: (\\d+); not shown \\(output "
                                          "fell behind\\): (\\d+) in (\\d+) frames"))
            .match(out);
    ShownCounts c;
    if (m.hasMatch()) {
        c = {m.captured(1).toLongLong(), m.captured(2).toLongLong(), m.captured(3).toLongLong(),
             m.captured(4).toLongLong()};
    }
    return c;
}

// Lines of frames in monitor's output: the bytes they show, frame by frame.
int64_t bytesShownIn(const QString& out) {
    int64_t n = 0;
    const QRegularExpression frameLine(
        QStringLiteral("^ *\\d+ ms (?:#\\d+ )?(?:TX|RX|\\?\\?) (\\S+)  "));
    for (const QString& l : out.split(QLatin1Char('\n'))) {
        const QRegularExpressionMatch m = frameLine.match(l);
        if (m.hasMatch()) {
            n += bytesOfReadable(m.captured(1));
        }
    }
    return n;
}

TEST(MonitorEndToEnd, AFloodWhileNobodyReadsKeepsMemoryBoundedAndCountsWhatWasNotShown) {
    talmo::sim::PtyPair line;
    ASSERT_TRUE(openLine(&line));
    constexpr int kDurationS = 5;
    QElapsedTimer clock;
    clock.start();
    QProcess monitor;
    // Under AddressSanitizer freed memory is held back (256 MiB by default):
    // a small quarantine leaves monitor's own memory to be measured. Other
    // builds take no notice.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const QString asan = env.value(QStringLiteral("ASAN_OPTIONS"));
    env.insert(QStringLiteral("ASAN_OPTIONS"),
               (asan.isEmpty() ? QString() : asan + QLatin1Char(':')) +
                   QStringLiteral("quarantine_size_mb=16"));
    monitor.setProcessEnvironment(env);
    ASSERT_TRUE(startMonitor(&monitor, durationArgs(line, kDurationS)));
    // 2.5 s of flood while the test reads nothing of monitor's standard
    // output (a pipe of 64 KiB), so that its lines cannot all go out.
    const int64_t sent = flood(line.master, 2500, std::numeric_limits<int64_t>::max());
    const Result r = finish(monitor);
    const qint64 tookMs = clock.elapsed();
    talmo::sim::closePtyPair(&line);
    ASSERT_TRUE(r.finished) << "monitor did not end after --duration";
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();

    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    const int64_t peakKb = usage.ru_maxrss;
    std::cout << "flood of " << sent << " bytes: monitor's peak RSS " << peakKb / 1024
              << " MiB, ended " << tookMs << " ms after it started (--duration " << kDurationS
              << ")\n";
    EXPECT_LT(peakKb, 200 * 1024);
    EXPECT_LT(tookMs, (kDurationS + 10) * 1000);

    const ShownCounts c = shownCounts(r.out);
    ASSERT_GE(c.read, 0) << r.out.right(2000).toStdString();
    EXPECT_EQ(c.read, sent);
    EXPECT_EQ(c.shown + c.dropped, c.read);
    EXPECT_GT(c.dropped, 0) << "the output kept up: the test shows nothing";
    EXPECT_GT(c.shown, 0);
    EXPECT_GT(c.frames, 0);
    EXPECT_TRUE(r.err.contains(
        QStringLiteral("standard output did not keep up: %1 of the %2 bytes "
                       "read (%3 frames) were not shown")
            .arg(QString::number(c.dropped), QString::number(c.read), QString::number(c.frames))))
        << r.err.toStdString();
    // What was shown adds up to the count shown: each line's frame, byte by byte.
    EXPECT_EQ(bytesShownIn(r.out), c.shown);
}

TEST(MonitorEndToEnd, AnOutputNobodyEverReadsDoesNotHoldUpTheEnd) {
    talmo::sim::PtyPair line;
    ASSERT_TRUE(openLine(&line));
    // Standard output is a FIFO that the test reads only once monitor ended.
    QTemporaryDir dir;
    const QString fifo = dir.filePath(QStringLiteral("out"));
    ASSERT_EQ(::mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
    const int reader = ::open(fifo.toLocal8Bit().constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    constexpr int kDurationS = 4;
    QElapsedTimer clock;
    clock.start();
    QProcess monitor;
    monitor.setStandardOutputFile(fifo);
    ASSERT_TRUE(startMonitor(&monitor, durationArgs(line, kDurationS)));
    // 4 MiB: some 20 Mi characters of lines, far more than the queue and the
    // FIFO hold, however fast or slow this build is.
    const int64_t sent = flood(line.master, 20000, 4 * 1024 * 1024);
    const Result r = finish(monitor);
    const qint64 tookMs = clock.elapsed();
    talmo::sim::closePtyPair(&line);
    QByteArray out;
    char buffer[65536];
    for (ssize_t n; (n = ::read(reader, buffer, sizeof buffer)) > 0;) {
        out.append(buffer, static_cast<int>(n));
    }
    ::close(reader);
    ASSERT_TRUE(r.finished) << "monitor did not end after --duration";
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    std::cout << "output never read: monitor ended " << tookMs
              << " ms after it started (--duration " << kDurationS << ")\n";
    EXPECT_LT(tookMs, (kDurationS + 10) * 1000);
    // The statistics on standard output if it took them, else on standard
    // error; what was shown is on standard output.
    const QString shown = QString::fromLocal8Bit(out);
    ShownCounts c = shownCounts(shown);
    if (c.read < 0) {
        c = shownCounts(r.err);
        EXPECT_TRUE(r.err.contains(QStringLiteral("standard output takes nothing")))
            << r.err.toStdString();
    }
    ASSERT_GE(c.read, 0) << r.err.toStdString();
    EXPECT_EQ(c.read, sent);
    EXPECT_EQ(c.shown + c.dropped, c.read);
    EXPECT_GT(c.dropped, 0);
    EXPECT_EQ(bytesShownIn(shown), c.shown);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// A station that never replied has no reply time: its statistics line says
// "-" where a replying one gives mean and max.
TEST(MonitorEndToEnd, AStationThatNeverRepliedHasNoReplyTime) {
    talmo::sim::PtyPair line;
    ASSERT_TRUE(openLine(&line));
    QProcess monitor;
    ASSERT_TRUE(startMonitor(&monitor, {QStringLiteral("--port"), line.path}));
    // A read of D0..D1 from station 1, its checksum right: the sum of the
    // bytes after STX up to ETX, low byte in hex.
    QByteArray request = QByteArrayLiteral("\x02") + "01511C0004" + '\x03';
    int sum = 0;
    for (qsizetype i = 1; i < request.size(); ++i) {
        sum += static_cast<unsigned char>(request.at(i));
    }
    request += QByteArray::number(sum & 0xFF, 16).rightJustified(2, '0').toUpper();
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(talmo::test::writeAll(line.master, request));
    }
    QString shown;
    EXPECT_TRUE(waitForOutput(monitor, QProcess::StandardOutput,
                              QRegularExpression(QStringLiteral("(?:[\\s\\S]*? TX [^\\n]*\\n){3}")),
                              &shown))
        << shown.toStdString();
    Result r = stopMonitor(&monitor, shown, &line);
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QString all = r.out + r.err;
    const QRegularExpression row(QStringLiteral("^ *1 +3 +0 +\\d+ +0 +0 +(.*)$"),
                                 QRegularExpression::MultilineOption);
    const QRegularExpressionMatch m = row.match(all);
    ASSERT_TRUE(m.hasMatch()) << all.toStdString();
    EXPECT_EQ(m.captured(1), QStringLiteral("-")) << all.toStdString();
}
