// talmo-host watch: the items and the link's counters, refreshed in place on a
// terminal, as changes otherwise.
#include "host_session.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>

namespace talmo::host {

namespace {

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

QString statusLine(const LoopStats& st, double framesPerSecond) {
    const qint64 cycleMs = st.lastCycleMs.load();
    return QStringLiteral("%1 frames/s  good %2  retried %3  abandoned %4  last status %5  read "
                          "cycle %6  cycles %7  port %8")
        .arg(QString::number(framesPerSecond, 'f', 1))
        .arg(st.good.load())
        .arg(st.retried.load())
        .arg(st.abandoned.load())
        .arg(st.lastStatus.load())
        .arg(cycleMs < 0 ? QStringLiteral("-") : QStringLiteral("%1 ms").arg(cycleMs))
        .arg(st.cycles.load())
        .arg(st.portOpen.load() ? QStringLiteral("open") : QStringLiteral("GONE, reopening"));
}

class WatchDisplay {
public:
    WatchDisplay(Session& s, bool table) : s_(s), table_(table) {
        rate_.start();
        started_.start();
        plainStatus_.start();
        int width = 4;
        for (const ScreenItem& item : s_.items) {
            width = std::max(width, static_cast<int>(item.canonical().size()));
        }
        itemWidth_ = width;
    }

    void refresh(bool final = false) {
        const LoopStats& st = s_.loop->stats();
        const qint64 frames = st.frames.load();
        const qint64 ms = rate_.elapsed();
        if (final) {
            // The last line: the average over the whole run.
            const qint64 all = started_.elapsed();
            fps_ = all > 0 ? 1000.0 * static_cast<double>(frames) / static_cast<double>(all) : 0.0;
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

    void finish() {
        refresh(true);
        if (table_) {
            writeText(stdout, QStringLiteral("\x1b[?25h"));
        }
    }

private:
    void drawTable(const LoopStats& st) {
        const int columns = terminalColumns();
        QStringList lines;
        lines << QStringLiteral("talmo-host watch  %1%2")
                     .arg(s_.linkText(),
                          s_.demoScreen ? QStringLiteral("  (demo screen)") : QString());
        lines << QStringLiteral("%1 items in %2 read frames; Ctrl-C stops")
                     .arg(s_.items.size())
                     .arg(s_.readBlocks);
        lines << QString();
        for (const ScreenItem& item : s_.items) {
            lines << QStringLiteral("%1  %2")
                         .arg(item.canonical(), -itemWidth_)
                         .arg(formatValues(item, readItemValues(s_.api, item, s_.station())));
        }
        lines << QString();
        lines << statusLine(st, std::max(fps_, 0.0));
        lines << guardLine(st);
        lines << stationsText(s_.loop->stations());
        lines << s_.event();
        QString out;
        if (drawnLines_ > 0) {
            out += QStringLiteral("\x1b[%1A").arg(drawnLines_);
        } else {
            out += QStringLiteral("\x1b[?25l");
        }
        for (QString line : lines) {
            if (line.size() >= columns) {
                line = line.left(columns - 1);
            }
            out += QStringLiteral("\r\x1b[2K") + line + QLatin1Char('\n');
        }
        drawnLines_ = static_cast<int>(lines.size());
        writeText(stdout, out);
    }

    void printChanges(const LoopStats& st, bool final) {
        if (!headerDone_) {
            printOut(QStringLiteral("# talmo-host watch  %1%2")
                         .arg(s_.linkText(),
                              s_.demoScreen ? QStringLiteral("  (demo screen)") : QString()));
            headerDone_ = true;
            last_ = QVector<QString>(s_.items.size());
        }
        const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("HH:mm:ss.zzz"));
        for (int i = 0; i < s_.items.size(); ++i) {
            const ScreenItem& item = s_.items.at(i);
            const QString values = formatValues(item, readItemValues(s_.api, item, s_.station()));
            if (values != last_.at(i)) {
                printOut(QStringLiteral("%1 %2 = %3").arg(stamp, item.canonical(), values));
                last_[i] = values;
            }
        }
        if (final || plainStatus_.elapsed() >= kPlainStatusEveryMs) {
            printOut(QStringLiteral("%1 -- %2").arg(stamp, statusLine(st, std::max(fps_, 0.0))));
            plainStatus_.restart();
        }
    }

    Session& s_;
    bool table_;
    int itemWidth_ = 4;
    int drawnLines_ = 0;
    bool headerDone_ = false;
    QVector<QString> last_; // values printed last, per item
    QElapsedTimer rate_;
    QElapsedTimer started_;
    QElapsedTimer plainStatus_;
    qint64 lastFrames_ = 0;
    double fps_ = -1;
};

} // namespace

int runWatch(Session& s) {
    WatchDisplay display(s, s.table);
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
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &events, &QEventLoop::quit);
    if (s.o.durationS > 0) {
        limit.start(static_cast<int>(s.o.durationS * 1000.0));
    }
    s.stopSignals->setHandler([&](int sig) {
        s.stoppedBy = sig;
        events.quit();
    });
    display.refresh();
    if (cycles > 0) {
        done = s.loop->notifyWhen(enoughCycles);
    }
    if (s.stoppedBy == 0 && !done) {
        events.exec();
    }
    s.loop->notifyWhen({});
    refresh.stop();
    display.finish();
    return kExitOk;
}

} // namespace talmo::host
