// What the commands of talmo-host share: the session (options, driver, items,
// link), output, the stop signals, and the steps every command takes before it
// runs (items, driver binding, the link). Internal to the host.
#ifndef TALMO_HOST_HOST_SESSION_H
#define TALMO_HOST_HOST_SESSION_H

#include "comm_loop.h"
#include "driver_api.h"
#include "host_options.h"
#include "screen_items.h"

#if defined(TALMO_HOST_HAVE_SIMULATOR)
#include "embedded_simulator.h"
#endif

#include <QDateTime>
#include <QMutex>
#include <QMutexLocker>
#include <QString>
#include <QVector>

#include <cstdio>
#include <functional>
#include <memory>

namespace talmo::host {

// ---- output ------------------------------------------------------------------

// Whole lines, one writer at a time (the loop's thread prints too).
void writeText(FILE* stream, const QString& text);
void printOut(const QString& line);
void printErr(const QString& line); // "talmo-host: " + line
bool stdoutIsTerminal();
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
    bool demoScreen = false;
    QVector<WriteAssignment> writes;
    int readBlocks = 0;
    QString portName;
    bool simulated = false;
    std::unique_ptr<CommLoop> loop;
#if defined(TALMO_HOST_HAVE_SIMULATOR)
    std::unique_ptr<talmo::sim::EmbeddedSimulator> simulator;
#endif
    StopSignals* stopSignals = nullptr;
    int stoppedBy = 0;      // the signal that stopped the command
    QString lastEvent;      // the last link event, for the table
    qint64 lastEventAt = 0; // ms since the epoch
    QMutex eventMutex;
    bool table = false;
    // Called by openLink with the new loop just before it starts: where a
    // command adds its followers of the link.
    std::function<void(CommLoop&)> beforeLoopStart;

    explicit Session(const HostOptions& options) : o(options) {}

    int station() const {
        return o.station;
    }

    QString linkText() const {
        return QStringLiteral("%1%2, %3, station %4, echo check %5")
            .arg(portName, simulated ? QStringLiteral(" (simulated PLC)") : QString(),
                 o.serial.describe())
            .arg(o.station)
            .arg(echoModeText(o.checkEcho));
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
// Binds the host's ComInfo record to the driver.
void bindDriver(Session& s);
// Starts the simulator (no --port), builds the read list and starts the loop.
bool openLink(Session& s, int* exitCode);
void closeLink(Session& s);

// How a wait for the loop ended.
enum class WaitEnd { Reached, TimedOut, Stopped };
// Runs the main thread's events until `condition` holds on the loop's
// counters, `limitMs` has passed (0: no limit) or SIGINT/SIGTERM came
// (s.stoppedBy is set then); loop_wait.cpp.
WaitEnd waitForLoop(Session& s, const CommLoop::Condition& condition, qint64 limitMs);

// ---- the commands (each in a file of its own) --------------------------------------

int runWatch(Session& s);
int runRead(Session& s);
int runWrite(Session& s);
int runPlan(Session& s);
// Opens the link itself (after bindDriver) and closes it again.
int runScan(Session& s);

} // namespace talmo::host

#endif
