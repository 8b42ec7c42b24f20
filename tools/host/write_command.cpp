// talmo-host write: each assignment through SetRegisterData, waiting for the
// driver to settle its write jobs.
#include "command_table.h"
#include "cycle_log.h"
#include "host_session.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>

namespace talmo::host {

namespace {

// Longest time one write job may take: every try of the frame at its full
// time-out, with the read frames that run between write jobs (one after every
// five writes) at the same cost.
qint64 writeBudgetMs(const HostOptions& o, int jobs) {
    const int words = o.maxFrameWords;
    // Sized for the largest frame allowed, even if the job carries less; the configured time-out
    // counts when it is the longer one.
    const int perTry =
        std::max(o.timeoutMs, replyTimeoutMs(o.serial, 14 + 4 * words, 10 + 4 * words)) +
        o.frameGapMs + 20;
    // Integer division: 4 jobs give 4 + 0 + 1 = 5 frames, 10 jobs give 10 + 2 + 1 = 13. The 64-bit
    // type carries over to the product below.
    const qint64 frames = jobs + jobs / 5 + 1;
    return frames * (o.retries + 1) * perTry + 2000;
}

} // namespace

// Costs a read-back like as many write jobs as it needs frames, rounded up: 65 units at 64 words a
// frame make 2. Zero units still get the time of one frame, and a maxFrameWords below 1 counts as
// 1, which keeps the division defined.
qint64 readBackBudgetMs(const HostOptions& o, int units) {
    const int frameUnits = std::max(o.maxFrameWords, 1);
    const int frames = (units + frameUnits - 1) / frameUnits;
    return writeBudgetMs(o, std::max(frames, 1));
}

// Starts the read-back, then waits until it is done, a stop comes or limitMs runs out. After a
// stop the verdict is a default one that says nothing about the write, so the caller must look at
// s.stoppedBy before the verdict's kind.
ReadBackVerdict readWriteBack(Session& s, const WriteAssignment& write, qint64 limitMs) {
    const int station = s.stationOf(write.target);
    s.readBack->start(write.target.regType, write.target.address, station, write.target.units(),
                      s.o.maxFrameWords);
    // Captured by value below, so the condition keeps the object alive for as long as the
    // condition itself exists.
    const std::shared_ptr<WriteReadBack> readBack = s.readBack;
    const WaitEnd end = waitForLoop(
        s, [readBack](const LoopStats&) { return readBack->done(); }, limitMs);
    if (end == WaitEnd::Stopped) {
        return {};
    }
    ReadBackVerdict v = judgeReadBack(s.api, *s.readBack, write, station, s.wordOrder);
    // A time-out changes the text of a NotRead verdict only; if the values could be judged all the
    // same, that verdict stands.
    if (end == WaitEnd::TimedOut && v.kind == ReadBackVerdict::Kind::NotRead) {
        v.text = QStringLiteral("the read-back did not finish within %1 ms").arg(limitMs);
    }
    return v;
}

QString writeDoneText(const QString& write, int jobs, bool readBack) {
    // All three texts go into one arg() call, so a percent sign and digit inside the write's own
    // text are not taken for a place marker.
    return QStringLiteral("%1: %2 (%3)")
        .arg(write, readBack ? QStringLiteral("written and read back") : QStringLiteral("written"),
             framesText(jobs));
}

namespace {

// The outcome of each write: a line on standard output (written) or error
// (not), and with --json one object for all on standard output at the end.
class WriteOutcomes {
public:
    explicit WriteOutcomes(const Session& s) : s_(s) {}

    // Taken: "D100=5: written (1 frame)" on standard output.
    void taken(const WriteAssignment& a, const QString& outcome, int frames) {
        if (!s_.o.json) {
            printOut(QStringLiteral("%1: %2").arg(a.text, outcome));
        }
        add(a, true, outcome, frames);
    }
    // Not taken, or not known to be: `line` on standard error, as it reads.
    void notTaken(const WriteAssignment& a, const QString& outcome, const QString& line,
                  int frames) {
        // Printed with --json too, since standard error does not mix with the JSON object on
        // standard output.
        printErr(line);
        add(a, false, outcome, frames);
    }
    // --json: {"ok", "writes": [{"write", "station", "ok", "outcome",
    // "frames", "time"}], "stopped" (when stopped before the end)}.
    void finish(const QString& stopped) const {
        if (!s_.o.json) {
            return;
        }
        // A stop makes "ok" false even when each write recorded so far went through.
        QJsonObject o{{QStringLiteral("ok"), allOk_ && stopped.isEmpty()},
                      {QStringLiteral("writes"), writes_}};
        if (!stopped.isEmpty()) {
            o.insert(QStringLiteral("stopped"), stopped);
        }
        printOut(QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)));
    }

private:
    void add(const WriteAssignment& a, bool ok, const QString& outcome, int frames) {
        allOk_ = allOk_ && ok;
        writes_.append(QJsonObject{{QStringLiteral("write"), a.text},
                                   {QStringLiteral("station"), s_.stationOf(a.target)},
                                   {QStringLiteral("ok"), ok},
                                   {QStringLiteral("outcome"), outcome},
                                   {QStringLiteral("frames"), frames},
                                   {QStringLiteral("time"), isoNow()}});
    }

