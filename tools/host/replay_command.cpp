// talmo-host replay FILE.pcapng [ITEM...]: the driver run on a capture, with
// no port. The command, its items and every setting that shapes requests
// come from the capture's header (an option that contradicts it is refused);
// the jobs are queued as the captured command queued them (read's one-time
// reads, watch's and serve's read list, write's writes one at a time with
// their read-backs, scan's probes), the captured replies go into DataCom in
// the order they came, each request the driver builds is compared with the
// captured one (a difference means another driver version, or a capture
// without the settings), and the values and outcomes are printed as the
// command printed them.
#include "capture_recorder.h"
#include "frame_text.h"
#include "host_session.h"
#include "link_capture.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <functional>
#include <map>

namespace talmo::host {

namespace {

// Differences shown one by one; the rest are counted.
constexpr int kShownDifferences = 10;
// Failed jobs named one by one (a long capture may hold millions); the rest
// are counted.
constexpr int kShownFailures = 100;

// Each setting of the header with the options that give it on the command
// line.
const struct CarriedSetting {
    const char* key;
    std::vector<const char*> options;
} kCarried[] = {
    {"station", {"station"}},
    {"max-frame-words", {"max-frame-words"}},
    {"multi-station", {"multi-station"}},
    {"plan", {"plan"}},
    {"turnaround", {"turnaround"}},
    {"frame-gap", {"frame-gap"}},
    {"retries", {"retries"}},
    {"retry-budget", {"retry-budget"}},
    {"demote-after", {"demote-after"}},
    {"demote-for", {"demote-for"}},
    {"write-mode", {"write-mode"}},
    {"word-order", {"word-order"}},
    {"line", {"baud", "data-bits", "parity", "stop-bits"}},
};

// The command line's settings in the header's terms.
capture::CaptureHeader headerOfOptions(const HostOptions& o) {
    capture::CaptureHeader h;
    h.station = o.station;
    h.maxFrameWords = o.maxFrameWords;
    h.multiStation = o.multiStation;
    h.bestPlan = o.bestPlan;
    h.turnaroundMs = o.turnaroundMs;
    h.frameGapMs = o.frameGapMs;
    h.retries = o.retries;
    h.perRequestRetries = o.perRequestRetries;
    h.demoteAfter = o.demoteAfter;
    h.demoteForMs = o.demoteForMs;
    h.writeMode = o.writeMode;
    h.wordOrderHighFirst = o.wordOrderHighFirst;
    h.line = o.serial.describe();
    return h;
}

// "talmo.key=value" lines as key -> value.
std::map<QString, QString> settingsOf(const capture::CaptureHeader& h) {
    std::map<QString, QString> out;
    for (const QString& c : capture::sectionFor(h).comments) {
        const int eq = static_cast<int>(c.indexOf(QLatin1Char('=')));
        out[c.mid(6, eq - 6)] = c.mid(eq + 1); // past "talmo."
    }
    return out;
}

// Empty when no option given contradicts the header; else the first that does,
// with both values.
QString contradiction(const HostOptions& given, const capture::CaptureHeader& h) {
    const std::map<QString, QString> mine = settingsOf(headerOfOptions(given));
    const std::map<QString, QString> theirs = settingsOf(h);
    for (const CarriedSetting& c : kCarried) {
        const QString key = QLatin1String(c.key);
        if (!h.present.contains(key)) {
            continue; // an older capture: the command line says it
        }
        QStringList named;
        for (const char* option : c.options) {
            if (given.givenOptions.contains(QLatin1String(option))) {
                named << QStringLiteral("--") + QLatin1String(option);
            }
        }
        if (!named.isEmpty() && mine.at(key) != theirs.at(key)) {
            return QStringLiteral("%1 gives %2 '%3', but the capture was made with '%4' "
                                  "(talmo.%2=%4 in its header): leave the option out, the "
                                  "replay takes the capture's")
                .arg(named.join(QLatin1Char('/')), key, mine.at(key), theirs.at(key));
        }
    }
    return {};
}

// The options a replay runs with: the header's settings, the command line's
// where the header has none.
bool replayOptions(const HostOptions& given, const capture::CaptureHeader& h, HostOptions* out,
                   QString* error) {
    *error = contradiction(given, h);
    if (!error->isEmpty()) {
        return false;
    }
    HostOptions& o = *out;
    o = given;
    if (h.has("station")) {
        o.station = h.station;
    }
    if (h.has("max-frame-words")) {
        o.maxFrameWords = h.maxFrameWords;
    }
    if (h.has("multi-station")) {
        o.multiStation = h.multiStation;
    }
    if (h.has("plan")) {
        o.bestPlan = h.bestPlan;
    }
    if (h.has("turnaround")) {
        o.turnaroundMs = h.turnaroundMs;
    }
    if (h.has("frame-gap")) {
        o.frameGapMs = h.frameGapMs;
    }
    if (h.has("retries")) {
        o.retries = h.retries;
    }
    if (h.has("retry-budget")) {
        o.perRequestRetries = h.perRequestRetries;
    }
    if (h.has("demote-after")) {
        o.demoteAfter = h.demoteAfter;
    }
    if (h.has("demote-for")) {
        o.demoteForMs = h.demoteForMs;
    }
    if (h.has("write-mode")) {
        o.writeMode = h.writeMode;
    }
    if (h.has("word-order")) {
        o.wordOrderHighFirst = h.wordOrderHighFirst;
    }
    if (h.has("line") && !h.line.isEmpty() && !tools::parseLineText(h.line, &o.serial)) {
        *error = QStringLiteral("bad setting 'talmo.line=%1' in the capture's header").arg(h.line);
        return false;
    }
    const struct {
        const char* name;
        Command command;
    } commands[] = {{"read", Command::Read},
                    {"watch", Command::Watch},
                    {"write", Command::Write},
                    {"serve", Command::Serve},
                    {"scan", Command::Scan}};
    o.command = Command::Read; // monitor and older captures: a read of the items
    for (const auto& c : commands) {
        if (h.command == QLatin1String(c.name)) {
            o.command = c.command;
        }
    }
    // Captures made before verify-writes was written down: write's default.
    o.verifyWrites = h.has("verify-writes") ? h.verifyWrites : o.command == Command::Write;
    if (o.command == Command::Scan) {
        o.multiStation = true;
        const QVector<int> stations = h.servedStations();
        o.scanStations.assign(stations.cbegin(), stations.cend());
    }
    if (given.arguments.isEmpty()) {
        o.arguments = h.items;
    } else {
        o.command = Command::Read; // items given: a read of them
        o.verifyWrites = false;
    }
    return true;
}

struct ReplayRun {
    int exchanges = 0;
    qint64 captured = 0; // the capture's exchanges, replayed or not
    int requestDifferences = 0;
    int resultDifferences = 0;
    bool cycleDone = false;
    bool driverIdle = false; // the driver had nothing to send before the capture's end
    bool ended = false;      // the capture's exchanges are all read
    int readsSettled = 0;    // read jobs ended, good or abandoned
    qint64 writesSettled = 0;
    qint64 writesFailed = 0;
    // The link's counters as the loop keeps them (LoopStats).
    qint64 frames = 0; // went on the line
    qint64 good = 0;
    qint64 retried = 0;
    qint64 abandoned = 0;
    qint64 local = 0;           // answered by the host, its station demoted
    qint64 finishCallbacks = 0; // FinishCallBacks not claimed by a read-back
    qint64 finishFailures = 0;
    QStringList failures; // abandoned jobs, as read and write name them (the first ones)
    QString lastFailure;
    qint64 failed = 0; // all of them
    QStringList notes;
};

void note(ReplayRun* run, const QString& text) {
    if (run->notes.size() < kShownDifferences) {
        run->notes << text;
    }
}

// The driver's FinishCallBack during a replay, on this thread (the replay
// has no loop to forward it to).
std::function<void(int, int, int)> g_replayFinished;

void replayFinished(int /*hostTag*/, int id1, int id2, int result) {
    if (g_replayFinished) {
        g_replayFinished(id1, id2, result);
    }
}

// The driver on the capture's exchanges, one at a time, as the loop runs it.
class Replayer {
public:
    Replayer(Session& r, capture::ExchangeReader& exchanges) : r_(r), exchanges_(exchanges) {}

