/*
 * Turns each request taken off a line into the replies to send and the moments to send them, and
 * runs the portable serving loop. run() feeds what it reads to the framer; serve() has answer()
 * build the replies, waits for each one's time and writes it. answer() passes the request through
 * damage, the model or answerFrom, the reply faults and the pacing, and may leave one reply in
 * carried_ for the next request. stateMutex_ covers the injector and counts, modelMutex_ the
 * model, and the two are not held together. begin() comes first: trace times and live ticks count
 * from startUs_.
 */
#include "link_server.h"

#include "request_framer.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace talmo::sim {

namespace {

// Live ticks caught up at most at once (after the process was suspended).
constexpr int64_t kMaxLiveCatchUp = 50;

QString silenceReason(RequestOutcome outcome) {
    switch (outcome) {
    case RequestOutcome::NotFramed:
        return QStringLiteral("not a frame");
    case RequestOutcome::BadChecksum:
        return QStringLiteral("bad checksum");
    case RequestOutcome::OtherStation:
        return QStringLiteral("station not served");
    default:
        return QString();
    }
}

} // namespace

LinkServer::LinkServer(PlcModel& model, std::mutex& modelMutex, ServerOptions options)
    : model_(model), modelMutex_(modelMutex), options_(std::move(options)),
      injector_(options_.faults) {}

int64_t LinkServer::nowUs() const {
    return PlcModel::nowUs();
}

void LinkServer::setFaults(const FaultOptions& faults) {
    // Both members change under the lock, so a fault decision in progress in answer() finishes
    // with the old injector. A reply already in carried_ is not touched: it still goes out with
    // the next request.
    std::lock_guard<std::mutex> lock(stateMutex_);
    options_.faults = faults;
    injector_ = FaultInjector(faults);
}

ServerStats LinkServer::stats() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return stats_;
}

// Called with neither mutex held, so the callback may itself call stats() without a deadlock.
void LinkServer::trace(TraceEvent::Kind kind, const QByteArray& bytes, const QString& note) {
    if (!options_.trace) {
        return;
    }
    TraceEvent event;
    event.kind = kind;
    event.elapsedMs = (nowUs() - startUs_) / 1000;
    event.bytes = bytes;
    event.note = note;
    options_.trace(event);
}

void LinkServer::begin() {
    startUs_ = nowUs();
    liveTicksDone_ = 0;
}

int LinkServer::msToNextLiveTick() const {
    if (!options_.liveValues) {
        return -1;
    }
    const int64_t next = startUs_ + (liveTicksDone_ + 1) * PlcModel::kLiveTickMs * 1000;
    // Rounded up to whole milliseconds: with 1200 us left, (1200 + 999) / 1000 gives 2. Rounded
    // down, the wait would end before the tick is due and the loop would wake for nothing. An
    // overdue tick gives 0, as a negative result would mean no live values to the caller.
    return static_cast<int>(std::max<int64_t>(0, (next - nowUs() + 999) / 1000));
}

void LinkServer::runLiveTicks() {
    if (!options_.liveValues) {
        return;
    }
    const int64_t due = (nowUs() - startUs_) / (PlcModel::kLiveTickMs * 1000);
    if (due <= liveTicksDone_) {
        return;
    }
    // After a gap with 600 ticks due and none done, 50 are run and liveTicksDone_ still goes to
    // 600: the other 550 are skipped for good, so the model mutex is not held for a long burst.
    const int64_t ticks = std::min(due - liveTicksDone_, kMaxLiveCatchUp);
    liveTicksDone_ = due;
    std::lock_guard<std::mutex> lock(modelMutex_);
    for (int64_t i = 0; i < ticks; ++i) {
        model_.liveTick();
    }
}

void LinkServer::noteGarbage(int64_t discarded) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    stats_.garbageBytes = discarded;
}

// Queued ahead of the request's own reply, and also when that request gets none. The bytes went
// through the injector with their own request, so no faults are drawn for them here.
void LinkServer::takeCarried(const QByteArray& request, int64_t startUs, Answer* answer) {
    if (carried_.isEmpty()) {
        return;
    }
    Outgoing out;
    out.bytes = carried_;
    if (carriedIsCopy_) {
        // The copy follows the request at once: before the PLC could answer it.
        out.sendAtUs = startUs;
        out.note = QStringLiteral("second copy of the reply before");
    } else {
        // Where this request's own reply would go.
        schedule(&out, startUs, options_.turnaroundUs, static_cast<int>(request.size()));
        out.note = QStringLiteral("reply to the request before, held back until this one");
    }
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        ++(carriedIsCopy_ ? stats_.duplicated : stats_.lateReplies);
    }
    carried_.clear();
    answer->replies.push_back(out);
}

