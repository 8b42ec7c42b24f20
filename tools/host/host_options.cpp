#include "host_options.h"

#include "station_list.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QRegularExpression>

#include <cmath>
#include <functional>

namespace talmo::host {

namespace {

// What one option does to HostOptions: reads its value (set or default) into
// them; false with *error set when the value is bad.
using Apply = std::function<bool(const QCommandLineParser& parser, const QCommandLineOption& option,
                                 HostOptions* o, QString* error)>;

struct OptionRow {
    const char* name;
    const char* valueName;    // nullptr: a flag
    const char* defaultValue; // nullptr: none
    const char* help;
    Apply apply;
    const char* shortName = nullptr; // a one-letter alias of the most used options
};

QString usageError(const QString& message) {
    return QStringLiteral("%1\nTry 'talmo-host --help'.").arg(message);
}

// A whole number from low to high; options without a default that are not
// given leave the field as it is.
Apply number(int HostOptions::*field, int low, int high, const char* what) {
    return [=](const QCommandLineParser& parser, const QCommandLineOption& option, HostOptions* o,
               QString* error) {
        if (!parser.isSet(option) && option.defaultValues().isEmpty()) {
            return true;
        }
        bool ok = false;
        const int value = parser.value(option).trimmed().toInt(&ok, 10);
        if (!ok || value < low || value > high) {
            *error = QStringLiteral("bad %1 '%2' for --%3 (%4 to %5)")
                         .arg(QLatin1String(what), parser.value(option), option.names().last(),
                              QString::number(low), QString::number(high));
            return false;
        }
        o->*field = value;
        return true;
    };
}

Apply flag(bool HostOptions::*field) {
    return [=](const QCommandLineParser& parser, const QCommandLineOption& option, HostOptions* o,
               QString*) {
        o->*field = parser.isSet(option);
        return true;
    };
}

// A text; given, it must not be empty (`emptyMessage` then).
Apply text(QString HostOptions::*field, const char* emptyMessage) {
    return [=](const QCommandLineParser& parser, const QCommandLineOption& option, HostOptions* o,
               QString* error) {
        o->*field = parser.value(option);
        if (emptyMessage != nullptr && parser.isSet(option) && (o->*field).isEmpty()) {
            *error = QLatin1String(emptyMessage);
            return false;
        }
        return true;
    };
}

bool applyDuration(const QCommandLineParser& parser, const QCommandLineOption& option,
                   HostOptions* o, QString* error) {
    if (!parser.isSet(option)) {
        return true;
    }
    bool ok = false;
    o->durationS = parser.value(option).trimmed().toDouble(&ok);
    if (!ok || !(o->durationS > 0) || !std::isfinite(o->durationS) || o->durationS > 1e7) {
        *error = QStringLiteral("bad duration '%1' for --duration (seconds, more than 0)")
                     .arg(parser.value(option));
        return false;
    }
    return true;
}

bool applyCycles(const QCommandLineParser& parser, const QCommandLineOption& option, HostOptions* o,
                 QString* error) {
    if (!parser.isSet(option)) {
        return true;
    }
    bool ok = false;
    o->cycles = parser.value(option).trimmed().toLongLong(&ok);
    if (!ok || o->cycles < 1) {
        *error = QStringLiteral("bad cycle count '%1' for --cycles (1 or more)")
                     .arg(parser.value(option));
        return false;
    }
    return true;
}

bool applyCheckEcho(const QCommandLineParser& parser, const QCommandLineOption& option,
                    HostOptions* o, QString* error) {
    if (!parseEchoMode(parser.value(option), &o->checkEcho)) {
        *error =
            QStringLiteral("bad --check-echo '%1' (auto, on or off)").arg(parser.value(option));
        return false;
    }
    return true;
}

bool applyRetryBudget(const QCommandLineParser& parser, const QCommandLineOption& option,
                      HostOptions* o, QString* error) {
    const QString value = parser.value(option).trimmed();
    if (value != QLatin1String("per-request") && value != QLatin1String("shared")) {
        *error = QStringLiteral("bad --retry-budget '%1' (per-request or shared)")
                     .arg(parser.value(option));
        return false;
    }
    o->perRequestRetries = value == QLatin1String("per-request");
    return true;
}

// --verify-writes and --no-verify-writes: on for write unless turned off.
bool applyNoVerifyWrites(const QCommandLineParser& parser, const QCommandLineOption& option,
                         HostOptions* o, QString* error) {
    const bool on = parser.isSet(QStringLiteral("verify-writes"));
    const bool off = parser.isSet(option);
    if (on && off) {
        *error = QStringLiteral("--verify-writes and --no-verify-writes exclude each other");
        return false;
    }
    o->verifyWrites = on || (o->command == Command::Write && !off);
    return true;
}

bool applyTraceTime(const QCommandLineParser& parser, const QCommandLineOption& option,
                    HostOptions* o, QString* error) {
    const QString value = parser.value(option).trimmed();
    if (value != QLatin1String("ms") && value != QLatin1String("iso")) {
        *error = QStringLiteral("bad --trace-time '%1' (ms or iso)").arg(parser.value(option));
        return false;
    }
    o->traceIsoTime = value == QLatin1String("iso");
    return true;
}

bool applyWordOrder(const QCommandLineParser& parser, const QCommandLineOption& option,
                    HostOptions* o, QString* error) {
    const QString value = parser.value(option).trimmed();
    if (value != QLatin1String("low-first") && value != QLatin1String("high-first")) {
        *error = QStringLiteral("bad --word-order '%1' (low-first or high-first)")
                     .arg(parser.value(option));
        return false;
    }
    o->wordOrderHighFirst = value == QLatin1String("high-first");
    return true;
}

// The log's format: as given, or from the file's extension.
bool applyLogFormat(const QCommandLineParser& parser, const QCommandLineOption& option,
                    HostOptions* o, QString* error) {
    QString format = parser.value(option).trimmed();
    if (!parser.isSet(option) && !o->logFile.isEmpty()) {
        const QString lower = o->logFile.toLower();
        format =
            lower.endsWith(QLatin1String(".csv"))
                ? QStringLiteral("csv")
                : (lower.endsWith(QLatin1String(".jsonl")) ? QStringLiteral("jsonl") : QString());
        if (format.isEmpty()) {
            *error = QStringLiteral("cannot tell the log's format from '%1': give --log-format "
                                    "csv or jsonl, or name the file .csv or .jsonl")
                         .arg(o->logFile);
            return false;
        }
    }
    if (parser.isSet(option) && format != QLatin1String("csv") &&
        format != QLatin1String("jsonl")) {
        *error = QStringLiteral("bad --log-format '%1' (csv or jsonl)").arg(parser.value(option));
        return false;
    }
    o->logFormat = format;
    return true;
}

bool applyStations(const QCommandLineParser& parser, const QCommandLineOption& option,
                   HostOptions* o, QString* error) {
    QString why;
    if (!parseStationList(parser.value(option), &o->scanStations, &why)) {
        *error = QStringLiteral("bad --stations '%1': %2 (numbers and ranges from %3 to %4, "
                                "e.g. 0-255 or 1,2,5-9)")
                     .arg(parser.value(option), why, QString::number(kFirstStation),
                          QString::number(kLastStation));
        return false;
    }
    return true;
}

// --listen ADDR:PORT; an IPv6 address in brackets ([::1]:8080). Port 0: any
// free port.
bool applyListen(const QCommandLineParser& parser, const QCommandLineOption& option, HostOptions* o,
                 QString* error) {
    const QString value = parser.value(option).trimmed();
    const int colon = static_cast<int>(value.lastIndexOf(QLatin1Char(':')));
    QString host = colon > 0 ? value.left(colon) : QString();
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']'))) {
        host = host.mid(1, host.size() - 2);
    }
    bool ok = false;
    const int port = colon > 0 ? value.mid(colon + 1).toInt(&ok, 10) : -1;
    if (host.isEmpty() || !ok || port < 0 || port > 65535) {
        *error = QStringLiteral("bad --listen '%1' (ADDRESS:PORT, e.g. 127.0.0.1:8080 or "
                                "[::1]:8080; port 0 picks a free one)")
                     .arg(parser.value(option));
        return false;
    }
    o->listenHost = host;
    o->listenPort = port;
    return true;
}

