/*
 * Turns parsed command-line options into fields of HostOptions. Each table row holds an option's
 * texts, its mask of commands and an Apply function, most of them built by the small factories
 * number, choice, flag and text, the rest written by hand where an option has its own rules. An
 * Apply function reads the option's value or default from the parser, checks it and writes the
 * field; on bad input it fills the error text and returns false. Some functions write before they
 * check, so the options are not to be used after a false. Two depend on earlier results: the log
 * format needs logFile, and write verification needs the command.
 */
#include "option_table.h"

#include "station_list.h"

#include <QRegularExpression>

#include <cmath>

namespace talmo::host {

namespace {

// A whole number from low to high; options without a default that are not
// given leave the field as it is.
Apply number(int HostOptions::*field, int low, int high, const char* what) {
    // The lambda runs long after number() has returned, so it captures by copy. Of `what` only the
    // pointer is copied: the text must outlive the table, as a string literal does.
    return [=](const QCommandLineParser& parser, const QCommandLineOption& option, HostOptions* o,
               QString* error) {
        // An option that has a default goes on even when it is not given, so its default text
        // passes the same parse and range check as typed input: "retries" with default "2" ends up
        // writing 2.
        if (!parser.isSet(option) && option.defaultValues().isEmpty()) {
            return true;
        }
        bool ok = false;
        // Base 10 is fixed, so "010" is ten and "0x10" is refused. Empty text, trailing letters
        // and numbers too large for an int all leave ok false.
        const int value = parser.value(option).trimmed().toInt(&ok, 10);
        // Both bounds are allowed values: with 0 to 255, "255" is taken and "256" refused. ok is
        // tested as well because a failed conversion yields 0, which can lie within the range. The
        // message quotes the text as typed, before trimming.
        if (!ok || value < low || value > high) {
            *error = QStringLiteral("bad %1 '%2' for --%3 (%4 to %5)")
                         .arg(QLatin1String(what), parser.value(option), option.names().last(),
                              QString::number(low), QString::number(high));
            return false;
        }
        // Reached only after the checks, so a refused value leaves the field as it was.
        o->*field = value;
        return true;
    };
}

// One of a few words (`anyCase`: in any case), after trimming; `set` takes
// the index of the one given. A default or a given word is always read.
Apply choice(const std::vector<const char*>& words,
             const std::function<void(HostOptions*, int)>& set, bool anyCase = false) {
    // Copies the word list and the setter into the lambda. Both parameters are references to
    // temporaries of the table's initializer, which are gone by the time the lambda is called.
    return [=](const QCommandLineParser& parser, const QCommandLineOption& option, HostOptions* o,
               QString* error) {
        QString value = parser.value(option).trimmed();
        // Only the given value is lowered, not the words, so a row that passes anyCase must list
        // its words in lower case or they can't match.
        if (anyCase) {
            value = value.toLower();
        }
        // The position in the list is what `set` receives, and the setters in the table compare it
        // with fixed numbers. Reordering a row's words without changing its setter would swap
        // their meanings.
        for (size_t i = 0; i < words.size(); ++i) {
            if (value == QLatin1String(words[i])) {
                set(o, static_cast<int>(i));
                return true;
            }
        }
        // Joins the words for the message, with "or" before the last: auto, on, off becomes "auto,
        // on or off", and two words become "ms or iso".
        QString listed;
        for (size_t i = 0; i < words.size(); ++i) {
            listed +=
                (i == 0 ? QString()
                        : (i + 1 == words.size() ? QStringLiteral(" or ") : QStringLiteral(", "))) +
                QLatin1String(words[i]);
        }
        *error = QStringLiteral("bad --%1 '%2' (%3)")
                     .arg(option.names().last(), parser.value(option), listed);
        // No word matched and `set` was not called, so the options are unchanged.
        return false;
    };
}

// A switch without a value. The field is written in both cases: a switch that is not given sets it
// to false, whatever initial value it had, unlike number(), which can leave a field alone.
Apply flag(bool HostOptions::*field) {
    return [=](const QCommandLineParser& parser, const QCommandLineOption& option, HostOptions* o,
               QString*) {
        o->*field = parser.isSet(option);
        return true;
    };
}

// A text; given, it must not be empty (`emptyMessage` then).
Apply text(QString HostOptions::*field, const char* emptyMessage) {
    // Captures the message pointer by copy; nullptr means that an empty text is accepted, as the
    // "items" row does.
    return [=](const QCommandLineParser& parser, const QCommandLineOption& option, HostOptions* o,
               QString* error) {
        // The text is taken as typed, without trimming, since blanks can be part of a path. An
        // option neither given nor defaulted yields an empty string here, which then stands for
        // "not given".
        o->*field = parser.value(option);
        // isSet tells an empty text that was typed, as in "--port=", from an option left out; only
        // the first is an error.
        if (emptyMessage != nullptr && parser.isSet(option) && (o->*field).isEmpty()) {
            *error = QLatin1String(emptyMessage);
            return false;
        }
        return true;
    };
}

// Run time in seconds, fractions allowed. There is no default, so without the option durationS
// keeps its initial value.
bool applyDuration(const QCommandLineParser& parser, const QCommandLineOption& option,
                   HostOptions* o, QString* error) {
    if (!parser.isSet(option)) {
        return true;
    }
    bool ok = false;
    // The result goes straight into the options, before the check, so a refused duration still
    // overwrites the field.
    o->durationS = parser.value(option).trimmed().toDouble(&ok);
    // Written as !(x > 0) because this is also true for NaN, where x <= 0 would be false and let
    // it through. So "0.5" passes, while "0", "-1", "nan", "inf" and "2e7" are refused.
    if (!ok || !(o->durationS > 0) || !std::isfinite(o->durationS) || o->durationS > 1e7) {
        *error = QStringLiteral("bad duration '%1' for --duration (seconds, more than 0)")
                     .arg(parser.value(option));
        return false;
    }
    return true;
}

// A limit on read cycles, parsed as a 64-bit number. Without the option the field keeps its
// initial value.
bool applyCycles(const QCommandLineParser& parser, const QCommandLineOption& option, HostOptions* o,
                 QString* error) {
    if (!parser.isSet(option)) {
        return true;
    }
    bool ok = false;
    o->cycles = parser.value(option).trimmed().toLongLong(&ok);
    // "0", negative numbers, fractions such as "1.5" and values beyond 64 bits are refused; there
    // is no other upper limit. As with the duration, the field has already been written by then.
    if (!ok || o->cycles < 1) {
        *error = QStringLiteral("bad cycle count '%1' for --cycles (1 or more)")
                     .arg(parser.value(option));
        return false;
    }
    return true;
}

// --verify-writes and --no-verify-writes: on for write unless turned off.
bool applyNoVerifyWrites(const QCommandLineParser& parser, const QCommandLineOption& option,
                         HostOptions* o, QString* error) {
    // Looked up by name because `option` is the other switch of the pair, --no-verify-writes.
    // Renaming the "verify-writes" row means changing this text too.
    const bool on = parser.isSet(QStringLiteral("verify-writes"));
    const bool off = parser.isSet(option);
    // Giving both is refused rather than letting one win, whatever their order on the command
    // line.
    if (on && off) {
        *error = QStringLiteral("--verify-writes and --no-verify-writes exclude each other");
        return false;
    }
    // The command must already be set in the options. With neither switch, write gives true and
    // watch or serve false; --verify-writes turns it on for these too, and --no-verify-writes
    // turns it off for write.
    o->verifyWrites = on || (o->command == Command::Write && !off);
    return true;
}

// The log's format: as given, or from the file's extension.
bool applyLogFormat(const QCommandLineParser& parser, const QCommandLineOption& option,
                    HostOptions* o, QString* error) {
    QString format = parser.value(option).trimmed();
    // A given --log-format wins over the extension, so any file name will do then. With neither a
    // format nor a log file, the format stays empty and that is no error. logFile must have been
    // filled before this runs, or the extension is not looked at.
    if (!parser.isSet(option) && !o->logFile.isEmpty()) {
        // Lowered for the comparison only, so "RUN.CSV" counts as csv while the message below
        // still shows the name as typed.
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
    // Only a typed format needs this check, as one taken from the extension is already one of the
    // two. Unlike the extension, the typed word must be in lower case: "CSV" is refused.
    if (parser.isSet(option) && format != QLatin1String("csv") &&
        format != QLatin1String("jsonl")) {
        *error = QStringLiteral("bad --log-format '%1' (csv or jsonl)").arg(parser.value(option));
        return false;
    }
    // Stored even when there is no log file, so a format in the options does not mean that a log
    // was asked for.
    o->logFormat = format;
    return true;
}

// Hands the list to parseStationList, which fills scanStations and, on failure, the reason. The
// default "0-255" takes the same path as a typed list.
bool applyStations(const QCommandLineParser& parser, const QCommandLineOption& option,
                   HostOptions* o, QString* error) {
    // Receives the parser's reason, which becomes the %2 of the message.
    QString why;
    if (!tools::parseStationList(parser.value(option), &o->scanStations, &why)) {
        *error = QStringLiteral("bad --stations '%1': %2 (numbers and ranges from %3 to %4, "
                                "e.g. 0-255 or 1,2,5-9)")
                     .arg(parser.value(option), why, QString::number(tools::kFirstStation),
                          QString::number(tools::kLastStation));
        return false;
    }
    return true;
}

// --listen ADDR:PORT; an IPv6 address in brackets ([::1]:8080). Port 0: any
// free port.
bool applyListen(const QCommandLineParser& parser, const QCommandLineOption& option, HostOptions* o,
                 QString* error) {
    const QString value = parser.value(option).trimmed();
    // The last colon separates the port, since an IPv6 address has colons of its own: "[::1]:8080"
    // splits at index 5 into "[::1]" and "8080".
    const int colon = static_cast<int>(value.lastIndexOf(QLatin1Char(':')));
    // A colon at index 0, as in ":8080", leaves the host empty, which is refused below; an address
    // must be named.
    QString host = colon > 0 ? value.left(colon) : QString();
    // The brackets only mark off the address from the port, so "[::1]" is stored as "::1". Both
    // must be present, and "[]" becomes empty and is refused.
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']'))) {
        host = host.mid(1, host.size() - 2);
    }
    // Must start as false: without a usable colon toInt is not called, and this value is what
    // makes the check fail.
    bool ok = false;
    const int port = colon > 0 ? value.mid(colon + 1).toInt(&ok, 10) : -1;
    if (host.isEmpty() || !ok || port < 0 || port > 65535) {
        *error = QStringLiteral("bad --listen '%1' (ADDRESS:PORT, e.g. 127.0.0.1:8080 or "
                                "[::1]:8080; port 0 picks a free one)")
                     .arg(parser.value(option));
        return false;
    }
    // Host and port are written together, after all checks, so a refused value changes neither.
    o->listenHost = host;
    o->listenPort = port;
    return true;
}

