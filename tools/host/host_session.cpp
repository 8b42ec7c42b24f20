/*
 * Carries a run from parsed options to a working link and back, with Session holding the state
 * between the steps. runHost calls loadItems, then bindDriver, openLink and closeLink, and each
 * step relies on what the one before left in the Session. The driver and the communication loop
 * share one process-wide ComInfo record, which bindDriver fills and planReadBlocks changes for a
 * while. Steps that fail print the reason, set the exit code and return false. Output from here
 * goes through writeText, which keeps texts whole.
 */
#include "host_session.h"

#include "capture_recorder.h"
#include "command_table.h"
#include "frame_text.h"
#include "plan.h"
#include "serial_transport.h"

#include <QFile>

#include <algorithm>

#include <csignal>

namespace talmo::host {

namespace {

// The first argument of FinishCallBack, to tell this host's record apart.
constexpr int kHostTag = 0x484F;

// One lock for both streams, held for a whole text, so that texts from different threads do not
// mix even when stdout and stderr are the same terminal.
QMutex g_outputMutex;

// The host's record for the driver. It must stay valid for as long as the
// library is in use, which is the life of the process.
ComInfo g_comInfo{};

// The driver's read blocks for the items of each station: the items of one
// station go through the read-list rebuild, and its blocks are taken off the
// list one by one. Each is answered with a made-up good reply of zeros, which
// leaves the image as it was before any reply (zeros) and the driver out of
// its link-error state; nothing is shown from it, as no value counts as
// received before a real reply (Freshness). The list is left empty.
bool planReadBlocks(Session& s, QString* error) {
    // This is the record the driver was given in bindDriver, which must have run before. Its
    // station number is changed for each station below and put back at the end.
    ComInfo& info = g_comInfo;
    const int station = info.stationNo;
    s.blocks.clear();
    bool ok = true;
    QVector<int> stations = s.stations();
    // The list is sorted and free of duplicates, so the blocks come out grouped by rising station
    // number.
    for (const int st : stations) {
        QVector<ScreenItem> mine;
        for (const ScreenItem& item : s.items) {
            if (s.stationOf(item) == st) {
                mine.append(item);
            }
        }
        QList<ComReadItem> readItems = toReadItems(mine);
        // stations() counts the targets of writes too, so a station can turn up here with nothing
        // to read.
        if (readItems.isEmpty()) {
            continue;
        }
        info.stationNo = st;
        const int n = s.api.ReCreatReadVarList(readItems);
        // After a failure the outer loop still goes round, but ok stops this one from asking for
        // more frames, so *error keeps the first message.
        for (int i = 0; i < n && ok; ++i) {
            ComFrame* frame = s.api.ComCommunication();
            if (!frame) {
                *error = QStringLiteral("the driver made no frame for read block %1 of %2 "
                                        "(station %3)")
                             .arg(i + 1)
                             .arg(n)
                             .arg(st);
                ok = false;
                break;
            }
            // Copied out of the driver's frame, then marked with the station, so that blocks of
            // several stations can be told apart in one list.
            ComVar block = frame->var;
            block.station = st;
            s.blocks.append(block);
            QByteArray zeros = goodReplyFor(*frame);
            // Each frame gets its answer before the next one is asked for. A result of 1 means the
            // driver took the reply.
            if (s.api.DataCom(&zeros) != 1) {
                *error = QStringLiteral("the driver refused a reply of zeros to read block %1 "
                                        "(station %2)")
                             .arg(i + 1)
                             .arg(st);
                ok = false;
            }
        }
    }
    // The cleanup from here on runs after a failure as well: the list is emptied, the station
    // restored, and the failure count and cycle flag set back to zero, so the made-up replies
    // leave no mark on the counts of the real link.
    QList<ComReadItem> empty;
    s.api.ReCreatReadVarList(empty);
    info.stationNo = station;
    info.failCount = 0;
    info.readCycleDone = 0;
    return ok;
}

} // namespace

// ---- output ------------------------------------------------------------------

void writeText(FILE* stream, const QString& text) {
    QMutexLocker lock(&g_outputMutex);
    // In pieces, so a long text (the plan of a large screen) is never held
    // twice over in the local encoding; a piece never ends inside a
    // surrogate pair.
    constexpr qsizetype kPiece = 1 << 16;
    // Counts UTF-16 units. A text of 100000 units goes out as 65536 and then 34464; if the first
    // piece would end in a high surrogate it is 65535 long and the pair opens the next piece.
    for (qsizetype at = 0; at < text.size();) {
        qsizetype n = std::min(kPiece, text.size() - at);
        // The test for more text behind the piece also keeps the loop moving: a lone high
        // surrogate at the very end is written as it is, where shortening that piece to nothing
        // would repeat for ever.
        if (at + n < text.size() && text.at(at + n - 1).isHighSurrogate()) {
            --n;
        }
        const QByteArray bytes = QStringView(text).mid(at, n).toLocal8Bit();
        std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
        at += n;
    }
    // Flushed while the lock is still held, so a line reaches a pipe or file at once and texts
    // keep their order across the two streams.
    std::fflush(stream);
}

void printOut(const QString& line) {
    writeText(stdout, line + QLatin1Char('\n'));
}

void printErr(const QString& line) {
    writeText(stderr, QStringLiteral("talmo-host: ") + line + QLatin1Char('\n'));
}

// stdoutIsTerminal, terminalColumns, terminalRows, TerminalResize and
// StopSignals: terminal_posix.cpp, or terminal_portable.cpp where the system is
// not a POSIX one.

// ---- SIGINT / SIGTERM -----------------------------------------------------------

StopSignals::~StopSignals() = default;

// The number is stored before the handler is called, so it is kept even when no handler is set.
void StopSignals::deliver(int signalNumber) {
    signal_ = signalNumber;
    if (onStop_) {
        onStop_(signal_);
    }
}

// Any number but SIGTERM reads as SIGINT, including 0, so callers should ask only once a signal
// has come.
QString signalName(int s) {
    return s == SIGTERM ? QStringLiteral("SIGTERM") : QStringLiteral("SIGINT");
}

QString echoStateText(int state) {
    return state == 1 ? QStringLiteral("on")
                      : (state == 2 ? QStringLiteral("off") : QStringLiteral("learning"));
}

// ---- the session ------------------------------------------------------------------

QVector<int> Session::stations() const {
    // Covers items and write targets alike. Sorting comes first because unique removes only
    // neighbours: 2, 1, 2 becomes 1, 2, 2 and then 1, 2. The result is empty when there are
    // neither items nor writes, and callers then fall back on linkStation.
    QVector<int> all;
    for (const ScreenItem& item : items) {
        all.append(stationOf(item));
    }
    for (const WriteAssignment& a : writes) {
        all.append(stationOf(a.target));
    }
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    return all;
}

QString Session::linkText() const {
    return linkFields().join(QStringLiteral(", "));
}

// The port name is filled in by openLink, so the fields are complete only after that has chosen
// the port or started the simulator.
QStringList Session::linkFields() const {
    const QVector<int> all = stations();
    QString stationText = QStringLiteral("station %1").arg(linkStation);
    if (multiStation) {
        QStringList names;
        for (const int st : all) {
            names << QString::number(st);
        }
        stationText =
            QStringLiteral("stations %1 (multi-station)").arg(names.join(QLatin1Char(',')));
    }
    return {portName + (simulated ? QStringLiteral(" (simulated PLC)") : QString()),
            o.serial.describe(), stationText,
            QStringLiteral("echo check %1").arg(echoModeText(o.checkEcho))};
}

QJsonObject linkJson(const LoopStats& st) {
    // JSON numbers are doubles, which hold whole counts exactly up to 2^53. The counters are
    // loaded one after another while the loop may be running, so the object is no snapshot: one
    // count may already include an exchange that another does not.
    const auto n = [](const std::atomic<qint64>& v) { return static_cast<double>(v.load()); };
    // Loaded once, so the test for a negative value and the number written are the same reading. A
    // negative value becomes null in the JSON.
    const qint64 cycleMs = st.lastCycleMs.load();
    return QJsonObject{
        {QStringLiteral("frames"), n(st.frames)},
        {QStringLiteral("good"), n(st.good)},
        {QStringLiteral("retried"), n(st.retried)},
        {QStringLiteral("abandoned"), n(st.abandoned)},
        {QStringLiteral("lastStatus"), st.lastStatus.load()},
        {QStringLiteral("cycles"), n(st.cycles)},
        {QStringLiteral("cycleMs"),
         cycleMs < 0 ? QJsonValue(QJsonValue::Null) : QJsonValue(static_cast<double>(cycleMs))},
        {QStringLiteral("periodMs"), st.lastPeriodMs.load() < 0
                                         ? QJsonValue(QJsonValue::Null)
                                         : QJsonValue(static_cast<double>(st.lastPeriodMs.load()))},
        {QStringLiteral("lateReplies"), n(st.lateReplies)},
        {QStringLiteral("strayBytes"), n(st.strayBytes)},
        {QStringLiteral("earlyReplies"), n(st.earlyReplies)},
        {QStringLiteral("echoMismatches"), n(st.echoMismatches)},
        {QStringLiteral("local"), n(st.local)},
        {QStringLiteral("portOpen"), st.portOpen.load()}};
}

// Needs the driver's functions in s.api, as the parsers take them. The word order is set first
// because parsing an assignment uses it. Items from the file come before those given as arguments.
bool loadItems(Session& s, int* exitCode) {
    s.wordOrder = s.o.wordOrderHighFirst ? WordOrder::HighFirst : WordOrder::LowFirst;
    s.linkStation = s.o.station; // of the items that name none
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
            // The second check needs a parsed assignment, so it stands behind the parse, and it
            // applies only with write mode 2. Either one leaves its reason in message.
            if (!parseAssignment(s.api, args.at(i), s.wordOrder, &a, &message) ||
                (s.o.writeMode == 2 && !writableOnThePlc(a, &message))) {
                printErr(QStringLiteral("argument %1: bad write '%2': %3")
                             .arg(i + 1)
                             .arg(args.at(i), message));
                *exitCode = kExitUsage;
                return false;
            }
            s.writes.append(a);
            continue;
        }
        // The origin counts arguments from 1, as the error messages do.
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
    // With a port named, a missing item list is an error. Without one the code falls through to
    // the demo screen below.
    if (s.items.isEmpty() && s.o.command != Command::Write && !s.o.port.isEmpty()) {
        // The demo screen is for the built-in simulated PLC, not a real one.
        printErr(QStringLiteral("no items for %1: give them as arguments or with --items FILE")
                     .arg(s.o.port));
        *exitCode = kExitUsage;
        return false;
    }
    if (s.items.isEmpty() && s.o.command != Command::Write) {
        QFile demo(QStringLiteral(":/talmo-host/demo_screen.items"));
        // error stays empty when the file itself could not be opened, and the message then takes
        // the file's own error text. The exit code is the driver's and not the usage one, as the
        // user typed none of these items.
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
    // One station named (or none): the driver runs single-station with it.
    const QVector<int> all = s.stations();
    s.multiStation = s.o.multiStation || all.size() > 1;
    // With only "2:D100 2:D200" given, the list is {2} and the link station becomes 2 whatever
    // --station says. With "1:D100 2:D200" it holds two stations, so the run is multi-station and
    // linkStation stays at the option's value.
    s.linkStation = all.size() == 1 && !s.multiStation ? all.first() : s.o.station;
    return true;
}

// Returns the live record the driver points at, not a copy, so a change made through it reaches
// the driver too.
ComInfo& hostComInfo() {
    return g_comInfo;
}

// The station is not set here, since it comes from the Session and not from the options;
// buildReadList adds it for itself.
PlanSettings planSettingsFor(const HostOptions& o) {
    PlanSettings ps;
    ps.serial = o.serial;
    ps.turnaroundMs = o.turnaroundMs;
    ps.frameGapMs = o.frameGapMs;
    ps.maxFrameWords = o.maxFrameWords;
    return ps;
}

// Only prepares the end and does not wait; the caller runs the event loop. The handler keeps
// references to the session and the loop, so it must not be called once either is gone.
void endOnLimitOrSignal(Session& s, QEventLoop& events, QTimer& limit) {
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &events, &QEventLoop::quit);
    // Zero or less means no time limit. Seconds become whole milliseconds: 1.5 gives 1500.
    if (s.o.durationS > 0) {
        limit.start(static_cast<int>(s.o.durationS * 1000.0));
    }
    s.stopSignals->setHandler([&s, &events](int sig) {
        s.stoppedBy = sig;
        events.quit();
    });
}