bool applyToken(const QCommandLineParser& parser, const QCommandLineOption& option, HostOptions* o,
                QString* error) {
    o->token = parser.value(option);
    if (parser.isSet(option) && (o->token.size() < 8 || !o->token.contains(QRegularExpression(
                                                            QStringLiteral("^[\\x21-\\x7e]+$"))))) {
        *error = QStringLiteral("--token needs at least 8 printable characters, no spaces");
        return false;
    }
    return true;
}

bool applyPlanChoice(const QCommandLineParser& parser, const QCommandLineOption& option,
                     HostOptions* o, QString* error) {
    const QString value = parser.value(option).trimmed();
    if (value != QLatin1String("driver") && value != QLatin1String("best")) {
        *error = QStringLiteral("bad --plan '%1' (driver or best)").arg(parser.value(option));
        return false;
    }
    o->bestPlan = value == QLatin1String("best");
    return true;
}

// The options after the line options, in the order of the help text;
// --driver and --port come before the line options.
const std::vector<OptionRow>& optionRows() {
    static const std::vector<OptionRow> rows{
        {"driver", "path", nullptr,
         "The driver library (a file or its directory). Default: next to talmo-host, ../lib, "
         "the build tree, then the install prefix.",
         text(&HostOptions::driverPath, "--driver needs a path")},
        {"port", "port", nullptr,
         "Serial port, e.g. /dev/ttyUSB0. Default: a simulated PLC on a pseudo-terminal.",
         text(&HostOptions::port, "--port needs a port name"), "p"},
        {"timeout", "ms", nullptr,
         "Least reply time-out in ms. The time-out is the wire time of request and reply at "
         "the baud rate plus the PLC's turnaround as measured and a few character times (100 "
         "ms until the first good reply when no --timeout is given), never less than this.",
         number(&HostOptions::timeoutMs, 1, 600000, "time-out")},
        {"char-timeout", "ms", nullptr,
         "Longest gap between two reply characters in ms, and the quiet line after a reply "
         "given up on. Default: 10 character times, at least 50 ms; the quiet line 4 "
         "character times once a reply has come.",
         number(&HostOptions::charTimeoutMs, 1, 600000, "character time-out")},
        {"retries", "n", "2", "Failed replies retried before a request is abandoned (default 2).",
         number(&HostOptions::retries, 0, 1000, "retry count")},
        {"retry-budget", "per-request|shared", "per-request",
         "per-request: every request gets --retries retries (the host sets the driver's failure "
         "count back to 0 after each good reply; default); shared: the driver's count carries "
         "the failures of earlier requests into later ones.",
         applyRetryBudget},
        {"demote-after", "n", "3",
         "Demote a station after this many abandoned requests in a row: its frames are answered "
         "locally as 'no reply', without line time, until a probe is answered (default 3; 0: "
         "never).",
         number(&HostOptions::demoteAfter, 0, 1000000, "abandoned request count")},
        {"demote-for", "ms", "10000",
         "How long a demotion lasts before one real request probes the station (default "
         "10000).",
         number(&HostOptions::demoteForMs, 1, 86400000, "demotion time")},
        {"station", "n", "1", "PLC station number, 0 to 255 (default 1).",
         number(&HostOptions::station, 0, 255, "station"), "s"},
        {"max-frame-words", "n", "32",
         "Largest request in 16-bit words (bytes for bit devices), 1 to 127 (default 32).",
         number(&HostOptions::maxFrameWords, 1, 127, "frame size")},
        {"multi-station", nullptr, nullptr,
         "Run the driver in multi-station mode (values kept per station).",
         flag(&HostOptions::multiStation)},
        {"write-mode", "n", "2",
         "2: writes go to the PLC (default); any other value: into the driver's image only.",
         number(&HostOptions::writeMode, -2147483647, 2147483647, "write mode")},
        {"verify-writes", nullptr, nullptr,
         "write (default), watch, serve: after the PLC has acknowledged a write, read the block "
         "back and report it written only when the PLC holds the values written (else "
         "'written, but read back V').",
         [](const QCommandLineParser&, const QCommandLineOption&, HostOptions*, QString*) {
             return true; // with --no-verify-writes
         }},
        {"no-verify-writes", nullptr, nullptr,
         "write: take the acknowledgement alone as proof that a write was carried out.",
         applyNoVerifyWrites},
        {"frame-gap", "ms", "0", "Quiet time on the line before each request, in ms (default 0).",
         number(&HostOptions::frameGapMs, 0, 600000, "frame gap")},
        {"local-echo", nullptr, nullptr,
         "The adapter echoes what it sends (2-wire RS-485 without echo suppression): read and "
         "drop the request's bytes first.",
         flag(&HostOptions::localEcho)},
        {"check-echo", "mode", "auto",
         "Check that a reply repeats the request's station and command and take one that does "
         "not as a bad reply: auto (on at the first good reply that shows the echo; default), on "
         "or off.",
         applyCheckEcho},
        {"rs485", nullptr, nullptr,
         "Switch the port into the kernel's RS-485 mode (TIOCSRS485) where the adapter "
         "supports it.",
         flag(&HostOptions::rs485)},
        {"reopen-interval", "ms", "1000",
         "When the port is gone, try to reopen it this often, in ms (default 1000).",
         number(&HostOptions::reopenIntervalMs, 10, 600000, "reopen interval")},
        {"items", "file", nullptr, "Screen items from a file, one per line, # comments.",
         text(&HostOptions::itemsFile, nullptr)},
        {"duration", "s", nullptr,
         "watch: stop after this many seconds; read, write, scan: give up after them.",
         applyDuration},
        {"cycles", "n", nullptr, "watch: stop after this many read cycles.", applyCycles},
        {"refresh", "ms", "250", "watch: display refresh period in ms (default 250).",
         number(&HostOptions::refreshMs, 10, 600000, "refresh period")},
        {"turnaround", "ms", "10",
         "The PLC's turnaround per frame in ms, what plans are costed with (default 10).",
         number(&HostOptions::turnaroundMs, 0, 600000, "turnaround")},
        {"plan", "driver|best", "driver",
         "The read list: driver (the driver's own merge, ReCreatReadVarList; default) or best "
         "(the exact best plan for this line, given block by block with AddListReadVar).",
         applyPlanChoice},
        {"measure", nullptr, nullptr,
         "plan: time a few requests on the live link (--port, or the simulated PLC) and cost "
         "the plans with the measured turnaround.",
         flag(&HostOptions::measure)},
        {"summary-json", nullptr, nullptr,
         "watch: when it ends, one JSON object on one line, the last of standard output "
         "(frames, good, retried, abandoned, local, cycleMs mean/p50/p95, stations).",
         flag(&HostOptions::summaryJson)},
        {"json", nullptr, nullptr,
         "read, plan, scan: print JSON for scripts; watch: one JSON line per read cycle.",
         flag(&HostOptions::json), "j"},
        {"trace", nullptr, nullptr,
         "Print every request (TX) and reply or time-out (RX) with a time stamp, the frame in "
         "readable form, its fields and the outcome (on standard error).",
         flag(&HostOptions::trace), "t"},
        {"trace-time", "ms|iso", "ms",
         "Time stamps of trace lines: ms since start (default) or iso (ISO 8601, UTC, with "
         "milliseconds).",
         applyTraceTime},
        {"trace-file", "file", nullptr,
         "Trace into this file (appended to, each line whole; a failed write stops it, said "
         "once) instead of standard error; implies --trace.",
         text(&HostOptions::traceFile, "--trace-file needs a file")},
        {"word-order", "order", "low-first",
         "Words of u32, s32 and f32 on D, SD, TV and CV: low-first (the PLC's own: low word at "
         "the lower address; default) or high-first.",
         applyWordOrder},
        {"interval", "ms", "0",
         "watch: at least this long from the start of one read cycle to the start of the next "
         "(default 0: back to back); writes still go at once.",
         number(&HostOptions::intervalMs, 0, 86400000, "interval"), "i"},
        {"log", "file", nullptr,
         "watch: append one row per completed read cycle to this file (csv or jsonl), each row "
         "whole; a failed write stops the log, said once, and the run exits 1.",
         text(&HostOptions::logFile, "--log needs a file")},
        {"log-format", "csv|jsonl", nullptr,
         "The log's format (default: from the file's extension, .csv or .jsonl).", applyLogFormat},
        {"log-every", "ms", "0",
         "watch: at most one log row per this many ms (default 0: every "
         "cycle).",
         number(&HostOptions::logEveryMs, 0, 86400000, "log period")},
        {"stations", "list", "0-255",
         "scan: the stations to probe, numbers and ranges such as 1,2,5-9 (default 0-255).",
         applyStations},
        {"listen", "addr:port", "127.0.0.1:8080",
         "serve: the address and port of the web panel (default 127.0.0.1:8080; port 0: any "
         "free one).",
         applyListen},
        {"allow-writes", nullptr, nullptr,
         "serve: take writes (POST /api/write and the page's write form), each with the token.",
         flag(&HostOptions::allowWrites)},
        {"token", "text", nullptr,
         "serve: the access token writes need (default: a random one, printed at start).",
         applyToken},
        {"max-clients", "n", "256",
         "serve: connections at once (default 256); one more is answered 503 and closed.",
         number(&HostOptions::maxClients, 1, 100000, "connection count")},
        {"max-clients-per-address", "n", "64",
         "serve: connections at once from one address (default 64).",
         number(&HostOptions::maxClientsPerAddress, 1, 100000, "connection count")},
        {"request-timeout", "ms", "10000",
         "serve: a request must arrive whole within this of its first byte, else 408 and "
         "closed (default 10000).",
         number(&HostOptions::requestTimeoutMs, 100, 3600000, "request time-out")},
        {"idle-timeout", "ms", "60000",
         "serve: a connection that moves no byte this long is closed (a write waiting for the "
         "PLC excepted; default 60000).",
         number(&HostOptions::idleTimeoutMs, 100, 86400000, "idle time-out")},
        {"capture", "file", nullptr,
         "Write every request and reply (or its absence) with the driver's outcome into this "
         "pcapng file, with the items and settings in its header (read it with Wireshark and "
         "tools/wireshark/talmo.lua, replay it with talmo-host replay or talmo-plcsim "
         "--replay).",
         text(&HostOptions::captureFile, "--capture needs a file")},
    };
    return rows;
}

