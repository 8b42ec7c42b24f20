/*
 * Runs the web panel of a live PLC link: it turns the loop's values, counters and exchanges into
 * JSON, streams them to browsers as server-sent events, and serves the page and the file
 * downloads. observe() hooks callbacks into the loop; on the loop's thread they record exchanges
 * and write results and build a state after a cycle. That state crosses to the main thread through
 * pendingState_, where takeState() broadcasts it. start() must come before any client can connect,
 * and stopAll() answers the writes still open and drops the clients. The trace, the finish list
 * and the pending state each have a mutex, and the client count is an atomic, while clients_
 * itself is left to the main thread.
 */
#include "serve_panel.h"

#include "cycle_log.h"
#include "frame_text.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QRandomGenerator>

#include <algorithm>
#include <atomic>
#include <utility>

namespace talmo::host {

// Draws 16 bytes from the system's generator. bounded(256) excludes its limit, so each byte is 0
// to 255, and toHex() keeps leading zeros (10 becomes "0a"), which fixes the length at 32.
QString randomToken() {
    QByteArray bytes(16, '\0');
    for (char& b : bytes) {
        b = static_cast<char>(QRandomGenerator::system()->bounded(256));
    }
    return QString::fromLatin1(bytes.toHex());
}

// Returns false, with *out untouched, for null, an object, an empty array, or an array holding one
// of these or another array. The array [1, true, "x"] becomes "1,1,x".
bool valueText(const QJsonValue& v, QString* out) {
    // 17 significant digits are enough to get the same double back when the text is parsed, at the
    // price of longer text: 0.1 becomes 0.10000000000000001, while 5 stays "5".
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
    if (v.isArray() && !v.toArray().isEmpty()) {
        QStringList parts;
        const QJsonArray list = v.toArray();
        for (const auto& e : list) {
            QString one;
            // Elements go through this same function, so they follow the scalar rules above.
            // Nested arrays are refused first: joined by commas, [[1,2],3] could not be told from
            // [1,2,3].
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

// Fields of HttpLimits that are not set here keep their defaults. The panel's constructor passes
// the result to the server, so later changes to the options do not reach it.
HttpLimits limitsOf(const HostOptions& o) {
    HttpLimits l;
    l.maxConnections = o.maxClients;
    l.maxConnectionsPerAddress = o.maxClientsPerAddress;
    l.requestTimeoutMs = o.requestTimeoutMs;
    l.idleTimeoutMs = o.idleTimeoutMs;
    return l;
}

// Reads from the Qt resources built into the program, not from disk. A name that cannot be opened
// and an empty file give the same empty result, so a caller cannot tell them apart.
QByteArray resource(const QString& name) {
    QFile f(QStringLiteral(":/talmo-host/web/") + name);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

namespace {

// Microseconds since 1970 as local time with its offset from UTC. The
// offset is looked up once, on the main thread (the panel's making): this
// runs on the loop's thread, and a time zone lookup there races the main
// thread's own (the C library's zone state is shared).
QString wallTime(qint64 us, int utcOffsetSeconds) {
    // The integer division drops the part below a millisecond: 1234567 us becomes 1234 ms.
    return isoStamp(us / 1000, utcOffsetSeconds);
}

} // namespace

// Builds two parallel lists with one entry per item, in the order of s.items. valuesJson() walks
// the same list in the same order, and its array is what record() gets later, so the two orders
// must stay alike.
std::unique_ptr<ItemHistory> historyOf(const Session& s) {
    QStringList texts;
    std::vector<int> elements;
    for (const ScreenItem& item : std::as_const(s.items)) {
        // An item without text of its own is labelled by its canonical form.
        texts << (item.text.isEmpty() ? item.canonical() : item.text);
        // A string counts as one element whatever its length; other formats count each element. A
        // Str item with count 8 gives 1, another format with count 8 gives 8.
        elements.push_back(item.format.name == FormatName::Str ? 1 : item.count);
    }
    return std::make_unique<ItemHistory>(texts, elements);
}

// The callbacks capture this, so the panel has to outlive the loop's last call to them. They do
// little more than record, as the loop waits while they run.
void ServePanel::observe(CommLoop& loop) {
    loop.addExchangeObserver([this](const ExchangeRecord& r) { noteExchange(r); });
    loop.addFinishObserver([this](int id1, int id2, int result) { noteFinish(id1, id2, result); });
    loop.addCycleObserver([this](qint64 cycle, qint64 nowMs) {
        // The trend's history is kept whether or not a page is open.
        const qint64 wallMs = QDateTime::currentMSecsSinceEpoch();
        // The history goes by the wall clock, while the event throttle below goes by the loop's
        // own nowMs; the two times must not be mixed.
        if (history_->due(wallMs)) {
            history_->record(wallMs, valuesJson(nullptr));
        }
        // Skips the work of building a state when nobody listens or the last one is under 50 ms
        // old: after a post at 1000, a cycle at 1030 is passed over and one at 1050 goes out. The
        // atomic count is read because clients_ belongs to the main thread. lastPostMs_ starts at
        // -50, so even a cycle at time 0 passes.
        if (eventClients_.load() == 0 || nowMs - lastPostMs_ < kMinEventMs) {
            return;
        }
        lastPostMs_ = nowMs;
        // Read here, on the loop's thread, right after the cycle.
        QJsonObject state = stateJson();
        state.insert(QStringLiteral("cycle"), static_cast<double>(cycle));
        // Handed over under a lock of ours, and the main thread woken by
        // a pipe: a queued call would hand the state through QtCore's
        // event queue, whose ordering a thread checker cannot follow.
        {
            // A state the main thread has not taken yet is overwritten, so there is at most one
            // waiting and it is the newest.
            QMutexLocker lock(&stateMutex_);
            pendingState_ = std::move(state);
            statePending_ = true;
        }
        // Posted after the state is stored, so the wake finds it, and after the lock is released,
        // so the main thread does not wake just to wait for the mutex.
        stateWake_->post();
    });
}

// Moves the waiting state out under the lock and broadcasts it after unlocking, so that writing to
// sockets cannot hold up the loop's thread.
void ServePanel::takeState() {
    QJsonObject state;
    {
        QMutexLocker lock(&stateMutex_);
        // A wake may find nothing: if two states are posted before the first take, that take gets
        // the newer one and the second wake has none left.
        if (!statePending_) {
            return;
        }
        state = std::move(pendingState_);
        pendingState_ = QJsonObject();
        statePending_ = false;
    }
    broadcastState(state);
}

// Routes and the host check are set before listening, so the first request already finds both. On
// failure it returns before the timers are started.
bool ServePanel::start(QString* error) {
    addRoutes();
    server_.checkHost(
        HostCheck(QStringList{s_.o.listenHost, QStringLiteral("localhost")} + s_.o.allowHosts));
    const quint16 port =
        server_.listenOn(s_.o.listenHost, static_cast<quint16>(s_.o.listenPort), error);
    // Port 0 stands for failure here. On success the address printed below uses the port
    // listenOn() returned, not the one in the options.
    if (port == 0) {
        return false;
    }
    // An IPv6 address needs brackets in a URL, or its colons would run into the port's: ::1 is
    // printed as [::1].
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
        // Runs every 200 ms. If cycles completed after the last event and that event is at least
        // 200 ms old, the newest state goes out as merged; if none did, it waits for 1000 ms. With
        // cycle 40 sent last, a count of 42 is sent after 200 ms, a count still at 40 after 1000
        // ms. Before the first event sinceEvent_ is invalid and counts as 1000 ms, so a first
        // client is not kept waiting.
        const qint64 cycles = s_.loop->stats().cycles.load();
        const qint64 since = sinceEvent_.isValid() ? sinceEvent_.elapsed() : kQuietEventMs;
        const bool merged = cycles != sentCycle_ && since >= 4 * kMinEventMs;
        if (clients_.empty() || (!merged && since < kQuietEventMs)) {
            return;
        }
        QJsonObject state = stateJson();
        state.insert(QStringLiteral("cycle"), static_cast<double>(cycles));
        // True when the cycle count has not moved since the last event, so the page can tell a
        // stalled link from merged cycles.
        state.insert(QStringLiteral("quiet"), !merged);
        broadcastState(state);
    });
    quiet_.start(static_cast<int>(4 * kMinEventMs));
    // The timer is only connected here and not yet started, as there is no write to watch.
    QObject::connect(&writeTimer_, &QTimer::timeout, this, [this] { checkWrite(); });
    return true;
}

// The quiet timer stops first, so no broadcast from it comes between. The order after that
// matters: the current write gets a last check, then it and the queued ones are answered, and the
// event clients are dropped at the end.
int ServePanel::stopAll() {
    quiet_.stop();
    stopping_ = true; // no write starts from here on
    if (current_) {
        checkWrite(); // one that settled just now is told as it ended
    }
    writeTimer_.stop();
    int unsettled = 0;
    const QString why = QStringLiteral("serve stopped by %1").arg(signalName(s_.stoppedBy));
    // Tested again because checkWrite() may have settled the write and cleared current_. What is
    // left was already started, so its answer has to leave open whether the PLC got it; the queued
    // writes below can be told they were not sent.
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
        // The QPointer turns null when the socket is destroyed elsewhere, so a client that is
        // already gone is skipped.
        if (c.socket) {
            c.socket->abort();
        }
    }
    clients_.clear();
    // With the count at 0 the loop's cycle observer stops building states.
    eventClients_.store(0);
    return unsettled;
}

// With a single station the exchange's own station field is not used; the link's station stands
// for it.
int ServePanel::stationOfExchange(const ComVar& var) const {
    return s_.multiStation ? var.station : s_.linkStation;
}

// Called on the loop's thread, so it appends under the lock and leaves judging the result to the
// write code.
void ServePanel::noteFinish(int id1, int id2, int result) {
    const Finish f{id1, id2, result};
    QMutexLocker lock(&finishMutex_);
    finishes_.push_back(f);
}

// The JSON entry is built before the lock is taken, so the formatting does not block readers of
// the trace. Only the numbering and the list change are done under traceMutex_.
void ServePanel::noteExchange(const ExchangeRecord& r) {
    const int station = stationOfExchange(r.var);
    stations_.note(station, r.result, r.finishedMs, !r.answeredLocally);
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
                  {QStringLiteral("time"), wallTime(r.requestUs, utcOffset_)}};
    QMutexLocker lock(&traceMutex_);
    // Numbered under the same lock as the push, so the list stays in ascending order. The first
    // entry gets 1, which is why traceAfter(0) returns all that is kept.
    e.insert(QStringLiteral("seq"), static_cast<double>(++traceSeq_));
    trace_.push_back(e);
    // Drops from the front, the oldest first: when number 201 comes in, number 1 goes. Numbers are
    // not reused, so a reader can see a gap.
    while (trace_.size() > static_cast<size_t>(kTraceKept)) {
        trace_.pop_front();
    }
}

QJsonArray ServePanel::traceAfter(qint64 after) const {
    QMutexLocker lock(&traceMutex_);
    QJsonArray out;
    for (const QJsonObject& e : trace_) {
        // Strictly greater, so the caller passes the last number it already has: after 7 gives 8
        // and up. The number is held as a JSON double, which is exact up to 2^53.
        if (static_cast<qint64>(e.value(QStringLiteral("seq")).toDouble()) > after) {
            out.append(e);
        }
    }
    return out;
}

qint64 ServePanel::traceSeq() const {
    QMutexLocker lock(&traceMutex_);
    return traceSeq_;
}

// Entry i of the result and entry i of texts belong to the same item; sendPage() relies on this.
// Pass nullptr when the texts are not wanted.
QJsonArray ServePanel::valuesJson(QJsonArray* texts) const {
    QJsonArray items;
    // Const access only: the loop's thread walks the same list (the log's
    // rows), and a non-const walk of a shared list may detach it.
    for (const ScreenItem& item : std::as_const(s_.items)) {
        // Read once per item, so the JSON and the text show the same reading even if the loop
        // stores a new one meanwhile.
        const ItemReading r = s_.reading(item);
        items.append(readingJson(item, s_.stationOf(item), r));
        if (texts) {
            texts->append(readingText(item, r));
        }
    }
    return items;
}

// Called on the loop's thread and on the main thread. The counters are atomics loaded one after
// the other, so they need not all be from the same moment. insert() replaces a key linkJson() has
// already set.
QJsonObject ServePanel::statsJson() const {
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

QJsonObject ServePanel::stateJson() const {
    QJsonArray texts;
    // Must finish before the object below is built, since it also fills texts, which is copied in
    // there.
    const QJsonArray items = valuesJson(&texts);
    return QJsonObject{{QStringLiteral("items"), items},
                       {QStringLiteral("texts"), texts},
                       {QStringLiteral("stats"), statsJson()},
                       {QStringLiteral("stations"), stationsNow()}};
}

// Starts from the panel's own counters and adds the loop's standing where the station number
// matches. A station the loop does not list keeps its counters unchanged; one that only the loop
// lists is left out.
QJsonArray ServePanel::stationsNow() const {
    QJsonArray out;
    const std::vector<StationSnapshot> health = s_.loop->stations();
    const QJsonArray counted = stations_.json(s_.clock->nowMs(), s_.loop->stats().portOpen.load());
    for (qsizetype i = 0; i < counted.size(); ++i) {
        QJsonObject o = counted.at(i).toObject();
        const int station = o.value(QStringLiteral("station")).toInt();
        for (const StationSnapshot& h : health) {
            if (h.station != station) {
                continue;
            }
            // Ok leaves the state the counters gave; any other standing replaces it.
            if (h.state != StationState::Ok) {
                o.insert(QStringLiteral("state"), stationStateText(h.state));
            }
            // A negative time means there is no probe to announce, so the key is left out instead
            // of sent as a number.
            if (h.nextProbeMs >= 0) {
                o.insert(QStringLiteral("nextProbeMs"), static_cast<double>(h.nextProbeMs));
            }
            o.insert(QStringLiteral("local"), static_cast<double>(h.local));
        }
        out.append(o);
    }
    return out;
}

// Writes one server-sent event, as in "event: cycle", then "data: {...}", then a blank line that
// ends it. Compact JSON has no raw line breaks, so a single data line is enough. Clients that are
// gone or too far behind are removed on the way, before this event is queued for them.
void ServePanel::sendEvent(const QByteArray& name, const QJsonObject& data) {
    const QByteArray bytes = QByteArrayLiteral("event: ") + name + QByteArrayLiteral("\ndata: ") +
                             QJsonDocument(data).toJson(QJsonDocument::Compact) +
                             QByteArrayLiteral("\n\n");
    for (auto it = clients_.begin(); it != clients_.end();) {
        // The backlog is measured before this event is added. The largest earlier event is allowed
        // on top of the 64 KiB, so one big event alone does not cut a client off: with a largest
        // event of 20000 bytes the limit is 85536.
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
    // Raised after the loop, because this event can be part of a client's backlog from the next
    // call on.
    largestEventBytes_ = std::max<qint64>(largestEventBytes_, bytes.size());
    // Published after the removals, so the loop stops building states once the last client has
    // gone.
    eventClients_.store(static_cast<int>(clients_.size()));
}

// Each broadcast restarts sinceEvent_ and notes its cycle, whether it came from the loop or from
// the quiet timer. The timer compares against both, so it stays silent while the loop's events
// flow. The state is taken by value because the exchanges are added to it.
void ServePanel::broadcastState(QJsonObject state) {
    sinceEvent_.start();
    sentCycle_ = static_cast<qint64>(state.value(QStringLiteral("cycle")).toDouble());
    state.insert(QStringLiteral("exchanges"), traceAfter(sentSeq_));
    sentSeq_ = traceSeq();
    sendEvent(QByteArrayLiteral("cycle"), state);
}

// Keeps the response open: the responder is moved into clients_ and later events are written as
// further body data. No state is sent here; the client gets its first with the next broadcast.
void ServePanel::openEvents(const QHttpServerRequest& request, QHttpServerResponder&& responder) {
    Q_UNUSED(request);
    EventClient c;
    // Taken before the responder is moved from on the next line.
    c.socket = responder.socket();
    c.responder = std::make_unique<QHttpServerResponder>(std::move(responder));
    c.responder->writeStatusLine(Status::Ok);
    c.responder->writeHeader(QByteArrayLiteral("Content-Type"),
                             QByteArrayLiteral("text/event-stream"));
    c.responder->writeHeader(QByteArrayLiteral("Cache-Control"), QByteArrayLiteral("no-store"));
    // Tells the browser's EventSource to wait 2000 ms before it reconnects after a lost
    // connection.
    c.responder->writeBody(QByteArrayLiteral("retry: 2000\n\n"));
    clients_.push_back(std::move(c));
    eventClients_.store(static_cast<int>(clients_.size()));
}

// Fills the current values into the page template on the server, so the table has content before
// the script has received its first event.
void ServePanel::sendPage(QHttpServerResponder&& responder) {
    QString page = QString::fromUtf8(resource(QStringLiteral("index.html")));
    QJsonArray texts;
    const QJsonArray items = valuesJson(&texts);
    QString rows;
    for (int i = 0; i < items.size(); ++i) {
        const QJsonObject o = items.at(i).toObject();
        const QString status = o.value(QStringLiteral("status")).toString();
        const QJsonValue age = o.value(QStringLiteral("age_ms"));
        // The arg() call with all its strings substitutes in one pass, so a "%3" inside an item's
        // text is not taken for a placeholder. A null age is shown as "-".
        rows +=
            QStringLiteral("<tr data-index=\"%1\"><td><input type=\"checkbox\" class=\"pick\" "
                           "aria-label=\"trend\"></td><td class=\"item\">%2</td><td>%3</td>"
                           "<td>%4</td><td class=\"values\">%5</td><td class=\"status\"><span "
                           "class=\"st st-%6\">%6</span></td><td class=\"age\">%7</td></tr>\n")
                .arg(QString::number(i), o.value(QStringLiteral("item")).toString().toHtmlEscaped(),
                     QString::number(o.value(QStringLiteral("station")).toInt()),
                     o.value(QStringLiteral("format")).toString().toHtmlEscaped(),
                     texts.at(i).toString().toHtmlEscaped(), status.toHtmlEscaped(),
                     age.isNull() ? QStringLiteral("-")
                                  : QStringLiteral("%1 ms").arg(age.toDouble()));
    }
    // The markers must stand in index.html exactly as written here, or the text is left unfilled
    // without an error. Escaping turns < and quotes in the rows into entities, so an item's text
    // cannot form one of the markers replaced after it.
    page.replace(QStringLiteral("<!--ITEM-ROWS-->"), rows);
    page.replace(QStringLiteral("<!--LINK-->"), s_.linkText().toHtmlEscaped());
    page.replace(QStringLiteral("data-writes=\"off\""),
                 s_.o.allowWrites ? QStringLiteral("data-writes=\"on\"")
                                  : QStringLiteral("data-writes=\"off\""));
    // The page holds values of this moment, so no-store keeps a browser from showing an old copy
    // later.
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

// no-cache lets the browser keep a copy but makes it ask again before using it. With nosniff it
// goes by the given type, so a wrong type here would stop a script or style sheet from loading.
void ServePanel::sendAsset(const QString& name, const QByteArray& type,
                           QHttpServerResponder&& responder) {
    responder.write(resource(name),
                    {{QByteArrayLiteral("Content-Type"), type},
                     {QByteArrayLiteral("Cache-Control"), QByteArrayLiteral("no-cache")},
                     {QByteArrayLiteral("X-Content-Type-Options"), QByteArrayLiteral("nosniff")}});
}

// Answers 404 both when the option was not given and when the file cannot be opened; the text
// tells which. The option name is used only for that message.
void ServePanel::sendFile(const QString& path, const char* option, const QByteArray& type,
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
    // Percent-encoding keeps quotes and line breaks in a file name from breaking the header: "my
    // log.csv" is sent as my%20log.csv.
    const QByteArray disposition = QByteArrayLiteral("attachment; filename=\"") +
                                   QFileInfo(path).fileName().toUtf8().toPercentEncoding() +
                                   QByteArrayLiteral("\"");
    // What the file holds now, streamed from it as the client reads.
    const qint64 size = file->size();
    // The open file goes to the server along with the responder, since sending can go on after
    // this method returns. The size is taken beforehand because file is empty once moved.
    server_.sendFile(std::move(responder), std::move(file), size,
                     {{QByteArrayLiteral("Content-Type"), type},
                      {QByteArrayLiteral("Content-Disposition"), disposition},
                      {QByteArrayLiteral("Cache-Control"), QByteArrayLiteral("no-store")}});
}

// The handlers capture this, so the panel must live as long as the server can call them. Those
// that pass the responder on move it; the JSON ones answer at once through sendJson().
void ServePanel::addRoutes() {
    const QByteArray get = QByteArrayLiteral("GET");
    server_.route(
        get, QStringLiteral("/"),
        [this](const QHttpServerRequest&, QHttpServerResponder&& r) { sendPage(std::move(r)); });
    server_.route(get, QStringLiteral("/panel.js"),
                  [this](const QHttpServerRequest&, QHttpServerResponder&& r) {
                      sendAsset(QStringLiteral("panel.js"),
                                QByteArrayLiteral("text/javascript; charset=utf-8"), std::move(r));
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
        // name and type are captured by value, as both are gone when the loop moves on, long
        // before a request arrives.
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
                      sendJson(r, QJsonObject{{QStringLiteral("cycles"),
                                               static_cast<double>(s_.loop->stats().cycles.load())},
                                              {QStringLiteral("items"), valuesJson(nullptr)}});
                  });
    server_.route(
        get, QStringLiteral("/api/stats"),
        [this](const QHttpServerRequest&, QHttpServerResponder&& r) { sendJson(r, statsJson()); });
    server_.route(get, QStringLiteral("/api/stations"),
                  [this](const QHttpServerRequest&, QHttpServerResponder&& r) {
                      sendJson(r, QJsonObject{{QStringLiteral("stations"), stationsNow()}});
                  });
    server_.route(
        get, QStringLiteral("/api/plan"),
        [this](const QHttpServerRequest&, QHttpServerResponder&& r) {
            const LoopStats& st = s_.loop->stats();
            // A negative time means there is nothing measured to show and becomes null, so the
            // page does not take -1 for a duration.
            const auto ms = [](qint64 v) {
                return v < 0 ? QJsonValue(QJsonValue::Null) : QJsonValue(static_cast<double>(v));
            };
            // planJson is read at each request, so it can be set after the routes are added. If
            // "merged" is absent, toObject() gives an empty object and the lookup still works.
            sendJson(r,
                     QJsonObject{{QStringLiteral("plan"), planJson},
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
                      // Read without a lock, so recentWrites_ must be changed only on the thread
                      // that runs these handlers.
                      for (const QJsonObject& w : recentWrites_) {
                          all.append(w);
                      }
                      sendJson(r, QJsonObject{{QStringLiteral("writesAllowed"), s_.o.allowWrites},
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
    // Only the exact format "csv" is sent as CSV; any other value is labelled as JSON lines.
    server_.route(get, QStringLiteral("/api/log"),
                  [this](const QHttpServerRequest&, QHttpServerResponder&& r) {
                      sendFile(s_.o.logFile, "--log",
                               s_.o.logFormat == QLatin1String("csv")
                                   ? QByteArrayLiteral("text/csv")
                                   : QByteArrayLiteral("application/jsonl"),
                               std::move(r));
                  });
    // The only POST route. The responder is handed over, because a write is answered when it
    // settles, which can be well after this handler returns.
    server_.route(QByteArrayLiteral("POST"), QStringLiteral("/api/write"),
                  [this](const QHttpServerRequest& request, QHttpServerResponder&& r) {
                      takeWrite(request, std::move(r));
                  });
}

} // namespace talmo::host
