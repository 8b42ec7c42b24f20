#include "host_options.h"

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
                         .arg(QLatin1String(what), parser.value(option), option.names().last())
                         .arg(low)
                         .arg(high);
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
         "Longest gap between two reply characters in ms. Default: 10 character times, at "
         "least 50 ms.",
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
        {"frame-gap", "ms", "0", "Quiet time on the line before each request, in ms (default 0).",
         number(&HostOptions::frameGapMs, 0, 600000, "frame gap")},
        {"local-echo", nullptr, nullptr,
         "The adapter echoes what it sends (2-wire RS-485 without echo suppression): read and "
         "drop the request's bytes first.",
         flag(&HostOptions::localEcho)},
        {"check-echo", "mode", "auto",
         "Check that a reply repeats the request's station and command and take one that does "
         "not as a bad reply: auto (on once the first good replies show the echo; default), on "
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
         "watch: stop after this many seconds; read, write: give up after them.", applyDuration},
        {"cycles", "n", nullptr, "watch: stop after this many read cycles.", applyCycles},
        {"refresh", "ms", "250", "watch: display refresh period in ms (default 250).",
         number(&HostOptions::refreshMs, 10, 600000, "refresh period")},
        {"turnaround", "ms", "10", "plan: the PLC's turnaround per frame in ms (default 10).",
         number(&HostOptions::turnaroundMs, 0, 600000, "turnaround")},
        {"json", nullptr, nullptr, "read, plan: print JSON for scripts.", flag(&HostOptions::json),
         "j"},
        {"trace", nullptr, nullptr,
         "Print every request (TX) and reply or time-out (RX) with a time stamp, the frame in "
         "readable form, its fields and the outcome (on standard error).",
         flag(&HostOptions::trace), "t"},
        {"trace-time", "ms|iso", "ms",
         "Time stamps of trace lines: ms since start (default) or iso (ISO 8601, UTC, with "
         "milliseconds).",
         applyTraceTime},
        {"trace-file", "file", nullptr,
         "Trace into this file (appended to, flushed line by line) instead of standard error; "
         "implies --trace.",
         text(&HostOptions::traceFile, "--trace-file needs a file")},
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
    } commands[] = {{"watch", Command::Watch},
                    {"read", Command::Read},
                    {"write", Command::Write},
                    {"plan", Command::Plan}};
    for (const auto& c : commands) {
        if (first == QLatin1String(c.name)) {
            *command = c.command;
            positional->removeFirst();
            return true;
        }
    }
    // Every item and assignment holds an address number.
    if (!first.isEmpty() && !first.contains(QRegularExpression(QStringLiteral("[0-9=]")))) {
        *error = QStringLiteral("unknown command '%1' (watch, read, write or plan)").arg(first);
        return false;
    }
    return true;
}

// What the options allow only together; empty when they fit.
QString combinationError(const HostOptions& o) {
    if (o.json && o.command != Command::Read && o.command != Command::Plan) {
        return QStringLiteral("--json goes with read and plan");
    }
    if (o.cycles > 0 && o.command != Command::Watch) {
        return QStringLiteral("--cycles goes with watch");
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
        "  write ADDR=V[,V..]  write values (D100=1234 M5=1 D10=1,2,3 32CV200=70000)\n"
        "  plan [ITEM...]      the frames and time one read cycle costs; no port\n\n"
        "Items: register type, address, optional :count of elements, e.g. D100:10 M0:32 X17 "
        "SD9000:4 32CV200:2 (two 32-bit counters). X and Y addresses are octal.\n\n"
        "Exit codes: 0 ok; 1 a read block abandoned, a write failed, or stopped before done; "
        "2 a bad command line, item or items file; 3 the driver library missing or "
        "unusable; 4 the port or the simulated PLC cannot be opened."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addPositionalArgument(QStringLiteral("command"),
                                 QStringLiteral("watch, read, write or plan (default watch)."),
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
    o->arguments = positional;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (i == kRowsBeforeLine && !line.read(parser, &o->serial, &o->io, &error)) {
            return fail(error);
        }
        if (!rows[i].apply(parser, options[i], o, &error)) {
            return fail(error);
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