// --driver and --port lead the help text, then the line options.
constexpr size_t kRowsBeforeLine = 2;

QCommandLineOption toOption(const OptionRow& row) {
    QStringList names;
    if (row.shortName != nullptr) {
        names << QLatin1String(row.shortName);
    }
    names << QLatin1String(row.name);
    const QString help = QString::fromUtf8(row.help);
    if (row.valueName == nullptr) {
        return QCommandLineOption(names, help);
    }
    return QCommandLineOption(names, help, QLatin1String(row.valueName),
                              row.defaultValue != nullptr ? QLatin1String(row.defaultValue)
                                                          : QString());
}

// The command, when the first positional argument names one; false with
// *error set when it looks like a command but is none.
bool takeCommand(QStringList* positional, Command* command, QString* error) {
    if (positional->isEmpty()) {
        return true;
    }
    const QString first = positional->first();
    const struct {
        const char* name;
        Command command;
    } commands[] = {{"watch", Command::Watch},     {"read", Command::Read},
                    {"write", Command::Write},     {"plan", Command::Plan},
                    {"scan", Command::Scan},       {"serve", Command::Serve},
                    {"monitor", Command::Monitor}, {"replay", Command::Replay}};
    for (const auto& c : commands) {
        if (first == QLatin1String(c.name)) {
            *command = c.command;
            positional->removeFirst();
            return true;
        }
    }
    // Every item and assignment holds an address number.
    if (!first.isEmpty() && !first.contains(QRegularExpression(QStringLiteral("[0-9=]")))) {
        *error = QStringLiteral("unknown command '%1' (watch, read, write, plan, scan, serve, "
                                "monitor or replay)")
                     .arg(first);
        return false;
    }
    return true;
}

