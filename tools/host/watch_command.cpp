// talmo-host watch: the items and the link's counters, refreshed in place on a
// terminal, as changes otherwise.
#include "command_table.h"
#include "cycle_log.h"
#include "host_session.h"
#include "table_fit.h"

#include <QJsonDocument>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace talmo::host {

namespace {

// The read cycles the summary keeps (a day at ten cycles a second).
constexpr size_t kMaxSummaryCycles = 1000000;

// The summary of --summary-json: the link's counters, the achieved cycle
// (mean, median, 95th percentile) and the stations' counters.
QJsonObject summaryJson(const LoopStats& st, std::vector<qint64> periods,
                        const std::vector<StationSnapshot>& stations) {
    QJsonObject cycle;
    if (periods.empty()) {
        cycle = {{QStringLiteral("mean"), QJsonValue(QJsonValue::Null)},
                 {QStringLiteral("p50"), QJsonValue(QJsonValue::Null)},
                 {QStringLiteral("p95"), QJsonValue(QJsonValue::Null)}};
    } else {
        std::sort(periods.begin(), periods.end());
        double sum = 0;
        for (const qint64 p : periods) {
            sum += static_cast<double>(p);
        }
        // Nearest rank: the smallest value with at least that share at or below it.
        const auto rank = [&periods](double share) {
            const auto n = static_cast<double>(periods.size());
            const auto at = static_cast<size_t>(std::max(std::ceil(share * n) - 1.0, 0.0));
            return static_cast<double>(periods[std::min(at, periods.size() - 1)]);
        };
        cycle = {{QStringLiteral("mean"), sum / static_cast<double>(periods.size())},
                 {QStringLiteral("p50"), rank(0.5)},
                 {QStringLiteral("p95"), rank(0.95)}};
    }
    // The link's counters as the JSON rows give them.
    const QJsonObject link = linkJson(st);
    QJsonObject out;
    for (const char* key : {"frames", "good", "retried", "abandoned", "local", "cycles",
                            "lateReplies", "earlyReplies"}) {
        out.insert(QLatin1String(key), link.value(QLatin1String(key)));
    }
    out.insert(QStringLiteral("cycleMs"), cycle);
    out.insert(QStringLiteral("stations"), stationsJson(stations));
    return out;
}

// Today's date and the time zone's name ("2027-01-02 CET"): said once in a
// header, as the lines under it stamp local times of day without a date.
QString todayText() {
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd t"));
}

// How often plain output (not a terminal) repeats the status line.
constexpr int kPlainStatusEveryMs = 5000;

// Late replies, stray bytes, the echo check and the raise of the time-out.
QString guardLine(const LoopStats& st) {
    return QStringLiteral("late replies %1  stray bytes %2  echo mismatches %3  echo check %4  "
                          "time-out +%5 ms")
        .arg(st.lateReplies.load())
        .arg(st.strayBytes.load())
        .arg(st.echoMismatches.load())
        .arg(echoStateText(st.echoCheck.load()))
        .arg(st.timeoutRaiseMs.load());
}

// The counters of the status line, read once: the outcomes first, then the
// frames, which the loop counts before their outcome, so the frames read are
// never fewer than the outcomes shown.
struct StatusCounts {
    qint64 good = 0;
    qint64 retried = 0;
    qint64 abandoned = 0;
    qint64 frames = 0;
};

StatusCounts statusCounts(const LoopStats& st) {
    StatusCounts c;
    c.good = st.good.load();
    c.retried = st.retried.load();
    c.abandoned = st.abandoned.load();
    c.frames = st.frames.load();
    return c;
}

QString statusLine(const LoopStats& st, const StatusCounts& c, double framesPerSecond,
                   bool running) {
    const qint64 cycleMs = st.lastPeriodMs.load(); // start to start: the achieved cycle
    return QStringLiteral("%1 frames/s  good %2  retried %3  abandoned %4  last status %5  "
                          "cycle %6  cycles %7  port %8")
        .arg(QString::number(framesPerSecond, 'f', 1))
        .arg(c.good)
        .arg(c.retried)
        .arg(c.abandoned)
        .arg(st.lastStatus.load())
        .arg(cycleMs < 0 ? QStringLiteral("-") : QStringLiteral("%1 ms").arg(cycleMs))
        .arg(st.cycles.load())
        .arg(st.portOpen.load()
                 ? QStringLiteral("open")
                 : (running ? QStringLiteral("GONE, reopening") : QStringLiteral("closed")));
}

class WatchDisplay {
public:
    WatchDisplay(Session& s, bool table) : s_(s), table_(table) {
        rate_.start();
        started_.start();
        plainStatus_.start();
    }