void bindDriver(Session& s) {
    ComInfo& info = g_comInfo;
    // Starts from an empty record so nothing of an earlier binding remains, and the fields are
    // filled in before the driver is given the address. linkStation and multiStation come from
    // loadItems, which therefore runs first for commands with items.
    info = ComInfo{};
    info.maxFrameWords = s.o.maxFrameWords;
    info.stationNo = s.linkStation;
    info.retryLimit = s.o.retries;
    s.multiStation = s.multiStation || s.o.multiStation; // scan sets the option; no items
    info.multiStation = s.multiStation ? 1 : 0;
    info.writeMode = s.o.writeMode;
    info.hostTag = kHostTag;
    // Passes the address of the static record, so later changes to it, such as the station number
    // in planReadBlocks, need no second call.
    s.api.SetComInfo(&info);
}

bool buildReadList(Session& s, bool onceReads, QString* error) {
    // The blocks the host hands the driver itself: the best plan's, or the
    // driver's own merge per station for one-time reads and for several
    // stations. One station polled on the driver's plan needs none: the
    // read-list rebuild below makes them.
    bool planned = true;
    // The best plan takes precedence over the driver's own merge, for one-time reads and several
    // stations as well.
    if (s.o.bestPlan) {
        PlanSettings ps = planSettingsFor(s.o);
        ps.station = s.linkStation;
        planned = bestReadBlocks(s.items, ps, &s.blocks, error);
    } else if (onceReads || s.multiStation) {
        planned = planReadBlocks(s, error);
    }
    if (!planned) {
        return false;
    }
    // The blocks stay in s.blocks for the command to use, and the loop is told that there is no
    // list to cycle through.
    if (onceReads) {
        s.readBlocks = 0; // each block is read once; no read list
    } else if (s.multiStation || s.o.bestPlan) {
        // Each station's blocks (merged per station, or the best plan's) on
        // the read list.
        QList<ComReadItem> none;
        // The list is emptied first because the loop below adds to it.
        s.api.ReCreatReadVarList(none);
        // The loop variable is a copy: the driver gets a pointer it could write through, and
        // s.blocks must stay as planned.
        for (ComVar block : s.blocks) {
            s.api.AddListReadVar(&block);
        }
        s.readBlocks = static_cast<int>(s.blocks.size());
    } else {
        // Here the driver merges the items itself and returns the number of blocks it made.
        // s.blocks is not filled on this path.
        QList<ComReadItem> readItems = toReadItems(s.items);
        s.readBlocks = s.api.ReCreatReadVarList(readItems);
    }
    return true;
}

