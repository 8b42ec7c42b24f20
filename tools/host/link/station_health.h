// Which stations of the link answer, and what the loop does with the frames of
// one that does not.
//
// A station whose requests are abandoned N times in a row (the requests of a
// station that is unplugged, switched off or misaddressed) is demoted: its
// frames no longer go on the wire; the loop answers each at once with an empty
// reply, which the driver settles as "no reply" exactly as it would after the
// time-outs, without their line time. Once the demotion has lasted its time,
// one frame of the station goes on the wire as a probe: any answer promotes
// the station again, silence demotes it for another period.
//
// A link where no station answers any longer (or a single-station link whose
// PLC has gone) would otherwise run whole read cycles of local answers only,
// at the speed of the processor: after a read cycle that leaves no station in
// good standing that had frames on the wire in it, the next frame of a
// demoted station is a probe whatever its time. Such a link costs one time-out per
// cycle and notices a returning PLC within a cycle.
//
// Pure logic on the loop's clock times (passed in). One thread, the loop's,
// calls route, noteSent, noteLocal and noteCycleEnd; any thread (the display,
// the JSON summary, the web panel) may take a snapshot meanwhile. The loop
// takes no lock for a frame of a station in good standing: the counters are
// atomics it alone writes, and only a change of standing (demotion, probe,
// promotion) is made under the lock that snapshots take.
#ifndef TALMO_HOST_STATION_HEALTH_H
#define TALMO_HOST_STATION_HEALTH_H

#include <QJsonArray>
#include <QString>
#include <QtGlobal>

#include <array>
#include <atomic>
#include <mutex>
#include <vector>

namespace talmo::host {

struct StationHealthSettings {
    int demoteAfter = 3;     // abandoned requests in a row that demote a station; 0: never
    int demoteForMs = 10000; // how long a demotion lasts before the next probe
};

enum class StationState {
    Ok,      // frames go on the wire
    Demoted, // frames are answered locally until the next probe
    Probing, // a probe is on the wire
};

// "ok", "demoted", "probing".
QString stationStateText(StationState state);

// One station as the loop has seen it.
struct StationSnapshot {
    int station = 0;
    StationState state = StationState::Ok;
    qint64 requests = 0;  // frames put on the wire (probes included)
    qint64 good = 0;      // replies the driver took as good
    qint64 abandoned = 0; // requests the driver abandoned (local answers included)
    qint64 local = 0;     // frames answered locally while demoted
    int abandonedInARow = 0;
    qint64 nextProbeMs = -1; // demoted: time until the next probe (0: due); else -1
};

// The state word of the JSON forms: "demoted", "probing", else "failing"
// (last request abandoned), "never" (no good reply yet) or "ok".
QString stationStateWord(const StationSnapshot& s);

// One line for a display: "stations: 1 ok good 120 abandoned 0; 4 demoted
// (probe in 7.2 s) good 0 abandoned 9 local 225".
QString stationsText(const std::vector<StationSnapshot>& stations);
// The same for scripts: one object a station, {"station", "state",
// "requests", "good", "abandoned", "local", "nextProbeMs" (demoted only)}.
QJsonArray stationsJson(const std::vector<StationSnapshot>& stations);

class StationHealth {
public:
    // Stations the link can address: the two hexadecimal digits of a frame.
    static constexpr int kStations = 256;

    explicit StationHealth(StationHealthSettings settings = StationHealthSettings{});

    bool enabled() const { return settings_.demoteAfter > 0; }
    const StationHealthSettings& settings() const { return settings_; }

