// talmo-host read: one full read cycle, then the values (text or JSON).
#include "host_session.h"

#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <algorithm>

namespace talmo::host {

QJsonArray itemsJson(const Session& s) {
    QJsonArray items;
    for (const ScreenItem& item : s.items) {
        const QByteArray raw = readItemValues(s.api, item, s.station());
        items.append(QJsonObject{{QStringLiteral("item"), item.canonical()},
                                 {QStringLiteral("regType"), item.regType},
                                 {QStringLiteral("addressText"), item.addrText},
                                 {QStringLiteral("address"), item.address},
                                 {QStringLiteral("count"), item.count},
                                 {QStringLiteral("values"), valuesJson(item, raw)}});
    }
    return items;
}

void printItems(const Session& s) {
    int width = 4;
    for (const ScreenItem& item : s.items) {
        width = std::max(width, static_cast<int>(item.canonical().size()));
    }
    for (const ScreenItem& item : s.items) {
        printOut(QStringLiteral("%1  %2")
                     .arg(item.canonical(), -width)
                     .arg(formatValues(item, readItemValues(s.api, item, s.station()))));
    }
}

int runRead(Session& s) {
    QEventLoop events;
    bool done = false;
    bool abandoned = false;
    bool timedOut = false;
    const LoopStats& st = s.loop->stats();
    // Done at the driver's readCycleDone, or once every block has been
    // settled and one was abandoned (a block that always fails would hold
    // readCycleDone at 0 forever).
    const int blocks = s.readBlocks;
    const auto failedCycle = [blocks](const LoopStats& l) {
        return l.blocksSettled.load() >= blocks && l.blocksAbandoned.load() > 0;
    };
    const auto finished = [failedCycle](const LoopStats& l) {
        return failedCycle(l) || l.readCycleDone.load() == 1;
    };
    const auto check = [&] {
        if (failedCycle(st)) {
            abandoned = true;
            done = true;
        } else if (st.readCycleDone.load() == 1) {
            done = true;
        }
        if (done) {
            events.quit();
        }
    };
    QObject::connect(s.loop.get(), &CommLoop::reached, &events, [&] { check(); });
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &events, [&] {
        timedOut = true;
        events.quit();
    });
    if (s.o.durationS > 0) {
        limit.start(static_cast<int>(s.o.durationS * 1000.0));
    }
    s.stopSignals->setHandler([&](int sig) {
        s.stoppedBy = sig;
        events.quit();
    });
    if (s.loop->notifyWhen(finished)) {
        check();
    }
    if (!done && s.stoppedBy == 0) {
        events.exec();
    }
    s.loop->stop(); // the values are final from here on

    const QStringList failures = s.loop->failures();
    if (s.o.json) {
        const QJsonArray items = itemsJson(s);
        QJsonArray failed;
        for (const QString& f : failures) {
            failed.append(f);
        }
        const QJsonObject out{
            {QStringLiteral("ok"), done && !abandoned},
            {QStringLiteral("complete"), done},
            {QStringLiteral("port"), s.portName},
            {QStringLiteral("simulated"), s.simulated},
            {QStringLiteral("station"), s.o.station},
            {QStringLiteral("readFrames"), s.readBlocks},
            {QStringLiteral("frames"), static_cast<double>(st.frames.load())},
            {QStringLiteral("good"), static_cast<double>(st.good.load())},
            {QStringLiteral("retried"), static_cast<double>(st.retried.load())},
            {QStringLiteral("abandoned"), static_cast<double>(st.abandoned.load())},
            {QStringLiteral("lastStatus"), st.lastStatus.load()},
            {QStringLiteral("lateReplies"), static_cast<double>(st.lateReplies.load())},
            {QStringLiteral("strayBytes"), static_cast<double>(st.strayBytes.load())},
            {QStringLiteral("echoMismatches"), static_cast<double>(st.echoMismatches.load())},
            {QStringLiteral("echoCheck"), echoStateText(st.echoCheck.load())},
            {QStringLiteral("timeoutRaiseMs"), st.timeoutRaiseMs.load()},
            {QStringLiteral("failures"), failed},
            {QStringLiteral("items"), items}};
        printOut(QString::fromUtf8(QJsonDocument(out).toJson(QJsonDocument::Indented)).trimmed());
    } else if (done) {
        printItems(s);
    }
    const qint64 notKept = s.loop->failureCount() - failures.size();
    if (notKept > 0) {
        printErr(QStringLiteral("(%1 earlier failures not shown)").arg(notKept));
    }
    for (const QString& f : failures) {
        printErr(f);
    }
    if (s.stoppedBy != 0) {
        printErr(
            QStringLiteral("stopped by %1 before a full read cycle").arg(signalName(s.stoppedBy)));
        return kExitFailed;
    }
    if (timedOut) {
        printErr(QStringLiteral("no full read cycle within %1 s").arg(s.o.durationS));
        return kExitFailed;
    }
    if (abandoned) {
        printErr(QStringLiteral("%1 read block%2 abandoned; the values shown for %3 are not "
                                "fresh")
                     .arg(st.blocksAbandoned.load())
                     .arg(st.blocksAbandoned.load() == 1 ? QString() : QStringLiteral("s"))
                     .arg(st.blocksAbandoned.load() == 1 ? QStringLiteral("it")
                                                         : QStringLiteral("them")));
        return kExitFailed;
    }
    return kExitOk;
}

} // namespace talmo::host