LinkServer::Answer LinkServer::answer(const QByteArray& request) {
    // Holds are counted from here, so the time the model takes is part of the turnaround and does
    // not add to it.
    const int64_t startUs = nowUs();
    Answer a;
    takeCarried(request, startUs, &a);
    RequestDamage damage;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        damage = injector_.damageRequest(request);
    }
    trace(TraceEvent::Kind::Request, damage.bytes, damage.describe());

    RequestOutcome outcome = RequestOutcome::NotFramed;
    QByteArray reply;
    bool drawsReply = false; // the frame as sent is one the model answers
    {
        std::lock_guard<std::mutex> lock(modelMutex_);
        if (options_.answerFrom) {
            reply = options_.answerFrom(damage.bytes);
            outcome = RequestOutcome::Answered;
        } else {
            reply = model_.handleRequest(damage.bytes, &outcome);
            // Asks about the frame as it came, not the damaged copy. If the model would have
            // answered it but is now silent, skipReply() below uses up the draws; if only the
            // damaged copy is answered, the reply goes out without faults.
            drawsReply = damage.damaged ? model_.answers(request) : !reply.isEmpty();
        }
    }
    FaultResult fault;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        ++stats_.requests;
        stats_.damagedRequests += damage.damaged ? 1 : 0;
        if (reply.isEmpty()) {
            ++stats_.silent;
            if (drawsReply) {
                injector_.skipReply();
            }
        } else {
            ++(outcome == RequestOutcome::Refused ? stats_.refused : stats_.answered);
            if (drawsReply) {
                fault = injector_.apply(reply);
            } else {
                fault.bytes = reply;
            }
            stats_.dropped += fault.dropped ? 1 : 0;
            stats_.corrupted += fault.corrupted ? 1 : 0;
            stats_.shortened += fault.shortened ? 1 : 0;
            stats_.lengthened += fault.lengthened ? 1 : 0;
            stats_.lowerCased += fault.lowerCased ? 1 : 0;
            stats_.late += fault.delayMs > 0 ? 1 : 0;
        }
    }
    if (reply.isEmpty()) {
        trace(TraceEvent::Kind::Silent, QByteArray(),
              options_.answerFrom ? QStringLiteral("none in the capture") : silenceReason(outcome));
        return a;
    }
    if (fault.dropped) {
        trace(TraceEvent::Kind::Silent, QByteArray(), QStringLiteral("reply dropped"));
        return a;
    }
    // The reply leaves after the turnaround and any late fault, paced as
    // the options say.
    Outgoing own;
    own.bytes = fault.bytes;
    schedule(&own, startUs, static_cast<int64_t>(fault.delayMs) * 1000 + options_.turnaroundUs,
             static_cast<int>(request.size()));
    own.note = fault.describe();
    // The schedule computed above is not used for a held reply: takeCarried() makes a new one from
    // the next request's arrival and length, without the late delay.
    if (fault.heldForNext) {
        carried_ = fault.bytes;
        carriedIsCopy_ = false;
        trace(TraceEvent::Kind::Note, fault.bytes,
              QStringLiteral("reply held until the next "
                             "request"));
        return a;
    }
    if (fault.duplicated) {
        carried_ = fault.bytes;
        carriedIsCopy_ = true;
    }
    if (!a.replies.empty()) {
        // Keeps the order of the queue. With wire time at 9600 baud 8N1, 14 request bytes and a
        // carried reply of 40 take about 56 ms, the own reply of 12 only about 27 ms; its time is
        // raised to the 56 ms.
        own.sendAtUs = std::max(own.sendAtUs, a.replies.back().sendAtUs);
    }
    a.replies.push_back(own);
    return a;
}

