// talmo-host plan: what the items cost on the wire, without a port.
#include "command_table.h"
#include "host_session.h"

#include "plan.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <vector>

namespace talmo::host {

namespace {

// Good exchanges timed for --measure.
constexpr int kMeasuredExchanges = 8;

// The PLC's turnaround as the link shows it: the link opened as watch opens
// it, a few good exchanges timed from the request's start to the reply's
// end, less the wire time of both; the median in ms. False, with the reason
// printed, when the link cannot be opened or gives no good reply in time.
bool measureTurnaround(Session& s, int* turnaroundMs, int* exitCode) {
    auto samples = std::make_shared<std::vector<qint64>>();
    auto count = std::make_shared<std::atomic<int>>(0);
    const SerialSettings serial = s.o.serial;
    LinkUse use;
    use.follow = [samples, count, serial](CommLoop& loop, QString*) {
        loop.addExchangeObserver([samples, count, serial](const ExchangeRecord& r) {
            if (r.result != 1 || r.answeredLocally || count->load() >= kMeasuredExchanges) {
                return;
            }
            const qint64 wireUs = exchangeWireTimeUs(serial, static_cast<int>(r.request.size()),
                                                     static_cast<int>(r.reply.size()));
            samples->push_back(std::max<qint64>(1000 * (r.finishedMs - r.startedMs) - wireUs, 0));
            count->fetch_add(1);
        });
        return true;
    };
    if (!openLink(s, use, exitCode)) {
        closeLink(s);
        return false;
    }
    const WaitEnd end = waitForLoop(
        s, [count](const LoopStats&) { return count->load() >= kMeasuredExchanges; },
        s.o.durationS > 0 ? static_cast<qint64>(s.o.durationS * 1000) : 10000);
    closeLink(s);
    if (end != WaitEnd::Reached || samples->empty()) {
        printErr(QStringLiteral("--measure: no %1 good replies on %2 (%3 came)")
                     .arg(QString::number(kMeasuredExchanges), s.portName,
                          QString::number(samples->size())));
        *exitCode = kExitFailed;
        return false;
    }
    std::sort(samples->begin(), samples->end());
    const qint64 medianUs = (*samples)[samples->size() / 2];
    *turnaroundMs = static_cast<int>((medianUs + 500) / 1000);
    printErr(QStringLiteral("measured turnaround %1 ms (median of %2 good replies on %3, from "
                            "%4 to %5 ms); the plans are costed with it")
                 .arg(QString::number(*turnaroundMs), QString::number(samples->size()), s.portName,
                      QString::number(static_cast<double>(samples->front()) / 1000.0, 'f', 1),
                      QString::number(static_cast<double>(samples->back()) / 1000.0, 'f', 1)));
    return true;
}

int runPlan(Session& s) {
    PlanSettings ps = planSettingsFor(s.o);
    ps.station = s.linkStation;
    ps.info = &hostComInfo();
    if (s.o.measure) {
        int exitCode = kExitOk;
        if (!measureTurnaround(s, &ps.turnaroundMs, &exitCode)) {
            return exitCode;
        }
    }
    Plan plan;
    QString error;
    const std::function<void(const QString&)> trace =
        s.o.trace ? [](const QString& line) { writeText(stderr, line + QLatin1Char('\n')); }
                  : std::function<void(const QString&)>();
    if (!makePlan(s.api, s.items, ps, &plan, &error, trace)) {
        printErr(error);
        return kExitDriver;
    }
    if (s.o.json) {
        // Written as it is made: the JSON of a large screen is tens of
        // megabytes, never held whole, nor as a document tree.
        writePlanJson(plan, s.demoScreen, [](const QByteArray& piece) {
            std::fwrite(piece.constData(), 1, static_cast<size_t>(piece.size()), stdout);
        });
        std::fflush(stdout);
    } else {
        writePlanText(plan, [](const QString& piece) { writeText(stdout, piece); });
    }
    return kExitOk;
}

} // namespace

std::unique_ptr<CommandRun> preparePlan(Session& s, int*) {
    return runOnly(s, runPlan);
}

} // namespace talmo::host
