// The read cycle of one screen polled alike on several stations of one link,
// measured through the reference host's communication loop (CommLoop, the
// loop talmo-host runs) over a real port, usually talmo-plcsim --wire-time on
// a pseudo-terminal serving some of the stations. Prints one JSON object for
// scripts/bench.
//
//   talmo-bench-link --port PORT --baud B --items FILE --stations 1,2,3
//                    [--demote-after N] [--retries N] [--turnaround MS]
//                    [--cycles N] [--warm-up N]
//
// talmo-host gives every item its --station; here the driver's blocks for the
// screen are made once (ReCreatReadVarList, as talmo-host does), then handed
// to the driver again for each station with AddListReadVar in multi-station
// mode, so one read cycle polls the screen on every station in turn.
#include "comm_loop.h"
#include "linked_driver.h"
#include "plan.h"
#include "screen_items.h"
#include "serial_transport.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

using namespace talmo::host;

struct Options {
    QString port;
    int baud = 9600;
    QString items;
    std::vector<int> stations{1};
    int demoteAfter = 3;
    int retries = 2;
    int turnaroundMs = 10;
    int cycles = 10;
    int warmUp = 2;
};

bool parse(const QStringList& args, Options* o) {
    for (int i = 0; i + 1 < args.size(); i += 2) {
        const QString& name = args[i];
        const QString& value = args[i + 1];
        bool ok = true;
        if (name == QLatin1String("--port")) {
            o->port = value;
        } else if (name == QLatin1String("--items")) {
            o->items = value;
        } else if (name == QLatin1String("--stations")) {
            o->stations.clear();
            for (const QString& part : value.split(QLatin1Char(','))) {
                const int station = part.toInt(&ok);
                if (!ok || station < 0 || station > 255) {
                    return false;
                }
                o->stations.push_back(station);
            }
        } else {
            const int n = value.toInt(&ok);
            if (!ok || n < 0) {
                return false;
            }
            if (name == QLatin1String("--baud") && n > 0) {
                o->baud = n;
            } else if (name == QLatin1String("--demote-after")) {
                o->demoteAfter = n;
            } else if (name == QLatin1String("--retries")) {
                o->retries = n;
            } else if (name == QLatin1String("--turnaround")) {
                o->turnaroundMs = n;
            } else if (name == QLatin1String("--cycles") && n > 0) {
                o->cycles = n;
            } else if (name == QLatin1String("--warm-up")) {
                o->warmUp = n;
            } else {
                return false;
            }
        }
    }
    return args.size() % 2 == 0 && !o->port.isEmpty() && !o->items.isEmpty() &&
           !o->stations.empty();
}

// The driver's blocks for the items, as the read list holds them: one cycle
// served with empty replies (retry limit 0), each frame's variable kept.
bool captureBlocks(const DriverApi& api, ComInfo& info, const QVector<ScreenItem>& items,
                   QVector<ComVar>* blocks, QString* error) {
    QList<ComReadItem> readItems = toReadItems(items);
    const int n = api.ReCreatReadVarList(readItems);
    const int retries = info.retryLimit;
    info.retryLimit = 0;
    for (int i = 0; i < n; ++i) {
        ComFrame* frame = api.ComCommunication();
        if (frame == nullptr) {
            *error =
                QStringLiteral("the driver made no frame for block %1 of %2").arg(i + 1).arg(n);
            return false;
        }
        blocks->append(frame->var);
        QByteArray none;
        api.DataCom(&none);
    }
    info.retryLimit = retries;
    info.failCount = 0;
    QList<ComReadItem> empty;
    api.ReCreatReadVarList(empty);
    return true;
}

double median(std::vector<qint64> v) {
    if (v.empty()) {
        return -1;
    }
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 == 1 ? static_cast<double>(v[m])
                             : static_cast<double>(v[m - 1] + v[m]) / 2.0;
}

