#include "host_app.h"

#include "comm_loop.h"
#include "driver_api.h"
#include "plan.h"
#include "screen_items.h"
#include "serial_transport.h"

#if defined(TALMO_HOST_HAVE_SIMULATOR)
#include "embedded_simulator.h"
#endif

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>

#if defined(Q_OS_UNIX)
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace talmo::host {

namespace {

// The first argument of FinishCallBack, to tell this host's record apart.
constexpr int kHostTag = 0x484F;

// How often plain output (not a terminal) repeats the status line.
constexpr int kPlainStatusEveryMs = 5000;

// ---- output ------------------------------------------------------------------

QMutex g_outputMutex;

void writeText(FILE* stream, const QString& text) {
    QMutexLocker lock(&g_outputMutex);
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
    std::fflush(stream);
}

void printOut(const QString& line) {
    writeText(stdout, line + QLatin1Char('\n'));
}

void printErr(const QString& line) {
    writeText(stderr, QStringLiteral("talmo-host: ") + line + QLatin1Char('\n'));
}

bool stdoutIsTerminal() {
#if defined(Q_OS_UNIX)
    return isatty(STDOUT_FILENO) == 1;
#else
    return false;
#endif
}

int terminalColumns() {
#if defined(Q_OS_UNIX)
    struct winsize ws {};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
        return ws.ws_col;
    }
#endif
    return 100;
}

// ---- SIGINT / SIGTERM -----------------------------------------------------------

int g_signalPipe[2] = {-1, -1};

extern "C" void onStopSignal(int signalNumber) {
    const char byte = static_cast<char>(signalNumber);
    if (g_signalPipe[1] >= 0) {
        [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &byte, 1);
    }
}

// Turns SIGINT and SIGTERM into a call on the main thread's event loop.
class StopSignals {
public:
    explicit StopSignals(std::function<void(int)> onStop) : onStop_(std::move(onStop)) {
#if defined(Q_OS_UNIX)
        if (g_signalPipe[0] < 0 && ::pipe(g_signalPipe) == 0) {
            ::fcntl(g_signalPipe[0], F_SETFL, O_NONBLOCK);
            ::fcntl(g_signalPipe[1], F_SETFL, O_NONBLOCK);
        }
        if (g_signalPipe[0] >= 0) {
            notifier_ = std::make_unique<QSocketNotifier>(g_signalPipe[0], QSocketNotifier::Read);
            QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] {
                unsigned char byte = 0;
                while (::read(g_signalPipe[0], &byte, 1) == 1) {
                    signal_ = byte;
                }
                if (onStop_) {
                    onStop_(signal_);
                }
            });
            struct sigaction action {};
            action.sa_handler = onStopSignal;
            sigemptyset(&action.sa_mask);
            sigaction(SIGINT, &action, nullptr);
            sigaction(SIGTERM, &action, nullptr);
        }
#endif
    }
    int signal() const {
        return signal_;
    }
    void setHandler(std::function<void(int)> onStop) {
        onStop_ = std::move(onStop);
    }

private:
    std::function<void(int)> onStop_;
    std::unique_ptr<QSocketNotifier> notifier_;
    int signal_ = 0;
};

QString signalName(int s) {
    return s == SIGTERM ? QStringLiteral("SIGTERM") : QStringLiteral("SIGINT");
}

// ---- the session ------------------------------------------------------------------

// The host's record for the driver. It must stay valid for as long as the
// library is in use, which is the life of the process.
ComInfo g_comInfo{};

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

