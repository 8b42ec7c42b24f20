/*
 * Decides per request whether a station is asked, probed or answered locally, and reports each
 * station's standing as text and JSON. A request is routed first and its outcome noted afterwards;
 * enough abandoned requests in a row demote a station, and an answered probe brings it back. The
 * end of a cycle can release a probe ahead of its time. State changes and probe times are written
 * under the mutex the snapshots take, while the counters are atomics.
 */
#include "station_health.h"

#include <QJsonObject>
#include <QStringList>

#include <algorithm>

namespace talmo::host {

QString stationStateText(StationState state) {
    switch (state) {
    case StationState::Demoted:
        return QStringLiteral("demoted");
    case StationState::Probing:
        return QStringLiteral("probing");
    case StationState::Ok:
        break;
    }
    return QStringLiteral("ok");
}

QString stationsText(const std::vector<StationSnapshot>& stations) {
    QStringList parts;
    for (const StationSnapshot& s : stations) {
        QString part = QStringLiteral("%1 %2").arg(s.station).arg(stationStateText(s.state));
        // For a demoted station this is the time left, so 2500 reads as "probe in 2.5 s" and 0
        // means the probe is due.
        if (s.nextProbeMs >= 0) {
            part += QStringLiteral(" (probe in %1 s)")
                        .arg(static_cast<double>(s.nextProbeMs) / 1000.0, 0, 'f', 1);
        }
        part += QStringLiteral(" good %1 abandoned %2").arg(s.good).arg(s.abandoned);
        if (s.local > 0) {
            part += QStringLiteral(" local %1").arg(s.local);
        }
        parts << part;
    }
    return QStringLiteral("stations: ") + parts.join(QStringLiteral("; "));
}

// The state word of the JSON forms, the same words serve's API uses: a
// station in good standing is "failing" while its last request was abandoned
// and "never" before its first good reply.
QString stationStateWord(const StationSnapshot& s) {
    if (s.state != StationState::Ok) {
        return stationStateText(s.state);
    }
    // Tested before the good count, so a station that has never replied and whose request was
    // abandoned is "failing", not "never".
    if (s.abandonedInARow > 0) {
        return QStringLiteral("failing");
    }
    return s.good == 0 ? QStringLiteral("never") : QStringLiteral("ok");
}

QJsonArray stationsJson(const std::vector<StationSnapshot>& stations) {
    QJsonArray out;
    for (const StationSnapshot& s : stations) {
        QJsonObject o{{QStringLiteral("station"), s.station},
                      {QStringLiteral("state"), stationStateWord(s)},
                      {QStringLiteral("requests"), static_cast<double>(s.requests)},
                      {QStringLiteral("good"), static_cast<double>(s.good)},
                      {QStringLiteral("abandoned"), static_cast<double>(s.abandoned)},
                      {QStringLiteral("local"), static_cast<double>(s.local)}};
        if (s.nextProbeMs >= 0) {
            o.insert(QStringLiteral("nextProbeMs"), static_cast<double>(s.nextProbeMs));
        }
        out.append(o);
    }
    return out;
}

namespace {

// Loading first keeps the store to the first sighting. The release pairs with the acquire load in
// snapshot().
void markSeen(std::atomic<bool>& seen) {
    if (!seen.load(std::memory_order_relaxed)) {
        seen.store(true, std::memory_order_release);
    }
}

} // namespace

StationHealth::StationHealth(StationHealthSettings settings) : settings_(settings) {
    // Negative settings become 0. With demoteForMs at 0 a demoted station is probed at its very
    // next request.
    settings_.demoteAfter = std::max(settings_.demoteAfter, 0);
    settings_.demoteForMs = std::max(settings_.demoteForMs, 0);
    // The flag in each entry lets a station in once per cycle, so this room spares the routing
    // path from growing the vector.
    sentThisCycle_.reserve(kStations);
}

// Stations that are not tracked are sent to without any bookkeeping. The state is read here
// without the lock; only the change to Probing takes it, for the sake of snapshot readers.
StationHealth::Route StationHealth::routeOther(int station, qint64 nowMs) {
    if (!tracked(station)) {
        return Route::Send;
    }
    Entry& e = entries_[static_cast<size_t>(station)];
    markSeen(e.seen);
    switch (e.state) {
    case StationState::Ok:
        if (!e.sentThisCycle) {
            e.sentThisCycle = true;
            sentThisCycle_.push_back(static_cast<quint8>(station));
        }
        return Route::Send;
    case StationState::Probing:
        // The probe before never reached the wire (the port went away).
        return Route::Probe;
    case StationState::Demoted:
        break;
    }
    // Demoted at 1000 with demoteForMs 5000, a station is answered locally up to 5999 and probed
    // from 6000 on, or sooner when probeNow_ is set.
    if (nowMs < e.probeAtMs && !probeNow_) {
        return Route::Local;
    }
    // One probe uses up the early release, so the other demoted stations still wait for their own
    // time.
    probeNow_ = false;
    const std::lock_guard<std::mutex> lock(mutex_);
    e.state = StationState::Probing;
    return Route::Probe;
}

// The caller holds mutex_, so that a snapshot never pairs the new state with an old probe time.
void StationHealth::demote(Entry& e, qint64 nowMs) {
    e.state = StationState::Demoted;
    e.probeAtMs = nowMs + settings_.demoteForMs;
}

StationHealth::Change StationHealth::noteSentOther(int station, Route route, bool answered,
                                                   int result, qint64 nowMs) {
    if (!tracked(station)) {
        return Change::None;
    }
    Entry& e = entries_[static_cast<size_t>(station)];
    markSeen(e.seen);
    // Requests first: a snapshot reads the others before it, so it never
    // shows more good or abandoned requests than requests.
    bump(e.requests);
    if (result == 1) {
        bump(e.good);
    } else if (result != 0) {
        bump(e.abandoned);
    }
    // Both must hold: the request went out as a probe and the station is still waiting for the
    // outcome.
    if (route == Route::Probe && e.state == StationState::Probing) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!answered) {
            demote(e, nowMs);
            return Change::DemotedAgain;
        }
        // Any answer promotes, even one whose request was abandoned, but that one starts a new run
        // at 1. With demoteAfter 3, two more abandoned in a row then demote the station again.
        e.state = StationState::Ok;
        e.abandonedInARow.store(result != 0 && result != 1 ? 1 : 0, std::memory_order_relaxed);
        return Change::Promoted;
    }
    // Only a good reply ends the run of abandoned requests; a retry (result 0) neither ends nor
    // lengthens it.
    if (result == 1) {
        if (e.abandonedInARow.load(std::memory_order_relaxed) != 0) {
            e.abandonedInARow.store(0, std::memory_order_relaxed);
        }
    } else if (result != 0) {
        bump(e.abandonedInARow);
        if (enabled() && e.state == StationState::Ok &&
            e.abandonedInARow.load(std::memory_order_relaxed) >= settings_.demoteAfter) {
            const std::lock_guard<std::mutex> lock(mutex_);
            demote(e, nowMs);
            return Change::Demoted;
        }
    }
    return Change::None;
}