// --allow-host NAME, once per name: a host name as a browser sends it in Host.
bool applyAllowHost(const QCommandLineParser& parser, const QCommandLineOption& option,
                    HostOptions* o, QString* error) {
    // Starts from an empty list so that applying the options again does not add the names twice.
    o->allowHosts.clear();
    // values() returns one entry per use of the option, where value() would give only the last.
    // Without the option there is none, and the list stays empty.
    for (const QString& name : parser.values(option)) {
        // A colon is not among the allowed characters, so a name with a port such as "panel:80" is
        // refused, as are blanks, an empty name and a bracketed IPv6 address.
        if (!name.contains(QRegularExpression(QStringLiteral("^[A-Za-z0-9._-]{1,253}$")))) {
            *error = QStringLiteral("bad --allow-host '%1' (a host name such as panel.plant.lan, "
                                    "without port)")
                         .arg(name);
            // Names accepted before the bad one are already in the list at this point.
            return false;
        }
        // Host names do not depend on case, so they are kept in lower case; a Host to be compared
        // with them must be lowered too. A name given twice is stored twice.
        o->allowHosts << name.toLower();
    }
    return true;
}

// The access token as typed, without trimming. When the option is not given the field becomes
// empty, which is not an error.
bool applyToken(const QCommandLineParser& parser, const QCommandLineOption& option, HostOptions* o,
                QString* error) {
    o->token = parser.value(option);
    // Checked only when given. The range 0x21 to 0x7e leaves out the space, control characters and
    // everything beyond ASCII, so "abcdefg" is too short and "abcd efgh" fails for its space. The
    // backslashes are doubled so that the regular expression reads the escapes, not the C++
    // compiler.
    if (parser.isSet(option) && (o->token.size() < 8 || !o->token.contains(QRegularExpression(
                                                            QStringLiteral("^[\\x21-\\x7e]+$"))))) {
        *error = QStringLiteral("--token needs at least 8 printable characters, no spaces");
        return false;
    }
    return true;
}

} // namespace