bool loadItems(Session& s, int* exitCode) {
    QString error;
    if (!s.o.itemsFile.isEmpty() && !readItemsFile(s.api, s.o.itemsFile, &s.items, &error)) {
        printErr(error);
        *exitCode = kExitUsage;
        return false;
    }
    const QStringList& args = s.o.arguments;
    for (int i = 0; i < args.size(); ++i) {
        if (s.o.command == Command::Write) {
            WriteAssignment a;
            QString message;
            if (!parseAssignment(s.api, args.at(i), &a, &message)) {
                printErr(QStringLiteral("argument %1: bad write '%2': %3")
                             .arg(i + 1)
                             .arg(args.at(i), message));
                *exitCode = kExitUsage;
                return false;
            }
            if (s.o.writeMode == 2 && a.target.regType == QLatin1String("X")) {
                printErr(QStringLiteral("argument %1: bad write '%2': X devices are inputs and "
                                        "cannot be written")
                             .arg(i + 1)
                             .arg(args.at(i)));
                *exitCode = kExitUsage;
                return false;
            }
            s.writes.append(a);
            continue;
        }
        ScreenItem item;
        item.origin = QStringLiteral("argument %1").arg(i + 1);
        QString message;
        if (!parseItem(s.api, args.at(i), &item, &message)) {
            printErr(QStringLiteral("%1: bad item '%2': %3").arg(item.origin, args.at(i), message));
            *exitCode = kExitUsage;
            return false;
        }
        s.items.append(item);
    }
    if (s.items.isEmpty() && s.o.command != Command::Write && !s.o.port.isEmpty()) {
        // The demo screen is for the built-in simulated PLC, not a real one.
        printErr(QStringLiteral("no items for %1: give them as arguments or with --items FILE")
                     .arg(s.o.port));
        *exitCode = kExitUsage;
        return false;
    }
    if (s.items.isEmpty() && s.o.command != Command::Write) {
        QFile demo(QStringLiteral(":/talmo-host/demo_screen.items"));
        if (!demo.open(QIODevice::ReadOnly) ||
            !parseItemsText(s.api, QString::fromUtf8(demo.readAll()), QStringLiteral("demo screen"),
                            &s.items, &error)) {
            printErr(QStringLiteral("the driver refuses the demo screen: %1")
                         .arg(error.isEmpty() ? demo.errorString() : error));
            *exitCode = kExitDriver;
            return false;
        }
        s.demoScreen = true;
    }
    return true;
}

void bindDriver(Session& s) {
    ComInfo& info = g_comInfo;
    info = ComInfo{};
    info.maxFrameWords = s.o.maxFrameWords;
    info.stationNo = s.o.station;
    info.retryLimit = s.o.retries;
    info.multiStation = s.o.multiStation ? 1 : 0;
    info.writeMode = s.o.writeMode;
    info.hostTag = kHostTag;
    s.api.SetComInfo(&info);
}

// ---- plan ---------------------------------------------------------------------------

int runPlan(Session& s) {
    PlanSettings ps;
    ps.serial = s.o.serial;
    ps.turnaroundMs = s.o.turnaroundMs;
    ps.frameGapMs = s.o.frameGapMs;
    ps.maxFrameWords = s.o.maxFrameWords;
    Plan plan;
    QString error;
    const std::function<void(const QString&)> trace =
        s.o.trace ? [](const QString& line) { writeText(stderr, line + QLatin1Char('\n')); }
                  : std::function<void(const QString&)>();
    if (!makePlan(s.api, s.items, ps, &plan, &error, trace)) {
        printErr(error);
        return kExitDriver;
    }
    if (s.o.json) {
        QJsonObject o = planJson(plan);
        o.insert(QStringLiteral("demoScreen"), s.demoScreen);
        printOut(QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Indented)).trimmed());
    } else {
        writeText(stdout, planText(plan));
    }
    return kExitOk;
}

// ---- the link -------------------------------------------------------------------------

