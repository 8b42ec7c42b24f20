// Captures of the link as a user makes and reads them: talmo-host --capture
// against talmo-plcsim on a pseudo-terminal, read back by tshark with the
// dissector and compared with what the host's trace said; a capture cut
// short by a killed host; monitor listening in between host and simulator;
// replay through the simulator and into the driver.
#include "host_process.h"
#include "link_capture.h"
#include "pcapng.h"

#include "pty.h"
#include "pty_client.h"
#include "tool_run.h"

#include <QThread>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace talmo::capture;

const QString kDissector = QStringLiteral(TALMO_DISSECTOR);

// One traced exchange.
struct Traced {
    QString requestText, job, block, station, command, address, count, requestSum;
    QString replyText, replyNote, result;
};

std::map<int, Traced> parseTrace(const QString& text) {
    std::map<int, Traced> out;
    const QRegularExpression tx(QStringLiteral(
        R"(#(\d+) TX (\S+)  \[(\w+) ([^\]]+)\] station (\d+) cmd (\d\d) \(\w+\) address ([0-9A-F]{4}) bytes (\d+) sum \S\S (ok|WRONG))"));
    const QRegularExpression rx(QStringLiteral(R"(#(\d+) RX (\S+)  (.*) -> DataCom (-?\d+) \()"));
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        QRegularExpressionMatch m = tx.match(line);
        if (m.hasMatch()) {
            Traced& t = out[m.captured(1).toInt()];
            t.requestText = m.captured(2);
            t.job = m.captured(3);
            t.block = m.captured(4);
            t.station = m.captured(5);
            t.command = m.captured(6);
            t.address = m.captured(7);
            t.count = m.captured(8);
            t.requestSum = m.captured(9);
            continue;
        }
        m = rx.match(line);
        if (m.hasMatch()) {
            Traced& t = out[m.captured(1).toInt()];
            t.replyText = m.captured(2);
            t.replyNote = m.captured(3);
            t.result = m.captured(4);
        }
    }
    return out;
}

// tshark's fields of every frame, with the dissector.
const QStringList kFields =
    QStringLiteral("frame.number talmo.kind talmo.station talmo.command talmo.address talmo.count "
                   "talmo.element talmo.last_element talmo.data talmo.checksum_ok talmo.exchange "
                   "talmo.outcome talmo.result talmo.request_in ")
        .trimmed()
        .split(QLatin1Char(' '));

QVector<QMap<QString, QString>> tsharkFrames(const QString& capture, const QString& filter = {}) {
    QVector<QMap<QString, QString>> frames;
    const QString tshark = tool("tshark");
    if (tshark.isEmpty()) {
        return frames;
    }
    QStringList args{QStringLiteral("-X"),
                     QStringLiteral("lua_script:") + kDissector,
                     QStringLiteral("-2"),
                     QStringLiteral("-r"),
                     capture,
                     QStringLiteral("-T"),
                     QStringLiteral("fields")};
    if (!filter.isEmpty()) {
        args << QStringLiteral("-Y") << filter;
    }
    for (const QString& f : kFields) {
        args << QStringLiteral("-e") << f;
    }
    const Result r = run(tshark, args);
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    for (const QString& line : r.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QStringList values = line.split(QLatin1Char('\t'));
        QMap<QString, QString> frame;
        for (int i = 0; i < kFields.size() && i < values.size(); ++i) {
            frame[kFields[i].section(QLatin1Char('.'), 1)] = values[i];
        }
        frames.append(frame);
    }
    return frames;
}

const char* const kMemory = "D100=1234\nD101=65535\nD102=7\nM3=1\nM10=1\nX17=1\nSD9000=42\n"
                            "32CV200=70000\nTV5=300\nY0=1\n";

// The items, and the values the simulator's memory holds for them.
const struct {
    const char* item;
    const char* values; // as read --json prints them, joined by spaces
} kItems[] = {
    {"D100:3", "1234 65535 7"},
    {"M0:16", "0 0 0 1 0 0 0 0 0 0 1 0 0 0 0 0"},
    {"X17", "1"},
    {"SD9000", "42"},
    {"32CV200", "70000"},
    {"TV5", "300"},
    {"Y0:8", "1 0 0 0 0 0 0 0"},
};

QStringList itemArgs() {
    QStringList out;
    for (const auto& i : kItems) {
        out << QLatin1String(i.item);
    }
    return out;
}