// What the options allow only together; empty when they fit.
QString combinationError(const HostOptions& o) {
    if (o.json && o.command != Command::Read && o.command != Command::Plan &&
        o.command != Command::Replay && o.command != Command::Watch && o.command != Command::Scan) {
        return QStringLiteral("--json goes with watch, read, plan, scan and replay");
    }
    if (!o.logFile.isEmpty() && o.command != Command::Watch && o.command != Command::Serve) {
        return QStringLiteral("--log goes with watch and serve");
    }
    if (o.command == Command::Scan && !o.arguments.isEmpty()) {
        return QStringLiteral("scan takes no items ('%1'); name the stations with --stations")
            .arg(o.arguments.first());
    }
    if (o.command == Command::Monitor && o.port.isEmpty()) {
        return QStringLiteral("monitor needs --port: it listens on a line where others talk");
    }
    if (o.command == Command::Monitor && !o.arguments.isEmpty()) {
        return QStringLiteral("monitor takes no items ('%1')").arg(o.arguments.first());
    }
    if (o.command == Command::Replay && o.replayFile.isEmpty()) {
        return QStringLiteral("replay needs a capture: talmo-host replay FILE.pcapng [ITEM...]");
    }
    if (o.command == Command::Replay && !o.port.isEmpty()) {
        return QStringLiteral("replay uses no port: the replies come from the capture");
    }
    if (o.measure && o.command != Command::Plan) {
        return QStringLiteral("--measure goes with plan");
    }
    if (o.summaryJson && o.command != Command::Watch) {
        return QStringLiteral("--summary-json goes with watch");
    }
    if (o.cycles > 0 && o.command != Command::Watch) {
        return QStringLiteral("--cycles goes with watch");
    }
    if ((o.givenOptions.contains(QStringLiteral("verify-writes")) ||
         o.givenOptions.contains(QStringLiteral("no-verify-writes"))) &&
        o.command != Command::Write && o.command != Command::Watch && o.command != Command::Serve) {
        return QStringLiteral("--verify-writes and --no-verify-writes go with write, watch and "
                              "serve");
    }
    if (o.command == Command::Write && o.arguments.isEmpty()) {
        return QStringLiteral("write needs at least one ADDR=VALUE, e.g. D100=1234");
    }
    if (o.command != Command::Write) {
        for (const QString& a : o.arguments) {
            if (a.contains(QLatin1Char('='))) {
                return QStringLiteral("'%1' looks like a write; use: talmo-host write %1").arg(a);
            }
        }
    }
    return {};
}

} // namespace

