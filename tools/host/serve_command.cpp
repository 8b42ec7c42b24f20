// talmo-host serve: the link as watch runs it, with a web panel and a JSON API
// on Qt's HTTP server. The page and its script come from the program's
// resources; live values go out as Server-Sent Events, one per completed read
// cycle (and one a second while no cycle completes, so a silent link shows).
#include "command_table.h"
#include "frame_text.h"
#include "host_session.h"
#include "item_history.h"
#include "owner_wake.h"
#include "plan.h"
#include "station_counters.h"
#include "web_server.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

namespace talmo::host {

namespace {

using Status = QHttpServerResponder::StatusCode;

// The exchanges the panel keeps for its trace view.
constexpr int kTraceKept = 200;
// Write outcomes kept for GET /api/writes.
constexpr int kWritesKept = 50;
// An event-stream client that has more than this and the largest event unsent
// (beyond what the system's socket buffer took) is cut off at once, with what
// it left: a client that reads keeps up, one that does not holds little.
constexpr qint64 kMaxEventBacklog = 64 * 1024;
// While no read cycle completes, the state goes out this often anyway.
constexpr int kQuietEventMs = 1000;
// Events go out at most this often: cycles that complete faster (a PLC close
// by at a high baud rate) are merged, and the event carries the newest.
constexpr qint64 kMinEventMs = 50;

// Sixteen bytes from the system's random generator, written as 32 hex digits, so the token passes
// through an HTTP header without quoting. Used only when no token was given.
QString randomToken() {
    QByteArray bytes(16, '\0');
    for (char& b : bytes) {
        b = static_cast<char>(QRandomGenerator::system()->bounded(256));
    }
    return QString::fromLatin1(bytes.toHex());
}

// A JSON value of the write body as the text after '=' in `write`.
bool valueText(const QJsonValue& v, QString* out) {
    // Seventeen significant digits bring any double back unchanged when the text is parsed, at the
    // price of forms such as 0.10000000000000001 for 0.1.
    if (v.isDouble()) {
        *out = QString::number(v.toDouble(), 'g', 17);
        return true;
    }
    if (v.isString()) {
        *out = v.toString();
        return true;
    }
    if (v.isBool()) {
        *out = v.toBool() ? QStringLiteral("1") : QStringLiteral("0");
        return true;
    }
    // Only a flat list is taken: [1, true, "a"] becomes 1,1,a. The array test on each element
    // keeps the recursion to one level. An empty list, null, an object or a missing value ends at
    // false, and out is then not set.
    if (v.isArray() && !v.toArray().isEmpty()) {
        QStringList parts;
        const QJsonArray list = v.toArray();
        for (const auto& e : list) {
            QString one;
            if (e.isArray() || !valueText(e, &one)) {
                return false;
            }
            parts << one;
        }
        *out = parts.join(QLatin1Char(','));
        return true;
    }
    return false;
}

// Four limits follow the command's options; the sizes and the number of downloads keep the
// defaults of HttpLimits.
HttpLimits limitsOf(const HostOptions& o) {
    HttpLimits l;
    l.maxConnections = o.maxClients;
    l.maxConnectionsPerAddress = o.maxClientsPerAddress;
    l.requestTimeoutMs = o.requestTimeoutMs;
    l.idleTimeoutMs = o.idleTimeoutMs;
    return l;
}

// Microseconds since 1970 as local time with its offset from UTC.
QString wallTime(qint64 us) {
    // Whole milliseconds only; the rest is dropped. The conversion to a fixed offset makes the ISO
    // text carry that offset, which Qt leaves out for a plain local time.
    const QDateTime t = QDateTime::fromMSecsSinceEpoch(us / 1000);
    return t.toOffsetFromUtc(t.offsetFromUtc()).toString(Qt::ISODateWithMs);
}

// The trend's history of the screen's items.
std::unique_ptr<ItemHistory> historyOf(const Session& s) {
    QStringList texts;
    std::vector<int> elements;
    for (const ScreenItem& item : std::as_const(s.items)) {
        // These texts are the keys that a history query's item must match exactly, and their order
        // must be that of valuesJson, because record pairs readings with rings by position.
        texts << (item.text.isEmpty() ? item.canonical() : item.text);
        // A Str item gets one number per point whatever its count, so its ring takes no more of
        // the shared budget than that.
        elements.push_back(item.format.name == FormatName::Str ? 1 : item.count);
    }
    return std::make_unique<ItemHistory>(texts, elements);
}

QByteArray resource(const QString& name) {
    QFile f(QStringLiteral(":/talmo-host/web/") + name);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

// Everything serve keeps: the plan, the per-station counters, the last
// exchanges, the event-stream clients and the writes in flight. Made before
// the link opens; its observers are fed on the loop's thread.
class ServePanel : public QObject {
public:
    // Nothing listens or runs yet: observe attaches the panel to the loop and start opens the
    // port. The history is laid out from the session's items at this moment, so they must be
    // complete by now, and the session must outlive the panel, which keeps a reference to it.
    explicit ServePanel(Session& s)
        : s_(s), stations_(s.stations()), server_(limitsOf(s.o)), history_(historyOf(s)),
          stateWake_(std::make_unique<OwnerWake>(this, [this] { takeState(); })) {}

    // Filled in by prepareServe before the link opens, as is the token; /api/plan serves it and
    // takes the predicted cycle time out of its merged part.
    QJsonObject planJson;
    QString token;

    // Called by followLink. The three callbacks hold a bare this, so the panel must live for as
    // long as the loop can call them.
    void observe(CommLoop& loop) {
        loop.addExchangeObserver([this](const ExchangeRecord& r) { noteExchange(r); });
        loop.addFinishObserver(
            [this](int id1, int id2, int result) { noteFinish(id1, id2, result); });
        loop.addCycleObserver([this](qint64 cycle, qint64 nowMs) {
            // The trend's history is kept whether or not a page is open.
            const qint64 wallMs = QDateTime::currentMSecsSinceEpoch();
            // History and events are throttled apart: the history by wall time through due, the
            // events by the nowMs the loop hands in. A cycle may therefore keep a sample and send
            // no event, or the reverse.
            if (history_->due(wallMs)) {
                history_->record(wallMs, valuesJson(nullptr));
            }
            // eventClients_ stands in for the size of clients_, because the list itself belongs to
            // the main thread. A cycle skipped here for coming too soon is made up for by a later
            // one or, if none follows, by the quiet_ timer.
            if (eventClients_.load() == 0 || nowMs - lastPostMs_ < kMinEventMs) {
                return;
            }
            lastPostMs_ = nowMs;
            // Read here, on the loop's thread, right after the cycle.
            QJsonObject state = stateJson();
            // broadcastState reads this number back to set sentCycle_; a state without it would
            // count as cycle 0.
            state.insert(QStringLiteral("cycle"), static_cast<double>(cycle));
            // Handed over under a lock of ours, and the main thread woken by
            // a pipe: a queued call would hand the state through QtCore's
            // event queue, whose ordering a thread checker cannot follow.
            {
                QMutexLocker lock(&stateMutex_);
                // A state the main thread has not taken yet is overwritten, so a slow main thread
                // gets the newest one instead of a growing queue.
                pendingState_ = std::move(state);
                statePending_ = true;
            }
            stateWake_->post();
        });
    }

    // Main thread: the newest state the loop handed over, if any.
    void takeState() {
        QJsonObject state;
        {
            QMutexLocker lock(&stateMutex_);
            // One take may serve two hand-overs; a wake that comes after it finds nothing and must
            // not send an empty state.
            if (!statePending_) {
                return;
            }
            // Only the move happens under the lock. Serialising and sending come after its
            // release, so that work does not hold up the loop's thread at its next hand-over.
            state = std::move(pendingState_);
            pendingState_ = QJsonObject();
            statePending_ = false;
        }
        broadcastState(state);
    }

    bool start(QString* error) {
        // Routes and host names are in place before the port opens, so the first request already
        // meets them.
        addRoutes();
        server_.checkHost(
            HostCheck(QStringList{s_.o.listenHost, QStringLiteral("localhost")} + s_.o.allowHosts));
        // Zero means failure, with error set by listenOn. Otherwise it is the port really in use,
        // which differs from the option when that asks for port 0, so the printed address is built
        // from this value.
        const quint16 port =
            server_.listenOn(s_.o.listenHost, static_cast<quint16>(s_.o.listenPort), error);
        if (port == 0) {
            return false;
        }
        // An IPv6 address needs brackets in a URL to keep its colons apart from the port's: ::1 on
        // port 8080 prints as [::1]:8080.
        const QString host = s_.o.listenHost.contains(QLatin1Char(':'))
                                 ? QStringLiteral("[%1]").arg(s_.o.listenHost)
                                 : s_.o.listenHost;
        printOut(QStringLiteral("serving http://%1:%2/").arg(host, QString::number(port)));
        if (s_.o.allowWrites) {
            printOut(QStringLiteral("writes allowed with the access token %1").arg(token));
        } else {
            printOut(QStringLiteral("writes off (--allow-writes turns them on)"));
        }
        // The last of merged cycles, and the state of a link whose cycles
        // stopped completing.
        QObject::connect(&quiet_, &QTimer::timeout, this, [this] {
            const qint64 cycles = s_.loop->stats().cycles.load();
            // sinceEvent_ is invalid until the first event; counting that as a full second lets
            // the first tick that finds a client send at once.
            const qint64 since = sinceEvent_.isValid() ? sinceEvent_.elapsed() : kQuietEventMs;
            // With cycle 100 sent and the counter at 103, the state goes out once 4 * 50 = 200 ms
            // have passed since the last event, and is not marked quiet. With the counter still at
            // 100 it waits for 1000 ms and is marked quiet.
            const bool merged = cycles != sentCycle_ && since >= 4 * kMinEventMs;
            if (clients_.empty() || (!merged && since < kQuietEventMs)) {
                return;
            }
            QJsonObject state = stateJson();
            state.insert(QStringLiteral("cycle"), static_cast<double>(cycles));
            state.insert(QStringLiteral("quiet"), !merged);
            broadcastState(state);
        });
        quiet_.start(static_cast<int>(4 * kMinEventMs));
        // Only connected here; startWrite starts this timer when a write is under way and
        // finishWrite stops it.
        QObject::connect(&writeTimer_, &QTimer::timeout, this, [this] { checkWrite(); });
        return true;
    }

    // Ends the panel: every write not yet settled is answered 503 with the
    // reason (and printed); the number of them.
    int stopAll() {
        quiet_.stop();
        // Must come before checkWrite: a write that settles there ends in finishWrite, whose last
        // step would otherwise start the next one in the queue.
        stopping_ = true; // no write starts from here on
        if (current_) {
            checkWrite(); // one that settled just now is told as it ended
        }
        writeTimer_.stop();
        int unsettled = 0;
        const QString why = QStringLiteral("serve stopped by %1").arg(signalName(s_.stoppedBy));
        // Tested again because checkWrite may have finished the write and emptied current_. One
        // still here was already handed to the loop, so its fate is open, unlike those in writes_,
        // which the loop was not given.
        if (current_) {
            ++unsettled;
            answerStopped(*current_, why + QStringLiteral(" before the write was settled (it may "
                                                          "or may not have reached the PLC)"));
            current_.reset();
        }
        for (const std::unique_ptr<PendingWrite>& w : writes_) {
            ++unsettled;
            answerStopped(*w, why + QStringLiteral(" before the write was sent"));
        }
        writes_.clear();
        for (EventClient& c : clients_) {
            if (c.socket) {
                c.socket->abort();
            }
        }
        clients_.clear();
        // Tells the cycle observer on the loop's thread that no state is wanted any more.
        eventClients_.store(0);
        return unsettled;
    }

private:
    // An open /api/events answer. The QPointer turns null when the socket is deleted, which
    // sendEvent checks before it touches the responder.
    struct EventClient {
        QPointer<QTcpSocket> socket;
        std::unique_ptr<QHttpServerResponder> responder;
    };
    struct Finish {
        int id1;
        int id2;
        int result;
    };
    // One accepted write, first waiting in writes_, then in flight as current_. It holds the
    // responder, so the HTTP request stays open until finishWrite or answerStopped deals with it.
    struct PendingWrite {
        QPointer<QTcpSocket> socket;
        std::unique_ptr<QHttpServerResponder> responder;
        WriteAssignment assignment;
        int jobs = 0;
        // The loop's counters are running totals, so each base is the total just before this write
        // was queued, and the difference is put down to the write. That works because startWrite
        // lets one write through at a time.
        qint64 settledBase = 0;
        qint64 failedBase = 0;
        qint64 callbacksBase = 0;
        qint64 callbackFailuresBase = 0;
        size_t finishBase = 0;
        // Milliseconds counted from since; reading back replaces it with a later deadline on the
        // same clock.
        qint64 budgetMs = 0;
        QElapsedTimer since;
        bool readingBack = false; // --verify-writes: acknowledged, being read back
    };

    // ---- state -----------------------------------------------------------------

    int stationOfExchange(const ComVar& var) const {
        // On a single-station link the station in the block is ignored and the link's own one is
        // used.
        return s_.multiStation ? var.station : s_.linkStation;
    }

    // Runs on the loop's thread. Results pile up until finishWrite clears them, and a write finds
    // its own from finishBase on.
    void noteFinish(int id1, int id2, int result) {
        const Finish f{id1, id2, result};
        QMutexLocker lock(&finishMutex_);
        finishes_.push_back(f);
    }

    void noteExchange(const ExchangeRecord& r) {
        const int station = stationOfExchange(r.var);
        stations_.note(station, r.result, r.finishedMs);
        // Built before the lock is taken, so turning bytes into text does not make a reader of the
        // trace wait.
        QJsonObject e{{QStringLiteral("n"), static_cast<double>(r.number)},
                      {QStringLiteral("t"), static_cast<double>(r.startedMs)},
                      {QStringLiteral("ms"), static_cast<double>(r.finishedMs - r.startedMs)},
                      {QStringLiteral("station"), station},
                      {QStringLiteral("dir"),
                       r.var.direction == 1 ? QStringLiteral("write") : QStringLiteral("read")},
                      {QStringLiteral("block"), blockText(r.var)},
                      {QStringLiteral("request"), readableBytes(r.request)},
                      {QStringLiteral("reply"), readableBytes(r.reply)},
                      {QStringLiteral("timedOut"), r.replyTimedOut},
                      {QStringLiteral("result"), statusText(r.result)},
                      {QStringLiteral("local"), r.answeredLocally},
                      {QStringLiteral("time"), wallTime(r.requestUs)}};
        QMutexLocker lock(&traceMutex_);
        // Numbered and stored under one lock, so trace_ stays in ascending seq order. seq is the
        // panel's own count, separate from n, which is the number the record brings.
        e.insert(QStringLiteral("seq"), static_cast<double>(++traceSeq_));
        trace_.push_back(e);
        // Beyond 200 the oldest goes, so a reader that falls further behind than that sees a hole
        // in the seq numbers.
        while (trace_.size() > static_cast<size_t>(kTraceKept)) {
            trace_.pop_front();
        }
    }

    // The exchanges after sequence number `after`, oldest first.
    QJsonArray traceAfter(qint64 after) const {
        // Sequence numbers start at 1, so an after of 0 asks for all that is kept.
        QMutexLocker lock(&traceMutex_);
        QJsonArray out;
        for (const QJsonObject& e : trace_) {
            if (static_cast<qint64>(e.value(QStringLiteral("seq")).toDouble()) > after) {
                out.append(e);
            }
        }
        return out;
    }

    qint64 traceSeq() const {
        QMutexLocker lock(&traceMutex_);
        return traceSeq_;
    }

    // Reads each item once, so a value and its text come from the same reading. The two arrays run
    // in step by index, which sendPage relies on. Pass null when the texts are not wanted. Both
    // the loop's thread and the main thread call this.
    QJsonArray valuesJson(QJsonArray* texts) const {
        QJsonArray items;
        // Const access only: the loop's thread walks the same list (the log's
        // rows), and a non-const walk of a shared list may detach it.
        for (const ScreenItem& item : std::as_const(s_.items)) {
            const ItemReading r = s_.reading(item);
            items.append(readingJson(item, s_.stationOf(item), r));
            if (texts) {
                texts->append(readingText(item, r));
            }
        }
        return items;
    }

    // Called on the main thread for /api/stats and on the loop's thread through stateJson, so a
    // field added here must be readable from both.
    QJsonObject statsJson() const {
        const LoopStats& st = s_.loop->stats();
        QJsonObject o = linkJson(st);
        o.insert(QStringLiteral("link"), s_.linkText());
        o.insert(QStringLiteral("port"), s_.portName);
        o.insert(QStringLiteral("simulated"), s_.simulated);
        o.insert(QStringLiteral("station"), s_.linkStation);
        o.insert(QStringLiteral("multiStation"), s_.multiStation);
        o.insert(QStringLiteral("demoScreen"), s_.demoScreen);
        o.insert(QStringLiteral("readFrames"), s_.readBlocks);
        o.insert(QStringLiteral("echoCheck"), echoStateText(st.echoCheck.load()));
        o.insert(QStringLiteral("timeoutRaiseMs"), st.timeoutRaiseMs.load());
        o.insert(QStringLiteral("portLosses"), static_cast<double>(st.portLosses.load()));
        o.insert(QStringLiteral("writesSettled"), static_cast<double>(st.writesSettled.load()));
        o.insert(QStringLiteral("writesFailed"), static_cast<double>(st.writesFailed.load()));
        o.insert(QStringLiteral("writesAllowed"), s_.o.allowWrites);
        // Being written now; once a write failed, false, with the reason.
        o.insert(QStringLiteral("capture"), s_.files.capture && !s_.files.capture->stopped());
        o.insert(QStringLiteral("log"), s_.files.log && !s_.files.log->stopped());
        s_.files.addJson(&o);
        o.insert(QStringLiteral("event"), s_.event());
        return o;
    }

    // What every event carries: the values (and their text), the link's
    // counters and the stations.
    QJsonObject stateJson() const {
        QJsonArray texts;
        const QJsonArray items = valuesJson(&texts);
        return QJsonObject{{QStringLiteral("items"), items},
                           {QStringLiteral("texts"), texts},
                           {QStringLiteral("stats"), statsJson()},
                           {QStringLiteral("stations"), stationsNow()}};
    }

    // The stations' counters, with the loop's standing of each: a demoted
    // station (answered locally until its next probe) says so.
    QJsonArray stationsNow() const {
        QJsonArray out;
        const std::vector<StationSnapshot> health = s_.loop->stations();
        const QJsonArray counted =
            stations_.json(s_.clock->nowMs(), s_.loop->stats().portOpen.load());
        for (qsizetype i = 0; i < counted.size(); ++i) {
            // A copy: changes reach the answer only through the append below. A station without a
            // snapshot keeps its counters as they are.
            QJsonObject o = counted.at(i).toObject();
            const int station = o.value(QStringLiteral("station")).toInt();
            for (const StationSnapshot& h : health) {
                if (h.station != station) {
                    continue;
                }
                // An Ok standing leaves whatever state the counters gave; another standing
                // replaces it.
                if (h.state != StationState::Ok) {
                    o.insert(QStringLiteral("state"), stationStateText(h.state));
                }
                // A negative time leaves the key out, so a client must treat nextProbeMs as
                // optional.
                if (h.nextProbeInMs >= 0) {
                    o.insert(QStringLiteral("nextProbeMs"), static_cast<double>(h.nextProbeInMs));
                }
                o.insert(QStringLiteral("local"), static_cast<double>(h.local));
            }
            out.append(o);
        }
        return out;
    }

    // ---- the event stream ------------------------------------------------------

    void sendEvent(const QByteArray& name, const QJsonObject& data) {
        // An event is a name line, a data line and an empty line that ends it. JSON escapes line
        // breaks inside strings and the compact form adds none, so the data fits on one line.
        const QByteArray bytes =
            QByteArrayLiteral("event: ") + name + QByteArrayLiteral("\ndata: ") +
            QJsonDocument(data).toJson(QJsonDocument::Compact) + QByteArrayLiteral("\n\n");
        for (auto it = clients_.begin(); it != clients_.end();) {
            // The test comes before the write, so it weighs earlier events only. If the largest
            // was 100000 bytes, a client is dropped when more than 65536 + 100000 = 165536 bytes
            // wait; without the second term one big event alone could get a reading client cut
            // off.
            if (!it->socket || it->socket->state() != QAbstractSocket::ConnectedState ||
                it->socket->bytesToWrite() > kMaxEventBacklog + largestEventBytes_) {
                if (it->socket) {
                    // Not disconnectFromHost(): that would wait for the
                    // client to take what it left, and keep it till then.
                    it->socket->abort();
                }
                it = clients_.erase(it);
                continue;
            }
            it->responder->writeBody(bytes);
            ++it;
        }
        // Raised after the loop, ready for the next event, when this one may still be partly
        // unsent.
        largestEventBytes_ = std::max<qint64>(largestEventBytes_, bytes.size());
        eventClients_.store(static_cast<int>(clients_.size()));
    }

    void broadcastState(QJsonObject state) {
        // Restarted for states from the loop and from quiet_ alike, so quiet_ measures its waits
        // from the last event of either kind.
        sinceEvent_.start();
        sentCycle_ = static_cast<qint64>(state.value(QStringLiteral("cycle")).toDouble());
        // sentSeq_ is one mark for all clients: one that joins later is not sent the exchanges
        // before it, and can ask /api/trace for those still kept.
        state.insert(QStringLiteral("exchanges"), traceAfter(sentSeq_));
        sentSeq_ = traceSeq();
        sendEvent(QByteArrayLiteral("cycle"), state);
    }

    // Event clients are bounded by the connections (--max-clients).
    void openEvents(const QHttpServerRequest& request, QHttpServerResponder&& responder) {
        Q_UNUSED(request);
        EventClient c;
        // The socket is read off before the responder is moved away on the next line.
        c.socket = responder.socket();
        c.responder = std::make_unique<QHttpServerResponder>(std::move(responder));
        c.responder->writeStatusLine(Status::Ok);
        c.responder->writeHeader(QByteArrayLiteral("Content-Type"),
                                 QByteArrayLiteral("text/event-stream"));
        c.responder->writeHeader(QByteArrayLiteral("Cache-Control"), QByteArrayLiteral("no-store"));
        // Tells the browser to wait 2000 ms before it reconnects, and puts the first bytes on the
        // stream at once. The body is not ended here, so each event is written as a further part
        // of the same answer.
        c.responder->writeBody(QByteArrayLiteral("retry: 2000\n\n"));
        clients_.push_back(std::move(c));
        // From now on the cycle observer builds states; the client's first one comes with a cycle
        // or, failing that, with a tick of quiet_.
        eventClients_.store(static_cast<int>(clients_.size()));
    }

    // ---- writes ----------------------------------------------------------------

    bool authorized(const QHttpServerRequest& request, QHttpServerResponder& responder) const {
        // On refusal the answer has been sent here, so the caller just returns. The option is
        // tested before the token, so with writes off even the right token gets 403.
        if (!s_.o.allowWrites) {
            sendError(responder, Status::Forbidden,
                      QStringLiteral("writes are off: start serve with --allow-writes"));
            return false;
        }
        const QByteArray header = request.value(QByteArrayLiteral("Authorization")).trimmed();
        const QByteArray prefix = QByteArrayLiteral("Bearer ");
        // Upper and lower case count in the prefix, while blanks around the token do not.
        if (!header.startsWith(prefix) ||
            !equalInConstantTime(header.mid(prefix.size()).trimmed(), token.toUtf8())) {
            sendError(responder, Status::Forbidden,
                      QStringLiteral("a write needs the access token: Authorization: Bearer "
                                     "TOKEN"));
            return false;
        }
        return true;
    }

    // Until the responder moves into the PendingWrite, each failed check answers at once and
    // leaves nothing queued. Past that point the answer comes from finishWrite or answerStopped.
    void takeWrite(const QHttpServerRequest& request, QHttpServerResponder&& responder) {
        if (!authorized(request, responder)) {
            return;
        }
        QJsonParseError parseError{};
        const QJsonDocument doc = QJsonDocument::fromJson(request.body(), &parseError);
        if (parseError.error != QJsonParseError::NoError || !doc.isObject()) {
            sendError(responder, Status::BadRequest,
                      parseError.error != QJsonParseError::NoError
                          ? QStringLiteral("bad JSON: %1 at offset %2")
                                .arg(parseError.errorString())
                                .arg(parseError.offset)
                          : QStringLiteral("the body must be a JSON object"));
            return;
        }
        const QJsonObject body = doc.object();
        const QJsonValue item = body.value(QStringLiteral("item"));
        QString value;
        if (!item.isString() || item.toString().trimmed().isEmpty()) {
            sendError(responder, Status::BadRequest,
                      QStringLiteral("\"item\" must be an item text, e.g. \"D100@s16\""));
            return;
        }
        if (!valueText(body.value(QStringLiteral("value")), &value)) {
            sendError(responder, Status::BadRequest,
                      QStringLiteral("\"value\" must be a number, a text, or a list of them"));
            return;
        }
        // The request is turned into the text form that parseAssignment reads: item D100@s16 with
        // value [1, 2] gives D100@s16=1,2.
        const QString text = item.toString().trimmed() + QLatin1Char('=') + value;
        auto w = std::make_unique<PendingWrite>();
        QString message;
        if (!parseAssignment(s_.api, text, s_.wordOrder, &w->assignment, &message)) {
            sendError(responder, Status::BadRequest,
                      QStringLiteral("bad write '%1': %2").arg(text, message));
            return;
        }
        // Outside mode 2 a write ends in the driver's image and nothing is sent, so an X target is
        // let through there.
        if (w->assignment.target.regType == QLatin1String("X") && s_.o.writeMode == 2) {
            sendError(responder, Status::BadRequest,
                      QStringLiteral("bad write '%1': X devices are inputs and cannot be "
                                     "written")
                          .arg(text));
            return;
        }
        // A single-station link reaches its own station only, so an assignment that names another
        // is refused before it is queued.
        const int station = s_.stationOf(w->assignment.target);
        if (!s_.multiStation && station != s_.linkStation) {
            sendError(responder, Status::BadRequest,
                      QStringLiteral("bad write '%1': station %2 is not on this link (station "
                                     "%3)")
                          .arg(text, QString::number(station), QString::number(s_.linkStation)));
            return;
        }
        // The socket must be taken while the responder still has it. Marking it as waiting keeps
        // the idle sweep from closing the connection while the write stands in the queue, since no
        // bytes move then.
        w->socket = responder.socket();
        BoundedTcpServer::setAwaitingAnswer(w->socket, true);
        w->responder = std::make_unique<QHttpServerResponder>(std::move(responder));
        writes_.push_back(std::move(w));
        // Does nothing while another write is in flight; finishWrite calls it again for the next
        // in line.
        startWrite();
    }

    // Starts the oldest waiting write if none is in flight, and arms the timer that follows it
    // unless it ends at once.
    void startWrite() {
        if (stopping_ || current_ || writes_.empty()) {
            return;
        }
        current_ = std::move(writes_.front());
        writes_.pop_front();
        PendingWrite& w = *current_;
        const LoopStats& st = s_.loop->stats();
        // Taken before queueWrite: the loop runs on another thread and could settle a frame before
        // bases read later, and checkWrite would then wait for a count that does not come.
        w.settledBase = st.writesSettled.load();
        w.failedBase = st.writesFailed.load();
        w.callbacksBase = st.finishCallbacks.load();
        w.callbackFailuresBase = st.finishFailures.load();
        {
            QMutexLocker lock(&finishMutex_);
            w.finishBase = finishes_.size();
        }
        const WriteAssignment& a = w.assignment;
        w.jobs = s_.loop->queueWrite(a.target.regType, a.target.address, s_.stationOf(a.target),
                                     a.data, a.target.units());
        // Nothing will be acknowledged in these modes, so the write ends here. finishWrite frees
        // what w refers to and may start the next write, so w must not be used after that call.
        if (s_.o.writeMode != 2) {
            finishWrite(Status::Ok, true,
                        QStringLiteral("stored in the driver's image only (write mode %1); "
                                       "nothing sent")
                            .arg(s_.o.writeMode));
            return;
        }
        if (w.jobs <= 0) {
            finishWrite(Status::BadGateway, false,
                        QStringLiteral("the driver queued nothing for it"));
            return;
        }
        // Every try of every frame at a generous time-out, and the reads
        // between them.
        const qint64 perTry = (s_.o.timeoutMs >= 0 ? s_.o.timeoutMs : 1000) + s_.o.frameGapMs + 20;
        // With 10 frames, 2 retries, the 1000 ms fallback and no frame gap this is (10 + 2 + 1) *
        // 3 * 1020 + 2000 = 41780 ms. The division is whole, so fewer than 5 frames add nothing
        // beyond the fixed 1.
        w.budgetMs = (w.jobs + w.jobs / 5 + 1) * (s_.o.retries + 1) * perTry + 2000;
        w.since.start();
        writeTimer_.start(5);
    }

    // Runs on each tick of writeTimer_ and once from stopAll. It waits until the settled count has
    // grown by the write's frames, then decides from failures, callbacks and, where set up, the
    // read-back.
    void checkWrite() {
        if (!current_) {
            writeTimer_.stop();
            return;
        }
        PendingWrite& w = *current_;
        if (w.readingBack) {
            checkReadBack(w);
            return;
        }
        const LoopStats& st = s_.loop->stats();
        // From a base of 40, a write of 3 frames is settled at 43. Settled says nothing of success
        // yet; the counts below decide that.
        if (st.writesSettled.load() < w.settledBase + w.jobs) {
            if (w.since.elapsed() > w.budgetMs) {
                finishWrite(Status::GatewayTimeout, false,
                            QStringLiteral("not settled within %1 ms").arg(w.budgetMs));
            }
            return;
        }
        const qint64 abandoned = st.writesFailed.load() - w.failedBase;
        const qint64 callbacks = st.finishCallbacks.load() - w.callbacksBase;
        const qint64 callbackFailures = st.finishFailures.load() - w.callbackFailuresBase;
        // A failure may show as an abandoned frame, a failed callback or both, so the larger count
        // is reported; a sum could count one frame twice.
        if (abandoned > 0 || callbackFailures > 0) {
            const QStringList failures = s_.loop->failures();
            finishWrite(Status::BadGateway, false,
                        QStringLiteral("%1 of %2 frame(s) abandoned (%3)")
                            .arg(std::max(abandoned, callbackFailures))
                            .arg(w.jobs)
                            .arg(failures.isEmpty() ? QStringLiteral("FinishCallBack result 2")
                                                    : failures.constLast()));
        } else if (callbacks == 0) {
            // A settled write still counts as failed when the driver made no callback for it.
            finishWrite(Status::BadGateway, false,
                        QStringLiteral("acknowledged, but the driver made no FinishCallBack"));
        } else if (s_.readBack) {
            const WriteAssignment& a = w.assignment;
            s_.readBack->start(a.target.regType, a.target.address, s_.stationOf(a.target),
                               a.target.units(), s_.o.maxFrameWords);
            // From the next tick on, checkWrite goes to checkReadBack. If the frames settled after
            // 120 ms and reading back is allowed 3000, the new budget is 3120 ms, still counted
            // from the start of the write.
            w.readingBack = true;
            w.budgetMs = w.since.elapsed() + readBackBudgetMs(s_.o, a.target.units());
        } else {
            finishWrite(Status::Ok, true, QStringLiteral("written (%1 frame(s))").arg(w.jobs));
        }
    }

    // --verify-writes: the acknowledged write's read-back.
    void checkReadBack(PendingWrite& w) {
        // w is the object current_ owns, so it is gone once finishWrite has been called; each path
        // returns right after.
        if (!s_.readBack->done()) {
            if (w.since.elapsed() > w.budgetMs) {
                finishWrite(
                    Status::GatewayTimeout, false,
                    QStringLiteral("acknowledged, but not read back within %1 ms").arg(w.budgetMs));
            }
            return;
        }
        const ReadBackVerdict v = judgeReadBack(s_.api, *s_.readBack, w.assignment,
                                                s_.stationOf(w.assignment.target), s_.wordOrder);
        // Only Holds is a success. A different value and a failed read both answer 502 and are
        // told apart by their text.
        switch (v.kind) {
        case ReadBackVerdict::Kind::Holds:
            finishWrite(Status::Ok, true,
                        QStringLiteral("written and read back (%1 frame(s))").arg(w.jobs));
            return;
        case ReadBackVerdict::Kind::Differs:
            finishWrite(Status::BadGateway, false,
                        QStringLiteral("written, but read back %1").arg(v.text));
            return;
        case ReadBackVerdict::Kind::NotRead:
            finishWrite(Status::BadGateway, false,
                        QStringLiteral("acknowledged, but not read back: %1").arg(v.text));
            return;
        }
    }

    // The common end of a started write, good or bad, except one that stopAll cuts off. It gathers
    // the callbacks, keeps and broadcasts the result, answers the client and starts the next
    // write.
    void finishWrite(Status status, bool ok, const QString& outcome) {
        // Moved out first, so that startWrite at the end finds current_ empty, while w stays alive
        // until this returns.
        std::unique_ptr<PendingWrite> w = std::move(current_);
        writeTimer_.stop();
        QJsonArray finishes;
        {
            QMutexLocker lock(&finishMutex_);
            // Results before finishBase came in ahead of this write and are left out. All are
            // cleared afterwards, so the list does not grow from write to write, and the next one
            // takes its base from the emptied list.
            for (size_t i = w->finishBase; i < finishes_.size(); ++i) {
                finishes.append(QJsonObject{{QStringLiteral("id1"), finishes_[i].id1},
                                            {QStringLiteral("id2"), finishes_[i].id2},
                                            {QStringLiteral("result"), finishes_[i].result}});
            }
            finishes_.clear();
        }
        const QString text = w->assignment.text;
        const QJsonObject result{
            {QStringLiteral("ok"), ok},
            {QStringLiteral("write"), text},
            {QStringLiteral("station"), s_.stationOf(w->assignment.target)},
            {QStringLiteral("frames"), w->jobs},
            {QStringLiteral("outcome"), outcome},
            {QStringLiteral("finish"), finishes},
            {QStringLiteral("time"), QDateTime::currentDateTime().toString(Qt::ISODateWithMs)}};
        if (ok) {
            printOut(QStringLiteral("write %1: %2").arg(text, outcome));
        } else {
            printErr(QStringLiteral("write %1 failed: %2").arg(text, outcome));
        }
        recentWrites_.push_back(result);
        while (recentWrites_.size() > static_cast<size_t>(kWritesKept)) {
            recentWrites_.pop_front();
        }
        sendEvent(QByteArrayLiteral("write"), result);
        // The outcome stands even if the client has left: it is already printed, kept and sent as
        // an event, and only the answer is skipped.
        if (w->socket && w->socket->state() == QAbstractSocket::ConnectedState) {
            // Puts the connection back under the idle limit, counted from now, so the client has
            // the full time to take the answer.
            BoundedTcpServer::setAwaitingAnswer(w->socket, false);
            sendJson(*w->responder, result, status);
        }
        startWrite();
    }

    // A write serve ends before it settled: the client is answered now, and
    // its answer handed to the system, as serve exits next.
    void answerStopped(PendingWrite& w, const QString& why) {
        const QString text = w.assignment.text;
        printErr(QStringLiteral("write %1 failed: %2").arg(text, why));
        // A client that has gone gets no answer, but the failure has been printed and stopAll
        // still counts the write.
        if (!w.socket || w.socket->state() != QAbstractSocket::ConnectedState) {
            return;
        }
        sendJson(*w.responder,
                 QJsonObject{{QStringLiteral("ok"), false},
                             {QStringLiteral("write"), text},
                             {QStringLiteral("error"), why}},
                 Status::ServiceUnavailable);
        // flush hands over what the system takes now, without relying on the event loop, which has
        // ended by this time. disconnectFromHost, unlike abort, does not throw away bytes still to
        // be written.
        w.socket->flush();
        w.socket->disconnectFromHost();
    }

    // ---- the routes ------------------------------------------------------------

    void sendPage(QHttpServerResponder&& responder) {
        // The page leaves with the current values already in its table, so it has rows to show
        // before the first event comes.
        QString page = QString::fromUtf8(resource(QStringLiteral("index.html")));
        QJsonArray texts;
        const QJsonArray items = valuesJson(&texts);
        QString rows;
        for (int i = 0; i < items.size(); ++i) {
            const QJsonObject o = items.at(i).toObject();
            const QString status = o.value(QStringLiteral("status")).toString();
            const QJsonValue age = o.value(QStringLiteral("age_ms"));
            // One arg call with all the texts fills the places in a single pass, so an item text
            // that holds something like %3 is not substituted again. data-index is the item's
            // position, the same as in the items and texts of an event.
            rows +=
                QStringLiteral("<tr data-index=\"%1\"><td><input type=\"checkbox\" class=\"pick\" "
                               "aria-label=\"trend\"></td><td class=\"item\">%2</td><td>%3</td>"
                               "<td>%4</td><td class=\"values\">%5</td><td class=\"status\"><span "
                               "class=\"st st-%6\">%6</span></td><td class=\"age\">%7</td></tr>\n")
                    .arg(QString::number(i),
                         o.value(QStringLiteral("item")).toString().toHtmlEscaped(),
                         QString::number(o.value(QStringLiteral("station")).toInt()),
                         o.value(QStringLiteral("format")).toString().toHtmlEscaped(),
                         texts.at(i).toString().toHtmlEscaped(), status.toHtmlEscaped(),
                         age.isNull() ? QStringLiteral("-")
                                      : QStringLiteral("%1 ms").arg(age.toDouble()));
        }
        // The markers must stand in index.html exactly like this; replace leaves the page as it is
        // when one is not found.
        page.replace(QStringLiteral("<!--ITEM-ROWS-->"), rows);
        page.replace(QStringLiteral("<!--LINK-->"), s_.linkText().toHtmlEscaped());
        page.replace(QStringLiteral("data-writes=\"off\""),
                     s_.o.allowWrites ? QStringLiteral("data-writes=\"on\"")
                                      : QStringLiteral("data-writes=\"off\""));
        responder.write(
            page.toUtf8(),
            {{QByteArrayLiteral("Content-Type"), QByteArrayLiteral("text/html; charset=utf-8")},
             {QByteArrayLiteral("Cache-Control"), QByteArrayLiteral("no-store")},
             {QByteArrayLiteral("X-Content-Type-Options"), QByteArrayLiteral("nosniff")},
             {QByteArrayLiteral("Content-Security-Policy"),
              // The chart library sets styles inline; scripts stay 'self' only.
              QByteArrayLiteral("default-src 'self'; img-src 'self' data:; "
                                "style-src 'self' 'unsafe-inline'; frame-ancestors 'none'")}});
    }

    // no-cache allows a browser to store the asset but makes it ask again before each use, so it
    // does not go on with an old script after the program changed.
    void sendAsset(const QString& name, const QByteArray& type, QHttpServerResponder&& responder) {
        responder.write(
            resource(name),
            {{QByteArrayLiteral("Content-Type"), type},
             {QByteArrayLiteral("Cache-Control"), QByteArrayLiteral("no-cache")},
             {QByteArrayLiteral("X-Content-Type-Options"), QByteArrayLiteral("nosniff")}});
    }

    // option is only named in the 404 text. Each request opens the file anew and so reads from its
    // start, with a position of its own.
    void sendFile(const QString& path, const char* option, const QByteArray& type,
                  QHttpServerResponder&& responder) {
        if (path.isEmpty()) {
            sendError(responder, Status::NotFound,
                      QStringLiteral("no %1 FILE was given").arg(QLatin1String(option)));
            return;
        }
        auto file = std::make_unique<QFile>(path);
        if (!file->open(QIODevice::ReadOnly)) {
            sendError(responder, Status::NotFound,
                      QStringLiteral("cannot open %1: %2").arg(path, file->errorString()));
            return;
        }
        // Percent-encoding keeps quotes and line breaks in a file name out of the header: my
        // log.csv is offered as my%20log.csv.
        const QByteArray disposition = QByteArrayLiteral("attachment; filename=\"") +
                                       QFileInfo(path).fileName().toUtf8().toPercentEncoding() +
                                       QByteArrayLiteral("\"");
        // What the file holds now, streamed from it as the client reads.
        const qint64 size = file->size();
        server_.sendFile(std::move(responder), std::move(file), size,
                         {{QByteArrayLiteral("Content-Type"), type},
                          {QByteArrayLiteral("Content-Disposition"), disposition},
                          {QByteArrayLiteral("Cache-Control"), QByteArrayLiteral("no-store")}});
    }

    // The handlers hold a bare this, which works because server_ is a member of the panel. They
    // run on the main thread, so they may touch clients_, writes_ and recentWrites_ without a
    // lock.
    void addRoutes() {
        const QByteArray get = QByteArrayLiteral("GET");
        server_.route(get, QStringLiteral("/"),
                      [this](const QHttpServerRequest&, QHttpServerResponder&& r) {
                          sendPage(std::move(r));
                      });
        server_.route(get, QStringLiteral("/panel.js"),
                      [this](const QHttpServerRequest&, QHttpServerResponder&& r) {
                          sendAsset(QStringLiteral("panel.js"),
                                    QByteArrayLiteral("text/javascript; charset=utf-8"),
                                    std::move(r));
                      });
        server_.route(get, QStringLiteral("/panel.css"),
                      [this](const QHttpServerRequest&, QHttpServerResponder&& r) {
                          sendAsset(QStringLiteral("panel.css"),
                                    QByteArrayLiteral("text/css; charset=utf-8"), std::move(r));
                      });
        for (const QString& name :
             {QStringLiteral("dygraph.min.js"), QStringLiteral("dygraph.min.css")}) {
            const QByteArray type = name.endsWith(QLatin1String(".js"))
                                        ? QByteArrayLiteral("text/javascript; charset=utf-8")
                                        : QByteArrayLiteral("text/css; charset=utf-8");
            // name and type are captured by value, since the handler is called after this loop's
            // variables are gone.
            server_.route(get, QLatin1Char('/') + name,
                          [this, name, type](const QHttpServerRequest&, QHttpServerResponder&& r) {
                              sendAsset(name, type, std::move(r));
                          });
        }
        server_.route(get, QStringLiteral("/api/history"),
                      [this](const QHttpServerRequest& request, QHttpServerResponder&& r) {
                          sendHistory(*history_, request, r);
                      });
        server_.route(get, QStringLiteral("/api/values"),
                      [this](const QHttpServerRequest&, QHttpServerResponder&& r) {
                          sendJson(
                              r, QJsonObject{{QStringLiteral("cycles"),
                                              static_cast<double>(s_.loop->stats().cycles.load())},
                                             {QStringLiteral("items"), valuesJson(nullptr)}});
                      });
        server_.route(get, QStringLiteral("/api/stats"),
                      [this](const QHttpServerRequest&, QHttpServerResponder&& r) {
                          sendJson(r, statsJson());
                      });
        server_.route(get, QStringLiteral("/api/stations"),
                      [this](const QHttpServerRequest&, QHttpServerResponder&& r) {
                          sendJson(r, QJsonObject{{QStringLiteral("stations"), stationsNow()}});
                      });
        server_.route(
            get, QStringLiteral("/api/plan"),
            [this](const QHttpServerRequest&, QHttpServerResponder&& r) {
                const LoopStats& st = s_.loop->stats();
                // A negative time goes out as null, so clients must expect null for either
                // measured value.
                const auto ms = [](qint64 v) {
                    return v < 0 ? QJsonValue(QJsonValue::Null)
                                 : QJsonValue(static_cast<double>(v));
                };
                sendJson(r, QJsonObject{
                                {QStringLiteral("plan"), planJson},
                                {QStringLiteral("predictedCycleMs"),
                                 planJson.value(QStringLiteral("merged"))
                                     .toObject()
                                     .value(QStringLiteral("cycleMs"))},
                                {QStringLiteral("measuredCycleMs"), ms(st.lastCycleMs.load())},
                                {QStringLiteral("measuredPeriodMs"), ms(st.lastPeriodMs.load())}});
            });
        server_.route(get, QStringLiteral("/api/trace"),
                      [this](const QHttpServerRequest&, QHttpServerResponder&& r) {
                          sendJson(r, QJsonObject{{QStringLiteral("exchanges"), traceAfter(0)}});
                      });
        server_.route(get, QStringLiteral("/api/writes"),
                      [this](const QHttpServerRequest&, QHttpServerResponder&& r) {
                          QJsonArray all;
                          for (const QJsonObject& w : recentWrites_) {
                              all.append(w);
                          }
                          sendJson(r,
                                   QJsonObject{{QStringLiteral("writesAllowed"), s_.o.allowWrites},
                                               {QStringLiteral("writes"), all}});
                      });
        server_.route(get, QStringLiteral("/api/events"),
                      [this](const QHttpServerRequest& request, QHttpServerResponder&& r) {
                          openEvents(request, std::move(r));
                      });
        server_.route(get, QStringLiteral("/api/capture"),
                      [this](const QHttpServerRequest&, QHttpServerResponder&& r) {
                          sendFile(s_.o.captureFile, "--capture",
                                   QByteArrayLiteral("application/vnd.tcpdump.pcap"), std::move(r));
                      });
        server_.route(get, QStringLiteral("/api/log"),
                      [this](const QHttpServerRequest&, QHttpServerResponder&& r) {
                          sendFile(s_.o.logFile, "--log",
                                   s_.o.logFormat == QLatin1String("csv")
                                       ? QByteArrayLiteral("text/csv")
                                       : QByteArrayLiteral("application/jsonl"),
                                   std::move(r));
                      });
        // The one route here that changes anything in the driver or the PLC, and the one that asks
        // for the token.
        server_.route(QByteArrayLiteral("POST"), QStringLiteral("/api/write"),
                      [this](const QHttpServerRequest& request, QHttpServerResponder&& r) {
                          takeWrite(request, std::move(r));
                      });
    }

    Session& s_;
    StationCounters stations_;
    // Declared before clients_ and writes_, so it is destroyed after them: the responders they
    // hold go while the server and its sockets still exist.
    WebServer server_;
    // Filled on the loop's thread and read for /api/history on the main one; it does its own
    // locking.
    std::unique_ptr<ItemHistory> history_;
    std::vector<EventClient> clients_;
    // The size of clients_ for the loop's thread, stored again wherever the list changes.
    std::atomic<int> eventClients_{0};
    qint64 largestEventBytes_ = 0; // of the events sent so far
    QElapsedTimer sinceEvent_;
    QTimer quiet_;
    qint64 sentSeq_ = 0;
    // -1 differs from any cycle count, so even a count of 0 is seen as not yet sent.
    qint64 sentCycle_ = -1;
    // Starts 50 ms before zero so that a first cycle at nowMs 0 passes the rate test: 0 - (-50) =
    // 50 is not less than 50.
    qint64 lastPostMs_ = -kMinEventMs; // loop's thread only

    // Guards trace_ and traceSeq_, which the loop's thread fills and the main thread reads.
    mutable QMutex traceMutex_;
    std::deque<QJsonObject> trace_;
    qint64 traceSeq_ = 0;

    // Guards finishes_ only; the write queue declared after it is used by the main thread alone.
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

namespace {

// The web panel over watch's followers of the link, until stopped.
class ServeRun : public CommandRun {
public:
    ServeRun(Session& s, std::shared_ptr<ServePanel> panel) : s_(s), panel_(std::move(panel)) {}
    // followCycles goes first; when it fails, the panel is not attached to the loop.
    bool followLink(CommLoop& loop, QString* error) override {
        if (!followCycles(s_, loop, periods_, error)) {
            return false;
        }
        panel_->observe(loop);
        return true;
    }
    int run() override {
        QString error;
        if (!panel_->start(&error)) {
            printErr(error);
            return kExitPort;
        }
        QEventLoop events;
        QTimer limit;
        endOnLimitOrSignal(s_, events, limit);
        // When a stop has been noted before this point the event loop is not entered at all, and
        // the panel is still shut down below.
        if (s_.stoppedBy == 0) {
            events.exec();
        }
        // Called once the event loop has ended, so no request or timer of the panel comes in
        // between.
        unsettledWrites_ = panel_->stopAll();
        return kExitOk;
    }
    void afterLink() override {
        // With stoppedBy at 0 nothing is told, whatever the count.
        if (s_.stoppedBy != 0) {
            tellUnsentWrites(s_, unsettledWrites_);
        }
    }

private:
    Session& s_;
    std::shared_ptr<ServePanel> panel_;
    std::shared_ptr<std::vector<qint64>> periods_ = std::make_shared<std::vector<qint64>>();
    int unsettledWrites_ = 0; // writes not sent or not settled when it stopped
};

} // namespace

// The plan and the panel, made before the link opens: the plan runs one
// cycle of made-up replies through the driver.
std::unique_ptr<CommandRun> prepareServe(Session& s, int* exitCode) {
    // Made from s.items as they stand, and shared because ServeRun keeps it after this function
    // returns.
    auto panel = std::make_shared<ServePanel>(s);
    PlanSettings ps = planSettingsFor(s.o);
    ps.station = s.linkStation;
    ps.info = &hostComInfo();
    Plan plan;
    QString error;
    // A failed plan ends the command before the link opens: null goes back with exitCode set. On
    // success exitCode is left alone.
    if (!makePlan(s.api, s.items, ps, &plan, &error)) {
        printErr(error);
        *exitCode = kExitDriver;
        return nullptr;
    }
    panel->planJson = planJson(plan);
    // A given token is used as it stands; otherwise a new one is drawn at each start, and clients
    // of an earlier run need the new one.
    panel->token = s.o.token.isEmpty() ? randomToken() : s.o.token;
    return std::make_unique<ServeRun>(s, std::move(panel));
}

} // namespace talmo::host
