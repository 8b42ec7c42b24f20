// What each station's requests came to, counted from the exchanges on the
// link: requests sent, good replies, retries, abandoned requests and the time
// of the last good reply. Fed on the loop's thread, read from any.
#ifndef TALMO_HOST_STATION_COUNTERS_H
#define TALMO_HOST_STATION_COUNTERS_H

#include <QJsonArray>
#include <QMutex>
#include <QVector>

#include <map>

namespace talmo::host {

class StationCounters {
public:
    struct Counts {
        qint64 requests = 0; // frames that went on the wire
        qint64 good = 0;
        qint64 retried = 0;
        qint64 abandoned = 0;
        qint64 lastGoodMs = -1; // loop clock; -1: no good reply yet
        int lastResult = 0;     // DataCom's result for the station's last request
    };

    // The stations to show before any of them has been asked anything.
    explicit StationCounters(const QVector<int>& stations = {});

    // One exchange with `station`, judged by DataCom as `result` (1 good, 0
    // retried, else the status number of an abandoned request). `onWire`
    // false: a frame of a demoted station answered by the host; it counts in
    // its outcome but not in `requests`, which are the frames sent.
    void note(int station, int result, qint64 finishedMs, bool onWire = true);

    Counts counts(int station) const;

    // One object per station, in increasing order: station, state ("never"
    // before any reply, "failing" while its last request was abandoned, else
    // "ok"; "stale" for an ok one while the link is down), requests, good,
    // retried, abandoned, lastResult, lastReplyAgeMs (null before the first
    // good reply).
    QJsonArray json(qint64 nowMs, bool linkUp = true) const;

private:
    mutable QMutex mutex_;
    std::map<int, Counts> stations_;
};

} // namespace talmo::host

#endif