    // What becomes of the next frame of `station`.
    enum class Route {
        Send,  // on the wire
        Probe, // on the wire, as the probe of a demoted station
        Local, // answered at once with an empty reply
    };
    // Decides, and notes a probe as on the wire. Stations outside 0..255 are
    // not tracked and always sent.
    Route route(int station, qint64 nowMs) {
        // The common case inline: a station in good standing seen before.
        if (tracked(station)) {
            Entry& e = entries_[static_cast<size_t>(station)];
            if (e.state == StationState::Ok && e.seen.load(std::memory_order_relaxed)) {
                if (!e.sentThisCycle) {
                    e.sentThisCycle = true;
                    sentThisCycle_.push_back(static_cast<quint8>(station));
                }
                return Route::Send;
            }
        }
        return routeOther(station, nowMs);
    }

    // What an exchange changed in the standing of its station.
    enum class Change {
        None,
        Demoted,      // the last of demoteAfter abandoned requests in a row
        Promoted,     // a probe was answered
        DemotedAgain, // a probe was not answered
    };
    // A frame of `station` that went on the wire (routed Send or Probe) has
    // been judged: `answered` tells whether any reply bytes came, `result` is
    // DataCom's.
    Change noteSent(int station, Route route, bool answered, int result, qint64 nowMs) {
        // The common case inline: a good reply of a station in good standing.
        if (result == 1 && route == Route::Send && tracked(station)) {
            Entry& e = entries_[static_cast<size_t>(station)];
            if (e.state == StationState::Ok && e.seen.load(std::memory_order_relaxed)) {
                // Requests first: a snapshot reads the others before it, so
                // it never shows more good requests than requests.
                bump(e.requests);
                bump(e.good);
                if (e.abandonedInARow.load(std::memory_order_relaxed) != 0) {
                    e.abandonedInARow.store(0, std::memory_order_relaxed);
                }
                return Change::None;
            }
        }
        return noteSentOther(station, route, answered, result, nowMs);
    }
    // A frame answered locally has been judged: DataCom's `result`.
    void noteLocal(int station, int result);
    // A read cycle (every block of the read list settled once) has ended.
    void noteCycleEnd();

    // Every station seen so far, in station order; any thread.
    std::vector<StationSnapshot> snapshot(qint64 nowMs) const;
    // One station (all zeros and Ok when never seen or outside 0..255).
    StationSnapshot station(int station, qint64 nowMs) const;

private:
    // The loop's thread writes every field; snapshots read the atomics
    // without the lock, and state and probeAtMs under it (the loop changes
    // them only while it holds the lock, and reads them without it).
    struct Entry {
        std::atomic<bool> seen{false};
        StationState state = StationState::Ok;
        std::atomic<qint64> requests{0};
        std::atomic<qint64> good{0};
        std::atomic<qint64> abandoned{0};
        std::atomic<qint64> local{0};
        std::atomic<int> abandonedInARow{0};
        qint64 probeAtMs = 0;       // demoted: when the next probe is due
        bool sentThisCycle = false; // sent in good standing since the last cycle end (loop only)
    };
    static bool tracked(int station) { return station >= 0 && station < kStations; }
    // A counter only the loop's thread writes: no read-modify-write needed.
    // The release store lets a snapshot that reads this counter (acquire)
    // see every counter the loop wrote before it.
    template <typename T> static void bump(std::atomic<T>& counter) {
        counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }
    Route routeOther(int station, qint64 nowMs);
    Change noteSentOther(int station, Route route, bool answered, int result, qint64 nowMs);
    StationSnapshot snapshotOf(int station, const Entry& e, qint64 nowMs) const;
    void demote(Entry& e, qint64 nowMs); // under mutex_

    StationHealthSettings settings_;
    mutable std::mutex mutex_;
    std::array<Entry, kStations> entries_{};
    // The stations with sentThisCycle set, so that a cycle's end visits only
    // those (a link has a few stations of the 256); never holds one twice.
    // The loop's thread only, as is probeNow_.
    std::vector<quint8> sentThisCycle_;
    // The cycle before left no station in good standing that had frames on
    // the wire: the next frame of a demoted station probes at once.
    bool probeNow_ = false;
};

} // namespace talmo::host

#endif
