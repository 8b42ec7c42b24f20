#include "host_options.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QRegularExpression>

#include <cmath>

namespace talmo::host {

namespace {

bool parseInt(const QString& text, int low, int high, int* out) {
    bool ok = false;
    const int value = text.trimmed().toInt(&ok, 10);
    if (!ok || value < low || value > high) {
        return false;
    }
    *out = value;
    return true;
}

bool parseParity(const QString& text, Parity* out) {
    const QString t = text.trimmed().toLower();
    const struct {
        const char* name;
        const char* letter;
        Parity parity;
    } rows[] = {{"none", "n", Parity::None},
                {"even", "e", Parity::Even},
                {"odd", "o", Parity::Odd},
                {"mark", "m", Parity::Mark},
                {"space", "s", Parity::Space}};
    for (const auto& row : rows) {
        if (t == QLatin1String(row.name) || t == QLatin1String(row.letter)) {
            *out = row.parity;
            return true;
        }
    }
    return false;
}

bool parseStopBits(const QString& text, StopBits* out) {
    const QString t = text.trimmed();
    if (t == QLatin1String("1")) {
        *out = StopBits::One;
    } else if (t == QLatin1String("1.5")) {
        *out = StopBits::OneAndHalf;
    } else if (t == QLatin1String("2")) {
        *out = StopBits::Two;
    } else {
        return false;
    }
    return true;
}

QString usageError(const QString& message) {
    return QStringLiteral("%1\nTry 'talmo-host --help'.").arg(message);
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
        "SD9000:4 32CV200:2 (two 32-bit counters). X and Y addresses are octal."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addPositionalArgument(QStringLiteral("command"),
                                 QStringLiteral("watch, read, write or plan (default watch)."),
                                 QStringLiteral("[command]"));
    parser.addPositionalArgument(QStringLiteral("items"),
                                 QStringLiteral("Screen items, or ADDR=VALUE for write."),
                                 QStringLiteral("[items...]"));

    const QCommandLineOption driver(QStringLiteral("driver"),
                                    QStringLiteral("The driver library (a file or its directory). "
                                                   "Default: next to talmo-host, ../lib, the build "
                                                   "tree, then the install prefix."),
                                    QStringLiteral("path"));
    const QCommandLineOption port(QStringLiteral("port"),
                                  QStringLiteral("Serial port, e.g. /dev/ttyUSB0. Default: a "
                                                 "simulated PLC on a pseudo-terminal."),
                                  QStringLiteral("port"));
    const QCommandLineOption baud(QStringLiteral("baud"),
                                  QStringLiteral("Baud rate (default 9600)."),
                                  QStringLiteral("rate"), QStringLiteral("9600"));
    const QCommandLineOption dataBits(QStringLiteral("data-bits"),
                                      QStringLiteral("Data bits, 5 to 8 (default 8)."),
                                      QStringLiteral("n"), QStringLiteral("8"));
    const QCommandLineOption parity(QStringLiteral("parity"),
                                    QStringLiteral("none, even, odd, mark or space (default "
                                                   "none)."),
                                    QStringLiteral("parity"), QStringLiteral("none"));
    const QCommandLineOption stopBits(QStringLiteral("stop-bits"),
                                      QStringLiteral("1, 1.5 or 2 (default 1)."),
                                      QStringLiteral("n"), QStringLiteral("1"));
    const QCommandLineOption timeout(QStringLiteral("timeout"),
                                     QStringLiteral("Reply time-out in ms. Default: the wire time "
                                                    "of request and reply at the baud rate plus "
                                                    "100 ms."),
                                     QStringLiteral("ms"));
    const QCommandLineOption charTimeout(QStringLiteral("char-timeout"),
                                         QStringLiteral("Longest gap between two reply "
                                                        "characters in ms. Default: 10 "
                                                        "character times, at least 50 ms."),
                                         QStringLiteral("ms"));
    const QCommandLineOption retries(QStringLiteral("retries"),
                                     QStringLiteral("Failed replies retried before a request is "
                                                    "abandoned (default 2)."),
                                     QStringLiteral("n"), QStringLiteral("2"));
    const QCommandLineOption station(QStringLiteral("station"),
                                     QStringLiteral("PLC station number, 0 to 255 (default 1)."),
                                     QStringLiteral("n"), QStringLiteral("1"));
    const QCommandLineOption maxFrameWords(
        QStringLiteral("max-frame-words"),
        QStringLiteral("Largest request in 16-bit words (bytes for bit devices), 1 to 127 "
                       "(default 32)."),
        QStringLiteral("n"), QStringLiteral("32"));
    const QCommandLineOption multiStation(QStringLiteral("multi-station"),
                                          QStringLiteral("Run the driver in multi-station mode "
                                                         "(values kept per station)."));
    const QCommandLineOption writeMode(QStringLiteral("write-mode"),
                                       QStringLiteral("2: writes go to the PLC (default); any "
                                                      "other value: into the driver's image "
                                                      "only."),
                                       QStringLiteral("n"), QStringLiteral("2"));
    const QCommandLineOption frameGap(QStringLiteral("frame-gap"),
                                      QStringLiteral("Quiet time on the line before each request, "
                                                     "in ms (default 0)."),
                                      QStringLiteral("ms"), QStringLiteral("0"));
    const QCommandLineOption localEcho(QStringLiteral("local-echo"),
                                       QStringLiteral("The adapter echoes what it sends (2-wire "
                                                      "RS-485 without echo suppression): read "
                                                      "and drop the request's bytes first."));
    const QCommandLineOption checkEcho(
        QStringLiteral("check-echo"),
        QStringLiteral("Check that a reply repeats the request's station and command and take "
                       "one that does not as a bad reply: auto (on once the first good replies "
                       "show the echo; default), on or off."),
        QStringLiteral("mode"), QStringLiteral("auto"));
    const QCommandLineOption rs485(QStringLiteral("rs485"),
                                   QStringLiteral("Switch the port into the kernel's RS-485 mode "
                                                  "(TIOCSRS485) where the adapter supports it."));
    const QCommandLineOption reopen(QStringLiteral("reopen-interval"),
                                    QStringLiteral("When the port is gone, try to reopen it this "
                                                   "often, in ms (default 1000)."),
                                    QStringLiteral("ms"), QStringLiteral("1000"));
    const QCommandLineOption items(QStringLiteral("items"),
                                   QStringLiteral("Screen items from a file, one per line, # "
                                                  "comments."),
                                   QStringLiteral("file"));
    const QCommandLineOption duration(QStringLiteral("duration"),
                                      QStringLiteral("watch: stop after this many seconds; read, "
                                                     "write: give up after them."),
                                      QStringLiteral("s"));
    const QCommandLineOption cycles(QStringLiteral("cycles"),
                                    QStringLiteral("watch: stop after this many read cycles."),
                                    QStringLiteral("n"));
    const QCommandLineOption refresh(QStringLiteral("refresh"),
                                     QStringLiteral("watch: display refresh period in ms "
                                                    "(default 250)."),
                                     QStringLiteral("ms"), QStringLiteral("250"));
    const QCommandLineOption turnaround(QStringLiteral("turnaround"),
                                        QStringLiteral("plan: the PLC's turnaround per frame in "
                                                       "ms (default 10)."),
                                        QStringLiteral("ms"), QStringLiteral("10"));
    const QCommandLineOption json(QStringLiteral("json"),
                                  QStringLiteral("read, plan: print JSON for scripts."));
    const QCommandLineOption trace(QStringLiteral("trace"),
                                   QStringLiteral("Print every frame and reply in hex with its "
                                                  "fields (on standard error)."));
    parser.addOptions({driver,        port,         baud,        dataBits, parity,
                       stopBits,      timeout,      charTimeout, retries,  station,
                       maxFrameWords, multiStation, writeMode,   frameGap, localEcho,
                       checkEcho,     rs485,        reopen,      items,    duration,
                       cycles,        refresh,      turnaround,  json,     trace});

    *exitCode = kExitUsage;
    if (!parser.parse(arguments)) {
        *output = usageError(parser.errorText());
        return ParseOutcome::Exit;
    }
    if (parser.isSet(QStringLiteral("help"))) {
        *exitCode = kExitOk;
        *output = parser.helpText();
        return ParseOutcome::Exit;
    }
    if (parser.isSet(QStringLiteral("version"))) {
        *exitCode = kExitOk;
        *output = QStringLiteral("talmo-host %1\n").arg(QStringLiteral(TALMO_HOST_VERSION));
        return ParseOutcome::Exit;
    }

    QStringList positional = parser.positionalArguments();
    if (!positional.isEmpty()) {
        const QString first = positional.first();
        const struct {
            const char* name;
            Command command;
        } commands[] = {{"watch", Command::Watch},
                        {"read", Command::Read},
                        {"write", Command::Write},
                        {"plan", Command::Plan}};
        bool named = false;
        for (const auto& c : commands) {
            if (first == QLatin1String(c.name)) {
                o->command = c.command;
                named = true;
            }
        }
        if (named) {
            positional.removeFirst();
        } else if (!first.isEmpty() &&
                   !first.contains(QRegularExpression(QStringLiteral("[0-9=]")))) {
            // Every item and assignment holds an address number.
            *output = usageError(
                QStringLiteral("unknown command '%1' (watch, read, write or plan)").arg(first));
            return ParseOutcome::Exit;
        }
    }
    o->arguments = positional;

    const auto fail = [&](const QString& message) {
        *output = usageError(message);
        return ParseOutcome::Exit;
    };
    const auto intOption = [&](const QCommandLineOption& option, int low, int high, int* target,
                               const QString& what) {
        if (!parser.isSet(option) && option.defaultValues().isEmpty()) {
            return true;
        }
        if (!parseInt(parser.value(option), low, high, target)) {
            *output = usageError(QStringLiteral("bad %1 '%2' for --%3 (%4 to %5)")
                                     .arg(what, parser.value(option), option.names().first())
                                     .arg(low)
                                     .arg(high));
            return false;
        }
        return true;
    };

    o->driverPath = parser.value(driver);
    if (parser.isSet(driver) && o->driverPath.isEmpty()) {
        return fail(QStringLiteral("--driver needs a path"));
    }
    o->port = parser.value(port);
    if (parser.isSet(port) && o->port.isEmpty()) {
        return fail(QStringLiteral("--port needs a port name"));
    }
    if (!intOption(baud, 50, 4000000, &o->serial.baud, QStringLiteral("baud rate")) ||
        !intOption(dataBits, 5, 8, &o->serial.dataBits, QStringLiteral("number of data bits")) ||
        !intOption(timeout, 1, 600000, &o->timeoutMs, QStringLiteral("time-out")) ||
        !intOption(charTimeout, 1, 600000, &o->charTimeoutMs,
                   QStringLiteral("character time-out")) ||
        !intOption(retries, 0, 1000, &o->retries, QStringLiteral("retry count")) ||
        !intOption(station, 0, 255, &o->station, QStringLiteral("station")) ||
        !intOption(maxFrameWords, 1, 127, &o->maxFrameWords, QStringLiteral("frame size")) ||
        !intOption(writeMode, -2147483647, 2147483647, &o->writeMode,
                   QStringLiteral("write mode")) ||
        !intOption(frameGap, 0, 600000, &o->frameGapMs, QStringLiteral("frame gap")) ||
        !intOption(reopen, 10, 600000, &o->reopenIntervalMs, QStringLiteral("reopen interval")) ||
        !intOption(refresh, 10, 600000, &o->refreshMs, QStringLiteral("refresh period")) ||
        !intOption(turnaround, 0, 600000, &o->turnaroundMs, QStringLiteral("turnaround"))) {
        return ParseOutcome::Exit;
    }
    if (!parseParity(parser.value(parity), &o->serial.parity)) {
        return fail(QStringLiteral("bad parity '%1' (none, even, odd, mark or space)")
                        .arg(parser.value(parity)));
    }
    if (!parseStopBits(parser.value(stopBits), &o->serial.stopBits)) {
        return fail(QStringLiteral("bad stop bits '%1' (1, 1.5 or 2)").arg(parser.value(stopBits)));
    }
    if (o->serial.stopBits == StopBits::OneAndHalf && o->serial.dataBits != 5) {
        return fail(QStringLiteral("1.5 stop bits go only with 5 data bits"));
    }
    if (parser.isSet(duration)) {
        bool ok = false;
        o->durationS = parser.value(duration).trimmed().toDouble(&ok);
        if (!ok || !(o->durationS > 0) || !std::isfinite(o->durationS) || o->durationS > 1e7) {
            return fail(QStringLiteral("bad duration '%1' for --duration (seconds, more than 0)")
                            .arg(parser.value(duration)));
        }
    }
    if (parser.isSet(cycles)) {
        bool ok = false;
        o->cycles = parser.value(cycles).trimmed().toLongLong(&ok);
        if (!ok || o->cycles < 1) {
            return fail(QStringLiteral("bad cycle count '%1' for --cycles (1 or more)")
                            .arg(parser.value(cycles)));
        }
    }
    o->multiStation = parser.isSet(multiStation);
    o->localEcho = parser.isSet(localEcho);
    if (!parseEchoMode(parser.value(checkEcho), &o->checkEcho)) {
        return fail(
            QStringLiteral("bad --check-echo '%1' (auto, on or off)").arg(parser.value(checkEcho)));
    }
    o->rs485 = parser.isSet(rs485);
    o->itemsFile = parser.value(items);
    o->json = parser.isSet(json);
    o->trace = parser.isSet(trace);

    if (o->json && o->command != Command::Read && o->command != Command::Plan) {
        return fail(QStringLiteral("--json goes with read and plan"));
    }
    if (o->cycles > 0 && o->command != Command::Watch) {
        return fail(QStringLiteral("--cycles goes with watch"));
    }
    if (o->command == Command::Write && o->arguments.isEmpty()) {
        return fail(QStringLiteral("write needs at least one ADDR=VALUE, e.g. D100=1234"));
    }
    if (o->command != Command::Write) {
        for (const QString& a : o->arguments) {
            if (a.contains(QLatin1Char('='))) {
                return fail(
                    QStringLiteral("'%1' looks like a write; use: talmo-host write %1").arg(a));
            }
        }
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