    void refresh(bool final = false) {
        if (s_.o.json) {
            return; // standard output carries the JSON rows only
        }
        const LoopStats& st = s_.loop->stats();
        counts_ = statusCounts(st);
        const qint64 frames = counts_.frames;
        const qint64 ms = rate_.elapsed();
        if (final) {
            // The last line: the average over the whole run.
            const qint64 all = started_.elapsed();
            fps_ = all > 0 ? 1000.0 * static_cast<double>(frames) / static_cast<double>(all) : 0.0;
        } else if (started_.elapsed() < 1000) {
            // The first second: the rate from what was counted so far.
            const qint64 allNs = std::max<qint64>(started_.nsecsElapsed(), 1);
            fps_ = 1e9 * static_cast<double>(frames) / static_cast<double>(allNs);
            lastFrames_ = frames;
            rate_.restart();
        } else if (ms >= 1000 || fps_ < 0) {
            fps_ = ms > 0 ? 1000.0 * static_cast<double>(frames - lastFrames_) /
                                static_cast<double>(ms)
                          : 0.0;
            lastFrames_ = frames;
            rate_.restart();
        }
        if (table_) {
            drawTable(st);
        } else {
            printChanges(st, final);
        }
    }

    // The terminal's size changed: the whole table again, from the top.
    void resized() {
        if (table_) {
            redrawAll_ = true;
            refresh();
        }
    }

    void finish() {
        refresh(true);
        if (table_) {
            writeText(stdout, QStringLiteral("\x1b[?25h"));
        }
    }

private:
    void drawTable(const LoopStats& st) {
        QStringList lines;
        // The link on a line of its own, its fields two spaces apart, so a
        // narrow terminal cuts the least important ones (the echo check
        // first) and keeps the port; the date once, as the times below are
        // local ones without it.
        lines << QStringLiteral("talmo-host watch  %1%2")
                     .arg(todayText(),
                          s_.demoScreen ? QStringLiteral("  (demo screen)") : QString());
        lines << s_.linkFields().join(QStringLiteral("  "));
        lines << QStringLiteral("%1 items in %2 read frames; Ctrl-C stops")
                     .arg(s_.items.size())
                     .arg(s_.readBlocks);
        lines << QString();
        TableFrame frame;
        frame.header = lines;
        shown_.resize(s_.items.size());
        for (int i = 0; i < s_.items.size(); ++i) {
            const ScreenItem& item = s_.items.at(i);
            frame.rows << tableRow(item.canonical(), readingText(item, s_.reading(item)),
                                   &shown_[i]);
        }
        frame.status << QString()
                     << statusLine(st, counts_, std::max(fps_, 0.0), s_.loop->running())
                     << guardLine(st) << stationsText(s_.loop->stations()) << s_.event()
                     << s_.files.stoppedMessages();
        frame.width = terminalColumns();
        frame.height = terminalRows();
        frame.colour = colour_;
        lines = fitTable(frame);
        QString out;
        if (redrawAll_) {
            out += QStringLiteral("\x1b[H\x1b[2J"); // a resized screen: from the top
            redrawAll_ = false;
        } else if (drawnLines_ > 0) {
            out += QStringLiteral("\x1b[%1A").arg(drawnLines_);
        } else {
            out += QStringLiteral("\x1b[?25l");
        }
        for (const QString& line : lines) {
            out += QStringLiteral("\r\x1b[2K") + line + QLatin1Char('\n');
        }
        out += QStringLiteral("\x1b[J"); // what a longer table left below
        drawnLines_ = static_cast<int>(lines.size());
        writeText(stdout, out);
    }