// Leaves requests and the run of abandoned ones alone, so local answers cannot change a station's
// standing.
void StationHealth::noteLocal(int station, int result) {
    if (!tracked(station)) {
        return;
    }
    Entry& e = entries_[static_cast<size_t>(station)];
    bump(e.local);
    if (result != 0 && result != 1) {
        bump(e.abandoned);
    }
}

void StationHealth::noteCycleEnd() {
    // The loop's own fields only: no lock.
    bool working = false; // a station that sent this cycle is still in good standing
    for (const quint8 station : sentThisCycle_) {
        Entry& e = entries_[station];
        // A station demoted during the cycle no longer counts as working, though it sent at the
        // start.
        working = working || e.state == StationState::Ok;
        e.sentThisCycle = false;
    }
    sentThisCycle_.clear();
    // With no working station left, waiting out the demotion gains nothing: the next demoted
    // station asked is probed at once. A cycle that sent to no station in good standing has the
    // same effect.
    probeNow_ = enabled() && !working;
}

// The caller holds mutex_, which covers the state and probe time. The acquire loads keep the read
// of requests behind those of the other counters.
StationSnapshot StationHealth::snapshotOf(int station, const Entry& e, qint64 nowMs) const {
    StationSnapshot s;
    s.station = station;
    s.state = e.state;
    s.good = e.good.load(std::memory_order_acquire);
    s.abandoned = e.abandoned.load(std::memory_order_acquire);
    s.local = e.local.load(std::memory_order_acquire);
    s.abandonedInARow = e.abandonedInARow.load(std::memory_order_relaxed);
    s.requests = e.requests.load(std::memory_order_acquire);
    if (e.state == StationState::Demoted) {
        // An overdue probe shows 0, since it waits for the station's next request.
        s.nextProbeMs = std::max<qint64>(e.probeAtMs - nowMs, 0);
    }
    return s;
}

std::vector<StationSnapshot> StationHealth::snapshot(qint64 nowMs) const {
    std::vector<StationSnapshot> out;
    std::lock_guard<std::mutex> lock(mutex_);
    for (int i = 0; i < kStations; ++i) {
        const Entry& e = entries_[static_cast<size_t>(i)];
        // Stations never routed or noted are left out; the rest come in increasing order.
        if (e.seen.load(std::memory_order_acquire)) {
            out.push_back(snapshotOf(i, e, nowMs));
        }
    }
    return out;
}

StationSnapshot StationHealth::station(int station, qint64 nowMs) const {
    // An untracked number gets a default snapshot that carries only the number.
    if (!tracked(station)) {
        StationSnapshot s;
        s.station = station;
        return s;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    return snapshotOf(station, entries_[static_cast<size_t>(station)], nowMs);
}

} // namespace talmo::host
