// What the commands of talmo-host share: the session (options, driver, items,
// link), output, the stop signals, and the steps every command takes before it
// runs (items, driver binding, the link). Internal to the host.
#ifndef TALMO_HOST_HOST_SESSION_H
#define TALMO_HOST_HOST_SESSION_H

#include "comm_loop.h"
#include "cycle_log.h"
#include "driver_api.h"
#include "host_options.h"
#include "item_values.h"
#include "link_capture.h"
#include "plan.h"
#include "screen_items.h"
#include "write_check.h"

#if defined(TALMO_HOST_HAVE_SIMULATOR)
#include "embedded_simulator.h"
#endif

#include <QDateTime>
#include <QEventLoop>
#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>
#include <QString>
#include <QTimer>
#include <QVector>

#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

namespace talmo::host {

// ---- output ------------------------------------------------------------------

// Whole lines, one writer at a time (the loop's thread prints too).
void writeText(FILE* stream, const QString& text);
void printOut(const QString& line);
void printErr(const QString& line); // "talmo-host: " + line
bool stdoutIsTerminal();
// Writes some of `data` to standard output (file descriptor 1, past stdio)
// once it takes bytes within `timeoutMs`: how many (at most 4,096, which a
// pipe that polls writable takes without blocking), 0 when it took none in
// that time, -1 when it failed. Where the system is not a POSIX one, all of
// it, blocking.
qint64 writeStdoutWithin(const char* data, qint64 size, int timeoutMs);
int terminalColumns();
int terminalRows();

// Calls onResize on the main thread's event loop when the terminal's size
// changes: on POSIX systems at SIGWINCH, through a self-pipe watched by a
// socket notifier (terminal_posix.cpp); elsewhere never (terminal_portable.cpp),
// and the next refresh picks the new size up.
class TerminalResize {
public:
    explicit TerminalResize(std::function<void()> onResize);
    ~TerminalResize();

private:
    std::function<void()> onResize_;
    std::unique_ptr<QObject> watcher_;
};

// ---- SIGINT / SIGTERM -----------------------------------------------------------

// Turns SIGINT and SIGTERM into a call on the main thread's event loop: on
// POSIX systems through a self-pipe watched by a socket notifier
// (terminal_posix.cpp), elsewhere through a flag looked at by a timer
// (terminal_portable.cpp).
class StopSignals {
public:
    explicit StopSignals(std::function<void(int)> onStop);
    ~StopSignals();
    int signal() const { return signal_; }
    void setHandler(std::function<void(int)> onStop) { onStop_ = std::move(onStop); }

private:
    // Called on the main thread once a signal has come.
    void deliver(int signalNumber);

    std::function<void(int)> onStop_;
    std::unique_ptr<QObject> watcher_; // the notifier or the timer
    int signal_ = 0;
};

QString signalName(int s);
// LoopStats::echoCheck in words: "learning", "on", "off".
QString echoStateText(int state);

// ---- the session ------------------------------------------------------------------

struct Session {
    const HostOptions& o;
    DriverApi api;
    QVector<ScreenItem> items;
    QVector<WriteAssignment> writes;
    // The read blocks of the items as the driver's merge makes them, per
    // station (read sends each once; with several stations watch puts them
    // on the read list).
    QVector<ComVar> blocks;
    std::shared_ptr<SteadyClock> clock = std::make_shared<SteadyClock>();
    std::unique_ptr<Freshness> freshness;
    OutputFiles files; // --log, --trace-file, --capture: written or stopped
    // --verify-writes: the read-back of the write just acknowledged (write
    // and serve run one write at a time).
    std::shared_ptr<WriteReadBack> readBack;
    QString portName;
    std::unique_ptr<CommLoop> loop;
#if defined(TALMO_HOST_HAVE_SIMULATOR)
    std::unique_ptr<talmo::sim::EmbeddedSimulator> simulator;
#endif
    StopSignals* stopSignals = nullptr;
    QString lastEvent;      // the last link event, for the table
    qint64 lastEventAt = 0; // ms since the epoch
    QMutex eventMutex;
    int readBlocks = 0;
    // One station for every item and write: the driver runs single-station
    // with it; several (or --multi-station): multi-station mode.
    int linkStation = 1;
    WordOrder wordOrder = WordOrder::LowFirst;
    int stoppedBy = 0; // the signal that stopped the command
    bool multiStation = false;
    bool demoScreen = false;
    bool simulated = false;
    bool table = false;

    explicit Session(const HostOptions& options) : o(options), linkStation(options.station) {}

    // The station an item is read from.
    int stationOf(const ScreenItem& item) const {
        return item.stationOr(linkStation);
    }

    // The stations of the items, in increasing order.
    QVector<int> stations() const;

    QString linkText() const;
    // The same, field by field: port, line settings, stations, echo check.
    QStringList linkFields() const;