    ReplayRun run;

    // Exchanges until `done` holds (before each), the capture ends or the
    // driver has nothing to send; true when `done` came to hold. Those left
    // after the driver fell idle are counted.
    bool pump(const std::function<bool()>& done) {
        capture::CapturedExchange e;
        while (!done()) {
            if (run.driverIdle || run.ended || !exchanges_.next(&e)) {
                run.ended = true;
                return false;
            }
            ++run.captured;
            ComFrame* frame = r_.api.ComCommunication();
            if (frame == nullptr) {
                frame = r_.api.ComCommunication(); // see CommLoop::nextFrame
            }
            if (frame == nullptr) {
                run.driverIdle = true;
                countRest();
                return false;
            }
            exchangeOne(*frame, e);
        }
        return true;
    }

    // The capture's exchanges after the last job.
    void finish() {
        pump([] { return false; });
    }

private:
    void countRest() {
        capture::CapturedExchange e;
        while (exchanges_.next(&e)) {
            ++run.captured;
        }
        run.ended = true;
    }

    void exchangeOne(ComFrame& frame, const capture::CapturedExchange& e) {
        ++run.exchanges;
        const QString label =
            QStringLiteral("exchange %1").arg(e.number > 0 ? e.number : run.exchanges);
        if (frame.request != e.request) {
            ++run.requestDifferences;
            note(&run, QStringLiteral("%1: the driver sent %2 [%3], the capture has %4")
                           .arg(label, readableBytes(frame.request), blockText(frame.var),
                                readableBytes(e.request)));
        }
        // A frame answered locally (its station demoted) got an empty reply,
        // as the capture's empty one.
        QByteArray reply = e.reply;
        const ComVar var = frame.var; // the frame is gone after DataCom
        const int result = r_.api.DataCom(&reply);
        ++(e.local ? run.local : run.frames);
        ++(result == 1 ? run.good : (result == 0 ? run.retried : run.abandoned));
        if (result == 1 && r_.o.perRequestRetries && !e.local) {
            hostComInfo().failCount = 0; // each request its own retries, as the loop does
        }
        if (result != 0 && var.direction == 0) {
            r_.freshness->noteSettled(var, result == 1, r_.clock->nowMs());
            ++run.readsSettled;
        }
        if (result != 0 && var.direction == 1) {
            ++run.writesSettled;
            run.writesFailed += result != 1 ? 1 : 0;
        }
        if (result != 0 && result != 1) {
            run.lastFailure =
                QStringLiteral("%1 %2: %3")
                    .arg(var.direction == 1 ? QStringLiteral("write") : QStringLiteral("read"),
                         blockText(var), statusText(result));
            if (++run.failed <= kShownFailures) {
                run.failures << run.lastFailure;
            }
        }
        if (!e.outcome.isEmpty() && result != e.result) {
            ++run.resultDifferences;
            note(&run, QStringLiteral("%1: DataCom %2 (%3), the capture says %4 (%5)")
                           .arg(label)
                           .arg(result)
                           .arg(statusText(result))
                           .arg(e.result)
                           .arg(statusText(e.result)));
        }
        run.cycleDone = run.cycleDone || hostComInfo().readCycleDone == 1;
    }