bool openLink(Session& s, int* exitCode) {
    if (s.o.port.isEmpty()) {
#if defined(TALMO_HOST_HAVE_SIMULATOR)
        talmo::sim::EmbeddedOptions so;
        so.stations = {s.o.station};
        so.liveValues = true;
        so.baud = s.o.serial.baud;
        so.dataBits = s.o.serial.dataBits;
        so.parity = s.o.serial.parity == Parity::Even  ? talmo::sim::Parity::Even
                    : s.o.serial.parity == Parity::Odd ? talmo::sim::Parity::Odd
                                                       : talmo::sim::Parity::None;
        so.stopBits = s.o.serial.stopBits == StopBits::One ? 1 : 2;
        s.simulator = std::make_unique<talmo::sim::EmbeddedSimulator>();
        QString error;
        s.portName = s.simulator->start(so, &error);
        if (s.portName.isEmpty()) {
            printErr(QStringLiteral("cannot start the simulated PLC: %1").arg(error));
            *exitCode = kExitPort;
            return false;
        }
        s.simulated = true;
#else
        printErr(QStringLiteral("no --port given, and this build has no simulated PLC"));
        *exitCode = kExitUsage;
        return false;
#endif
    } else {
        s.portName = s.o.port;
    }

    QList<ComReadItem> readItems = toReadItems(s.items);
    s.readBlocks = s.api.ReCreatReadVarList(readItems);

    LoopSettings ls;
    ls.serial = s.o.serial;
    ls.timeoutMs = s.o.timeoutMs;
    ls.charGapMs = s.o.charTimeoutMs;
    ls.frameGapMs = s.o.frameGapMs;
    ls.localEcho = s.o.localEcho;
    ls.echo = s.o.checkEcho;
    ls.reopenIntervalMs = s.o.reopenIntervalMs;
    ls.trace = s.o.trace;
    ls.readBlocks = s.readBlocks;
    const QString portName = s.portName;
    const SerialSettings serial = s.o.serial;
    const bool rs485 = s.o.rs485;
    Session* session = &s;
    s.loop = std::make_unique<CommLoop>(
        s.api, &g_comInfo, ls,
        [portName, serial, rs485] {
            return std::make_unique<SerialTransport>(portName, serial, rs485);
        },
        std::make_shared<SteadyClock>(),
        [](const QString& line) { writeText(stderr, line + QLatin1Char('\n')); },
        [session](const QString& text) { session->noteEvent(text); });
    s.api.RegistCallBackFuncIntf(finishCallBackFor(s.loop.get()), nullptr);
    QString error;
    if (!s.loop->start(&error)) {
        printErr(error);
        *exitCode = kExitPort;
        return false;
    }
    if (s.o.trace) {
        printErr(QStringLiteral("link %1").arg(s.linkText()));
    }
    return true;
}

void closeLink(Session& s) {
    if (s.loop) {
        s.loop->stop();
    }
#if defined(TALMO_HOST_HAVE_SIMULATOR)
    if (s.simulator) {
        s.simulator->stop();
    }
#endif
}

// ---- watch ------------------------------------------------------------------------------

QString echoStateText(int state) {
    return state == 1 ? QStringLiteral("on")
                      : (state == 2 ? QStringLiteral("off") : QStringLiteral("learning"));
}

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

// ---- read -------------------------------------------------------------------------------

