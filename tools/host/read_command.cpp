// talmo-host read: each planned read block sent once (one-time reads), then
// the values (text or JSON) once every block has been settled.
#include "command_table.h"
#include "host_session.h"

#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace talmo::host {

// The one-time reads of the read command: at most kWindow queued at a time,
// the next queued as each one is reported (FinishCallBack, on the loop's
// thread).
class OnceReads {
public:
    static constexpr int kWindow = 1024;

    OnceReads(const DriverApi& api, QVector<ComVar> blocks)
        : api_(api), blocks_(std::move(blocks)), results_(blocks_.size(), 0) {}

    int total() const { return static_cast<int>(blocks_.size()); }
    int settled() const { return settled_.load(); }
    int failed() const { return failed_.load(); }

    // Queues up to the window; before the loop starts, then from reports.
    void queueMore() {
        while (next_ < total() && next_ - settled_.load() < kWindow) {
            ComVar var = blocks_.at(next_);
            // A read-list block counts bytes of a bit device from a byte
            // boundary; a one-time read takes bits and reads the bytes up
            // to the one after its last bit, (a % 8 + c) / 8 + 1: one bit
            // short of the block's bytes asks for exactly them.
            if (isBitGroup(var.regType) && var.count > 0) {
                var.count = 8 * var.count - 1;
            }
            var.id1 = 0; // the status offset stays 0
            var.id2 = next_;
            const int index = next_++;
            if (api_.AddListOnceReadVar(&var) <= 0) {
                settle(index, 2);
            }
        }
    }

    // A FinishCallBack: id2 is the block's index.
    void finished(int id2, int result) {
        if (id2 < 0 || id2 >= total()) {
            return;
        }
        settle(id2, result == 1 ? 1 : 2);
        queueMore();
    }

private:
    void settle(int index, int result) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (results_[index] != 0) {
                return; // reported already
            }
            results_[index] = result;
        }
        if (result != 1) {
            failed_.fetch_add(1);
        }
        settled_.fetch_add(1);
    }

    DriverApi api_;
    QVector<ComVar> blocks_;
    int next_ = 0; // the main thread before the loop starts, then the loop's thread
    std::mutex mutex_;
    std::vector<int> results_; // 0 pending, 1 good, 2 failed
    std::atomic<int> settled_{0};
    std::atomic<int> failed_{0};
};

QJsonArray itemsJson(const Session& s) {
    QJsonArray items;
    for (const ScreenItem& item : s.items) {
        items.append(readingJson(item, s.stationOf(item), s.reading(item)));
    }
    return items;
}

void printItems(const Session& s) {
    int width = 4;
    for (const ScreenItem& item : s.items) {
        width = std::max(width, static_cast<int>(item.canonical().size()));
    }
    for (const ScreenItem& item : s.items) {
        printOut(QStringLiteral("%1  %2")
                     .arg(item.canonical(), -width)
                     .arg(readingText(item, s.reading(item))));
    }
}

namespace {

int runRead(Session& s, const std::shared_ptr<OnceReads>& reads) {
    QEventLoop events;
    bool timedOut = false;
    const LoopStats& st = s.loop->stats();
    const auto allSettled = [reads](const LoopStats&) {
        return reads->settled() >= reads->total();
    };
    bool done = false;
    QObject::connect(s.loop.get(), &CommLoop::reached, &events, [&] {
        if (allSettled(st)) {
            done = true;
            events.quit();
        }
    });
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &events, [&] {
        timedOut = true;
        events.quit();
    });
    if (s.o.durationS > 0) {
        limit.start(static_cast<int>(s.o.durationS * 1000.0));
    }
    s.stopSignals->setHandler([&](int sig) {
        s.stoppedBy = sig;
        events.quit();
    });
    done = s.loop->notifyWhen(allSettled);
    if (!done && s.stoppedBy == 0) {
        events.exec();
    }
    s.loop->notifyWhen({});
    s.loop->stop(); // the values are final from here on