QString joined(const QJsonArray& values) {
    QStringList parts;
    for (const auto& v : values) {
        parts << QString::number(v.toDouble(), 'g', 12);
    }
    return parts.join(QLatin1Char(' '));
}

// Every item's values are the simulator's, unless a failure names a block of
// its device (its values are then not fresh and not looked at).
void expectValuesOfMemory(const QJsonObject& read) {
    const QJsonArray failures = read.value(QStringLiteral("failures")).toArray();
    for (const auto& i : kItems) {
        const QString item = QLatin1String(i.item);
        const QString device = item.section(QRegularExpression(QStringLiteral("[0-9]")), 0, 0);
        bool failed = false;
        for (const auto& f : failures) {
            failed = failed || f.toString().startsWith(QStringLiteral("read %1").arg(device));
        }
        if (!failed) {
            EXPECT_EQ(joined(valuesOf(read, item)), QLatin1String(i.values)) << i.item;
        }
    }
}

// Reply faults of the simulator in the capture test: corrupted characters,
// replies one byte short, dropped replies, lower-case checksums; seed 5 gives
// each of them in this read (and one abandoned block).
const QStringList kFaults = {QStringLiteral("--corrupt"),    QStringLiteral("0.2"),
                             QStringLiteral("--short"),      QStringLiteral("0.1"),
                             QStringLiteral("--drop"),       QStringLiteral("0.1"),
                             QStringLiteral("--lower-case"), QStringLiteral("0.1"),
                             QStringLiteral("--seed"),       QStringLiteral("5")};
const QStringList kHostLine = {QStringLiteral("--max-frame-words"), QStringLiteral("1"),
                               QStringLiteral("--retries"),         QStringLiteral("1"),
                               QStringLiteral("--timeout"),         QStringLiteral("300")};

