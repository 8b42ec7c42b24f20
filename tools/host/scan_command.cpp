// talmo-host scan: which stations answer on the link. Every station gets a
// one-time read of one word, D0, in the driver's multi-station mode, so each
// probe carries its own station; FinishCallBack tells an answered probe from
// an abandoned one, and the exchange that brought the good reply gives the
// station's reply time.
#include "command_table.h"
#include "host_session.h"

#include "link_timing.h"
#include "station_list.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <array>

namespace talmo::host {

using tools::kFirstStation;
using tools::kLastStation;
using tools::stationListText;

namespace {

// The probes' first id: 0 leaves DataCom's status numbers at their bases
// (41: no reply). The second id is the station.
constexpr int kProbeId1 = 0;

// The driver's once-read queue takes 1,024 variables at a time: every station
// a link can address fits, so the probes are queued at once.
constexpr int kOnceReadQueue = 1024;
static_assert(kLastStation - kFirstStation + 1 <= kOnceReadQueue,
              "all probes fit the once-read queue");

// A one-word read: STX, station (2), command (2), address (4), count (2), ETX
// and the checksum (2) make 14 bytes; the reply is 10 bytes and one word's
// four data characters.
constexpr int kProbeRequestBytes = 14;
constexpr int kProbeReplyBytes = 14;

struct Probe {
    bool settled = false;  // its FinishCallBack came
    bool answered = false; // with result 1
    qint64 replyMs = -1;   // of the exchange that brought the good reply
};

// What the probes brought: written on the loop's thread, read on the main
// thread once the loop has stopped (and under the lock before that).
class ScanResults {
public:
    void noteExchange(const ExchangeRecord& r) {
        if (r.result != 1 || !inRange(r.var.station)) {
            return;
        }
        QMutexLocker lock(&mutex_);
        probes_.at(static_cast<size_t>(r.var.station)).replyMs = r.finishedMs - r.startedMs;
    }
    void noteFinished(int id1, int id2, int result) {
        if (id1 != kProbeId1 || !inRange(id2)) {
            return;
        }
        QMutexLocker lock(&mutex_);
        Probe& p = probes_.at(static_cast<size_t>(id2));
        p.settled = true;
        p.answered = result == 1;
    }
    Probe probe(int station) const {
        QMutexLocker lock(&mutex_);
        return inRange(station) ? probes_.at(static_cast<size_t>(station)) : Probe{};
    }

private:
    static bool inRange(int station) { return station >= kFirstStation && station <= kLastStation; }
    mutable QMutex mutex_;
    std::array<Probe, kLastStation + 1> probes_{};
};

// What one silent station costs, in ms: each attempt waits for the reply
// time-out, and the loop keeps the line quiet for at least the character gap
// (or the frame gap) after a reply it gave up on. The quiet line grows to
// twice the turnaround of the stations that answer, which no one knows before
// the scan: the cost is told as "about".
struct ScanCost {
    int timeoutMs = 0;
    int quietMs = 0;
    int attempts = 0;
    qint64 perSilentStationMs() const {
        return static_cast<qint64>(attempts) * (timeoutMs + quietMs);
    }
};

ScanCost scanCost(const HostOptions& o) {
    ScanCost c;
    c.timeoutMs = o.timeoutMs >= 0 ? o.timeoutMs
                                   : replyTimeoutMs(o.serial, kProbeRequestBytes, kProbeReplyBytes);
    c.quietMs =
        std::max(o.frameGapMs, o.charTimeoutMs >= 0 ? o.charTimeoutMs : charGapMs(o.serial));
    c.attempts = std::max(o.retries, 0) + 1;
    return c;
}

QString seconds(qint64 ms) {
    return QString::number(static_cast<double>(ms) / 1000.0, 'f', 1);
}

void printResults(const Session& s, const ScanResults& results) {
    const std::vector<int>& stations = s.o.scanStations;
    if (s.o.json) {
        QJsonArray list;
        for (int station : stations) {
            const Probe p = results.probe(station);
            list.append(QJsonObject{
                {QStringLiteral("station"), station},
                {QStringLiteral("answered"), p.answered},
                {QStringLiteral("replyMs"), p.answered && p.replyMs >= 0
                                                ? QJsonValue(static_cast<double>(p.replyMs))
                                                : QJsonValue(QJsonValue::Null)}});
        }
        const QJsonObject out{{QStringLiteral("stations"), list}};
        printOut(QString::fromUtf8(QJsonDocument(out).toJson(QJsonDocument::Indented)).trimmed());
        return;
    }
    for (int station : stations) {
        const Probe p = results.probe(station);
        if (p.answered) {
            printOut(QStringLiteral("station %1  reply in %2 ms").arg(station, 3).arg(p.replyMs));
        }
    }
}

} // namespace

void queueScanProbes(const DriverApi& api, const std::vector<int>& stations) {
    for (int station : stations) {
        ComVar probe{};
        probe.id1 = kProbeId1;
        probe.id2 = station;
        probe.direction = 0;
        probe.regType = QStringLiteral("D");
        probe.address = 0;
        probe.count = 1;
        probe.station = station;
        api.AddListOnceReadVar(&probe);
    }
}

namespace {

int runScan(Session& s) {
    const std::vector<int>& stations = s.o.scanStations;
    const ScanCost cost = scanCost(s.o);
    const qint64 count = static_cast<qint64>(stations.size());
    printErr(QStringLiteral("scanning %1 station%2 (%3) with a one-word read of D0, %4 "
                            "retr%5, reply time-out %6 ms: about %7 s if none answers (%8 x (%6 ms "
                            "+ %9 ms quiet line) per silent station until one answers; then the "
                            "quiet line is 4 character times, more after late replies)")
                 .arg(count)
                 .arg(count == 1 ? QString() : QStringLiteral("s"), stationListText(stations))
                 .arg(cost.attempts - 1)
                 .arg(cost.attempts == 2 ? QStringLiteral("y") : QStringLiteral("ies"))
                 .arg(cost.timeoutMs)
                 .arg(seconds(count * cost.perSilentStationMs()))
                 .arg(cost.attempts)
                 .arg(cost.quietMs));

    ScanResults results;
    const DriverApi api = s.api;
    LinkUse use;
    use.follow = [&results, api, &stations](CommLoop& loop, QString*) {
        loop.addExchangeObserver([&results](const ExchangeRecord& r) { results.noteExchange(r); });
        loop.addFinishObserver(
            [&results](int id1, int id2, int result) { results.noteFinished(id1, id2, result); });
        queueScanProbes(api, stations);
        return true;
    };
    QElapsedTimer took;
    took.start();
    int exitCode = kExitOk;
    if (!openLink(s, use, &exitCode)) {
        closeLink(s);
        return exitCode;
    }

    const auto allSettled = [count](const LoopStats& l) {
        return l.finishCallbacks.load() >= count;
    };
    const WaitEnd end = waitForLoop(
        s, allSettled, s.o.durationS > 0 ? static_cast<qint64>(s.o.durationS * 1000.0) : 0);
    closeLink(s); // the results are final from here on

    printResults(s, results);
    QStringList answered;
    qint64 settled = 0;
    for (int station : stations) {
        const Probe p = results.probe(station);
        settled += p.settled ? 1 : 0;
        if (p.answered) {
            answered << QString::number(station);
        }
    }
    if (end != WaitEnd::Reached) {
        printErr(QStringLiteral("%1: %2 of %3 stations probed")
                     .arg(end == WaitEnd::Stopped
                              ? QStringLiteral("stopped by %1").arg(signalName(s.stoppedBy))
                              : QStringLiteral("gave up after %1 s").arg(s.o.durationS))
                     .arg(settled)
                     .arg(count));
        return kExitFailed;
    }
    if (answered.isEmpty()) {
        printErr(QStringLiteral("no station answered (%1 probed in %2 s)")
                     .arg(count)
                     .arg(seconds(took.elapsed())));
        return kExitFailed;
    }
    printErr(QStringLiteral("%1 of %2 station%3 answered: %4 (%5 s)")
                 .arg(answered.size())
                 .arg(count)
                 .arg(count == 1 ? QString() : QStringLiteral("s"), answered.join(QLatin1Char(',')),
                      seconds(took.elapsed())));
    return kExitOk;
}

} // namespace

std::unique_ptr<CommandRun> prepareScan(Session& s, int*) {
    return runOnly(s, runScan);
}

} // namespace talmo::host