    const Session& s_;
    QJsonArray writes_;
    bool allOk_ = true;
};

// Queues one assignment at a time and waits until the settled count has risen by its number of
// jobs, then judges it by how far the failure and callback counts moved meanwhile. A failed write
// does not keep the next from being tried; a time-out or a signal ends the run.
int runWrite(Session& s) {
    WriteOutcomes outcomes(s);
    const LoopStats& st = s.loop->stats();
    const qint64 settledAtStart = st.writesSettled.load();
    qint64 queuedTotal = 0;
    int failed = 0;
    int taken = 0; // assignments handed to the driver (or refused by it)
    bool gaveUp = false;
    QElapsedTimer overall;
    overall.start();
    s.stopSignals->setHandler([&](int sig) { s.stoppedBy = sig; });

    for (const WriteAssignment& a : s.writes) {
        if (s.stoppedBy != 0) {
            break;
        }
        ++taken;
        // The counts run on across assignments, so each is judged by differences. The bases must
        // be read before queueWrite: with 7 settled and 2 jobs the target is 9, but a job settling
        // before a later reading would push the target out of reach.
        const qint64 settledBase = st.writesSettled.load();
        const qint64 failedBase = st.writesFailed.load();
        const qint64 callbacksBase = st.finishCallbacks.load();
        const qint64 callbackFailuresBase = st.finishFailures.load();
        const int jobs = s.loop->queueWrite(a.target.regType, a.target.address,
                                            s.stationOf(a.target), a.data, a.target.units());
        // In these modes there is nothing to wait for, so the job count is ignored and the write
        // is recorded with 0 frames.
        if (s.o.writeMode != 2) {
            outcomes.taken(a,
                           QStringLiteral("stored in the driver's image only (write mode %1); "
                                          "nothing sent")
                               .arg(s.o.writeMode),
                           0);
            continue;
        }
        if (jobs <= 0) {
            const QString why = QStringLiteral("the driver queued nothing for it");
            outcomes.notTaken(a, why, QStringLiteral("write %1 failed: %2").arg(a.text, why), 0);
            ++failed;
            continue;
        }
        queuedTotal += jobs;

        QEventLoop events;
        bool timedOut = false;
        const qint64 settledTarget = settledBase + jobs;
        const auto settled = [settledTarget](const LoopStats& l) {
            return l.writesSettled.load() >= settledTarget;
        };
        // Tests the condition again instead of relying on the signal, so a signal left from an
        // earlier wait cannot end this one.
        const auto check = [&] {
            if (settled(st) || s.stoppedBy != 0) {
                events.quit();
            }
        };
        // Connected before the condition is set below, so that no signal is missed. With events as
        // context, the connection ends together with the loop.
        QObject::connect(s.loop.get(), &CommLoop::reached, &events, [&] { check(); });
        // While waiting, a stop must also quit the event loop, or it would take effect only at the
        // time limit.
        s.stopSignals->setHandler([&](int sig) {
            s.stoppedBy = sig;
            events.quit();
        });
        QTimer limit;
        limit.setSingleShot(true);
        QObject::connect(&limit, &QTimer::timeout, &events, [&] {
            timedOut = true;
            events.quit();
        });
        qint64 budget = writeBudgetMs(s.o, jobs);
        // The whole run shares the duration: with 10 s given and 9400 ms gone, this write gets at
        // most 600 ms. Once it is used up, the timer still starts, with 1 ms.
        if (s.o.durationS > 0) {
            budget = std::min<qint64>(budget, static_cast<qint64>(s.o.durationS * 1000.0) -
                                                  overall.elapsed());
        }
        limit.start(static_cast<int>(std::max<qint64>(budget, 1)));
        // A quit() before exec() has no effect, so a stop that has already come must be tested
        // here rather than left to the handler.
        if (!s.loop->notifyWhen(settled) && s.stoppedBy == 0) {
            events.exec();
        }
        s.loop->notifyWhen({});
        // The handler set for the wait refers to events, which is gone after this pass, so it must
        // be replaced on every way out.
        s.stopSignals->setHandler([&](int sig) { s.stoppedBy = sig; });
        // Comes before the time-out test: a write stopped here gets no entry of its own and shows
        // up only in the closing text.
        if (s.stoppedBy != 0) {
            break;
        }
        // No further write is tried: jobs of this one could still settle later and would be
        // counted towards the next one's target.
        if (timedOut) {
            const QString why = QStringLiteral("not settled within %1 ms; giving up").arg(budget);
            outcomes.notTaken(a, why, QStringLiteral("write %1 failed: %2").arg(a.text, why), jobs);
            ++failed;
            gaveUp = true;
            break;
        }
        const qint64 abandonedJobs = st.writesFailed.load() - failedBase;
        const qint64 callbacks = st.finishCallbacks.load() - callbacksBase;
        const qint64 callbackFailures = st.finishFailures.load() - callbackFailuresBase;
        if (abandonedJobs > 0 || callbackFailures > 0) {
            const QStringList failures = s.loop->failures();
            // The larger of the two counts, not their sum, so a job that shows in both is counted
            // once: 2 and 2 out of 3 read as 2. The last failure text is taken only if there is
            // one, as constLast() needs a non-empty list.
            const QString why =
                QStringLiteral("%1 of %2 abandoned (%3)")
                    .arg(QString::number(std::max(abandonedJobs, callbackFailures)),
                         framesText(jobs),
                         failures.isEmpty() ? QStringLiteral("FinishCallBack result 2")
                                            : failures.constLast());
            outcomes.notTaken(a, why, QStringLiteral("write %1 failed: %2").arg(a.text, why), jobs);
            ++failed;
        } else if (callbacks == 0) {
            const QString why =
                QStringLiteral("acknowledged, but the driver made no FinishCallBack");
            outcomes.notTaken(a, why, QStringLiteral("write %1: %2").arg(a.text, why), jobs);
            ++failed;
        } else if (!s.readBack) {
            outcomes.taken(a, QStringLiteral("written (%1)").arg(framesText(jobs)), jobs);
        } else {
            qint64 limit = readBackBudgetMs(s.o, a.target.units());
            if (s.o.durationS > 0) {
                limit = std::max<qint64>(
                    std::min<qint64>(limit, static_cast<qint64>(s.o.durationS * 1000.0) -
                                                overall.elapsed()),
                    1);
            }
            // This wait has a budget of its own, apart from the one spent on settling, but stays
            // within what is left of the duration.
            const ReadBackVerdict v = readWriteBack(s, a, limit);
            // Unlike a stop during the first wait, this one leaves an entry, because the write
            // itself was acknowledged.
            if (s.stoppedBy != 0) {
                const QString why =
                    QStringLiteral("acknowledged, but stopped before it was read back");
                outcomes.notTaken(a, why, QStringLiteral("write %1: %2").arg(a.text, why), jobs);
                ++failed;
                break;
            }
            switch (v.kind) {
            case ReadBackVerdict::Kind::Holds:
                outcomes.taken(
                    a, QStringLiteral("written and read back (%1)").arg(framesText(jobs)), jobs);
                break;
            case ReadBackVerdict::Kind::Differs: {
                const QString why = QStringLiteral("written, but read back %1").arg(v.text);
                outcomes.notTaken(a, why, QStringLiteral("write %1: %2").arg(a.text, why), jobs);
                ++failed;
            } break;
            case ReadBackVerdict::Kind::NotRead: {
                const QString why =
                    QStringLiteral("acknowledged, but not read back: %1").arg(v.text);
                outcomes.notTaken(a, why, QStringLiteral("write %1: %2").arg(a.text, why), jobs);
                ++failed;
            } break;
            }
        }
    }
    if (s.stoppedBy != 0 || gaveUp) {
        // With 9 jobs queued and 7 settled since the start, 2 are reported as not sent.
        // Assignments the loop did not reach are counted apart, as they have no jobs yet.
        const qint64 unsent = queuedTotal - (st.writesSettled.load() - settledAtStart);
        const int notQueued = static_cast<int>(s.writes.size()) - taken;
        QString text = s.stoppedBy != 0
                           ? QStringLiteral("stopped by %1: ").arg(signalName(s.stoppedBy))
                           : QStringLiteral("stopped: ");
        text += QStringLiteral("%1 queued write%2 not sent")
                    .arg(std::max<qint64>(unsent, 0))
                    .arg(unsent == 1 ? QStringLiteral(" was") : QStringLiteral("s were"));
        if (notQueued > 0) {
            text += QStringLiteral(", %1 more not queued").arg(notQueued);
        }
        printErr(text);
        outcomes.finish(text);
        return kExitFailed;
    }
    outcomes.finish({});
    return failed > 0 ? kExitFailed : kExitOk;
}

} // namespace

std::unique_ptr<CommandRun> prepareWrite(Session& s, int*) {
    return runOnly(s, runWrite);
}

} // namespace talmo::host
