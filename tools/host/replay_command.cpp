// talmo-host replay FILE.pcapng [ITEM...]: the driver run on a capture, with
// no port. The items and driver settings come from the capture's header
// unless others are given; the captured replies go into DataCom in the order
// they came, each request the driver builds is compared with the captured
// one (a difference means other settings or another driver version), and the
// values are printed as read prints them.
#include "capture_recorder.h"
#include "frame_text.h"
#include "host_session.h"
#include "link_capture.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace talmo::host {

namespace {

// Differences shown one by one; the rest are counted.
constexpr int kShownDifferences = 10;
// Failed jobs named one by one (a long capture may hold millions); the rest
// are counted.
constexpr int kShownFailures = 100;

// The options a replay takes from the capture unless given on the command line.
HostOptions replayOptions(const HostOptions& given, const capture::CaptureHeader& h) {
    HostOptions o = given;
    const auto take = [&](const char* name) {
        return !given.givenOptions.contains(QLatin1String(name));
    };
    if (take("station")) {
        o.station = h.station;
    }
    if (take("max-frame-words")) {
        o.maxFrameWords = h.maxFrameWords;
    }
    if (take("multi-station")) {
        o.multiStation = h.multiStation;
    }
    if (take("retries")) {
        o.retries = h.retries;
    }
    if (take("write-mode")) {
        o.writeMode = h.writeMode;
    }
    const bool write = h.command == QLatin1String("write");
    o.command = write ? Command::Write : Command::Read;
    if (given.arguments.isEmpty()) {
        o.arguments = h.items;
    } else {
        o.command = Command::Read; // items given: a read of them
    }
    return o;
}

struct ReplayRun {
    int exchanges = 0;
    qint64 captured = 0; // the capture's exchanges, replayed or not
    int requestDifferences = 0;
    int resultDifferences = 0;
    bool cycleDone = false;
    bool driverIdle = false; // the driver had nothing to send before the capture's end
    int readsSettled = 0;    // read jobs ended, good or abandoned
    QStringList failures;    // abandoned jobs, as read and write name them (the first ones)
    qint64 failed = 0;       // all of them
    QStringList notes;
};

void note(ReplayRun* run, const QString& text) {
    if (run->notes.size() < kShownDifferences) {
        run->notes << text;
    }
}

// The capture's exchanges as they are read, one at a time; those after the
// driver has nothing more to send are counted.
ReplayRun replay(Session& r, capture::ExchangeReader& exchanges) {
    ReplayRun run;
    capture::CapturedExchange e;
    while (exchanges.next(&e)) {
        ++run.captured;
        if (run.driverIdle) {
            continue;
        }
        ComFrame* frame = r.api.ComCommunication();
        if (frame == nullptr) {
            frame = r.api.ComCommunication(); // see CommLoop::nextFrame
        }
        if (frame == nullptr) {
            run.driverIdle = true;
            continue;
        }
        ++run.exchanges;
        const QString label =
            QStringLiteral("exchange %1").arg(e.number > 0 ? e.number : run.exchanges);
        if (frame->request != e.request) {
            ++run.requestDifferences;
            note(&run, QStringLiteral("%1: the driver sent %2 [%3], the capture has %4")
                           .arg(label, readableBytes(frame->request), blockText(frame->var),
                                readableBytes(e.request)));
        }
        QByteArray reply = e.reply;
        const ComVar var = frame->var; // the frame is gone after DataCom
        const int result = r.api.DataCom(&reply);
        if (result == 1 && r.o.perRequestRetries) {
            hostComInfo().failCount = 0; // each request its own retries, as the loop does
        }
        if (result != 0 && var.direction == 0) {
            r.freshness->noteSettled(var, result == 1, r.clock->nowMs());
        }
        if (result != 0) {
            run.readsSettled += var.direction == 0 ? 1 : 0;
            if (result != 1 && ++run.failed <= kShownFailures) {
                run.failures << QStringLiteral("%1 %2: %3")
                                    .arg(var.direction == 1 ? QStringLiteral("write")
                                                            : QStringLiteral("read"),
                                         blockText(var), statusText(result));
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
    return run;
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
    const HostOptions options = replayOptions(s.o, header);
    Session r(options);
    r.api = s.api;
    r.stopSignals = s.stopSignals;
    r.portName = s.o.replayFile;
    if (options.arguments.isEmpty()) {
        printErr(QStringLiteral("%1 holds no items (a capture of %2): give them after the file")
                     .arg(s.o.replayFile,
                          header.command.isEmpty() ? QStringLiteral("?") : header.command));
        return kExitUsage;
    }
    int exitCode = kExitOk;
    if (!loadItems(r, &exitCode)) {
        return exitCode;
    }
    bindDriver(r);
    r.freshness = std::make_unique<Freshness>(r.multiStation, r.linkStation);
    r.api.RegistCallBackFuncIntf(finishCallBackFor(nullptr), nullptr);
    QList<ComReadItem> readItems = toReadItems(r.items);
    r.readBlocks = r.api.ReCreatReadVarList(readItems);
    for (const WriteAssignment& w : r.writes) {
        QString type = w.target.regType;
        r.api.SetRegisterData(type, w.target.address, r.stationOf(w.target), w.data,
                              w.target.units());
    }
    capture::ExchangeReader exchanges(&reader);
    const ReplayRun run = replay(r, exchanges);
    if (s.stoppedBy != 0) {
        finishCallBackFor(nullptr);
        printErr(QStringLiteral("stopped by %1 after %2 exchanges of %3")
                     .arg(signalName(s.stoppedBy), QString::number(run.captured), s.o.replayFile));
        return kExitFailed;
    }
    if (!reader.error().isEmpty()) {
        finishCallBackFor(nullptr);
        printErr(reader.error());
        return kExitUsage;
    }
    if (reader.truncated()) {
        printErr(QStringLiteral("%1 is cut short; replayed the %2 exchanges before the cut")
                     .arg(s.o.replayFile, QString::number(run.captured)));
    }
    // Complete as read is: every block settled once (good or abandoned), or
    // a full cycle of the read list.
    const bool complete = run.cycleDone || run.readsSettled >= r.readBlocks;

    if (s.o.json) {
        const QJsonObject out{
            {QStringLiteral("ok"), complete && run.failed == 0 && run.requestDifferences == 0 &&
                                       run.resultDifferences == 0},
            {QStringLiteral("complete"), complete},
            {QStringLiteral("failures"), QJsonArray::fromStringList(run.failures)},
            {QStringLiteral("capture"), s.o.replayFile},
            {QStringLiteral("station"), r.linkStation},
            {QStringLiteral("readFrames"), r.readBlocks},
            {QStringLiteral("exchanges"), run.exchanges},
            {QStringLiteral("capturedExchanges"), static_cast<double>(run.captured)},
            {QStringLiteral("requestDifferences"), run.requestDifferences},
            {QStringLiteral("resultDifferences"), run.resultDifferences},
            {QStringLiteral("differences"), QJsonArray::fromStringList(run.notes)},
            {QStringLiteral("items"), itemsJson(r)}};
        printOut(QString::fromUtf8(QJsonDocument(out).toJson(QJsonDocument::Indented)).trimmed());
    } else {
        printItems(r);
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
    finishCallBackFor(nullptr);
    if (!complete && r.readBlocks > 0) {
        printErr(QStringLiteral("the capture ends before a full read cycle"));
        return kExitFailed;
    }
    return differences > 0 || run.failed > 0 ? kExitFailed : kExitOk;
}

} // namespace talmo::host