TEST(CaptureEndToEnd, TsharkReadsEveryFrameAsTheTraceShowedIt) {
    TALMO_SKIP_WITHOUT("tshark");
    Simulator sim(QString::fromLatin1(kMemory), kFaults);
    ASSERT_FALSE(sim.path().isEmpty());
    QTemporaryDir dir;
    const QString capture = dir.filePath(QStringLiteral("read.pcapng"));
    const QString trace = dir.filePath(QStringLiteral("read.trace"));
    const Result r =
        runHost(QStringList{QStringLiteral("read"), QStringLiteral("--json"),
                            QStringLiteral("--port"), sim.path(), QStringLiteral("--capture"),
                            capture, QStringLiteral("--trace-file"), trace} +
                kHostLine + itemArgs());
    ASSERT_TRUE(r.finished);
    expectValuesOfMemory(parseJson(r.out));

    QFile traceFile(trace);
    ASSERT_TRUE(traceFile.open(QIODevice::ReadOnly));
    const std::map<int, Traced> traced = parseTrace(QString::fromUtf8(traceFile.readAll()));
    PcapngFile file;
    QString error;
    ASSERT_TRUE(readPcapng(capture, &file, &error)) << error.toStdString();
    const QVector<QMap<QString, QString>> frames = tsharkFrames(capture);
    ASSERT_EQ(frames.size(), file.packets.size());
    ASSERT_EQ(static_cast<size_t>(file.packets.size()), 2 * traced.size());

    // The faults showed up, and so did the outcomes they give.
    int badSums = 0;
    int shortReplies = 0;
    int missing = 0;
    int abandoned = 0;
    for (int i = 0; i + 1 < frames.size(); i += 2) {
        const QMap<QString, QString>& req = frames[i];
        const QMap<QString, QString>& rep = frames[i + 1];
        const int number = req.value(QStringLiteral("exchange")).toInt();
        SCOPED_TRACE(number);
        ASSERT_EQ(traced.count(number), 1u);
        const Traced& t = traced.at(number);
        // The request.
        EXPECT_EQ(readable(file.packets[i].data), t.requestText);
        EXPECT_EQ(req.value(QStringLiteral("kind")), QStringLiteral("request"));
        EXPECT_EQ(req.value(QStringLiteral("station")), t.station);
        EXPECT_EQ(req.value(QStringLiteral("command")), t.command);
        EXPECT_EQ(req.value(QStringLiteral("address")).toInt(nullptr, 16),
                  t.address.toInt(nullptr, 16));
        EXPECT_EQ(req.value(QStringLiteral("count")), t.count);
        const QString last = req.value(QStringLiteral("last_element"));
        EXPECT_EQ(req.value(QStringLiteral("element")) +
                      (last.isEmpty() ? QString() : QStringLiteral("..") + last),
                  t.block);
        EXPECT_EQ(req.value(QStringLiteral("checksum_ok")),
                  t.requestSum == QLatin1String("ok") ? QStringLiteral("1") : QStringLiteral("0"));
        // Its reply, or the packet of its absence.
        EXPECT_EQ(readable(file.packets[i + 1].data), t.replyText);
        EXPECT_EQ(rep.value(QStringLiteral("request_in")), req.value(QStringLiteral("number")));
        EXPECT_EQ(rep.value(QStringLiteral("exchange")).toInt(), number);
        EXPECT_EQ(rep.value(QStringLiteral("result")), t.result);
        EXPECT_EQ(rep.value(QStringLiteral("outcome")), outcomeWord(t.result.toInt()));
        abandoned += t.result.toInt() > 1 ? 1 : 0;
        if (t.replyText == QLatin1String("-")) {
            EXPECT_EQ(rep.value(QStringLiteral("kind")), QStringLiteral("no reply"));
            ++missing;
            continue;
        }
        EXPECT_EQ(rep.value(QStringLiteral("kind")), QStringLiteral("ack"));
        const bool sumOk = t.replyNote.contains(QStringLiteral(" ok"));
        EXPECT_EQ(rep.value(QStringLiteral("checksum_ok")),
                  sumOk ? QStringLiteral("1") : QStringLiteral("0"))
            << t.replyNote.toStdString();
        badSums += t.replyNote.contains(QStringLiteral("WRONG")) ? 1 : 0;
        if (t.replyNote.contains(QStringLiteral("no ETX in its place"))) {
            ++shortReplies;
        } else {
            const QRegularExpressionMatch data =
                QRegularExpression(QStringLiteral("data (\\S+)")).match(t.replyNote);
            EXPECT_EQ(rep.value(QStringLiteral("data")), data.captured(1));
        }
    }
    EXPECT_GT(badSums, 0);
    EXPECT_GT(shortReplies, 0);
    EXPECT_GT(missing, 0);
    EXPECT_GT(abandoned, 0);

    // The filters users type: a bad checksum is one, a short reply another.
    EXPECT_EQ(tsharkFrames(capture, QStringLiteral("talmo.checksum_ok == 0")).size(),
              badSums + shortReplies);
    EXPECT_EQ(tsharkFrames(capture, QStringLiteral("talmo.checksum_bad")).size(), badSums);
    EXPECT_EQ(tsharkFrames(capture, QStringLiteral("talmo.station == 1")).size(),
              frames.size() - missing);
    int dFrames = 0;
    for (const auto& entry : traced) {
        dFrames += entry.second.block.startsWith(QLatin1Char('D')) ? 2 : 0;
    }
    EXPECT_EQ(tsharkFrames(capture, QStringLiteral("talmo.device == \"D\"")).size(), dFrames);
}

TEST(CaptureEndToEnd, ACaptureOfAKilledHostStillOpens) {
    TALMO_SKIP_WITHOUT("tshark");
    Simulator sim{QString::fromLatin1(kMemory)};
    ASSERT_FALSE(sim.path().isEmpty());
    QTemporaryDir dir;
    const QString capture = dir.filePath(QStringLiteral("watch.pcapng"));
    QProcess host;
    host.start(kHost, QStringList{QStringLiteral("--driver"), kDriver, QStringLiteral("watch"),
                                  QStringLiteral("--port"), sim.path(), QStringLiteral("--capture"),
                                  capture} +
                          itemArgs());
    ASSERT_TRUE(host.waitForStarted(kHangMs));
    // Until a few exchanges are in the file, then without warning.
    const QDeadlineTimer deadline(kHangMs);
    while (QFileInfo(capture).size() < 2000 && !deadline.hasExpired()) {
        QThread::msleep(20);
    }
    ::kill(static_cast<pid_t>(host.processId()), SIGKILL);
    host.waitForFinished(kHangMs);

    PcapngFile file;
    QString error;
    ASSERT_TRUE(readPcapng(capture, &file, &error)) << error.toStdString();
    ASSERT_GT(file.packets.size(), 4);
    CaptureHeader header;
    ASSERT_TRUE(headerFrom(file.section, &header, &error));
    EXPECT_EQ(header.items, itemArgs());
    EXPECT_EQ(header.command, QStringLiteral("watch"));
    // Wireshark's tools open it and count what our reader counts.
    const Result info = run(tool("capinfos"), {QStringLiteral("-c"), capture});
    EXPECT_TRUE(
        info.out.contains(QStringLiteral("Number of packets:   %1").arg(file.packets.size())))
        << info.out.toStdString() << info.err.toStdString();
    EXPECT_EQ(tsharkFrames(capture).size(), file.packets.size());
}