int runRead(Session& s) {
    QEventLoop events;
    bool done = false;
    bool abandoned = false;
    bool timedOut = false;
    const LoopStats& st = s.loop->stats();
    // Done at the driver's readCycleDone, or once every block has been
    // settled and one was abandoned (a block that always fails would hold
    // readCycleDone at 0 forever).
    const int blocks = s.readBlocks;
    const auto failedCycle = [blocks](const LoopStats& l) {
        return l.blocksSettled.load() >= blocks && l.blocksAbandoned.load() > 0;
    };
    const auto finished = [failedCycle](const LoopStats& l) {
        return failedCycle(l) || l.readCycleDone.load() == 1;
    };
    const auto check = [&] {
        if (failedCycle(st)) {
            abandoned = true;
            done = true;
        } else if (st.readCycleDone.load() == 1) {
            done = true;
        }
        if (done) {
            events.quit();
        }
    };
    QObject::connect(s.loop.get(), &CommLoop::reached, &events, [&] { check(); });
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
    if (s.loop->notifyWhen(finished)) {
        check();
    }
    if (!done && s.stoppedBy == 0) {
        events.exec();
    }
    s.loop->stop(); // the values are final from here on

    const QStringList failures = s.loop->failures();
    if (s.o.json) {
        QJsonArray items;
        for (const ScreenItem& item : s.items) {
            const QByteArray raw = readItemValues(s.api, item, s.station());
            items.append(QJsonObject{{QStringLiteral("item"), item.canonical()},
                                     {QStringLiteral("regType"), item.regType},
                                     {QStringLiteral("addressText"), item.addrText},
                                     {QStringLiteral("address"), item.address},
                                     {QStringLiteral("count"), item.count},
                                     {QStringLiteral("values"), valuesJson(item, raw)}});
        }
        QJsonArray failed;
        for (const QString& f : failures) {
            failed.append(f);
        }
        const QJsonObject out{
            {QStringLiteral("ok"), done && !abandoned},
            {QStringLiteral("complete"), done},
            {QStringLiteral("port"), s.portName},
            {QStringLiteral("simulated"), s.simulated},
            {QStringLiteral("station"), s.o.station},
            {QStringLiteral("readFrames"), s.readBlocks},
            {QStringLiteral("frames"), static_cast<double>(st.frames.load())},
            {QStringLiteral("good"), static_cast<double>(st.good.load())},
            {QStringLiteral("retried"), static_cast<double>(st.retried.load())},
            {QStringLiteral("abandoned"), static_cast<double>(st.abandoned.load())},
            {QStringLiteral("lastStatus"), st.lastStatus.load()},
            {QStringLiteral("lateReplies"), static_cast<double>(st.lateReplies.load())},
            {QStringLiteral("strayBytes"), static_cast<double>(st.strayBytes.load())},
            {QStringLiteral("echoMismatches"), static_cast<double>(st.echoMismatches.load())},
            {QStringLiteral("echoCheck"), echoStateText(st.echoCheck.load())},
            {QStringLiteral("timeoutRaiseMs"), st.timeoutRaiseMs.load()},
            {QStringLiteral("failures"), failed},
            {QStringLiteral("items"), items}};
        printOut(QString::fromUtf8(QJsonDocument(out).toJson(QJsonDocument::Indented)).trimmed());
    } else if (done) {
        int width = 4;
        for (const ScreenItem& item : s.items) {
            width = std::max(width, static_cast<int>(item.canonical().size()));
        }
        for (const ScreenItem& item : s.items) {
            printOut(QStringLiteral("%1  %2")
                         .arg(item.canonical(), -width)
                         .arg(formatValues(item, readItemValues(s.api, item, s.station()))));
        }
    }
    const qint64 notKept = s.loop->failureCount() - failures.size();
    if (notKept > 0) {
        printErr(QStringLiteral("(%1 earlier failures not shown)").arg(notKept));
    }
    for (const QString& f : failures) {
        printErr(f);
    }
    if (s.stoppedBy != 0) {
        printErr(
            QStringLiteral("stopped by %1 before a full read cycle").arg(signalName(s.stoppedBy)));
        return kExitFailed;
    }
    if (timedOut) {
        printErr(QStringLiteral("no full read cycle within %1 s").arg(s.o.durationS));
        return kExitFailed;
    }
    if (abandoned) {
        printErr(QStringLiteral("%1 read block%2 abandoned; the values shown for %3 are not "
                                "fresh")
                     .arg(st.blocksAbandoned.load())
                     .arg(st.blocksAbandoned.load() == 1 ? QString() : QStringLiteral("s"))
                     .arg(st.blocksAbandoned.load() == 1 ? QStringLiteral("it")
                                                         : QStringLiteral("them")));
        return kExitFailed;
    }
    return kExitOk;
}

// ---- write ------------------------------------------------------------------------------

// Longest time one write job may take: every try of the frame at its full
// time-out, with the read frames that run between write jobs (one after every
// five writes) at the same cost.
qint64 writeBudgetMs(const HostOptions& o, int jobs) {
    const int words = o.maxFrameWords;
    const int perTry =
        (o.timeoutMs >= 0 ? o.timeoutMs
                          : replyTimeoutMs(o.serial, 14 + 4 * words, 10 + 4 * words)) +
        o.frameGapMs + 20;
    const qint64 frames = jobs + jobs / 5 + 1;
    return frames * (o.retries + 1) * perTry + 2000;
}

