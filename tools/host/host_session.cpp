#include "host_session.h"

#include "serial_transport.h"

#include <QFile>

#include <csignal>

namespace talmo::host {

namespace {

// The first argument of FinishCallBack, to tell this host's record apart.
constexpr int kHostTag = 0x484F;

QMutex g_outputMutex;

// The host's record for the driver. It must stay valid for as long as the
// library is in use, which is the life of the process.
ComInfo g_comInfo{};

// The file --trace-file names: appended to, one whole line at a time, each
// flushed, so a crash loses at most the line being written.
class TraceFile {
public:
    explicit TraceFile(const QString& path) : file_(path) {}
    bool open(QString* error) {
        if (!file_.open(QIODevice::WriteOnly | QIODevice::Append)) {
            *error = QStringLiteral("cannot open the trace file %1: %2")
                         .arg(file_.fileName(), file_.errorString());
            return false;
        }
        return true;
    }
    void write(const QString& line) {
        QMutexLocker lock(&mutex_);
        file_.write((line + QLatin1Char('\n')).toUtf8());
        file_.flush();
    }

private:
    QMutex mutex_;
    QFile file_;
};

} // namespace

// ---- output ------------------------------------------------------------------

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

// stdoutIsTerminal, terminalColumns and StopSignals: terminal_posix.cpp, or
// terminal_portable.cpp where the system is not a POSIX one.

// ---- SIGINT / SIGTERM -----------------------------------------------------------

StopSignals::~StopSignals() = default;

void StopSignals::deliver(int signalNumber) {
    signal_ = signalNumber;
    if (onStop_) {
        onStop_(signal_);
    }
}

QString signalName(int s) {
    return s == SIGTERM ? QStringLiteral("SIGTERM") : QStringLiteral("SIGINT");
}

QString echoStateText(int state) {
    return state == 1 ? QStringLiteral("on")
                      : (state == 2 ? QStringLiteral("off") : QStringLiteral("learning"));
}

// ---- the session ------------------------------------------------------------------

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

// ---- the link -------------------------------------------------------------------------

bool openLink(Session& s, int* exitCode) {
    if (s.o.port.isEmpty()) {
#if defined(TALMO_HOST_HAVE_SIMULATOR)
        talmo::sim::EmbeddedOptions so;
        so.stations = {s.o.station};
        so.liveValues = true;
        so.baud = s.o.serial.baud;
        so.dataBits = s.o.serial.dataBits;
        so.parity = s.o.serial.parity;
        so.stopBits = s.o.serial.stopBits;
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
    ls.trace = s.o.trace || !s.o.traceFile.isEmpty();
    ls.traceIsoTime = s.o.traceIsoTime;
    ls.readBlocks = s.readBlocks;
    ls.perRequestRetries = s.o.perRequestRetries;
    ls.health.demoteAfter = s.o.demoteAfter;
    ls.health.demoteForMs = s.o.demoteForMs;
    // Trace lines go to standard error, or with --trace-file to the end of
    // that file, each written whole and flushed.
    QString error;
    std::shared_ptr<TraceFile> traceFile;
    if (!s.o.traceFile.isEmpty()) {
        traceFile = std::make_shared<TraceFile>(s.o.traceFile);
        if (!traceFile->open(&error)) {
            printErr(error);
            *exitCode = kExitUsage;
            return false;
        }
    }
    const CommLoop::LineSink traceSink = [traceFile](const QString& line) {
        if (traceFile) {
            traceFile->write(line);
        } else {
            writeText(stderr, line + QLatin1Char('\n'));
        }
    };
    const QString portName = s.portName;
    const SerialSettings serial = s.o.serial;
    const bool rs485 = s.o.rs485;
    const tools::IoBackend io = s.o.io;
    Session* session = &s;
    s.loop = std::make_unique<CommLoop>(
        s.api, &g_comInfo, ls,
        [portName, serial, rs485, io] {
            return std::make_unique<SerialTransport>(portName, serial, rs485, io);
        },
        std::make_shared<SteadyClock>(), traceSink,
        [session](const QString& text) { session->noteEvent(text); });
    s.api.RegistCallBackFuncIntf(finishCallBackFor(s.loop.get()), nullptr);
    if (ls.trace) {
        traceSink(QStringLiteral("-- link %1").arg(s.linkText()));
    }
    if (!s.loop->start(&error)) {
        printErr(error);
        *exitCode = kExitPort;
        return false;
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

} // namespace talmo::host
