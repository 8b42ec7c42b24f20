/*
 * Tallies the outcomes of exchanges per station in an ordered map and turns them into JSON. note()
 * changes an entry, counts() copies one out and json() walks them all, each under the same mutex,
 * so a reader never sees an exchange half counted. Stations enter the map through the constructor
 * or their first note().
 */
#include "station_counters.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QMutexLocker>

namespace talmo::host {

StationCounters::StationCounters(const QVector<int>& stations) {
    for (const int st : stations) {
        // Indexing alone creates the entry with its defaults; a station listed twice still gets
        // one.
        stations_[st];
    }
}

void StationCounters::note(int station, int result, qint64 finishedMs, bool onWire) {
    QMutexLocker lock(&mutex_);
    Counts& c = stations_[station];
    if (onWire) {
        ++c.requests;
    }
    if (result == 1) {
        ++c.good;
        c.lastGoodMs = finishedMs;
    } else if (result == 0) {
        ++c.retried;
    } else {
        ++c.abandoned;
    }
    c.lastResult = result;
}

StationCounters::Counts StationCounters::counts(int station) const {
    QMutexLocker lock(&mutex_);
    // Looked up with find, since indexing would add the station and make it appear in json().
    const auto it = stations_.find(station);
    return it == stations_.end() ? Counts{} : it->second;
}

QJsonArray StationCounters::json(qint64 nowMs, bool linkUp) const {
    QMutexLocker lock(&mutex_);
    QJsonArray out;
    for (const auto& [station, c] : stations_) {
        QString state = QStringLiteral("ok");
        // The order matters: an abandoned last request outranks the rest, so a station that never
        // replied shows failing, not never. One that was only retried (lastResult 0, lastGoodMs
        // -1) shows never.
        if (c.lastResult != 0 && c.lastResult != 1) {
            state = QStringLiteral("failing");
        } else if (c.lastGoodMs < 0) {
            state = QStringLiteral("never");
        } else if (!linkUp) {
            state = QStringLiteral("stale");
        }
        out.append(QJsonObject{{QStringLiteral("station"), station},
                               {QStringLiteral("state"), state},
                               {QStringLiteral("requests"), static_cast<double>(c.requests)},
                               {QStringLiteral("good"), static_cast<double>(c.good)},
                               {QStringLiteral("retried"), static_cast<double>(c.retried)},
                               {QStringLiteral("abandoned"), static_cast<double>(c.abandoned)},
                               {QStringLiteral("lastResult"), c.lastResult},
                               {QStringLiteral("lastReplyAgeMs"),
                                c.lastGoodMs < 0
                                    ? QJsonValue(QJsonValue::Null)
                                    : QJsonValue(static_cast<double>(nowMs - c.lastGoodMs))}});
    }
    return out;
}

} // namespace talmo::host