int runWrite(Session& s) {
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
        const qint64 settledBase = st.writesSettled.load();
        const qint64 failedBase = st.writesFailed.load();
        const qint64 callbacksBase = st.finishCallbacks.load();
        const qint64 callbackFailuresBase = st.finishFailures.load();
        const int jobs = s.loop->queueWrite(a.target.regType, a.target.address, s.o.station, a.data,
                                            a.target.units());
        if (s.o.writeMode != 2) {
            printOut(QStringLiteral("%1: stored in the driver's image only (write mode %2); "
                                    "nothing sent")
                         .arg(a.text)
                         .arg(s.o.writeMode));
            continue;
        }
        if (jobs <= 0) {
            printErr(
                QStringLiteral("write %1 failed: the driver queued nothing for it").arg(a.text));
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
        const auto check = [&] {
            if (settled(st) || s.stoppedBy != 0) {
                events.quit();
            }
        };
        QObject::connect(s.loop.get(), &CommLoop::reached, &events, [&] { check(); });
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
        if (s.o.durationS > 0) {
            budget = std::min<qint64>(budget, static_cast<qint64>(s.o.durationS * 1000.0) -
                                                  overall.elapsed());
        }
        limit.start(static_cast<int>(std::max<qint64>(budget, 1)));
        if (!s.loop->notifyWhen(settled) && s.stoppedBy == 0) {
            events.exec();
        }
        s.loop->notifyWhen({});
        s.stopSignals->setHandler([&](int sig) { s.stoppedBy = sig; });
        if (s.stoppedBy != 0) {
            break;
        }
        if (timedOut) {
            printErr(QStringLiteral("write %1 failed: not settled within %2 ms; giving up")
                         .arg(a.text)
                         .arg(budget));
            ++failed;
            gaveUp = true;
            break;
        }
        const qint64 abandonedJobs = st.writesFailed.load() - failedBase;
        const qint64 callbacks = st.finishCallbacks.load() - callbacksBase;
        const qint64 callbackFailures = st.finishFailures.load() - callbackFailuresBase;
        if (abandonedJobs > 0 || callbackFailures > 0) {
            const QStringList failures = s.loop->failures();
            printErr(QStringLiteral("write %1 failed: %2 of %3 frame%4 abandoned (%5)")
                         .arg(a.text)
                         .arg(std::max(abandonedJobs, callbackFailures))
                         .arg(jobs)
                         .arg(jobs == 1 ? QString() : QStringLiteral("s"))
                         .arg(failures.isEmpty() ? QStringLiteral("FinishCallBack result 2")
                                                 : failures.constLast()));
            ++failed;
        } else if (callbacks == 0) {
            printErr(QStringLiteral("write %1: acknowledged, but the driver made no "
                                    "FinishCallBack")
                         .arg(a.text));
            ++failed;
        } else {
            printOut(QStringLiteral("%1: written (%2 frame%3)")
                         .arg(a.text)
                         .arg(jobs)
                         .arg(jobs == 1 ? QString() : QStringLiteral("s")));
        }
    }
    if (s.stoppedBy != 0 || gaveUp) {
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
        return kExitFailed;
    }
    return failed > 0 ? kExitFailed : kExitOk;
}

} // namespace

int runHost(const HostOptions& options) {
    Session s(options);
    StopSignals stopSignals([&s](int sig) { s.stoppedBy = sig; });
    s.stopSignals = &stopSignals;

    QString error;
    const std::unique_ptr<LoadedDriver> driver =
        options.driverPath.isEmpty() ? LoadedDriver::loadDefault(&error)
                                     : LoadedDriver::load(options.driverPath, &error);
    if (!driver) {
        printErr(error);
        return kExitDriver;
    }
    s.api = driver->api();

    int exitCode = kExitOk;
    if (!loadItems(s, &exitCode)) {
        return exitCode;
    }
    bindDriver(s);
    if (options.command == Command::Plan) {
        return runPlan(s);
    }

    s.table = options.command == Command::Watch && !options.trace && stdoutIsTerminal();
    if (!openLink(s, &exitCode)) {
        closeLink(s);
        return exitCode;
    }
    switch (options.command) {
    case Command::Watch:
        exitCode = runWatch(s);
        break;
    case Command::Read:
        exitCode = runRead(s);
        break;
    case Command::Write:
        exitCode = runWrite(s);
        break;
    case Command::Plan:
        break;
    }
    closeLink(s);
    if (options.command == Command::Watch && s.stoppedBy != 0) {
        // watch queues no writes of its own; the count is there for scripts
        // that look for it after any command.
        printErr(QStringLiteral("stopped by %1: 0 queued writes were not sent")
                     .arg(signalName(s.stoppedBy)));
    }
    // No more driver calls from here on; the callback goes nowhere.
    finishCallBackFor(nullptr);
    return exitCode;
}

} // namespace talmo::host