    // One item's row: its values are the words of the value text, each marked
    // changed when it differs from the one drawn at the last refresh (none on
    // the first); *shown becomes the values drawn now.
    static TableRow tableRow(const QString& label, const QString& valueText, QStringList* shown) {
        TableRow row;
        row.label = label;
        row.values = valueText.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        for (int j = 0; j < row.values.size(); ++j) {
            row.changed << (j < shown->size() && shown->at(j) != row.values.at(j));
        }
        *shown = row.values;
        return row;
    }

    void printChanges(const LoopStats& st, bool final) {
        if (!headerDone_) {
            // The lines below stamp local times of day; the date once here.
            printOut(QStringLiteral("# talmo-host watch  %1  %2%3")
                         .arg(todayText(), s_.linkText(),
                              s_.demoScreen ? QStringLiteral("  (demo screen)") : QString()));
            headerDone_ = true;
            last_ = QVector<QString>(s_.items.size());
            printed_ = QVector<bool>(s_.items.size(), false);
        }
        const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("HH:mm:ss.zzz"));
        for (int i = 0; i < s_.items.size(); ++i) {
            const ScreenItem& item = s_.items.at(i);
            const ItemReading reading = s_.reading(item);
            if (reading.status == ItemStatus::Never) {
                continue; // nothing to show before the first good reply
            }
            const QString values = readingText(item, reading);
            if (!printed_.at(i) || values != last_.at(i)) {
                printed_[i] = true;
                printOut(QStringLiteral("%1 %2 = %3").arg(stamp, item.canonical(), values));
                last_[i] = values;
            }
        }
        if (final || plainStatus_.elapsed() >= kPlainStatusEveryMs) {
            printOut(
                QStringLiteral("%1 -- %2")
                    .arg(stamp, statusLine(st, counts_, std::max(fps_, 0.0), s_.loop->running())));
            plainStatus_.restart();
        }
    }

    Session& s_;
    bool table_;
    int drawnLines_ = 0;
    bool redrawAll_ = false;
    // Changed values in reverse video: only on a terminal, and not when
    // NO_COLOR is set (to any value).
    bool colour_ = stdoutIsTerminal() && !qEnvironmentVariableIsSet("NO_COLOR");
    QVector<QStringList> shown_; // the values drawn last, per item
    bool headerDone_ = false;
    QVector<QString> last_; // values printed last, per item
    QVector<bool> printed_; // whether the item was printed at all
    QElapsedTimer rate_;
    QElapsedTimer started_;
    QElapsedTimer plainStatus_;
    qint64 lastFrames_ = 0;
    double fps_ = -1;
    StatusCounts counts_; // as the last refresh read them
};

} // namespace

