// The communication loop, as an HMI runs it on its communication thread: ask
// the driver for the next frame (ComCommunication), exchange it on the link,
// hand what came back to the driver (DataCom), and so on. One exchange at a
// time; the next frame is asked for only when the previous exchange is over.
//
// The loop owns its transport: it is made, opened and used on the loop's own
// thread. When the link goes away the loop closes it, says so, and tries to
// reopen it at a steady pace until it is back, then goes on polling.
//
// An exchange wakes no other thread: the display reads the counters and the
// driver's image on its own timer, and a command that waits for something
// (a read cycle, the end of a write) names it with notifyWhen and is woken
// once, when it has happened.
#ifndef TALMO_HOST_COMM_LOOP_H
#define TALMO_HOST_COMM_LOOP_H

#include "driver_api.h"
#include "exchange.h"
#include "link_timing.h"
#include "owner_wake.h"
#include "reply_guard.h"
#include "station_health.h"
#include "transport.h"

#include <QMutex>
#include <QObject>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace talmo::host {

struct LoopSettings {
    SerialSettings serial;  // for the time-out arithmetic
    int timeoutMs = -1;     // reply time-out; < 0: derived per frame
    int charGapMs = -1;     // inter-character time-out; < 0: derived
    int frameGapMs = 0;     // quiet time before each request
    bool localEcho = false; // read back the request's own bytes first
    int reopenIntervalMs = 1000;
    bool trace = false; // every frame and reply on the trace sink
    // Time stamps of trace lines: ISO 8601 in UTC with milliseconds, else
    // milliseconds since the loop started.
    bool traceIsoTime = false;
    int readBlocks = 0; // blocks in the driver's read list (for cycle counting)
    // Least time from the start of one read cycle to the start of the next
    // (0: back to back). Writes queued meanwhile still go at once.
    int intervalMs = 0;
    EchoMode echo = EchoMode::Auto;
    // How far late replies may raise the reply time-out: two seconds cover
    // the slowest PLC seen answering at all while keeping a dead one cheap.
    int maxTimeoutRaiseMs = 2000;
    // Each request gets its own retries: after every good reply the loop sets
    // ComInfo::failCount back to 0. False: the driver's counter carries the
    // failures of earlier requests into later ones.
    bool perRequestRetries = true;
    // Demotion of stations that do not answer (station_health.h).
    StationHealthSettings health;
};

// Counters of the loop, written by the loop's thread, read from any thread.
struct LoopStats {
    std::atomic<qint64> frames{0};    // requests sent
    std::atomic<qint64> good{0};      // DataCom 1
    std::atomic<qint64> retried{0};   // DataCom 0: the same frame goes out again
    std::atomic<qint64> abandoned{0}; // DataCom returned a status number
    std::atomic<int> lastStatus{0};   // the last non-zero DataCom result
    std::atomic<int> readCycleDone{0};
    std::atomic<qint64> cycles{0};        // read cycles completed (every block settled once)
    std::atomic<qint64> lastCycleMs{-1};  // time of the last complete read cycle
    std::atomic<qint64> lastPeriodMs{-1}; // start to start of the last two cycles
    std::atomic<qint64> writesSettled{0}; // write jobs ended
    std::atomic<qint64> writesFailed{0};  // write jobs abandoned
    std::atomic<qint64> finishCallbacks{0};
    std::atomic<qint64> finishFailures{0}; // FinishCallBack with result 2
    std::atomic<bool> portOpen{false};
    std::atomic<qint64> portLosses{0};
    std::atomic<qint64> lateReplies{0};    // replies that came after their frame's time-out
    std::atomic<qint64> strayBytes{0};     // other bytes dropped before a request
    std::atomic<qint64> echoMismatches{0}; // replies whose echo named another request
    // Replies that began before their request could have been answered
    // (ReplyFloor): dropped as stray, their bytes counted in strayBytes too.
    std::atomic<qint64> earlyReplies{0};
    std::atomic<int> timeoutRaiseMs{0}; // added to every reply time-out by late replies
    std::atomic<int> echoCheck{0};      // 0 learning, 1 on, 2 off
    std::atomic<qint64> local{0};       // frames of demoted stations answered locally
    std::atomic<int> replyMarginMs{0};  // the derived time-outs' margin over the wire time
};

// One exchange as it went, for whoever follows the link (captures, scans, the
// freshness of values): handed over on the loop's thread right after DataCom
// judged the reply. The loop fills the first four members in this order as
// it takes the frame.
struct ExchangeRecord {
    qint64 number = 0;  // the frame's number, as in the trace
    QByteArray request; // the bytes sent
    QByteArray reply;   // the bytes received, as they came (possibly none)
    ComVar var;         // the variable the frame was built from
    int replyLength = 0;
    int result = 0; // DataCom's: 1 good, 0 retried, else the status number
    bool replyTimedOut = false;
    // The frame's station was demoted: it never went on the wire, and the
    // loop handed the driver an empty reply at once (request and reply hold
    // what would have been sent and what came: nothing).
    bool answeredLocally = false;
    int station = 0;       // the station the frame addresses
    qint64 startedMs = 0;  // loop clock: the request was written
    qint64 finishedMs = 0; // loop clock: the reply was complete or given up
    // Wall clock, microseconds since 1970 (UTC): the reply complete or given
    // up, and the request written (that less the exchange's time on the
    // loop's clock).
    qint64 requestUs = 0;
    qint64 replyUs = 0;
};