void LinkServer::schedule(Outgoing* out, int64_t startUs, int64_t holdUs, int requestLength) const {
    // Whole: the reply leaves once the request and the reply would have
    // passed the line (over a pseudo-terminal both take no time). Bytes: its
    // first character leaves once the request would have passed, the others
    // follow a character time apart, whatever --wire-time says of the hold.
    if (options_.pacing == ReplyPacing::Bytes) {
        // A characterUs above 0 is also what tells serve() to send one character a piece.
        out->characterUs = tools::wireTimeUs(options_.line, 1);
        if (options_.wireTime) {
            holdUs += tools::wireTimeUs(options_.line, requestLength);
        }
    } else if (options_.wireTime) {
        holdUs += tools::wireTimeUs(options_.line, requestLength + out->bytes.size());
    }
    out->sendAtUs = startUs + holdUs;
}

void LinkServer::noteSent(const Outgoing& reply) {
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        ++stats_.sent;
    }
    trace(TraceEvent::Kind::Reply, reply.bytes, reply.note);
}

void LinkServer::noteBlocked(const QByteArray& rest) {
    trace(TraceEvent::Kind::Note, rest,
          QStringLiteral("line blocked; rest of the reply discarded"));
}

// ---- the portable loop ------------------------------------------------------------------

bool LinkServer::run(tools::Transport& line, const StopSignal& stop, QString* error) {
    begin();
    RequestFramer framer;
    while (!stop.requested()) {
        int waitMs = kStopCheckMs;
        const int liveMs = msToNextLiveTick();
        if (liveMs >= 0) {
            waitMs = std::min(waitMs, liveMs);
        }
        QByteArray got;
        const tools::IoStatus status = line.read(got, 1024, waitMs);
        if (status == tools::IoStatus::Lost) {
            *error = QStringLiteral("the line was lost: %1").arg(line.errorText());
            return false;
        }
        // Run before the check for data, so values move on a quiet line too, and before the
        // requests just read are answered.
        runLiveTicks();
        if (got.isEmpty()) {
            continue;
        }
        framer.feed(got.constData(), static_cast<int>(got.size()));
        noteGarbage(framer.discarded());
        QByteArray request;
        while (framer.next(&request)) {
            const Wait outcome = serve(line, stop, request, error);
            if (outcome == Wait::Stopped) {
                return true;
            }
            if (outcome == Wait::Failed) {
                return false;
            }
        }
    }
    return true;
}

LinkServer::Wait LinkServer::serve(tools::Transport& line, const StopSignal& stop,
                                   const QByteArray& request, QString* error) {
    const Answer a = answer(request);
    for (const Outgoing& reply : a.replies) {
        // One piece, or one character a piece.
        const int pieces = reply.characterUs > 0 ? static_cast<int>(reply.bytes.size()) : 1;
        bool blocked = false;
        for (int i = 0; i < pieces && !blocked; ++i) {
            // Each deadline is taken from sendAtUs, not from the last write, so small delays do
            // not add up over a long reply.
            if (sleepUntil(stop, reply.sendAtUs + i * reply.characterUs) == Wait::Stopped) {
                return Wait::Stopped;
            }
            const QByteArray piece = pieces == 1 ? reply.bytes : reply.bytes.mid(i, 1);
            switch (line.write(piece, kWriteStallMs)) {
            case tools::IoStatus::Ok:
                continue;
            case tools::IoStatus::TimedOut:
                noteBlocked(reply.bytes.mid(i));
                // Gives up only this reply; the loop over a.replies goes on to the next one.
                blocked = true;
                continue;
            case tools::IoStatus::Lost:
                break;
            }
            *error = QStringLiteral("write to the line: %1").arg(line.errorText());
            return Wait::Failed;
        }
        if (!blocked) {
            noteSent(reply);
        }
    }
    return Wait::Done;
}

LinkServer::Wait LinkServer::sleepUntil(const StopSignal& stop, int64_t deadlineUs) {
    for (;;) {
        if (stop.requested()) {
            return Wait::Stopped;
        }
        const int64_t leftUs = deadlineUs - nowUs();
        if (leftUs <= 0) {
            return Wait::Done;
        }
        // Sleeps in slices so that a stop is seen in the meantime: 50 ms left is slept as 20, 20
        // and 10, with a look at stop before each.
        std::this_thread::sleep_for(
            std::chrono::microseconds(std::min<int64_t>(leftUs, kStopCheckMs * 1000)));
    }
}

} // namespace talmo::sim
