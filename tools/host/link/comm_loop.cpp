#include "comm_loop.h"

#include "frame_text.h"

#include <QDateTime>
#include <QMutexLocker>

#include <algorithm>
#include <chrono>

namespace talmo::host {

namespace {

// When the driver has nothing to send, the loop sleeps until a write is queued
// or this long has passed.
constexpr int kIdleWaitMs = 250;

std::atomic<CommLoop*> g_finishTarget{nullptr};

qint64 wallClockUs() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

void forwardFinished(int /*hostTag*/, int id1, int id2, int result) {
    if (CommLoop* loop = g_finishTarget.load()) {
        loop->noteFinished(id1, id2, result);
    }
}

} // namespace

QString statusText(int r) {
    if (r == 1) {
        return QStringLiteral("good");
    }
    if (r == 0) {
        return QStringLiteral("failed, retrying");
    }
    if (r >= 11 && r <= 22) {
        return QStringLiteral("abandoned: bad reply (%1)").arg(r);
    }
    if (r >= 41 && r <= 52) {
        return QStringLiteral("abandoned: no reply (%1)").arg(r);
    }
    if (r >= 71 && r <= 82) {
        return QStringLiteral("abandoned: wrong reply length (%1)").arg(r);
    }
    return QStringLiteral("abandoned: status %1").arg(r);
}

FinishCallBackFn finishCallBackFor(CommLoop* loop) {
    g_finishTarget.store(loop);
    return &forwardFinished;
}

CommLoop::CommLoop(const DriverApi& api, ComInfo* info, LoopSettings settings,
                   TransportFactory makeTransport, std::shared_ptr<const Clock> clock,
                   LineSink trace, LineSink events)
    : api_(api), info_(info), settings_(settings), makeTransport_(std::move(makeTransport)),
      clock_(std::move(clock)), trace_(std::move(trace)), events_(std::move(events)),
      guard_(settings_.charGapMs >= 0 ? settings_.charGapMs : lineQuietMs(settings_.serial),
             settings_.maxTimeoutRaiseMs,
             settings_.charGapMs >= 0 ? settings_.charGapMs : charGapMs(settings_.serial)),
      echo_(settings_.echo), margin_(settings_.serial, settings_.timeoutMs),
      wire_(settings_.serial),
      charGapMs_(settings_.charGapMs >= 0 ? settings_.charGapMs : charGapMs(settings_.serial)),
      characterUs_(static_cast<int>(wire_.us(1))), health_(settings_.health) {
    stats_.replyMarginMs.store(margin_.marginMs());
    stats_.echoCheck.store(echo_.deciding() ? 0 : (echo_.active() ? 1 : 2));
    reachedWake_ = std::make_unique<OwnerWake>(this, [this] { emit reached(); });
}

CommLoop::~CommLoop() {
    stop();
    reachedWake_.reset();
    CommLoop* self = this;
    g_finishTarget.compare_exchange_strong(self, nullptr);
}

bool CommLoop::start(QString* error) {
    stopping_.store(false);
    startState_ = 0;
    thread_.reset(QThread::create([this] {
        run();
        // Released here, taken in stop() after wait(): QThread::wait() orders
        // the end of run() inside QtCore, where thread checkers cannot see it.
        const std::lock_guard<std::mutex> ended(startMutex_);
    }));
    thread_->start();
    std::unique_lock<std::mutex> lock(startMutex_);
    started_.wait(lock, [this] { return startState_ != 0; });
    if (startState_ != 1) {
        *error = startError_;
        lock.unlock();
        thread_->wait();
        return false;
    }
    return true;
}

void CommLoop::stop() {
    stopping_.store(true);
    {
        std::lock_guard<std::mutex> lock(wakeMutex_);
        wakeRequested_ = true;
    }
    wake_.notify_all();
    if (thread_) {
        thread_->wait();
        const std::lock_guard<std::mutex> ended(startMutex_);
    }
}

void CommLoop::wake() {
    jobsQueued_.store(true);
    {
        std::lock_guard<std::mutex> lock(wakeMutex_);
        wakeRequested_ = true;
    }
    wake_.notify_all();
}

int CommLoop::queueWrite(const QString& regType, int address, int station, const QByteArray& data,
                         int count) {
    int queued = 0;
    {
        QMutexLocker gate(&gate_);
        QString type = regType;
        queued = api_.SetRegisterData(type, address, station, data, count);
        if (queued > 0) {
            writesQueued_.fetch_add(queued);
        }
    }
    wake();
    return queued;
}

bool CommLoop::notifyWhen(Condition condition) {
    QMutexLocker lock(&conditionMutex_);
    const bool holds = !condition || condition(stats_);
    condition_ = holds ? Condition() : std::move(condition);
    conditionSet_.store(!holds);
    return holds;
}

void CommLoop::testCondition() {
    {
        QMutexLocker lock(&conditionMutex_);
        if (!condition_ || !condition_(stats_)) {
            return;
        }
        condition_ = Condition();
        conditionSet_.store(false);
    }
    reachedWake_->post();
}

QStringList CommLoop::failures() const {
    QMutexLocker lock(&failuresMutex_);
    return failures_;
}

qint64 CommLoop::failureCount() const {
    QMutexLocker lock(&failuresMutex_);
    return failureCount_;
}

void CommLoop::noteFailure(const QString& text) {
    QMutexLocker lock(&failuresMutex_);
    ++failureCount_;
    if (failures_.size() >= kKeptFailures) {
        failures_.removeFirst();
    }
    failures_.append(text);
}

void CommLoop::noteFinished(int id1, int id2, int result) {
    if (finishClaim_ && finishClaim_(id1, id2, result)) {
        return;
    }
    stats_.finishCallbacks.fetch_add(1);
    if (result != 1) {
        stats_.finishFailures.fetch_add(1);
    }
    for (const FinishObserver& observer : finishObservers_) {
        observer(id1, id2, result);
    }
}

bool CommLoop::waitFor(int ms) {
    std::unique_lock<std::mutex> lock(wakeMutex_);
    wake_.wait_for(lock, std::chrono::milliseconds(std::max(ms, 0)),
                   [this] { return wakeRequested_ || stopping_.load(); });
    wakeRequested_ = false;
    return !stopping_.load();
}

int CommLoop::replyTimeoutFor(int requestLength, int replyLength) const {
    return margin_.timeoutMs(requestLength, replyLength);
}

void CommLoop::noteStray(const ExchangeResult& ex, QString* traceNote) {
    if (ex.strayBytes <= 0) {
        return;
    }
    int raisedBy = 0;
    if (!guard_.noteStray(ex.firstStrayMs, &raisedBy)) {
        stats_.strayBytes.fetch_add(ex.strayBytes);
        *traceNote =
            QStringLiteral(" [%1 stray bytes dropped before the request]").arg(ex.strayBytes);
        return;
    }
    stats_.lateReplies.fetch_add(1);
    *traceNote =
        QStringLiteral(" [late reply to the frame before: %1 bytes dropped]").arg(ex.strayBytes);
    if (raisedBy > 0) {
        stats_.timeoutRaiseMs.store(guard_.raiseMs());
        events_(QStringLiteral("a reply came after its time-out; reply time-outs raised by %1 ms "
                               "(now +%2 ms, at most +%3 ms)")
                    .arg(raisedBy)
                    .arg(guard_.raiseMs())
                    .arg(settings_.maxTimeoutRaiseMs));
    }
}

void CommLoop::noteEarly(const ExchangeResult& ex, int earliestMs, int requestLength,
                         QString* traceNote) {
    stats_.earlyReplies.fetch_add(1);
    stats_.strayBytes.fetch_add(ex.reply.size());
    *traceNote += QStringLiteral(" [began %1 ms after the request, before a reply can (%2 ms): "
                                 "%3 stray bytes dropped]")
                      .arg(ex.firstReplyByteMs - ex.startedMs)
                      .arg(earliestMs)
                      .arg(ex.reply.size());
    if (floor_.noteEarly(ex.firstReplyByteMs - ex.startedMs, wire_.us(requestLength))) {
        *traceNote += QStringLiteral(" [the floor lowered: the PLC answers sooner than the "
                                     "replies seen before]");
    }
}

void CommLoop::run() {
    link_ = makeTransport_();
    QString error;
    const bool opened = link_->open(&error);
    {
        std::lock_guard<std::mutex> lock(startMutex_);
        startState_ = opened ? 1 : 2;
        startError_ = error;
    }
    started_.notify_all();
    if (!opened) {
        link_.reset();
        return;
    }
    stats_.portOpen.store(true);
    if (!link_->openNote().isEmpty()) {
        events_(link_->openNote());
    }
    lastTrafficMs_ = clock_->nowMs();
    traceStartMs_ = lastTrafficMs_;
    cycleStartMs_ = lastTrafficMs_;
    qint64 lostAtMs = 0;
    QString toldRefusal;
    while (!stopping_.load()) {
        if (!link_->isOpen()) {
            // Reopen at a steady pace; stay quiet between attempts.
            if (!waitFor(settings_.reopenIntervalMs)) {
                break;
            }
            QString reopenError;
            if (link_->open(&reopenError)) {
                toldRefusal.clear();
                stats_.portOpen.store(true);
                floor_.reset(); // another adapter, or another device, may answer now
                lastTrafficMs_ = clock_->nowMs();
                events_(
                    QStringLiteral("the port is back after %1 s; polling again")
                        .arg(static_cast<double>(lastTrafficMs_ - lostAtMs) / 1000.0, 0, 'f', 1));
            } else if (!link_->refusal().isEmpty() && link_->refusal() != toldRefusal) {
                // A device there but refused (another program has it, another
                // device took the port's name) is told once; a missing one not.
                toldRefusal = link_->refusal();
                events_(toldRefusal);
            }
            continue;
        }
        exchangeOne();
        if (!link_->isOpen()) {
            lostAtMs = clock_->nowMs();
        }
    }
    link_->close();
    link_.reset();
    stats_.portOpen.store(false);
}

ComFrame* CommLoop::nextFrame() {
    // A pass over the lists may end with a call that starts no job although
    // writes are still queued (after five writes in a row with an empty read
    // list); only a second null in a row means there is nothing to do.
    ComFrame* frame = nullptr;
    for (int attempt = 0; attempt < 2 && !frame; ++attempt) {
        QMutexLocker gate(&gate_);
        frame = api_.ComCommunication();
    }
    return frame;
}

// ---- timing: the time-outs of one exchange, and what its reply tells the guard ----------

ExchangeTiming CommLoop::timingFor(int requestLength, int baseTimeoutMs) const {
    ExchangeTiming timing;
    timing.replyTimeoutMs = guard_.timeoutFor(baseTimeoutMs);
    timing.guardMs = guard_.quietBeforeNextMs();
    timing.charGapMs = charGapMs_;
    // The request's wire time and the margin of a reply time-out.
    timing.writeTimeoutMs =
        static_cast<int>((wire_.us(requestLength) + 999) / 1000) + kReplyMarginMs;
    timing.frameGapMs = settings_.frameGapMs;
    timing.localEcho = settings_.localEcho;
    timing.echoTimeoutMs = timing.writeTimeoutMs;
    timing.characterUs = characterUs_;
    timing.earliestReplyMs = floor_.earliestMs(wire_.us(requestLength));
    return timing;
}

void CommLoop::noteTiming(const ExchangeResult& ex, int baseTimeoutMs, int requestLength,
                          int replyLength, int result) {
    LateReplyGuard::Exchange seen;
    seen.startedMs = ex.startedMs;
    seen.firstReplyByteMs = ex.firstReplyByteMs;
    seen.turnaroundMs = margin_.turnaroundMs();
    seen.baseTimeoutMs = baseTimeoutMs;
    seen.replyWireMs = static_cast<int>((wire_.us(replyLength) + 999) / 1000);
    seen.good = result == 1;
    guard_.noteExchange(seen);
    if (seen.good) {
        // A local echo is the request coming back while it is sent: it adds
        // no wire time.
        margin_.noteGood(ex.finishedMs - ex.startedMs, requestLength, replyLength);
        stats_.replyMarginMs.store(margin_.marginMs());
        if (ex.firstReplyByteMs >= 0) {
            floor_.noteGood(ex.firstReplyByteMs - ex.startedMs, wire_.us(requestLength));
        }
    }
}

// ---- tracing: the request, the reply and the end of a read cycle -----------------------

void CommLoop::traceRequest(qint64 number, const QByteArray& request, const ComVar& var) {
    if (!settings_.trace) {
        return;
    }
    trace_(traceRequestLine(traceTime(), number, request, var));
}

QString CommLoop::traceTime() const {
    if (settings_.traceIsoTime) {
        // UTC: no time zone is looked up on the loop's thread.
        return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
    }
    return traceMsTime(clock_->nowMs() - traceStartMs_);
}

void CommLoop::traceReply(qint64 number, const QByteArray& request, const ExchangeResult& ex,
                          int replyLength, int result, const QString& strayNote,
                          bool echoMismatch) {
    if (!settings_.trace) {
        return;
    }
    TracedReply r;
    r.request = request;
    r.reply = ex.reply;
    r.echo = ex.echo;
    r.replyLength = replyLength;
    r.result = result;
    r.status = statusText(result);
    r.timedOut = ex.replyTimedOut;
    // How long the reply took, or how long the loop waited for it.
    r.tookMs = std::max<qint64>(ex.finishedMs - ex.startedMs, 0);
    r.strayNote = strayNote;
    r.echoMismatch = echoMismatch;
    r.localEcho = settings_.localEcho;
    trace_(traceReplyLine(traceTime(), number, r));
}

// ---- accounting: the counters, the failures and the read cycles ------------------------

void CommLoop::settleJob(const ComVar& var, int result, qint64 now) {
    if (result == 0) {
        return; // the same frame goes out again
    }
    // The block's text only for a failure: good replies need none.
    if (var.direction == 1) {
        stats_.writesSettled.fetch_add(1);
        if (result != 1) {
            stats_.writesFailed.fetch_add(1);
            noteFailure(QStringLiteral("write %1: %2").arg(blockText(var), statusText(result)));
        }
        return;
    }
    if (result != 1) {
        noteFailure(QStringLiteral("read %1: %2").arg(blockText(var), statusText(result)));
    }
    if (settings_.readBlocks <= 0 || ++readJobsInCycle_ < settings_.readBlocks) {
        return;
    }
    stats_.lastCycleMs.store(now - cycleStartMs_);
    const qint64 cycle = stats_.cycles.fetch_add(1) + 1;

    if (settings_.trace) {
        trace_(QStringLiteral("-- read cycle %1 complete: %2 frames, %3 bytes, %4 ms")
                   .arg(cycle)
                   .arg(cycleFrames_)
                   .arg(cycleBytes_)
                   .arg(now - cycleStartMs_));
    }
    health_.noteCycleEnd();
    // The next cycle starts now, or with --interval once it is due.
    const qint64 nextStart = std::max(now, cycleStartMs_ + settings_.intervalMs);
    stats_.lastPeriodMs.store(nextStart - cycleStartMs_);
    nextCycleAtMs_ = settings_.intervalMs > 0 ? nextStart : 0;
    cycleStartMs_ = nextStart;
    readJobsInCycle_ = 0;
    for (const CycleObserver& observer : cycleObservers_) {
        observer(cycle, now);
    }
    cycleFrames_ = 0;
    cycleBytes_ = 0;
}

void CommLoop::noteLost() {
    const QString why = link_->errorText();
    link_->close();
    stats_.portOpen.store(false);
    stats_.portLosses.fetch_add(1);
    events_(QStringLiteral("the port is gone (%1); closed it, reopening every %2 ms")
                .arg(why.isEmpty() ? QStringLiteral("no reason given") : why,
                     QString::number(settings_.reopenIntervalMs)));
}

// ---- stations: local answers for the demoted ones -----------------------------------------

void CommLoop::answerLocally(qint64 number, const QByteArray& request, const ComVar& var,
                             int replyLength, int station) {
    QByteArray none;
    const int result = api_.DataCom(&none);
    const qint64 now = clock_->nowMs();
    stats_.local.fetch_add(1);
    health_.noteLocal(station, result);
    countResult(result);
    if (settings_.trace) {
        const StationSnapshot st = health_.station(station, now);
        trace_(traceLocalLine(traceTime(), number, var, station, st.nextProbeMs, result,
                              statusText(result)));
    }
    if (!exchangeObservers_.empty()) {
        ExchangeRecord record;
        record.number = number;
        record.request = request;
        record.var = var;
        record.replyLength = replyLength;
        record.result = result;
        record.answeredLocally = true;
        record.station = station;
        record.startedMs = now;
        record.finishedMs = now;
        record.replyUs = wallClockUs();
        record.requestUs = record.replyUs;
        for (const ExchangeObserver& observer : exchangeObservers_) {
            observer(record);
        }
    }
    settleJob(var, result, now);
    if (conditionSet_.load()) {
        testCondition();
    }
}

void CommLoop::noteHealthChange(StationHealth::Change change, int station) {
    const double seconds = static_cast<double>(settings_.health.demoteForMs) / 1000.0;
    switch (change) {
    case StationHealth::Change::Demoted:
        events_(QStringLiteral("station %1 does not answer (%2 requests abandoned in a row): "
                               "demoted, its frames answered locally, a probe every %3 s")
                    .arg(station)
                    .arg(settings_.health.demoteAfter)
                    .arg(seconds, 0, 'f', 1));
        return;
    case StationHealth::Change::Promoted:
        events_(QStringLiteral("station %1 answers again: promoted").arg(station));
        return;
    case StationHealth::Change::DemotedAgain:
        if (settings_.trace) {
            trace_(QStringLiteral("-- station %1 did not answer its probe: demoted for another "
                                  "%2 s")
                       .arg(station)
                       .arg(seconds, 0, 'f', 1));
        }
        return;
    case StationHealth::Change::None:
        break;
    }
}

// ---- one exchange ------------------------------------------------------------------------

void CommLoop::exchangeOne() {
    // Between read cycles with --interval: only writes, and what was queued
    // with a wake-up (a read-back's one-time reads), go out.
    // One reading of the clock serves the hold and the station's route.
    const qint64 now = clock_->nowMs();
    const qint64 holdMs = nextCycleAtMs_ - now;
    if (holdMs > 0 && !writesPending() && !jobsQueued_.exchange(false)) {
        waitFor(static_cast<int>(std::min<qint64>(holdMs, kIdleWaitMs)));
        return;
    }
    ComFrame* frame = nextFrame();
    if (!frame) {
        if (conditionSet_.load()) {
            testCondition(); // reports made without a frame may complete it
        }
        waitFor(kIdleWaitMs);
        return;
    }
    // The frame stays the driver's and valid until DataCom removes it; keep
    // copies of what is needed after that, made once, where the followers of
    // the link are handed them.
    const qint64 number = ++frameNumber_;
    ExchangeRecord record{number, frame->request, QByteArray(), frame->var};
    const QByteArray& request = record.request;
    const ComVar& var = record.var;
    const int replyLength = frame->replyLength;
    const int requestLength = static_cast<int>(request.size());
    const int station = stationOf(var);
    const StationHealth::Route route = health_.route(station, now);
    if (route == StationHealth::Route::Local) {
        answerLocally(number, request, var, replyLength, station);
        return;
    }
    const int baseTimeoutMs = replyTimeoutFor(requestLength, replyLength);
    const ExchangeTiming timing = timingFor(requestLength, baseTimeoutMs);

    // The trace's lines as the exchange goes: its quiet wait, then the
    // request, stamped as its first byte goes out.
    struct TraceSteps : ExchangeSteps {
        CommLoop& loop;
        qint64 number;
        const QByteArray& request;
        const ComVar& var;
        int probed; // the demoted station probed, or -1
        TraceSteps(CommLoop& l, qint64 n, const QByteArray& r, const ComVar& v, int p)
            : loop(l), number(n), request(r), var(v), probed(p) {}
        void quietLine(int ms) override {
            loop.trace_(loop.guard_.settling()
                            ? QStringLiteral("-- quiet line %1 ms (after the reply that followed "
                                             "one given up on)")
                                  .arg(ms)
                            : QStringLiteral("-- quiet line %1 ms").arg(ms));
        }
        void sending() override {
            loop.traceRequest(number, request, var);
            if (probed >= 0) {
                loop.trace_(
                    QStringLiteral("-- #%1 probes demoted station %2").arg(number).arg(probed));
            }
        }
    };
    TraceSteps steps(*this, number, request, var,
                     route == StationHealth::Route::Probe ? station : -1);
    ExchangeResult ex = runExchange(*link_, *clock_, request, replyLength, timing, lastTrafficMs_,
                                    std::move(spareReply_), settings_.trace ? &steps : nullptr);
    const qint64 endUs = wallClockUs();
    lastTrafficMs_ = ex.finishedMs;
    QString strayNote;
    noteStray(ex, &strayNote);

    if (ex.sent) {
        stats_.frames.fetch_add(1);
        ++cycleFrames_;
        cycleBytes_ += requestLength + ex.reply.size();
        // A reply that began too early answers some other request: the
        // frame had none. A reply whose echo names another request answers
        // that one, not this frame: the driver judges it as the bad reply it
        // is.
        // The reply is judged where it lies (the driver only reads it); a
        // copy is made only for a reply turned bad.
        QByteArray* judged = &ex.reply;
        QByteArray turnedBad; // (empty: no reply)
        if (ex.earlyReply) {
            noteEarly(ex, timing.earliestReplyMs, requestLength, &strayNote);
            judged = &turnedBad;
        }
        const bool echoMismatch =
            echo_.active() && judged->size() == replyLength && !echoMatches(request, *judged);
        if (echoMismatch) {
            stats_.echoMismatches.fetch_add(1);
            turnedBad = asBadReply(*judged);
            judged = &turnedBad;
        }
        const bool replied = !judged->isEmpty();
        const int result = api_.DataCom(judged);
        if (result == 1 && settings_.perRequestRetries && info_ != nullptr) {
            // The host owns failCount: the next request starts with all its
            // retries, whatever the requests before it cost.
            info_->failCount = 0;
        }
        noteTiming(ex, baseTimeoutMs, requestLength, replyLength, result);
        if (result == 1) {
            const QString decided = echo_.noteGood(request, ex.reply);
            if (!decided.isEmpty()) {
                stats_.echoCheck.store(echo_.active() ? 1 : 2);
                if (settings_.trace) {
                    trace_(QStringLiteral("-- ") + decided);
                }
            }
        }
        countResult(result);
        if (settings_.trace) {
            traceReply(number, request, ex, replyLength, result, strayNote, echoMismatch);
        }
        if (!exchangeObservers_.empty()) {
            record.reply = std::move(ex.reply);
            record.replyLength = replyLength;
            record.result = result;
            record.replyTimedOut = ex.replyTimedOut;
            record.station = station;
            record.startedMs = ex.startedMs;
            record.finishedMs = ex.finishedMs;
            record.replyUs = endUs;
            record.requestUs = endUs - 1000 * std::max<qint64>(ex.finishedMs - ex.startedMs, 0);
            for (const ExchangeObserver& observer : exchangeObservers_) {
                observer(record);
            }
            ex.reply = std::move(record.reply);
        }
        const StationHealth::Change change =
            health_.noteSent(station, route, replied, result, ex.finishedMs);
        if (change != StationHealth::Change::None) {
            noteHealthChange(change, station);
        }
        settleJob(var, result, ex.finishedMs);
    }
    if (ex.lost) {
        noteLost();
    }
    spareReply_ = std::move(ex.reply);
    if (conditionSet_.load()) {
        testCondition();
    }
}

} // namespace talmo::host
