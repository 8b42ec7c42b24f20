// serve's web panel: the state it shows, the event stream, the writes it
// takes and its routes on the HTTP server (serve_panel.cpp, serve_writes.cpp).
// Internal to the serve command.
#ifndef TALMO_HOST_SERVE_PANEL_H
#define TALMO_HOST_SERVE_PANEL_H

#include "host_session.h"
#include "item_history.h"
#include "owner_wake.h"
#include "station_counters.h"
#include "web_server.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include <deque>
#include <memory>
#include <vector>

namespace talmo::host {

// The exchanges the panel keeps for its trace view.
inline constexpr int kTraceKept = 200;
// Write outcomes kept for GET /api/writes.
inline constexpr int kWritesKept = 50;
// An event-stream client that has more than this and the largest event unsent
// (beyond what the system's socket buffer took) is cut off at once, with what
// it left: a client that reads keeps up, one that does not holds little.
inline constexpr qint64 kMaxEventBacklog = 64 * 1024;
// While no read cycle completes, the state goes out this often anyway.
inline constexpr int kQuietEventMs = 1000;
// Events go out at most this often: cycles that complete faster (a PLC close
// by at a high baud rate) are merged, and the event carries the newest.
inline constexpr qint64 kMinEventMs = 50;

// A random token of 32 hex digits, for writes when none is given.
QString randomToken();
// A JSON value of the write body as the text after '=' in `write`.
bool valueText(const QJsonValue& v, QString* out);
// What clients can make the HTTP server hold, from the options.
HttpLimits limitsOf(const HostOptions& o);
// A file of the page (web/), empty when there is none.
QByteArray resource(const QString& name);
// The trend's history of the screen's items.
std::unique_ptr<ItemHistory> historyOf(const Session& s);

// Everything serve keeps: the plan, the per-station counters, the last
// exchanges, the event-stream clients and the writes in flight. Made before
// the link opens; its observers are fed on the loop's thread.
class ServePanel : public QObject {
public:
    using Status = QHttpServerResponder::StatusCode;

    explicit ServePanel(Session& s)
        : s_(s), stations_(s.stations()), server_(limitsOf(s.o)), history_(historyOf(s)),
          stateWake_(std::make_unique<OwnerWake>(this, [this] { takeState(); })) {}

    QJsonObject planJson;
    QString token;

    void observe(CommLoop& loop);

    // Main thread: the newest state the loop handed over, if any.
    void takeState();

    bool start(QString* error);

    // Ends the panel: every write not yet settled is answered 503 with the
    // reason (and printed); the number of them.
    int stopAll();

private:
    struct EventClient {
        QPointer<QTcpSocket> socket;
        std::unique_ptr<QHttpServerResponder> responder;
    };
    struct Finish {
        int id1;
        int id2;
        int result;
    };
    struct PendingWrite {
        QPointer<QTcpSocket> socket;
        std::unique_ptr<QHttpServerResponder> responder;
        WriteAssignment assignment;
        int jobs = 0;
        qint64 settledBase = 0;
        qint64 failedBase = 0;
        qint64 callbacksBase = 0;
        qint64 callbackFailuresBase = 0;
        size_t finishBase = 0;
        qint64 budgetMs = 0;
        QElapsedTimer since;
        bool readingBack = false; // --verify-writes: acknowledged, being read back
    };

    // ---- state -----------------------------------------------------------------

    int stationOfExchange(const ComVar& var) const;

    void noteFinish(int id1, int id2, int result);

    void noteExchange(const ExchangeRecord& r);

    // The exchanges after sequence number `after`, oldest first.
    QJsonArray traceAfter(qint64 after) const;

    qint64 traceSeq() const;

    QJsonArray valuesJson(QJsonArray* texts) const;

    QJsonObject statsJson() const;

    // What every event carries: the values (and their text), the link's
    // counters and the stations.
    QJsonObject stateJson() const;

    // The stations' counters, with the loop's standing of each: a demoted
    // station (answered locally until its next probe) says so.
    QJsonArray stationsNow() const;

    // ---- the event stream ------------------------------------------------------

    void sendEvent(const QByteArray& name, const QJsonObject& data);

    void broadcastState(QJsonObject state);

    // Event clients are bounded by the connections (--max-clients).
    void openEvents(const QHttpServerRequest& request, QHttpServerResponder&& responder);

    // ---- writes ----------------------------------------------------------------

    bool authorized(const QHttpServerRequest& request, QHttpServerResponder& responder) const;

    void takeWrite(const QHttpServerRequest& request, QHttpServerResponder&& responder);

    void startWrite();

    void checkWrite();

    // --verify-writes: the acknowledged write's read-back.
    void checkReadBack(PendingWrite& w);

    void finishWrite(Status status, bool ok, const QString& outcome);

    // A write serve ends before it settled: the client is answered now, and
    // its answer handed to the system, as serve exits next.
    void answerStopped(PendingWrite& w, const QString& why);

    // ---- the routes ------------------------------------------------------------

    void sendPage(QHttpServerResponder&& responder);

    void sendAsset(const QString& name, const QByteArray& type, QHttpServerResponder&& responder);

    void sendFile(const QString& path, const char* option, const QByteArray& type,
                  QHttpServerResponder&& responder);

    void addRoutes();

    Session& s_;
    StationCounters stations_;
    WebServer server_;
    std::unique_ptr<ItemHistory> history_;
    // The local time's offset from UTC, for the trace's times (looked up on
    // the main thread, once).
    const int utcOffset_ = QDateTime::currentDateTime().offsetFromUtc();
    std::vector<EventClient> clients_;
    std::atomic<int> eventClients_{0};
    qint64 largestEventBytes_ = 0; // of the events sent so far
    QElapsedTimer sinceEvent_;
    QTimer quiet_;
    qint64 sentSeq_ = 0;
    qint64 sentCycle_ = -1;
    qint64 lastPostMs_ = -kMinEventMs; // loop's thread only

    mutable QMutex traceMutex_;
    std::deque<QJsonObject> trace_;
    qint64 traceSeq_ = 0;

    QMutex finishMutex_;
    std::vector<Finish> finishes_;
    std::deque<std::unique_ptr<PendingWrite>> writes_;
    std::unique_ptr<PendingWrite> current_;
    bool stopping_ = false;
    QTimer writeTimer_;
    std::deque<QJsonObject> recentWrites_;

    // The newest state from the loop's cycle observer, for the main thread.
    QMutex stateMutex_;
    QJsonObject pendingState_;
    bool statePending_ = false;
    std::unique_ptr<OwnerWake> stateWake_; // last: destroyed before what it reaches
};

} // namespace talmo::host

#endif