bool followCycles(Session& s, CommLoop& loop, const std::shared_ptr<std::vector<qint64>>& periods,
                  QString* error) {
    std::shared_ptr<CycleLog> log;
    if (!s.o.logFile.isEmpty()) {
        log = std::make_shared<CycleLog>(
            s.o.logFormat == QLatin1String("csv") ? CycleLog::Format::Csv : CycleLog::Format::Jsonl,
            s.items);
        if (!log->open(s.o.logFile, error)) {
            return false;
        }
        s.files.log = log->state();
    }
    if (s.o.summaryJson) {
        // The achieved cycle of every read cycle, for the summary at the end
        // (read after the loop has stopped).
        CommLoop* l = &loop;
        loop.addCycleObserver([periods, l](qint64, qint64) {
            const qint64 ms = l->stats().lastPeriodMs.load();
            if (ms >= 0 && periods->size() < kMaxSummaryCycles) {
                periods->push_back(ms);
            }
        });
    }
    const bool json = s.o.json;
    if (!log && !json) {
        return true;
    }
    // The time zone is looked up here, once: rows are made on the loop's thread.
    const int offset = QDateTime::currentDateTime().offsetFromUtc();
    const int every = s.o.logEveryMs;
    const qint64 cycles = s.o.cycles; // --cycles N: N rows at most
    auto lastRowMs = std::make_shared<qint64>(-1);
    Session* session = &s;
    loop.addCycleObserver(
        [session, log, json, offset, every, cycles, lastRowMs](qint64 cycle, qint64 nowMs) {
            if ((cycles > 0 && cycle > cycles) || (*lastRowMs >= 0 && nowMs - *lastRowMs < every)) {
                return;
            }
            *lastRowMs = nowMs;
            QVector<ItemReading> readings;
            QVector<int> stations;
            // Const access: serve's page reads the same list on the main
            // thread, and a non-const walk of a shared list may detach it.
            for (const ScreenItem& item : std::as_const(session->items)) {
                readings.append(session->reading(item));
                stations.append(session->stationOf(item));
            }
            const QString time = isoStamp(QDateTime::currentMSecsSinceEpoch(), offset);
            QJsonObject link = linkJson(session->loop->stats());
            link.insert(QStringLiteral("stations"), stationsJson(session->loop->stations()));
            if (log && !log->write(time, stations, readings, link)) {
                session->noteEvent(log->state()->message());
            }
            if (json) {
                printOut(QString::fromUtf8(
                    QJsonDocument(jsonlRow(time, session->items, stations, readings, link))
                        .toJson(QJsonDocument::Compact)));
            }
        });
    return true;
}

namespace {

int runWatch(Session& s, const std::vector<qint64>& periods) {
    WatchDisplay display(s, s.table);
    const TerminalResize resize([&display] { display.resized(); });
    QEventLoop events;
    QTimer refresh;
    QObject::connect(&refresh, &QTimer::timeout, [&] { display.refresh(); });
    refresh.start(s.o.refreshMs);
    // The table is drawn on the refresh timer only; the loop wakes this
    // thread once, when --cycles read cycles are complete.
    const qint64 cycles = s.o.cycles;
    const auto enoughCycles = [cycles](const LoopStats& st) { return st.cycles.load() >= cycles; };
    bool done = false;
    QObject::connect(s.loop.get(), &CommLoop::reached, &events, [&] {
        if (enoughCycles(s.loop->stats())) {
            done = true;
            events.quit();
        }
    });
    QTimer limit;
    endOnLimitOrSignal(s, events, limit);
    display.refresh();
    if (cycles > 0) {
        done = s.loop->notifyWhen(enoughCycles);
    }
    if (s.stoppedBy == 0 && !done) {
        events.exec();
    }
    s.loop->notifyWhen({});
    refresh.stop();
    // The last status line counts every exchange that was made.
    s.loop->stop();
    display.finish();
    if (s.o.summaryJson) {
        QJsonObject summary = summaryJson(s.loop->stats(), periods, s.loop->stations());
        s.files.addJson(&summary);
        printOut(QString::fromUtf8(QJsonDocument(summary).toJson(QJsonDocument::Compact)));
    }
    return kExitOk;
}

class WatchRun : public CommandRun {
public:
    explicit WatchRun(Session& s) : s_(s) {}
    bool followLink(CommLoop& loop, QString* error) override {
        return followCycles(s_, loop, periods_, error);
    }
    int run() override { return runWatch(s_, *periods_); }
    void afterLink() override {
        if (s_.stoppedBy != 0) {
            tellUnsentWrites(s_, 0); // watch queues no writes of its own
        }
    }

private:
    Session& s_;
    // --summary-json: the achieved cycle of each read cycle.
    std::shared_ptr<std::vector<qint64>> periods_ = std::make_shared<std::vector<qint64>>();
};

} // namespace

std::unique_ptr<CommandRun> prepareWatch(Session& s, int*) {
    // The table on a terminal; lines otherwise (link events on stderr).
    s.table = !s.o.trace && !s.o.json && stdoutIsTerminal();
    return std::make_unique<WatchRun>(s);
}

} // namespace talmo::host