ComInfo g_info{}; // bound to the driver for the life of the process

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    Options o;
    if (!parse(QCoreApplication::arguments().mid(1), &o)) {
        std::fprintf(stderr, "usage: talmo-bench-link --port PORT --baud B --items FILE "
                             "--stations 1,2,3 [--demote-after N] [--retries N] "
                             "[--turnaround MS] [--cycles N] [--warm-up N]\n");
        return 2;
    }
    const DriverApi api = talmo::bench::linkedDriver();
    g_info.maxFrameWords = 32;
    g_info.stationNo = o.stations.front();
    g_info.retryLimit = o.retries;
    g_info.multiStation = 1;
    g_info.writeMode = 2;
    api.SetComInfo(&g_info);

    QFile file(o.items);
    QVector<ScreenItem> items;
    QString error;
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text) ||
        !parseItemsText(api, QString::fromUtf8(file.readAll()), o.items, &items, &error)) {
        std::fprintf(stderr, "talmo-bench-link: cannot read %s %s\n", qPrintable(o.items),
                     qPrintable(error));
        return 1;
    }
    PlanSettings ps;
    ps.serial.baud = o.baud;
    ps.turnaroundMs = o.turnaroundMs;
    Plan plan;
    QVector<ComVar> blocks;
    if (!makePlan(api, items, ps, &plan, &error) ||
        !captureBlocks(api, g_info, items, &blocks, &error)) {
        std::fprintf(stderr, "talmo-bench-link: %s\n", qPrintable(error));
        return 1;
    }
    for (const int station : o.stations) {
        for (ComVar v : blocks) {
            v.station = station;
            api.AddListReadVar(&v);
        }
    }

    LoopSettings ls;
    ls.serial = ps.serial;
    ls.readBlocks = static_cast<int>(blocks.size() * static_cast<int>(o.stations.size()));
    ls.health.demoteAfter = o.demoteAfter;
    const QString port = o.port;
    const SerialSettings serial = ps.serial;
    auto clock = std::make_shared<SteadyClock>();
    CommLoop loop(
        api, &g_info, ls,
        [port, serial] { return std::make_unique<SerialTransport>(port, serial, false); }, clock,
        [](const QString&) {},
        [](const QString& e) { std::fprintf(stderr, "%s\n", qPrintable(e)); });
    // The start of every read cycle: the first request after a cycle ended.
    std::vector<qint64> cycleStarts;
    qint64 seenCycles = -1;
    loop.addExchangeObserver([&](const ExchangeRecord& r) {
        const qint64 done = loop.stats().cycles.load();
        if (done != seenCycles) {
            seenCycles = done;
            cycleStarts.push_back(r.startedMs);
        }
    });
    const qint64 wanted = o.warmUp + o.cycles + 1;
    QEventLoop events;
    QObject::connect(&loop, &CommLoop::reached, &events, &QEventLoop::quit);
    QTimer::singleShot(600000, &events, &QEventLoop::quit); // only a hang reaches it
    const bool holds =
        loop.notifyWhen([wanted](const LoopStats& st) { return st.cycles.load() >= wanted; });
    if (!loop.start(&error)) {
        std::fprintf(stderr, "talmo-bench-link: %s\n", qPrintable(error));
        return 1;
    }
    if (!holds) {
        events.exec();
    }
    loop.stop();

    std::vector<qint64> cycleMs;
    for (size_t i = static_cast<size_t>(o.warmUp) + 1; i < cycleStarts.size(); ++i) {
        cycleMs.push_back(cycleStarts[i] - cycleStarts[i - 1]);
    }
    double sum = 0;
    for (const qint64 ms : cycleMs) {
        sum += static_cast<double>(ms);
    }
    const LoopStats& st = loop.stats();
    const QJsonObject out{
        {QStringLiteral("items"), o.items},
        {QStringLiteral("baud"), o.baud},
        {QStringLiteral("turnaroundMs"), o.turnaroundMs},
        {QStringLiteral("demoteAfter"), o.demoteAfter},
        {QStringLiteral("blocksPerStation"), static_cast<int>(blocks.size())},
        {QStringLiteral("stationPlanMs"), static_cast<double>(plan.merged.cycleUs) / 1000.0},
        {QStringLiteral("cycles"), static_cast<int>(cycleMs.size())},
        {QStringLiteral("medianMs"), median(cycleMs)},
        {QStringLiteral("meanMs"),
         cycleMs.empty() ? -1.0 : sum / static_cast<double>(cycleMs.size())},
        {QStringLiteral("frames"), static_cast<double>(st.frames.load())},
        {QStringLiteral("local"), static_cast<double>(st.local.load())},
        {QStringLiteral("stations"), stationsJson(loop.stations())}};
    std::fputs(QJsonDocument(out).toJson(QJsonDocument::Compact).constData(), stdout);
    std::fputs("\n", stdout);
    return 0;
}