    // The item as it stands now.
    // While the port is gone no value is fresh.
    ItemReading reading(const ScreenItem& item) const {
        ItemReading r = readItem(api, *freshness, item, stationOf(item), wordOrder, clock->nowMs());
        if (r.status == ItemStatus::Ok && loop && loop->running() &&
            !loop->stats().portOpen.load()) {
            r.status = ItemStatus::Stale;
        }
        return r;
    }

    void noteEvent(const QString& text) {
        {
            // The time zone is not looked at here: this runs on the loop's thread.
            QMutexLocker lock(&eventMutex);
            lastEvent = text;
            lastEventAt = QDateTime::currentMSecsSinceEpoch();
        }
        if (!table) {
            printErr(text);
        }
    }

    QString event() {
        QMutexLocker lock(&eventMutex);
        if (lastEvent.isEmpty()) {
            return {};
        }
        return QDateTime::fromMSecsSinceEpoch(lastEventAt).toString(QStringLiteral("HH:mm:ss ")) +
               lastEvent;
    }
};

// Parses the items (or write assignments) of the command line and the items
// file; the demo screen when none were given for the built-in simulator.
bool loadItems(Session& s, int* exitCode);
// The header of the session's capture: its command, items and settings.
capture::CaptureHeader captureHeaderOf(const Session& s, const QString& command);
// The counters of the link as a JSON object (for --json and logs).
QJsonObject linkJson(const LoopStats& st);

// The host's ComInfo record (bound to the driver by bindDriver).
ComInfo& hostComInfo();
// The plan's settings from the command line.
PlanSettings planSettingsFor(const HostOptions& o);
// Arranges for `events` to end after --duration (on `limit`) or at SIGINT or
// SIGTERM (noted in s.stoppedBy).
void endOnLimitOrSignal(Session& s, QEventLoop& events, QTimer& limit);

// Binds the host's ComInfo record to the driver.
void bindDriver(Session& s);
// The read blocks of the items (s.blocks: the best plan's or the driver's
// merge per station) and the driver's read list of them (none when each
// block is read once, as read does); false with *error set when the driver
// refuses them.
bool buildReadList(Session& s, bool onceReads, QString* error);
// How a command uses the link: its items' blocks read once each (read) or
// polled on the read list, and its followers of the loop, put on it just
// before it starts (false with *error set: exit 2).
struct LinkUse {
    bool onceReads = false;
    std::function<bool(CommLoop& loop, QString* error)> follow;
};
// Starts the simulator (no --port), builds the read list and starts the loop.
bool openLink(Session& s, const LinkUse& use, int* exitCode);
void closeLink(Session& s);

// --verify-writes: reads `write` back after its acknowledgement, waiting at
// most `limitMs` (0: no limit), and says what the PLC holds (write_command.cpp).
// NotRead with an empty text: stopped by a signal (s.stoppedBy).
ReadBackVerdict readWriteBack(Session& s, const WriteAssignment& write, qint64 limitMs);
// The longest a read-back of `units` may take: each of its frames tried
// --retries + 1 times at its time-out, with the read frames between.
qint64 readBackBudgetMs(const HostOptions& o, int units);

// How a wait for the loop ended.
enum class WaitEnd { Reached, TimedOut, Stopped };
// Runs the main thread's events until `condition` holds on the loop's
// counters, `limitMs` has passed (0: no limit) or SIGINT/SIGTERM came
// (s.stoppedBy is set then); loop_wait.cpp.
WaitEnd waitForLoop(Session& s, const CommLoop::Condition& condition, qint64 limitMs);

// Says at the end of watch and serve, stopped by a signal, how many of the
// writes it had queued were not sent: the count is there for scripts that
// look for it after any command (write prints its own).
void tellUnsentWrites(const Session& s, int unsent);

// watch's followers of the link: the log and the JSON rows, one per read
// cycle, made on the loop's thread, and with --summary-json the achieved
// cycle of each read cycle into `periods`; false with *error when the log
// cannot be opened. serve follows the link as watch does.
bool followCycles(Session& s, CommLoop& loop, const std::shared_ptr<std::vector<qint64>>& periods,
                  QString* error);

// read's one-time reads of s.blocks (replay makes them too): the follower of
// their reports, put on the loop before `queue` is called, and whether every
// one is settled.
struct OnceReadsUse {
    CommLoop::FinishObserver follower;
    std::function<void()> queue;
    std::function<bool()> settled;
};
OnceReadsUse onceReadsOf(Session& s);
// What write prints of a write carried out: "D100=5: written (1 frame)",
// "... written and read back (2 frames)" (replay prints it too).
QString writeDoneText(const QString& write, int jobs, bool readBack);
// scan's probes: a one-time read of D0 for each station, id1 0, id2 the
// station (replay queues them too).
void queueScanProbes(const DriverApi& api, const std::vector<int>& stations);
// read's output of the items' values from the driver's image: JSON, text.
QJsonArray itemsJson(const Session& s);
void printItems(const Session& s);

} // namespace talmo::host

#endif