    bool allOk = true;
    for (const ScreenItem& item : s.items) {
        allOk = allOk && s.reading(item).status == ItemStatus::Ok;
    }
    const QStringList failures = s.loop->failures();
    if (s.o.json) {
        QJsonArray failed;
        for (const QString& f : failures) {
            failed.append(f);
        }
        QJsonObject out{{QStringLiteral("ok"), done && allOk},
                        {QStringLiteral("complete"), done},
                        {QStringLiteral("port"), s.portName},
                        {QStringLiteral("simulated"), s.simulated},
                        {QStringLiteral("station"), s.linkStation},
                        {QStringLiteral("multiStation"), s.multiStation},
                        {QStringLiteral("readFrames"), reads->total()},
                        {QStringLiteral("echoCheck"), echoStateText(st.echoCheck.load())},
                        {QStringLiteral("timeoutRaiseMs"), st.timeoutRaiseMs.load()},
                        {QStringLiteral("failures"), failed},
                        {QStringLiteral("items"), itemsJson(s)},
                        {QStringLiteral("stations"), stationsJson(s.loop->stations())}};
        const QJsonObject link = linkJson(st);
        for (auto it = link.begin(); it != link.end(); ++it) {
            out.insert(it.key(), it.value());
        }
        printOut(QString::fromUtf8(QJsonDocument(out).toJson(QJsonDocument::Indented)).trimmed());
    } else {
        printItems(s);
    }
    const qint64 notKept = s.loop->failureCount() - failures.size();
    if (notKept > 0) {
        printErr(QStringLiteral("(%1 earlier failures not shown)").arg(notKept));
    }
    for (const QString& f : failures) {
        printErr(f);
    }
    if (s.stoppedBy != 0) {
        printErr(QStringLiteral("stopped by %1 before every block was read")
                     .arg(signalName(s.stoppedBy)));
        return kExitFailed;
    }
    if (timedOut) {
        printErr(QStringLiteral("not every block was read within %1 s").arg(s.o.durationS));
        return kExitFailed;
    }
    const int failed = reads->failed();
    if (failed > 0) {
        printErr(QStringLiteral("%1 of %2 read block%3 abandoned; items not read show as -")
                     .arg(failed)
                     .arg(reads->total())
                     .arg(reads->total() == 1 ? QString() : QStringLiteral("s")));
        return kExitFailed;
    }
    if (!allOk) {
        // Read as sent; only the format cannot show it (a word that is not BCD).
        printErr(QStringLiteral("some values are not valid in their format (shown as invalid)"));
    }
    return kExitOk;
}

// The one-time reads of the planned blocks, set up on the loop before it
// starts; then the values once all are settled.
class ReadRun : public CommandRun {
public:
    explicit ReadRun(Session& s) : s_(s) {}
    bool followLink(CommLoop& loop, QString*) override {
        reads_ = std::make_shared<OnceReads>(s_.api, s_.blocks);
        const std::shared_ptr<OnceReads> reads = reads_;
        loop.addFinishObserver(
            [reads](int /*id1*/, int id2, int result) { reads->finished(id2, result); });
        reads_->queueMore();
        return true;
    }
    int run() override { return runRead(s_, reads_); }

private:
    Session& s_;
    std::shared_ptr<OnceReads> reads_;
};

} // namespace

OnceReadsUse onceReadsOf(Session& s) {
    auto reads = std::make_shared<OnceReads>(s.api, s.blocks);
    OnceReadsUse use;
    use.follower = [reads](int /*id1*/, int id2, int result) { reads->finished(id2, result); };
    use.queue = [reads] { reads->queueMore(); };
    use.settled = [reads] { return reads->settled() >= reads->total(); };
    return use;
}

std::unique_ptr<CommandRun> prepareRead(Session& s, int*) {
    return std::make_unique<ReadRun>(s);
}

} // namespace talmo::host