class CommLoop : public QObject {
    Q_OBJECT
public:
    using TransportFactory = std::function<std::unique_ptr<Transport>()>;
    // Called on the loop's thread for trace lines and link events.
    using LineSink = std::function<void(const QString&)>;

    // info: the ComInfo bound to the driver; the loop reads readCycleDone
    // from it right after each DataCom, on the thread that writes it, and
    // (per-request retries) sets failCount back to 0 after a good reply.
    CommLoop(const DriverApi& api, ComInfo* info, LoopSettings settings,
             TransportFactory makeTransport, std::shared_ptr<const Clock> clock, LineSink trace,
             LineSink events);
    ~CommLoop() override;

    // Starts the thread and opens the link on it. Returns false with *error set
    // when the first open fails (the thread has then ended).
    bool start(QString* error);
    // Asks the loop to end after the current exchange and waits for it.
    void stop();
    bool running() const { return thread_ && thread_->isRunning(); }

    // Wakes the loop from its wait for work: after something was queued on
    // the driver's lists behind its back (AddListOnceReadVar). The next
    // exchange goes out even between read cycles held apart by --interval.
    void wake();

    // Queues a write with SetRegisterData while no new job can start, so the
    // result is exactly the number of write jobs it made (when no earlier write
    // is still queued). Wakes the loop.
    int queueWrite(const QString& regType, int address, int station, const QByteArray& data,
                   int count);

    const LoopStats& stats() const { return stats_; }
    // Every station the loop has sent frames for, with its standing and
    // counters; any thread.
    std::vector<StationSnapshot> stations() const { return health_.snapshot(clock_->nowMs()); }

    // Followers of the link, called on the loop's thread: after every
    // exchange, and for every FinishCallBack. Added before start().
    using ExchangeObserver = std::function<void(const ExchangeRecord&)>;
    using FinishObserver = std::function<void(int id1, int id2, int result)>;
    // After every complete read cycle: its number and the loop clock's time.
    using CycleObserver = std::function<void(qint64 cycle, qint64 nowMs)>;
    void addCycleObserver(CycleObserver observer) {
        cycleObservers_.push_back(std::move(observer));
    }
    void addExchangeObserver(ExchangeObserver observer) {
        exchangeObservers_.push_back(std::move(observer));
    }
    void addFinishObserver(FinishObserver observer) {
        finishObservers_.push_back(std::move(observer));
    }
    // A report the host made the variable for itself (a write's read-back):
    // when `claim` returns true it is the claimant's alone, counted in no
    // finishCallbacks and seen by no observer. Set before start().
    using FinishClaim = std::function<bool(int id1, int id2, int result)>;
    void setFinishClaim(FinishClaim claim) { finishClaim_ = std::move(claim); }

    // A test of the counters, made on the loop's thread after every exchange
    // while a command waits for it.
    using Condition = std::function<bool(const LoopStats&)>;
    // Arranges for reached() to be emitted once, on the thread that made the
    // loop, after the first exchange at whose end `condition` holds; replaces
    // the condition set before. Returns true, and arranges nothing, when the
    // condition holds already (or is empty, which cancels the one set before).
    bool notifyWhen(Condition condition);
    // The texts of abandoned read blocks and writes, in the order they failed:
    // the last kKeptFailures of them.
    static constexpr int kKeptFailures = 200;
    QStringList failures() const;
    // How many failed in all, also those no longer kept.
    qint64 failureCount() const;