ParseOutcome parseHostCommandLine(const QStringList& arguments, HostOptions* o, int* exitCode,
                                  QString* output) {
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Reference HMI host for the Talmo_Vudivoru PLC driver. It loads the driver at run time, "
        "polls the PLC over a serial port and shows the values of a screen.\n"
        "Without --port it starts a simulated PLC on a pseudo-terminal and watches a demo "
        "screen.\n\n"
        "Commands:\n"
        "  watch [ITEM...]     poll and show the values until stopped (default)\n"
        "  read [ITEM...]      one full read cycle, then print the values\n"
        "  write ITEM=V[,V..]  write values (D100=1234 M5=1 D10=1,2,3 D200@f32=1.5 2:D100=7)\n"
        "  plan [ITEM...]      the frames and time one read cycle costs; no port\n"
        "  scan                which stations answer a one-word read of D0 (--stations)\n"
        "  serve [ITEM...]     watch, with a web panel and a JSON API (--listen)\n"
        "  monitor             listen on --port, never send: frames, pairs, per-station "
        "statistics\n"
        "  replay FILE [ITEM...]  the driver on a capture's replies, no port; the values as "
        "read prints them (FILE: a regular file of at most 1 GiB)\n\n"
        "Items: [STATION:]TYPEaddress[:COUNT][@FORMAT], e.g. D100:10 M0:32 X17 SD9000:4 "
        "32CV200:2 2:D100:4@s16 D200:2@f32 D300:12@str. X and Y addresses are octal. COUNT "
        "counts values of the format. Formats on D SD TV CV: u16 (default) s16 hex bin bcd u32 "
        "s32 f32 str; on 32CV: u32 (default) s32 hex; bit devices show 0 and 1.\n\n"
        "Exit codes: 0 ok; 1 a read block abandoned, a write failed, no station answered a "
        "scan, a --log, --trace-file or --capture file stopped at a failed write, or stopped "
        "before done; "
        "2 a bad command line, item or items file; 3 the driver library missing or "
        "unusable; 4 the port or the simulated PLC cannot be opened."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addPositionalArgument(
        QStringLiteral("command"),
        QStringLiteral("watch, read, write, plan, scan, serve, monitor or replay (default watch)."),
        QStringLiteral("[command]"));
    parser.addPositionalArgument(QStringLiteral("items"),
                                 QStringLiteral("Screen items, or ADDR=VALUE for write."),
                                 QStringLiteral("[items...]"));

    const std::vector<OptionRow>& rows = optionRows();
    std::vector<QCommandLineOption> options;
    options.reserve(rows.size());
    for (const OptionRow& row : rows) {
        options.push_back(toOption(row));
    }
    const tools::LineOptions line(tools::BaudRates::Any);
    QList<QCommandLineOption> all(options.begin(), options.begin() + kRowsBeforeLine);
    all += line.options();
    all += QList<QCommandLineOption>(options.begin() + kRowsBeforeLine, options.end());
    parser.addOptions(all);

    *exitCode = kExitUsage;
    const auto fail = [&](const QString& message) {
        *output = usageError(message);
        return ParseOutcome::Exit;
    };
    if (!parser.parse(arguments)) {
        return fail(parser.errorText());
    }
    if (parser.isSet(QStringLiteral("help"))) {
        *exitCode = kExitOk;
        *output = parser.helpText();
        return ParseOutcome::Exit;
    }
    if (parser.isSet(QStringLiteral("version"))) {
        // The versions of the driver it would load and of Qt go with it: the
        // command needs the library, so it runs (see versionText).
        o->showVersion = true;
        o->driverPath = parser.value(QStringLiteral("driver"));
        *exitCode = kExitOk;
        return ParseOutcome::Run;
    }

    QString error;
    QStringList positional = parser.positionalArguments();
    if (!takeCommand(&positional, &o->command, &error)) {
        return fail(error);
    }
    if (o->command == Command::Replay && !positional.isEmpty()) {
        o->replayFile = positional.takeFirst();
    }
    o->arguments = positional;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (parser.isSet(options[i])) {
            o->givenOptions << QLatin1String(rows[i].name);
        }
    }
    for (size_t i = 0; i < rows.size(); ++i) {
        if (i == kRowsBeforeLine && !line.read(parser, &o->serial, &o->io, &error)) {
            return fail(error);
        }
        if (!rows[i].apply(parser, options[i], o, &error)) {
            return fail(error);
        }
    }
    if (o->command != Command::Scan && parser.isSet(QStringLiteral("stations"))) {
        return fail(QStringLiteral("--stations goes with scan"));
    }
    if (o->command == Command::Scan) {
        // Each station gets its own probe, kept apart by station; one retry
        // unless --retries says otherwise.
        o->multiStation = true;
        if (!parser.isSet(QStringLiteral("retries"))) {
            o->retries = 1;
        }
    }
    error = combinationError(*o);
    if (!error.isEmpty()) {
        return fail(error);
    }
    *exitCode = kExitOk;
    return ParseOutcome::Run;
}

bool parseEchoMode(const QString& text, EchoMode* mode) {
    const QString t = text.trimmed().toLower();
    if (t == QLatin1String("auto")) {
        *mode = EchoMode::Auto;
    } else if (t == QLatin1String("on")) {
        *mode = EchoMode::On;
    } else if (t == QLatin1String("off")) {
        *mode = EchoMode::Off;
    } else {
        return false;
    }
    return true;
}

QString echoModeText(EchoMode mode) {
    switch (mode) {
    case EchoMode::On:
        return QStringLiteral("on");
    case EchoMode::Off:
        return QStringLiteral("off");
    case EchoMode::Auto:
        break;
    }
    return QStringLiteral("auto");
}

} // namespace talmo::host