// ---- the link -------------------------------------------------------------------------

bool openLink(Session& s, const LinkUse& use, int* exitCode) {
    // A false return may leave a simulator running or a loop that was never started. Nothing is
    // undone here; the caller runs closeLink, which copes with either one missing.
    QString error;
    if (s.o.port.isEmpty()) {
#if defined(TALMO_HOST_HAVE_SIMULATOR)
        talmo::sim::EmbeddedOptions so;
        const QVector<int> named = s.stations();
        // The simulator answers for the stations the items and writes name, or for the link
        // station when they name none, so that no request goes to a station that does not exist.
        so.stations = named.isEmpty() ? std::vector<int>{s.linkStation}
                                      : std::vector<int>(named.cbegin(), named.cend());
        so.liveValues = true;
        // The simulated line takes the same settings as the host's side, so both ends agree on
        // speed and character format.
        so.baud = s.o.serial.baud;
        so.dataBits = s.o.serial.dataBits;
        so.parity = s.o.serial.parity;
        so.stopBits = s.o.serial.stopBits;
        s.simulator = std::make_unique<talmo::sim::EmbeddedSimulator>();
        QString error;
        s.portName = s.simulator->start(so, &error);
        // An empty port name is how start reports a failure.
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

    // Built once multiStation and linkStation are final, as it takes both. The replies made up in
    // planReadBlocks go straight to the driver and not through the loop, so they never count here
    // as received values.
    s.freshness = std::make_unique<Freshness>(s.multiStation, s.linkStation);
    if (!buildReadList(s, use.onceReads, &error)) {
        printErr(error);
        *exitCode = kExitDriver;
        return false;
    }

    // Filled after buildReadList because the number of read blocks is part of the settings.
    LoopSettings ls;
    ls.serial = s.o.serial;
    ls.timeoutMs = s.o.timeoutMs;
    ls.charGapMs = s.o.charTimeoutMs;
    ls.frameGapMs = s.o.frameGapMs;
    ls.localEcho = s.o.localEcho;
    ls.echo = s.o.checkEcho;
    ls.reopenIntervalMs = s.o.reopenIntervalMs;
    // --trace-file turns tracing on by itself, without --trace.
    ls.trace = s.o.trace || !s.o.traceFile.isEmpty();
    ls.traceIsoTime = s.o.traceIsoTime;
    ls.readBlocks = s.readBlocks;
    ls.intervalMs = s.o.intervalMs;
    ls.perRequestRetries = s.o.perRequestRetries;
    ls.health.demoteAfter = s.o.demoteAfter;
    ls.health.demoteForMs = s.o.demoteForMs;
    // Trace lines go to standard error, or with --trace-file to the end of
    // that file, each written whole (cycle_log.h); a failed write stops the
    // file and is told once.
    std::shared_ptr<TraceFile> traceFile;
    Session* session = &s;
    if (!s.o.traceFile.isEmpty()) {
        traceFile = std::make_shared<TraceFile>(s.o.traceFile);
        if (!traceFile->open(&error)) {
            printErr(error);
            *exitCode = kExitUsage;
            return false;
        }
        // The session shares the file's state, so runHost can find out after the link is closed
        // that the trace stopped, and fail the run.
        s.files.trace = traceFile->state();
    }
    // The sink holds a share of the trace file, which keeps the file open for as long as the loop
    // may still write a line.
    const CommLoop::LineSink traceSink = [traceFile, session](const QString& line) {
        if (traceFile) {
            if (!traceFile->write(line)) {
                session->noteEvent(traceFile->state()->message());
            }
        } else {
            writeText(stderr, line + QLatin1Char('\n'));
        }
    };
    // Copies for the function that makes the transport, so that it holds its own values and does
    // not reach into the Session when the loop calls it.
    const QString portName = s.portName;
    const SerialSettings serial = s.o.serial;
    const bool rs485 = s.o.rs485;
    const tools::IoBackend io = s.o.io;
    s.loop = std::make_unique<CommLoop>(
        s.api, &g_comInfo, ls,
        [portName, serial, rs485, io] {
            return std::make_unique<SerialTransport>(portName, serial, rs485, io);
        },
        s.clock, traceSink, [session](const QString& text) { session->noteEvent(text); });
    Freshness* freshness = s.freshness.get();
    s.loop->addExchangeObserver([freshness](const ExchangeRecord& r) {
        // Counts only exchanges of direction 0 that have a result. Result 1 is noted as good and
        // any other non-zero result as failed; result 0 leaves the freshness as it was.
        if (r.var.direction == 0 && r.result != 0) {
            freshness->noteSettled(r.var, r.result == 1, r.finishedMs);
        }
    });
    // Reading writes back applies only in write mode 2; in any other mode the option changes
    // nothing here.
    if (s.o.verifyWrites && s.o.writeMode == 2) {
        // Its reports come through the loop, but are its own: they count
        // for no write.
        CommLoop* loop = s.loop.get();
        s.readBack = std::make_shared<WriteReadBack>(s.api, [loop] { loop->wake(); });
        const std::shared_ptr<WriteReadBack> readBack = s.readBack;
        // The loop's claim function shares ownership of the read-back object, so it stays alive
        // while reports may still come in.
        s.loop->setFinishClaim([readBack](int id1, int id2, int result) {
            return readBack->finished(id1, id2, result);
        });
    }
    // Registered before the loop starts, so the first report already has somewhere to go. runHost
    // points the callback at nothing again when the link is closed.
    s.api.RegistCallBackFuncIntf(finishCallBackFor(s.loop.get()), nullptr);
    // The command attaches itself while the loop stands still, so it misses no exchange. The
    // capture below is attached before the start for the same reason.
    if (use.follow && !use.follow(*s.loop, &error)) {
        printErr(error);
        *exitCode = kExitUsage;
        return false;
    }
    if (!s.o.captureFile.isEmpty()) {
        // The header is made here because by now the port name, the station list and the
        // multi-station choice have their final values.
        s.files.capture = attachCapture(
            *s.loop, s.o.captureFile, captureHeaderOf(s, commandName(s.o.command)),
            [session](const QString& text) { session->noteEvent(text); }, &error);
        if (!s.files.capture) {
            printErr(error);
            *exitCode = kExitUsage;
            return false;
        }
    }
    if (ls.trace) {
        traceSink(QStringLiteral("-- link %1").arg(s.linkText()));
    }
    // Comes last, after the observers, callback and capture are in place. A failure here counts as
    // a port that cannot be opened.
    if (!s.loop->start(&error)) {
        printErr(error);
        *exitCode = kExitPort;
        return false;
    }
    return true;
}

// Records the settings a run really used, so it mixes values from the options with ones the
// Session worked out, such as the link station. It must be called after the port name is known.
capture::CaptureHeader captureHeaderOf(const Session& s, const QString& command) {
    capture::CaptureHeader h;
    h.application = QStringLiteral("talmo-host %1").arg(QStringLiteral(TALMO_HOST_VERSION));
    h.command = command;
    if (s.o.command == Command::Write) {
        for (const WriteAssignment& w : s.writes) {
            h.items << w.text;
        }
    } else {
        for (const ScreenItem& item : s.items) {
            h.items << item.text;
        }
    }
    h.station = s.linkStation;
    // A scan has no items to take stations from, so its list comes from the options. Other
    // commands use the stations their items and writes name, or the link station if there are
    // none.
    if (s.o.command == Command::Scan) {
        h.stations = QVector<int>(s.o.scanStations.cbegin(), s.o.scanStations.cend());
    } else {
        const QVector<int> named = s.stations();
        h.stations = named.isEmpty() ? QVector<int>{s.linkStation} : named;
    }
    h.maxFrameWords = s.o.maxFrameWords;
    h.multiStation = s.multiStation; // several stations make it so without the option
    h.bestPlan = s.o.bestPlan;
    h.turnaroundMs = s.o.turnaroundMs;
    h.frameGapMs = s.o.frameGapMs;
    h.retries = s.o.retries;
    h.perRequestRetries = s.o.perRequestRetries;
    h.demoteAfter = s.o.demoteAfter;
    h.demoteForMs = s.o.demoteForMs;
    h.writeMode = s.o.writeMode;
    h.verifyWrites = s.o.verifyWrites;
    h.wordOrderHighFirst = s.o.wordOrderHighFirst;
    h.line = s.o.serial.describe();
    // The session's port name and not the option, which is empty when the simulator supplies the
    // port.
    h.port = s.portName;
    return h;
}

// Call it only after a signal, as the text names the one in stoppedBy. One write gives "1 queued
// write was not sent", three give "3 queued writes were not sent".
void tellUnsentWrites(const Session& s, int unsent) {
    printErr(QStringLiteral("stopped by %1: %2 queued write%3 not sent")
                 .arg(signalName(s.stoppedBy))
                 .arg(unsent)
                 .arg(unsent == 1 ? QStringLiteral(" was") : QStringLiteral("s were")));
}

// The loop stops before the simulator, so it never talks to a PLC that has already gone. Both
// objects are stopped but not destroyed, so what they hold can still be read after the link is
// closed, when runHost calls afterLink.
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

} // namespace talmo::host
