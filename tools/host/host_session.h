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
// That record (readCycleDone, ...), for commands that run the driver themselves.
const ComInfo& boundComInfo();
// Starts the simulator (no --port), builds the read list and starts the loop.
bool openLink(Session& s, int* exitCode);
void closeLink(Session& s);

// ---- the commands (each in a file of its own) --------------------------------------

int runWatch(Session& s);
int runRead(Session& s);
int runWrite(Session& s);
int runPlan(Session& s);
int runMonitor(Session& s); // needs no driver
// read's output of the items' values from the driver's image: JSON, text.
QJsonArray itemsJson(const Session& s);
void printItems(const Session& s);
int runReplay(Session& s);

} // namespace talmo::host

#endif