// The table is built on the first call and lives until the program ends, so references to it and
// to its rows stay valid and callers need not copy it.
const std::vector<OptionRow>& optionRows() {
    // Columns: name, mask of commands, name of the value (nullptr for a switch), default text,
    // help, Apply function and, in some rows, a short name. ~kReplay means all commands but that
    // one. Defaults are text and pass through the Apply function, so they must satisfy its own
    // checks; the help repeats them and has to be changed along with them. Keep "log" above
    // "log-format", so that applying the rows from top to bottom fills logFile first.
    static const std::vector<OptionRow> rows{
        {"driver", ~kMonitor, "path", nullptr,
         "The driver library (a file or its directory). Default: next to talmo-host, ../lib, "
         "the build tree, then the install prefix.",
         text(&HostOptions::driverPath, "--driver needs a path")},
        {"port", kLine, "port", nullptr,
         "Serial port, e.g. /dev/ttyUSB0. Default: a simulated PLC on a pseudo-terminal.",
         text(&HostOptions::port, "--port needs a port name"), "p"},
        {"timeout", kLinked, "ms", nullptr,
         "Least reply time-out in ms. The time-out is the wire time of request and reply at "
         "the baud rate plus the PLC's turnaround as measured and a few character times (100 "
         "ms until the first good reply when no --timeout is given), never less than this.",
         number(&HostOptions::timeoutMs, 1, 600000, "time-out")},
        {"char-timeout", kLine, "ms", nullptr,
         "Longest gap between two reply characters in ms, and the quiet line after a reply "
         "given up on. Default: 10 character times, at least 50 ms; the quiet line 4 "
         "character times once a reply has come.",
         number(&HostOptions::charTimeoutMs, 1, 600000, "character time-out")},
        {"retries", kLinked | kReplay, "n", "2",
         "Failed replies retried before a request is abandoned (default 2).",
         number(&HostOptions::retries, 0, 1000, "retry count")},
        {"retry-budget", kLinked | kReplay, "per-request|shared", "per-request",
         "per-request: every request gets --retries retries (the host sets the driver's failure "
         "count back to 0 after each good reply; default); shared: the driver's count carries "
         "the failures of earlier requests into later ones.",
         choice({"per-request", "shared"},
                [](HostOptions* o, int i) { o->perRequestRetries = i == 0; })},
        {"demote-after", kLinked | kReplay, "n", "3",
         "Demote a station after this many abandoned requests in a row: its frames are answered "
         "locally as 'no reply', without line time, until a probe is answered (default 3; 0: "
         "never).",
         number(&HostOptions::demoteAfter, 0, 1000000, "abandoned request count")},
        {"demote-for", kLinked | kReplay, "ms", "10000",
         "How long a demotion lasts before one real request probes the station (default "
         "10000).",
         number(&HostOptions::demoteForMs, 1, 86400000, "demotion time")},
        {"station", kLinked | kReplay, "n", "1", "PLC station number, 0 to 255 (default 1).",
         number(&HostOptions::station, 0, 255, "station"), "s"},
        {"max-frame-words", kPolling | kPlan | kReplay, "n", "32",
         "Largest request in 16-bit words (bytes for bit devices), 1 to 127 (default 32).",
         number(&HostOptions::maxFrameWords, 1, 127, "frame size")},
        {"multi-station", kPolling | kPlan | kReplay, nullptr, nullptr,
         "Run the driver in multi-station mode (values kept per station).",
         flag(&HostOptions::multiStation)},
        {"write-mode", kWrite | kServe | kReplay, "n", "2",
         "2: writes go to the PLC (default); any other value: into the driver's image only.",
         number(&HostOptions::writeMode, -2147483647, 2147483647, "write mode")},
        {"verify-writes", kWrite | kWatch | kServe, nullptr, nullptr,
         "write (default), watch, serve: after the PLC has acknowledged a write, read the block "
         "back and report it written only when the PLC holds the values written (else "
         "'written, but read back V').",
         [](const QCommandLineParser&, const QCommandLineOption&, HostOptions*, QString*) {
             // Sets nothing: the result depends on both switches and on the command, and
             // applyNoVerifyWrites in the next row works it out.
             return true; // with --no-verify-writes
         }},
        {"no-verify-writes", kWrite | kWatch | kServe, nullptr, nullptr,
         "write: take the acknowledgement alone as proof that a write was carried out.",
         applyNoVerifyWrites},
        {"frame-gap", kLinked | kReplay, "ms", "0",
         "Quiet time on the line before each request, in ms (default 0).",
         number(&HostOptions::frameGapMs, 0, 600000, "frame gap")},
        {"local-echo", kLinked, nullptr, nullptr,
         "The adapter echoes what it sends (2-wire RS-485 without echo suppression): read and "
         "drop the request's bytes first.",
         flag(&HostOptions::localEcho)},
        {"check-echo", kLinked, "mode", "auto",
         "Check that a reply repeats the request's station and command and take one that does "
         "not as a bad reply: auto (on at the first good reply that shows the echo; default), on "
         "or off.",
         choice(
             {"auto", "on", "off"},
             [](HostOptions* o, int i) {
                 // The numbers are positions in the word list above: 1 is "on", 2 is "off" and 0,
                 // "auto", falls to the last branch. Case is ignored for this option, so "ON"
                 // gives EchoMode::On.
                 o->checkEcho = i == 1 ? EchoMode::On : (i == 2 ? EchoMode::Off : EchoMode::Auto);
             },
             true)},
        {"rs485", kLine, nullptr, nullptr,
         "Switch the port into the kernel's RS-485 mode (TIOCSRS485) where the adapter "
         "supports it.",
         flag(&HostOptions::rs485)},
        {"reopen-interval", kLinked, "ms", "1000",
         "When the port is gone, try to reopen it this often, in ms (default 1000).",
         number(&HostOptions::reopenIntervalMs, 10, 600000, "reopen interval")},
        {"items", kPolling | kPlan | kReplay, "file", nullptr,
         "Screen items from a file, one per line, # comments.",
         text(&HostOptions::itemsFile, nullptr)},
        {"duration", ~kReplay, "s", nullptr,
         "watch: stop after this many seconds; read, write, scan: give up after them.",
         applyDuration},
        {"cycles", kWatch, "n", nullptr, "watch: stop after this many read cycles.", applyCycles},
        {"refresh", kWatch, "ms", "250", "watch: display refresh period in ms (default 250).",
         number(&HostOptions::refreshMs, 10, 600000, "refresh period")},
        {"turnaround", kWatch | kRead | kPlan | kServe | kReplay, "ms", "10",
         "The PLC's turnaround per frame in ms, what plans are costed with (default 10).",
         number(&HostOptions::turnaroundMs, 0, 600000, "turnaround")},
        {"plan", kWatch | kRead | kServe | kReplay, "driver|best", "driver",
         "The read list: driver (the driver's own merge, ReCreatReadVarList; default) or best "
         "(the exact best plan for this line, given block by block with AddListReadVar).",
         choice({"driver", "best"}, [](HostOptions* o, int i) { o->bestPlan = i == 1; })},
        {"measure", kPlan, nullptr, nullptr,
         "plan: time a few requests on the live link (--port, or the simulated PLC) and cost "
         "the plans with the measured turnaround.",
         flag(&HostOptions::measure)},
        {"summary-json", kWatch, nullptr, nullptr,
         "watch: when it ends, one JSON object on one line, the last of standard output "
         "(frames, good, retried, abandoned, local, cycleMs mean/p50/p95, stations).",
         flag(&HostOptions::summaryJson)},
        {"json", kWatch | kRead | kWrite | kPlan | kScan | kReplay, nullptr, nullptr,
         "read, plan, scan: print JSON for scripts; watch: one JSON line per read cycle; write: "
         "one JSON object of the outcomes at the end.",
         flag(&HostOptions::json), "j"},
        {"trace", kLinked, nullptr, nullptr,
         "Print every request (TX) and reply or time-out (RX) with a time stamp, the frame in "
         "readable form, its fields and the outcome (on standard error).",
         flag(&HostOptions::trace), "t"},
        {"trace-time", kLinked, "ms|iso", "ms",
         "Time stamps of trace lines: ms since start (default) or iso (ISO 8601, UTC, with "
         "milliseconds).",
         choice({"ms", "iso"}, [](HostOptions* o, int i) { o->traceIsoTime = i == 1; })},
        {"trace-file", kLinked, "file", nullptr,
         "Trace into this file (appended to, each line whole; a failed write stops it, said "
         "once) instead of standard error; implies --trace.",
         text(&HostOptions::traceFile, "--trace-file needs a file")},
        {"word-order", kPolling | kReplay, "order", "low-first",
         "Words of u32, s32 and f32 on D, SD, TV and CV: low-first (the PLC's own: low word at "
         "the lower address; default) or high-first.",
         choice({"low-first", "high-first"},
                [](HostOptions* o, int i) { o->wordOrderHighFirst = i == 1; })},
        {"interval", kWatch | kServe, "ms", "0",
         "watch: at least this long from the start of one read cycle to the start of the next "
         "(default 0: back to back); writes still go at once.",
         number(&HostOptions::intervalMs, 0, 86400000, "interval"), "i"},
        {"log", kWatch | kServe, "file", nullptr,
         "watch: append one row per completed read cycle to this file (csv or jsonl), each row "
         "whole; a failed write stops the log, said once, and the run exits 1.",
         text(&HostOptions::logFile, "--log needs a file")},
        {"log-format", kWatch | kServe, "csv|jsonl", nullptr,
         "The log's format (default: from the file's extension, .csv or .jsonl).", applyLogFormat},
        {"log-every", kWatch | kServe, "ms", "0",
         "watch: at most one log row per this many ms (default 0: every "
         "cycle).",
         number(&HostOptions::logEveryMs, 0, 86400000, "log period")},
        {"stations", kScan, "list", "0-255",
         "scan: the stations to probe, numbers and ranges such as 1,2,5-9 (default 0-255).",
         applyStations},
        {"listen", kServe, "addr:port", "127.0.0.1:8080",
         "serve: the address and port of the web panel (default 127.0.0.1:8080; port 0: any "
         "free one).",
         applyListen},
        {"allow-host", kServe, "name", nullptr,
         "serve: a name the panel may be reached by besides the listen address and localhost "
         "(once per name); requests for any other Host are answered 421.",
         applyAllowHost},
        {"allow-writes", kServe, nullptr, nullptr,
         "serve: take writes (POST /api/write and the page's write form), each with the token.",
         flag(&HostOptions::allowWrites)},
        {"token", kServe, "text", nullptr,
         "serve: the access token writes need (default: a random one, printed at start).",
         applyToken},
        {"max-clients", kServe, "n", "256",
         "serve: connections at once (default 256); one more is answered 503 and closed.",
         number(&HostOptions::maxClients, 1, 100000, "connection count")},
        {"max-clients-per-address", kServe, "n", "64",
         "serve: connections at once from one address (default 64).",
         number(&HostOptions::maxClientsPerAddress, 1, 100000, "connection count")},
        {"request-timeout", kServe, "ms", "10000",
         "serve: a request must arrive whole within this of its first byte, else 408 and "
         "closed (default 10000).",
         number(&HostOptions::requestTimeoutMs, 100, 3600000, "request time-out")},
        {"idle-timeout", kServe, "ms", "60000",
         "serve: a connection that moves no byte this long is closed (a write waiting for the "
         "PLC excepted; default 60000).",
         number(&HostOptions::idleTimeoutMs, 100, 86400000, "idle time-out")},
        {"capture", kPolling | kScan | kMonitor, "file", nullptr,
         "Write every request and reply (or its absence) with the driver's outcome into this "
         "pcapng file, with the items and settings in its header (read it with Wireshark and "
         "tools/wireshark/talmo.lua, replay it with talmo-host replay or talmo-plcsim "
         "--replay).",
         text(&HostOptions::captureFile, "--capture needs a file")},
    };
    return rows;
}

} // namespace talmo::host