// A second adapter on the bus: the host talks to a pseudo-terminal of its
// own, every byte is passed on to the simulator's line and back, and each is
// also copied, in the order it passed, to a third pseudo-terminal where
// monitor listens.
class LineTee {
public:
    explicit LineTee(const QString& simulatorPath) {
        QString error;
        ok_ =
            talmo::sim::openPtyPair(&host_, &error) && talmo::sim::openPtyPair(&listener_, &error);
        sim_ = ::open(simulatorPath.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ok_ = ok_ && sim_ >= 0 && talmo::sim::makeRaw(sim_, &error);
        EXPECT_TRUE(ok_) << error.toStdString();
        // Not handed to the programs the test starts.
        for (int fd : {host_.master, host_.terminal, listener_.master, listener_.terminal, sim_}) {
            if (fd >= 0) {
                ::fcntl(fd, F_SETFD, FD_CLOEXEC);
            }
        }
        if (ok_) {
            thread_ = std::thread([this] { relay(); });
        }
    }
    ~LineTee() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        talmo::sim::closePtyPair(&host_);
        talmo::sim::closePtyPair(&listener_);
        if (sim_ >= 0) {
            ::close(sim_);
        }
    }
    bool ok() const { return ok_; }
    QString hostPath() const { return host_.path; }
    QString listenerPath() const { return listener_.path; }

private:
    void relay() {
        char buffer[512];
        while (!stop_) {
            pollfd fds[2] = {{host_.master, POLLIN, 0}, {sim_, POLLIN, 0}};
            if (::poll(fds, 2, 20) <= 0) {
                continue;
            }
            for (int i = 0; i < 2; ++i) {
                if ((fds[i].revents & POLLIN) == 0) {
                    continue;
                }
                const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
                if (n <= 0) {
                    continue;
                }
                const QByteArray bytes(buffer, static_cast<int>(n));
                // The listener first: it hears the bytes as they pass.
                talmo::test::writeAll(listener_.master, bytes);
                talmo::test::writeAll(i == 0 ? sim_ : host_.master, bytes);
            }
        }
    }
    bool ok_ = false;
    talmo::sim::PtyPair host_;
    talmo::sim::PtyPair listener_;
    int sim_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The statistics line of one station in monitor's output, as numbers.
QStringList stationLine(const QString& out, int station) {
    for (const QString& line : out.split(QLatin1Char('\n'))) {
        QStringList words = line.simplified().split(QLatin1Char(' '));
        if (words.size() >= 6 && words[0] == QString::number(station)) {
            return words;
        }
    }
    return {};
}

TEST(CaptureEndToEnd, MonitorSeesExactlyTheFramesHostAndSimulatorExchanged) {
    // Reply faults on: corrupted characters, replies one byte short, dropped
    // replies (seed 5); the host's values are checked against the memory.
    Simulator sim(QString::fromLatin1(kMemory), kFaults);
    ASSERT_FALSE(sim.path().isEmpty());
    LineTee tee(sim.path());
    ASSERT_TRUE(tee.ok());
    QTemporaryDir dir;
    const QString hostCapture = dir.filePath(QStringLiteral("host.pcapng"));
    const QString monitorCapture = dir.filePath(QStringLiteral("monitor.pcapng"));

    QProcess monitor;
    monitor.start(kHost, {QStringLiteral("monitor"), QStringLiteral("--port"), tee.listenerPath(),
                          QStringLiteral("--capture"), monitorCapture});
    QString seen;
    ASSERT_TRUE(waitForOutput(monitor, QProcess::StandardError,
                              QRegularExpression(QStringLiteral("listening on")), &seen))
        << seen.toStdString();

    const Result host = runHost(QStringList{QStringLiteral("read"), QStringLiteral("--json"),
                                            QStringLiteral("--port"), tee.hostPath(),
                                            QStringLiteral("--capture"), hostCapture} +
                                kHostLine + itemArgs());
    ASSERT_TRUE(host.finished);
    expectValuesOfMemory(parseJson(host.out));
    QThread::msleep(200); // the last frame reaches the listener and its gap passes
    monitor.terminate();
    const Result listened = finish(monitor);
    ASSERT_EQ(listened.exitCode, 0) << listened.err.toStdString();

    PcapngFile hostFile;
    PcapngFile monitorFile;
    QString error;
    ASSERT_TRUE(readPcapng(hostCapture, &hostFile, &error)) << error.toStdString();
    ASSERT_TRUE(readPcapng(monitorCapture, &monitorFile, &error)) << error.toStdString();
    // The same bytes in the same frames, but for the packets of replies that
    // never came, which were never on the line.
    QStringList sent;
    int requests = 0;
    int missing = 0;
    for (const Packet& p : hostFile.packets) {
        requests += p.direction == Direction::Outbound ? 1 : 0;
        missing += p.data.isEmpty() ? 1 : 0;
        if (!p.data.isEmpty()) {
            sent << readable(p.data);
        }
    }
    QStringList heard;
    for (const Packet& p : monitorFile.packets) {
        heard << readable(p.data);
    }
    EXPECT_EQ(heard, sent) << listened.out.toStdString();
    ASSERT_GT(missing, 0);
    // Station 1's requests and replies as the host made and got them; a reply
    // cut short is bytes that form no frame to the listener, and the request
    // before it one without reply.
    const QStringList st = stationLine(listened.out, 1);
    ASSERT_FALSE(st.isEmpty()) << listened.out.toStdString();
    EXPECT_EQ(st[1].toInt(), requests);
    int unframed = 0;
    for (const Packet& p : monitorFile.packets) {
        unframed += p.direction == Direction::Unknown ? 1 : 0;
    }
    EXPECT_EQ(st[2].toInt(), requests - missing - unframed);
    EXPECT_EQ(st[3].toInt(), missing + unframed);
    // Every frame was printed as the trace prints it.
    EXPECT_EQ(listened.out.count(QStringLiteral(" TX <STX>")), requests);
}

// The values and outcomes of a read, as read --json gives them.
QString valuesAndOutcome(const QJsonObject& read) {
    QStringList parts{
        QStringLiteral("ok=%1").arg(read.value(QStringLiteral("ok")).toBool()),
        QStringLiteral("failures=%1")
            .arg(QString::fromUtf8(QJsonDocument(read.value(QStringLiteral("failures")).toArray())
                                       .toJson(QJsonDocument::Compact)))};
    for (const auto& i : kItems) {
        parts << QLatin1String(i.item) + QLatin1Char('=') +
                     joined(valuesOf(read, QLatin1String(i.item)));
    }
    return parts.join(QLatin1Char(' '));
}

// A live read with reply faults on (corrupted characters, short, dropped,
// lower-case replies; seed 5), captured; its values checked against the
// simulator's memory.
QJsonObject liveRead(const QString& capture) {
    Simulator sim(QString::fromLatin1(kMemory), kFaults);
    EXPECT_FALSE(sim.path().isEmpty());
    const Result r = runHost(QStringList{QStringLiteral("read"), QStringLiteral("--json"),
                                         QStringLiteral("--port"), sim.path(),
                                         QStringLiteral("--capture"), capture} +
                             kHostLine + itemArgs());
    EXPECT_TRUE(r.finished);
    QJsonObject read = parseJson(r.out);
    expectValuesOfMemory(read);
    return read;
}

TEST(CaptureEndToEnd, TheSimulatorReplayingACaptureGivesTheLiveValues) {
    QTemporaryDir dir;
    const QString capture = dir.filePath(QStringLiteral("live.pcapng"));
    const QJsonObject live = liveRead(capture);
    ASSERT_FALSE(live.value(QStringLiteral("ok")).toBool()) << "the faults abandon a block";

    QProcess replaying;
    replaying.start(kSim, {QStringLiteral("--replay"), capture});
    QString path;
    ASSERT_TRUE(waitForOutput(replaying, QProcess::StandardOutput,
                              QRegularExpression(QStringLiteral("\n")), &path));
    const Result again = runHost(QStringList{QStringLiteral("read"), QStringLiteral("--json"),
                                             QStringLiteral("--port"), path.trimmed()} +
                                 kHostLine + itemArgs());
    ASSERT_TRUE(again.finished);
    replaying.terminate();
    const Result sim = finish(replaying);
    EXPECT_EQ(valuesAndOutcome(parseJson(again.out)), valuesAndOutcome(live));
    EXPECT_TRUE(sim.err.contains(QStringLiteral(", 0 requests not matched")))
        << sim.err.toStdString();
    // Its silences are the capture's missing replies.
    EXPECT_TRUE(sim.err.contains(
        QRegularExpression(QStringLiteral("[1-9][0-9]* silent as in the capture"))))
        << sim.err.toStdString();

    // A request the capture does not hold gets no answer, and is counted.
    QProcess other;
    other.start(kSim, {QStringLiteral("--replay"), capture});
    path.clear();
    ASSERT_TRUE(waitForOutput(other, QProcess::StandardOutput,
                              QRegularExpression(QStringLiteral("\n")), &path));
    const Result unknown =
        runHost({QStringLiteral("read"), QStringLiteral("--port"), path.trimmed(),
                 QStringLiteral("D200"), QStringLiteral("--retries"), QStringLiteral("1"),
                 QStringLiteral("--timeout"), QStringLiteral("100")});
    EXPECT_EQ(unknown.exitCode, 1);
    other.terminate();
    const Result otherSim = finish(other);
    EXPECT_TRUE(otherSim.err.contains(QRegularExpression(
        QStringLiteral(", 0 silent as in the capture, [1-9][0-9]* requests not matched"))))
        << otherSim.err.toStdString();
}

TEST(CaptureEndToEnd, ReplayIntoTheDriverGivesTheLiveValuesWithTheCapturesSettings) {
    QTemporaryDir dir;
    const QString capture = dir.filePath(QStringLiteral("live.pcapng"));
    const QJsonObject live = liveRead(capture);

    // No port, no items, no settings: all of them from the capture (the live
    // run's frame size and retries among them), so every request matches.
    const Result replayed = runHost({QStringLiteral("replay"), capture, QStringLiteral("--json")});
    ASSERT_TRUE(replayed.finished);
    EXPECT_EQ(replayed.exitCode, 1) << "the live run abandoned a block, and so does the replay";
    const QJsonObject again = parseJson(replayed.out);
    EXPECT_EQ(valuesAndOutcome(again), valuesAndOutcome(live));
    EXPECT_EQ(again.value(QStringLiteral("requestDifferences")).toInt(), 0);
    EXPECT_EQ(again.value(QStringLiteral("resultDifferences")).toInt(), 0);
    EXPECT_EQ(again.value(QStringLiteral("exchanges")).toInt(),
              again.value(QStringLiteral("capturedExchanges")).toInt());

    // Text output as read prints it.
    const Result text = runHost({QStringLiteral("replay"), capture});
    EXPECT_TRUE(text.out.contains(QRegularExpression(QStringLiteral("^32CV200 +70000$"),
                                                     QRegularExpression::MultilineOption)))
        << text.out.toStdString();

    // A setting other than the capture's is refused, naming both values.
    const Result other = runHost({QStringLiteral("replay"), capture,
                                  QStringLiteral("--max-frame-words"), QStringLiteral("8")});
    EXPECT_EQ(other.exitCode, 2);
    EXPECT_TRUE(other.err.contains(QStringLiteral(
        "--max-frame-words gives max-frame-words '8', but the capture was made with '1'")))
        << other.err.toStdString();
    // Other items build other requests: each difference is reported.
    const Result otherItems = runHost({QStringLiteral("replay"), capture, QStringLiteral("M0:8")});
    EXPECT_EQ(otherItems.exitCode, 1);
    EXPECT_TRUE(otherItems.err.contains(
        QRegularExpression(QStringLiteral("exchange \\d+: the driver sent <STX>\\S+ \\[M0..M7\\], "
                                          "the capture has <STX>"))))
        << otherItems.err.toStdString();
    EXPECT_TRUE(
        otherItems.err.contains(QStringLiteral("other settings or another driver version")));

    // Not a capture.
    const Result bad = runHost({QStringLiteral("replay"), kDissector});
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_TRUE(bad.err.contains(QStringLiteral("not a pcapng file"))) << bad.err.toStdString();
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