    Session& r_;
    capture::ExchangeReader& exchanges_;
};

// write's writes, one at a time as it sends them, each read back when the
// capture's write did; what write printed of each (stdout, stderr).
void replayWrites(Session& r, Replayer& p, QStringList* out, QStringList* err) {
    for (const WriteAssignment& a : r.writes) {
        const int station = r.stationOf(a.target);
        QString type = a.target.regType;
        const int jobs =
            r.api.SetRegisterData(type, a.target.address, station, a.data, a.target.units());
        if (r.o.writeMode != 2) {
            *out << QStringLiteral("%1: stored in the driver's image only (write mode %2); "
                                   "nothing sent")
                        .arg(a.text, QString::number(r.o.writeMode));
            continue;
        }
        if (jobs <= 0) {
            *err << QStringLiteral("write %1 failed: the driver queued nothing for it").arg(a.text);
            continue;
        }
        const qint64 target = p.run.writesSettled + jobs;
        const qint64 failedBase = p.run.writesFailed;
        const qint64 callbackFailuresBase = p.run.finishFailures;
        if (!p.pump([&] { return p.run.writesSettled >= target; })) {
            *err << QStringLiteral("write %1: the capture ends before it settled").arg(a.text);
            return;
        }
        if (p.run.writesFailed > failedBase || p.run.finishFailures > callbackFailuresBase) {
            // As write says it, with the last failure the loop noted.
            *err << QStringLiteral("write %1 failed: %2 of %3 frame%4 abandoned (%5)")
                        .arg(a.text,
                             QString::number(std::max(p.run.writesFailed - failedBase,
                                                      p.run.finishFailures - callbackFailuresBase)),
                             QString::number(jobs), jobs == 1 ? QString() : QStringLiteral("s"),
                             p.run.lastFailure.isEmpty() ? QStringLiteral("FinishCallBack result 2")
                                                         : p.run.lastFailure);
            continue;
        }
        if (!r.readBack) {
            *out << writeDoneText(a.text, jobs, false);
            continue;
        }
        r.readBack->start(a.target.regType, a.target.address, station, a.target.units(),
                          r.o.maxFrameWords);
        const std::shared_ptr<WriteReadBack> readBack = r.readBack;
        const bool read = p.pump([readBack] { return readBack->done(); });
        const ReadBackVerdict v = judgeReadBack(r.api, *r.readBack, a, station, r.wordOrder);
        if (v.kind == ReadBackVerdict::Kind::Holds) {
            *out << writeDoneText(a.text, jobs, true);
        } else if (v.kind == ReadBackVerdict::Kind::Differs) {
            *err << QStringLiteral("write %1: written, but read back %2").arg(a.text, v.text);
        } else {
            *err << QStringLiteral("write %1: acknowledged, but not read back: %2")
                        .arg(a.text, read ? v.text : QStringLiteral("the capture ends first"));
        }
        if (!read) {
            return;
        }
    }
}

} // namespace

int runReplay(Session& s) {
    // Read as a stream, as it is replayed (bounded: pcapng.h). SIGINT and
    // SIGTERM are looked at every so many blocks of it.
    capture::PcapngReader reader;
    reader.setStopCheck([&s] {
        QCoreApplication::processEvents();
        return s.stoppedBy != 0;
    });
    capture::CaptureHeader header;
    QString error;
    if (!reader.open(s.o.replayFile, &error) ||
        !capture::headerFrom(reader.section(), &header, &error)) {
        printErr(error);
        return kExitUsage;
    }
    HostOptions options;
    if (!replayOptions(s.o, header, &options, &error)) {
        printErr(error);
        return kExitUsage;
    }
    Session r(options);
    r.api = s.api;
    r.stopSignals = s.stopSignals;
    r.portName = s.o.replayFile;
    const bool scan = options.command == Command::Scan;
    if (options.arguments.isEmpty() && !scan) {
        printErr(QStringLiteral("%1 holds no items (a capture of %2): give them after the file")
                     .arg(s.o.replayFile,
                          header.command.isEmpty() ? QStringLiteral("?") : header.command));
        return kExitUsage;
    }
    int exitCode = kExitOk;
    if (!scan && !loadItems(r, &exitCode)) {
        return exitCode;
    }
    bindDriver(r);
    r.freshness = std::make_unique<Freshness>(r.multiStation, r.linkStation);
    if (!buildReadList(r, commandRow(r.o.command).onceReads, &error)) {
        printErr(error);
        return kExitDriver;
    }
    capture::ExchangeReader exchanges(&reader);
    Replayer p(r, exchanges);
    // The reports of the driver, as the loop hands them on: a read-back's
    // are its own.
    CommLoop::FinishObserver onceReads;
    std::map<int, bool> probes; // scan: station -> answered
    g_replayFinished = [&](int id1, int id2, int result) {
        if (r.readBack && r.readBack->finished(id1, id2, result)) {
            return;
        }
        ++p.run.finishCallbacks;
        p.run.finishFailures += result != 1 ? 1 : 0;
        if (onceReads) {
            onceReads(id1, id2, result);
        }
        if (scan && id1 == 0) {
            probes[id2] = result == 1;
        }
    };
    r.api.RegistCallBackFuncIntf(&replayFinished, nullptr);
    if (r.o.verifyWrites && r.o.writeMode == 2) {
        r.readBack = std::make_shared<WriteReadBack>(r.api);
    }

    QStringList writeOut;
    QStringList writeErr;
    bool complete = true;
    switch (r.o.command) {
    case Command::Read: {
        const OnceReadsUse use = onceReadsOf(r);
        onceReads = use.follower;
        use.queue();
        complete = p.pump(use.settled);
    } break;
    case Command::Write:
        replayWrites(r, p, &writeOut, &writeErr);
        complete = writeOut.size() + writeErr.size() == r.writes.size();
        break;
    case Command::Scan: {
        queueScanProbes(r.api, r.o.scanStations);
        const auto count = static_cast<qint64>(r.o.scanStations.size());
        complete = p.pump([&] { return p.run.finishCallbacks >= count; });
        break;
    }
    default: // watch and serve: the read list until the capture ends
        break;
    }
    p.finish();
    g_replayFinished = nullptr;
    finishCallBackFor(nullptr);
    const ReplayRun& run = p.run;
    if (r.o.command == Command::Watch || r.o.command == Command::Serve) {
        // Complete as watch's first cycle is: every block settled once.
        complete = run.cycleDone || run.readsSettled >= r.readBlocks;
    }

    if (s.stoppedBy != 0) {
        printErr(QStringLiteral("stopped by %1 after %2 exchanges of %3")
                     .arg(signalName(s.stoppedBy), QString::number(run.captured), s.o.replayFile));
        return kExitFailed;
    }
    if (!reader.error().isEmpty()) {
        printErr(reader.error());
        return kExitUsage;
    }
    if (reader.truncated()) {
        printErr(QStringLiteral("%1 is cut short; replayed the %2 exchanges before the cut")
                     .arg(s.o.replayFile, QString::number(run.captured)));
    }
    QJsonArray answered;
    for (const auto& [station, good] : probes) {
        if (good) {
            answered.append(station);
        }
    }

    if (s.o.json) {
        QJsonObject out{
            {QStringLiteral("ok"), complete && (scan || run.failed == 0) &&
                                       run.requestDifferences == 0 && run.resultDifferences == 0 &&
                                       writeErr.isEmpty()},
            {QStringLiteral("complete"), complete},
            {QStringLiteral("command"), commandName(r.o.command)},
            {QStringLiteral("failures"), QJsonArray::fromStringList(run.failures)},
            {QStringLiteral("capture"), s.o.replayFile},
            {QStringLiteral("station"), r.linkStation},
            {QStringLiteral("readFrames"),
             r.o.command == Command::Read ? static_cast<int>(r.blocks.size()) : r.readBlocks},
            {QStringLiteral("exchanges"), run.exchanges},
            {QStringLiteral("capturedExchanges"), static_cast<double>(run.captured)},
            {QStringLiteral("requestDifferences"), run.requestDifferences},
            {QStringLiteral("resultDifferences"), run.resultDifferences},
            {QStringLiteral("differences"), QJsonArray::fromStringList(run.notes)},
            {QStringLiteral("link"),
             QJsonObject{{QStringLiteral("frames"), static_cast<double>(run.frames)},
                         {QStringLiteral("good"), static_cast<double>(run.good)},
                         {QStringLiteral("retried"), static_cast<double>(run.retried)},
                         {QStringLiteral("abandoned"), static_cast<double>(run.abandoned)},
                         {QStringLiteral("local"), static_cast<double>(run.local)}}},
            {QStringLiteral("items"), itemsJson(r)}};
        if (r.o.command == Command::Write) {
            out.insert(QStringLiteral("writes"), QJsonArray::fromStringList(writeOut + writeErr));
        }
        if (scan) {
            out.insert(QStringLiteral("answered"), answered);
        }
        printOut(QString::fromUtf8(QJsonDocument(out).toJson(QJsonDocument::Indented)).trimmed());
    } else if (r.o.command == Command::Write) {
        for (const QString& line : writeOut) {
            printOut(line);
        }
    } else if (scan) {
        for (const auto& st : answered) {
            printOut(QStringLiteral("station %1 answered").arg(st.toInt(), 3));
        }
    } else {
        printItems(r);
    }
    for (const QString& line : writeErr) {
        printErr(line);
    }
    for (const QString& f : run.failures) {
        printErr(f);
    }
    if (run.failed > run.failures.size()) {
        printErr(QStringLiteral("(%1 more failed jobs not shown)")
                     .arg(run.failed - run.failures.size()));
    }
    for (const QString& n : run.notes) {
        printErr(n);
    }
    const int differences = run.requestDifferences + run.resultDifferences;
    if (differences > static_cast<int>(run.notes.size())) {
        printErr(
            QStringLiteral("(%1 more differences not shown)").arg(differences - run.notes.size()));
    }
    if (run.requestDifferences > 0) {
        printErr(QStringLiteral("%1 of %2 requests differ from the capture's: other settings or "
                                "another driver version")
                     .arg(run.requestDifferences)
                     .arg(run.exchanges));
    }
    if (run.driverIdle) {
        printErr(QStringLiteral("the driver had nothing more to send after %1 of the capture's "
                                "%2 exchanges")
                     .arg(run.exchanges)
                     .arg(run.captured));
    }
    if (!complete && (r.readBlocks > 0 || r.o.command != Command::Watch)) {
        printErr(r.o.command == Command::Watch || r.o.command == Command::Serve ||
                         r.o.command == Command::Read
                     ? QStringLiteral("the capture ends before a full read cycle")
                     : QStringLiteral("the capture ends before the %1 was done")
                           .arg(commandName(r.o.command)));
        return kExitFailed;
    }
    // scan: probes of silent stations are abandoned; it fails when none answered.
    const bool failed = scan ? answered.isEmpty() : run.failed > 0 || !writeErr.isEmpty();
    return differences > 0 || failed ? kExitFailed : kExitOk;
}

} // namespace talmo::host