    // For FinishCallBack, which the driver calls on the loop's thread.
    void noteFinished(int id1, int id2, int result);

signals:
    // On the thread that made the loop, when the condition of notifyWhen has
    // come true. The loop's thread wakes that thread through a pipe, not
    // through Qt's cross-thread events, so thread checkers can follow it. A
    // receiver tests its condition again: a wake-up of a condition that was
    // replaced may still arrive.
    void reached();

private:
    void run();
    // One frame: asked of the driver, exchanged on the link, its reply handed
    // to DataCom. The steps below are its parts.
    void exchangeOne();
    ComFrame* nextFrame(); // null when the driver has nothing to send
    // The station a frame addresses: its own in multi-station mode, else
    // the link's.
    int stationOf(const ComVar& var) const {
        if (info_ != nullptr && info_->multiStation == 0) {
            return info_->stationNo & 0xFF; // what every frame carries
        }
        return var.station;
    }
    // A frame of a demoted station: an empty reply to DataCom at once.
    void answerLocally(qint64 number, const QByteArray& request, const ComVar& var, int replyLength,
                       int station);
    // Tells of a station's demotion or promotion.
    void noteHealthChange(StationHealth::Change change, int station);
    // Timing: the time-outs of this exchange, and what its reply tells the
    // late-reply guard.
    ExchangeTiming timingFor(int requestLength, int baseTimeoutMs) const;
    void noteTiming(const ExchangeResult& ex, int baseTimeoutMs, int requestLength, int replyLength,
                    int result);
    // Tracing: the request and the reply with what became of it.
    // The time stamp of a trace line.
    QString traceTime() const;
    void traceRequest(qint64 number, const QByteArray& request, const ComVar& var);
    void traceReply(qint64 number, const QByteArray& request, const ExchangeResult& ex,
                    int replyLength, int result, const QString& strayNote, bool echoMismatch);
    // Accounting: the counters of DataCom's result, then the job it settled
    // (and the read cycle it completed, at `now`: the exchange's end).
    void countResult(int result) {
        if (info_) {
            stats_.readCycleDone.store(info_->readCycleDone);
        }
        if (result == 1) {
            stats_.good.fetch_add(1);
            stats_.lastStatus.store(1);
        } else if (result == 0) {
            stats_.retried.fetch_add(1);
        } else {
            stats_.abandoned.fetch_add(1);
            stats_.lastStatus.store(result);
        }
    }
    void settleJob(const ComVar& var, int result, qint64 now);
    void noteLost();
    // Counts the bytes dropped before a request: a late reply to the frame
    // before, or stray bytes; says which in *traceNote.
    void noteStray(const ExchangeResult& ex, QString* traceNote);
    // Counts a reply that began before its request could have been answered
    // and says so in *traceNote; the driver is then handed no reply.
    void noteEarly(const ExchangeResult& ex, int earliestMs, int requestLength, QString* traceNote);
    bool waitFor(int ms); // false once stopping
    int replyTimeoutFor(int requestLength, int replyLength) const;

    DriverApi api_;
    ComInfo* info_;
    LoopSettings settings_;
    TransportFactory makeTransport_;
    std::shared_ptr<const Clock> clock_;
    LineSink trace_;
    LineSink events_;
    std::unique_ptr<Transport> link_;
    // A QThread: QSerialPort makes a socket notifier when it opens the port,
    // which needs a thread with a Qt event dispatcher, though the loop runs no
    // event loop and never uses it.
    std::unique_ptr<QThread> thread_;

    LoopStats stats_;
    std::atomic<bool> stopping_{false};
    // notifyWhen: the condition, and whether one is set (tested without the
    // lock after every exchange). A QMutex: taken after every exchange while a
    // command waits, and uncontended it costs a few instructions where a
    // pthread mutex costs dozens; its header tells thread checkers of it.
    QMutex conditionMutex_;
    Condition condition_;
    std::atomic<bool> conditionSet_{false};
    std::unique_ptr<OwnerWake> reachedWake_; // emits reached() on the owner's thread
    void testCondition();                    // loop's thread
    // The standard primitives, not QWaitCondition: thread checkers see them.
    std::mutex wakeMutex_;
    std::condition_variable wake_;
    bool wakeRequested_ = false;
    QMutex gate_; // held while a job may start (ComCommunication) or a write is queued
    mutable QMutex failuresMutex_;
    QStringList failures_;
    qint64 failureCount_ = 0;
    void noteFailure(const QString& text);

    std::vector<ExchangeObserver> exchangeObservers_;
    std::vector<FinishObserver> finishObservers_;
    FinishClaim finishClaim_;
    std::vector<CycleObserver> cycleObservers_;

    // Loop's thread only.
    LateReplyGuard guard_;
    EchoCheck echo_;
    ReplyFloor floor_;
    ReplyMargin margin_;
    tools::WireTimes wire_; // the line's wire times by length
    int charGapMs_;         // the inter-character time-out in force
    int characterUs_;       // one character's wire time
    QByteArray spareReply_; // the last reply's bytes, whose room the next one reuses
    // Written on the loop's thread; snapshots taken from any thread.
    StationHealth health_;

    std::mutex startMutex_;
    std::condition_variable started_;
    int startState_ = 0; // 0 pending, 1 open, 2 failed
    QString startError_;

    qint64 lastTrafficMs_ = 0;
    qint64 traceStartMs_ = 0; // the loop's start, for trace time stamps
    qint64 cycleStartMs_ = 0;
    qint64 nextCycleAtMs_ = 0;            // --interval: the next cycle starts no sooner
    std::atomic<qint64> writesQueued_{0}; // write jobs queued by queueWrite
    std::atomic<bool> jobsQueued_{false}; // wake(): a job may start while --interval holds
    bool writesPending() const { return writesQueued_.load() > stats_.writesSettled.load(); }
    qint64 readJobsInCycle_ = 0;
    qint64 frameNumber_ = 0;
    qint64 cycleFrames_ = 0;
    qint64 cycleBytes_ = 0;
};

// The meaning of a DataCom result: "good", "retry", "no reply (41)", ...
QString statusText(int dataComResult);

// The FinishCallBack the host registers: it forwards to `loop` (null: to no
// one). One loop at a time, as there is one driver object per process.
FinishCallBackFn finishCallBackFor(CommLoop* loop);

} // namespace talmo::host

#endif
