// talmo-plcsim: the simulated PLC on a pseudo-terminal or a serial port.
//
// Without --port it creates a pseudo-terminal pair and prints the path of the
// terminal side, alone on the first line of standard output, for the host to
// open; a pseudo-terminal is served through its master side with poll(). A
// port given with --port is opened through the tools' serial layer and
// served through the back end --io names. Exit status: 0 after
// SIGINT/SIGTERM, 1 when the port (one that does not keep the line settings
// too), the memory file or the line fails, 2 for a bad command line (a
// memory line for a station not in --stations, or an option that contradicts
// the capture of --replay, among them), 4 when another program has the port.
//
// With --replay the stations served and the line are the capture's (its
// section header says them), so the start line names what is answered.
#include "faults.h"
#include "line_options.h"
#include "link_capture.h"
#include "link_server.h"
#include "memory_file.h"
#include "plc_model.h"
#include "pty.h"
#include "replay_answers.h"
#include "request_framer.h"
#include "serial_link.h"
#include "station_list.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QStringList>

#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>

using namespace talmo::sim;
namespace tools = talmo::tools;

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitPortInUse = 4; // as talmo-host's exit for a port it cannot have

// Goes to standard error, so that standard output keeps the terminal path on its first line and
// the trace after it.
void printError(const QString& message) {
    std::fprintf(stderr, "talmo-plcsim: %s\n", message.toLocal8Bit().constData());
}

// What the command line asks for, later adjusted by takeCaptureSettings(). An empty port means a
// new pseudo-terminal, an empty memoryFile no initial memory and an empty replayFile answers from
// the model; parseCommandLine() refuses --port and --replay given with an empty value, so the two
// cases stay apart.
struct Settings {
    QString port;
    tools::SerialSettings line;
    tools::IoBackend io = tools::defaultIoBackend();
    std::vector<int> stations{1};
    QString memoryFile;
    bool trace = false;
    bool wireTime = false;
    ReplyPacing pacing = ReplyPacing::Whole;
    int64_t turnaroundUs = 0;
    bool live = false;
    FaultOptions faults;
    QString replayFile; // answer as this capture did
};

// Accepts a whole decimal number from low to high, blanks around it allowed; 12x, 0x10 and an
// empty text fail. *out is written only on success, so a refused text leaves the default in place.
bool parseInt(const QString& text, int low, int high, int* out) {
    bool ok = false;
    const int value = text.trimmed().toInt(&ok, 10);
    if (!ok || value < low || value > high) {
        return false;
    }
    *out = value;
    return true;
}

bool parseProbability(const QString& text, double* out) {
    bool ok = false;
    const double value = text.trimmed().toDouble(&ok);
    if (!ok || !(value >= 0.0 && value <= 1.0)) {
        return false;
    }
    *out = value;
    return true;
}

QString stationList(const std::vector<int>& stations) {
    QStringList parts;
    for (int station : stations) {
        parts << QString::number(station);
    }
    return parts.join(QStringLiteral(", "));
}

// Reads the command line into *settings; false with *error set.
bool parseCommandLine(QCommandLineParser& parser, const QStringList& arguments, Settings* settings,
                      QString* error) {
    // The option objects live in this function, and the lookups below pass them to the parser,
    // which finds a value by the option's names. Options with a default value return that text
    // when they are not given, so the checks below run on the defaults as well.
    const QCommandLineOption port(QStringLiteral("port"),
                                  QStringLiteral("Serve on this serial device instead of a new "
                                                 "pseudo-terminal."),
                                  QStringLiteral("path"));
    const QCommandLineOption stations(QStringLiteral("stations"),
                                      QStringLiteral("Stations served, numbers and ranges, e.g. "
                                                     "1,2,5-9 (0 to 255; default 1)."),
                                      QStringLiteral("list"), QStringLiteral("1"));
    const QCommandLineOption memory(QStringLiteral("memory"),
                                    QStringLiteral("Initial memory: lines such as D100=1234, "
                                                   "M5=1, X17=1 (octal), 32CV200=70000, "
                                                   "2:D0=5 (station 2 only; a station not in "
                                                   "--stations is refused at start, exit 2: "
                                                   "the two disagree); # comments."),
                                    QStringLiteral("file"));
    const QCommandLineOption trace(QStringLiteral("trace"),
                                   QStringLiteral("Print every request and reply."));
    const QCommandLineOption wireTime(QStringLiteral("wire-time"),
                                      QStringLiteral("Hold each reply for the time it and its "
                                                     "request take at --baud with the framing "
                                                     "given (meant for the pseudo-terminal: a "
                                                     "real port takes that time by itself)."));
    const QCommandLineOption pacing(
        QStringLiteral("reply-pacing"),
        QStringLiteral("whole: each reply leaves in one piece (with --wire-time once its last "
                       "character would have passed the line); bytes: a character at a time, "
                       "a character time at --baud apart, as a UART sends it (with --wire-time "
                       "the first once the request would have passed). Default whole."),
        QStringLiteral("whole|bytes"), QStringLiteral("whole"));
    const QCommandLineOption turnaround(
        QStringLiteral("turnaround"),
        QStringLiteral("The PLC's turnaround: each reply leaves this many ms (fractions "
                       "allowed, timed to the microsecond) later than its request came, on top "
                       "of --wire-time (default 0)."),
        QStringLiteral("ms"), QStringLiteral("0"));
    const QCommandLineOption live(QStringLiteral("live"),
                                  QStringLiteral("Keep values moving: D0 and 32CV200 count up "
                                                 "every 100 ms, M0 blinks once a second."));
    const QCommandLineOption drop(QStringLiteral("drop"),
                                  QStringLiteral("Probability of sending no reply."),
                                  QStringLiteral("p"), QStringLiteral("0"));
    const QCommandLineOption corrupt(QStringLiteral("corrupt"),
                                     QStringLiteral("Probability of a wrong data character or "
                                                    "checksum digit."),
                                     QStringLiteral("p"), QStringLiteral("0"));
    const QCommandLineOption shortReply(QStringLiteral("short"),
                                        QStringLiteral("Probability of a reply one byte short."),
                                        QStringLiteral("p"), QStringLiteral("0"));
    const QCommandLineOption longReply(QStringLiteral("long"),
                                       QStringLiteral("Probability of a reply one byte long."),
                                       QStringLiteral("p"), QStringLiteral("0"));
    const QCommandLineOption late(QStringLiteral("late"),
                                  QStringLiteral("Probability of a reply held --late-ms longer."),
                                  QStringLiteral("p"), QStringLiteral("0"));
    const QCommandLineOption lateMs(QStringLiteral("late-ms"),
                                    QStringLiteral("Delay of a late reply in ms (default 500)."),
                                    QStringLiteral("ms"), QStringLiteral("500"));
    const QCommandLineOption lowerCase(QStringLiteral("lower-case"),
                                       QStringLiteral("Probability of lower-case checksum "
                                                      "digits."),
                                       QStringLiteral("p"), QStringLiteral("0"));
    const QCommandLineOption damageRequests(
        QStringLiteral("damage-requests"),
        QStringLiteral("Probability of one character of a request altered before the PLC "
                       "reads it."),
        QStringLiteral("p"), QStringLiteral("0"));
    const QCommandLineOption duplicate(
        QStringLiteral("duplicate"),
        QStringLiteral("Probability of a reply sent a second time as soon as the next request "
                       "has come in, before that one is answered."),
        QStringLiteral("p"), QStringLiteral("0"));
    const QCommandLineOption lateReply(
        QStringLiteral("late-reply"),
        QStringLiteral("Probability of a reply held until the next request has come in and "
                       "sent when that one's reply would go, just before it."),
        QStringLiteral("p"), QStringLiteral("0"));
    const QCommandLineOption replay(
        QStringLiteral("replay"),
        QStringLiteral("Answer each request with the reply captured for the same request bytes "
                       "in this pcapng file (talmo-host --capture), in the order they occurred, "
                       "starting over at the end; silent where the capture had no reply. The "
                       "stations and the line are the capture's: --stations, --baud, "
                       "--data-bits, --parity or --stop-bits that say otherwise are refused. A "
                       "regular file of at most 1 GiB."),
        QStringLiteral("file"));
    const QCommandLineOption seed(QStringLiteral("seed"),
                                  QStringLiteral("Seed of the fault sequences (default 1)."),
                                  QStringLiteral("n"), QStringLiteral("1"));

    parser.setApplicationDescription(
        QStringLiteral("Simulated PLC for the Talmo_Vudivoru driver: answers read (51), "
                       "write (61) and bit set/reset (70/71) requests."));
    parser.addHelpOption();
    parser.addVersionOption();
    const tools::LineOptions line(tools::BaudRates::Standard);
    parser.addOption(port);
    parser.addOptions(line.options());
    parser.addOptions({stations, memory, trace, wireTime, pacing, turnaround, live, drop, corrupt,
                       shortReply, longReply, late, lateMs, lowerCase, damageRequests, duplicate,
                       lateReply, seed, replay});
    // parse() only reports, where process() would print and exit on its own; so main() prints the
    // help and the errors and chooses the exit status.
    if (!parser.parse(arguments)) {
        *error = parser.errorText();
        return false;
    }
    // Accepted before the checks below, so --help works even next to a bad value. *settings then
    // still holds its defaults, and main() has to look for these two options before it uses it.
    if (parser.isSet(QStringLiteral("help")) || parser.isSet(QStringLiteral("version"))) {
        return true;
    }
    if (!parser.positionalArguments().isEmpty()) {
        *error =
            QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments().first());
        return false;
    }

    settings->port = parser.value(port);
    // isSet() tells --port with an empty value from no --port at all; both give an empty text, and
    // the second means a new pseudo-terminal.
    if (parser.isSet(port) && settings->port.isEmpty()) {
        *error = QStringLiteral("--port needs a path");
        return false;
    }
    if (!line.read(parser, &settings->line, &settings->io, error)) {
        return false;
    }
#if defined(TALMO_PLCSIM_HAVE_PTY)
    // A pseudo-terminal is served through its master descriptor by the poll() loop, so the qt back
    // end has nothing to serve there.
    if (settings->port.isEmpty() && settings->io == tools::IoBackend::Qt) {
        *error = QStringLiteral("--io qt serves a port given with --port; a new pseudo-terminal "
                                "is served with --io posix");
        return false;
    }
#else
    if (settings->port.isEmpty()) {
        *error = QStringLiteral("--port is needed: this system has no pseudo-terminals");
        return false;
    }
#endif
    QString why;
    // The two-argument arg() fills both places in one pass, so a %2 typed into the list is shown
    // as typed and not replaced by the reason.
    if (!tools::parseStationList(parser.value(stations), &settings->stations, &why)) {
        *error = QStringLiteral("bad station list '%1': %2 (numbers and ranges from 0 to 255, "
                                "e.g. 1,2,5-9)")
                     .arg(parser.value(stations), why);
        return false;
    }
    settings->memoryFile = parser.value(memory);
    settings->replayFile = parser.value(replay);
    if (parser.isSet(replay) && settings->replayFile.isEmpty()) {
        *error = QStringLiteral("--replay needs a capture file");
        return false;
    }
    settings->trace = parser.isSet(trace);
    settings->wireTime = parser.isSet(wireTime);
    const QString pacingName = parser.value(pacing).trimmed();
    if (pacingName == QLatin1String("bytes")) {
        settings->pacing = ReplyPacing::Bytes;
    } else if (pacingName != QLatin1String("whole")) {
        *error = QStringLiteral("bad pacing '%1' for --reply-pacing (whole or bytes)")
                     .arg(parser.value(pacing));
        return false;
    }
    bool turnaroundOk = false;
    const double turnaroundMs = parser.value(turnaround).trimmed().toDouble(&turnaroundOk);
    // !(turnaroundMs >= 0) also catches nan, which a plain < 0 would let through; inf fails the
    // upper bound.
    if (!turnaroundOk || !(turnaroundMs >= 0) || turnaroundMs > 600000) {
        *error = QStringLiteral("bad turnaround '%1' for --turnaround (ms, 0 to 600000)")
                     .arg(parser.value(turnaround));
        return false;
    }
    // Milliseconds to whole microseconds, rounded to the nearest: 0.25 gives 250, 0.0004 gives 0,
    // and the upper limit of 600000 gives 600000000.
    settings->turnaroundUs = static_cast<int64_t>(std::llround(turnaroundMs * 1000.0));
    settings->live = parser.isSet(live);

    // Ties each probability option to the field it fills, so that one loop checks and stores them
    // all. The references point at the option objects above, which outlive the table. A new
    // probability needs its option, its place in addOptions() and a row here.
    const struct {
        const QCommandLineOption& option;
        double* target;
    } probabilities[] = {
        {drop, &settings->faults.drop},
        {corrupt, &settings->faults.corrupt},
        {shortReply, &settings->faults.shortReply},
        {longReply, &settings->faults.longReply},
        {late, &settings->faults.late},
        {lowerCase, &settings->faults.lowerCase},
        {damageRequests, &settings->faults.damageRequests},
        {duplicate, &settings->faults.duplicate},
        {lateReply, &settings->faults.lateReply},
    };
    for (const auto& p : probabilities) {
        // Stops at the first bad value in table order; the message takes the name from the option
        // itself, e.g. bad probability '1.5' for --drop (0 to 1).
        if (!parseProbability(parser.value(p.option), p.target)) {
            *error = QStringLiteral("bad probability '%1' for --%2 (0 to 1)")
                         .arg(parser.value(p.option), p.option.names().first());
            return false;
        }
    }
    if (!parseInt(parser.value(lateMs), 0, 600000, &settings->faults.lateMs)) {
        *error = QStringLiteral("bad --late-ms '%1' (0 to 600000)").arg(parser.value(lateMs));
        return false;
    }
    bool ok = false;
    // Read directly as 64 bits, because parseInt() stops at the range of int and a seed may be any
    // value up to 18446744073709551615.
    settings->faults.seed = parser.value(seed).trimmed().toULongLong(&ok, 10);
    if (!ok) {
        *error = QStringLiteral("bad seed '%1' (a whole number)").arg(parser.value(seed));
        return false;
    }
    // The options that change only when a reply leaves, --wire-time, --reply-pacing and
    // --turnaround, stay allowed. The test needs the faults filled in above, so it comes last.
    if (!settings->replayFile.isEmpty() &&
        (settings->faults.any() || settings->live || !settings->memoryFile.isEmpty())) {
        *error = QStringLiteral("--replay answers as the capture did: it goes with neither "
                                "faults, --live nor --memory");
        return false;
    }
    return true;
}

// LinkServer calls it on the serving thread for each event, so a slow standard output holds up the
// replies as well. Requests are marked ->, replies and silences <-, notes !!.
void printTrace(const TraceEvent& event) {
    const char* arrow = "  ";
    switch (event.kind) {
    case TraceEvent::Kind::Request:
        arrow = "->";
        break;
    case TraceEvent::Kind::Reply:
    case TraceEvent::Kind::Silent:
        arrow = "<-";
        break;
    case TraceEvent::Kind::Note:
        arrow = "!!";
        break;
    }
    // Seconds are padded to six places with blanks and milliseconds to three with zeros, so the
    // columns line up: 12045 ms is written as 12.045 with four blanks in front.
    QString line = QStringLiteral("%1.%2 %3 ")
                       .arg(event.elapsedMs / 1000, 6)
                       .arg(event.elapsedMs % 1000, 3, 10, QLatin1Char('0'))
                       .arg(QLatin1String(arrow));
    if (event.kind == TraceEvent::Kind::Silent) {
        line += QStringLiteral("(no reply: %1)").arg(event.note);
    } else {
        // Appended instead of put in through arg(), so a percent sign in the bytes is not taken
        // for a place marker.
        line += describeBytes(event.bytes);
        if (!event.note.isEmpty()) {
            line += QStringLiteral("  [%1]").arg(event.note);
        }
    }
    std::fprintf(stdout, "%s\n", line.toLocal8Bit().constData());
    // Flushed per line: standard output to a pipe or file is buffered in blocks, and a reader
    // following the trace would see it late.
    std::fflush(stdout);
}

// The counts of a run, for its end.
QString summaryOf(const ServerStats& s) {
    // Each arg() fills the lowest-numbered place still open, so the calls must follow the order of
    // %1 to %15. A count added in the middle needs the later places renumbered.
    return QStringLiteral("requests %1 (damaged %2), answered %3, refused %4, silent %5, "
                          "garbage bytes %6; replies sent %7; reply faults: dropped %8, "
                          "corrupted %9, short %10, long %11, late %12, lower-case %13, "
                          "duplicated %14, late replies %15")
        .arg(s.requests)
        .arg(s.damagedRequests)
        .arg(s.answered)
        .arg(s.refused)
        .arg(s.silent)
        .arg(s.garbageBytes)
        .arg(s.sent)
        .arg(s.dropped)
        .arg(s.corrupted)
        .arg(s.shortened)
        .arg(s.lengthened)
        .arg(s.late)
        .arg(s.lowerCased)
        .arg(s.duplicated)
        .arg(s.lateReplies);
}

// The line served: a new pseudo-terminal (its master side), or a port
// through the serial layer.
struct ServedLine {
#if defined(TALMO_PLCSIM_HAVE_PTY)
    PtyPair pty;
#endif
    // Null when a pseudo-terminal is served; serveLine(), closeLine() and main() tell the two
    // cases apart by it.
    std::unique_ptr<tools::SerialTransport> port;
    QString where;
};

// Opens the port given with --port, or a new pseudo-terminal whose path is
// printed alone on the first line of standard output. Either way the line
// settings are set on it and read back first: a port that does not keep them
// is refused, naming the setting (a pseudo-terminal keeps neither 7 data bits
// nor parity).
bool openLine(const Settings& settings, ServedLine* line, QString* error) {
    if (!settings.port.isEmpty()) {
        // Stays in *line even if open() fails, because main() asks inUse() afterwards to choose
        // the exit status.
        line->port = std::make_unique<tools::SerialTransport>(settings.port, settings.line, false,
                                                              settings.io);
        if (!line->port->open(error)) {
            // Only a device that could not be opened gets a message with its path made here. For a
            // port in use, or one that opened but failed later, the text from open() is kept.
            if (line->port->deviceOpenFailed() && !line->port->inUse()) {
                *error = QStringLiteral("cannot open %1: %2")
                             .arg(settings.port, line->port->errorText());
            }
            return false;
        }
        line->where =
            QStringLiteral("%1 at %2 baud %3")
                .arg(settings.port, QString::number(settings.line.baud), settings.line.framing());
        return true;
    }
#if defined(TALMO_PLCSIM_HAVE_PTY)
    if (!openPtyPair(&line->pty, error)) {
        return false;
    }
    // The host opens the terminal side as a port: try the settings there.
    tools::SerialTransport check(line->pty.path, settings.line, false, settings.io);
    // Opened once and closed again: this shows before anything is served whether the
    // pseudo-terminal takes the settings. On failure the pair is closed here, as main() then
    // returns without closeLine().
    if (!check.open(error)) {
        closePtyPair(&line->pty);
        return false;
    }
    check.close();
    line->where = line->pty.path;
    std::fprintf(stdout, "%s\n", line->pty.path.toLocal8Bit().constData());
    // Needed when the output is a pipe: a program that waits for the path on the first line would
    // otherwise see it only when the buffer fills or the simulator ends.
    std::fflush(stdout);
    return true;
#else
    *error = QStringLiteral("no --port given, and this system has no pseudo-terminals");
    return false;
#endif
}

// Serves until a stop (true) or a line failure (false, *error set): on a
// descriptor with poll() where there is one (a pseudo-terminal, or a port
// through the posix back end), else through the port's qt back end.
bool serveLine(LinkServer& server, ServedLine& line, const StopSignal& stop, QString* error) {
#if defined(TALMO_PLCSIM_HAVE_PTY)
    // For a port the descriptor is negative when the back end has none to poll; the portable loop
    // below then takes over.
    const int fd = line.port ? line.port->descriptor() : line.pty.master;
    if (fd >= 0) {
        return server.run(fd, stop.fd(), error);
    }
#endif
    // Reached only with a port: without one, openLine() has opened a pseudo-terminal, whose master
    // descriptor was served above, or has failed.
    return server.run(*line.port, stop, error);
}

// The answers of the capture at path, read as a stream (bounded, as every
// capture the tools read) until its end or a stop; false with *error set.
// *header: its settings (*hasHeader false for a file without them).
bool loadReplay(const QString& path, const StopSignal& stop, talmo::capture::ReplayAnswers* into,
                talmo::capture::CaptureHeader* header, bool* hasHeader, bool* cut, QString* error) {
    talmo::capture::PcapngReader reader;
    // Lets a stop end the reading of a large capture. stop is captured by reference, which holds
    // because reader is gone when the function returns.
    reader.setStopCheck([&stop] { return stop.requested(); });
    if (!reader.open(path, error)) {
        return false;
    }
    QString noHeader;
    *hasHeader = talmo::capture::headerFrom(reader.section(), header, &noHeader);
    talmo::capture::ExchangeReader exchanges(&reader);
    talmo::capture::CapturedExchange e;
    // One exchange is held at a time; e is reused, and what lasts is what add() keeps in *into.
    while (exchanges.next(&e)) {
        into->add(e);
    }
    *error = reader.error();
    *cut = reader.truncated();
    // The loop ends the same way at the end of the file and on an error, so the error text
    // decides. A file cut short with no error still counts as read, and *cut lets main() say so.
    return error->isEmpty();
}

// The capture's stations and line into *settings; false with *error set when
// the command line says otherwise. A capture of monitor (whose requests may
// address any station) or without settings leaves them as they are.
bool takeCaptureSettings(const QCommandLineParser& parser,
                         const talmo::capture::CaptureHeader& header, Settings* settings,
                         QString* error) {
    if (header.command == QLatin1String("monitor")) {
        return true;
    }
    const QVector<int> served = header.servedStations();
    const std::vector<int> captured(served.cbegin(), served.cend());
    // settings->stations holds the default 1 when the option is not given, so the values alone
    // cannot show a contradiction; isSet() does. With a capture of stations 5 and 6, --stations 1
    // is refused, while no --stations serves 5 and 6.
    if (parser.isSet(QStringLiteral("stations")) && settings->stations != captured) {
        *error =
            QStringLiteral("--stations %1, but the capture's requests address station%2 "
                           "%3: leave --stations out, --replay serves the capture's")
                .arg(stationList(settings->stations),
                     captured.size() == 1 ? QString() : QStringLiteral("s"), stationList(captured));
        return false;
    }
    if (!captured.empty()) {
        settings->stations = captured;
    }
    tools::SerialSettings line;
    // Parsed into a local first: an empty or unreadable line text leaves settings->line as the
    // command line gave it.
    if (!header.line.isEmpty() && tools::parseLineText(header.line, &line)) {
        bool lineGiven = false;
        for (const char* name : {"baud", "data-bits", "parity", "stop-bits"}) {
            // Gathers whether one of the four line options was typed. As with the stations,
            // defaults that differ from the capture are replaced silently; typed ones that differ
            // are refused.
            lineGiven = lineGiven || parser.isSet(QLatin1String(name));
        }
        if (lineGiven && settings->line != line) {
            *error = QStringLiteral("the line %1, but the capture was made at %2: leave the line "
                                    "options out, --replay takes the capture's")
                         .arg(settings->line.describe(), line.describe());
            return false;
        }
        settings->line = line;
    }
    return true;
}

// Runs once serving has ended. After a port, closePtyPair() is still called, on a pair that was
// never opened, and has to accept that.
void closeLine(ServedLine* line) {
    if (line->port) {
        line->port->close();
    }
#if defined(TALMO_PLCSIM_HAVE_PTY)
    closePtyPair(&line->pty);
#endif
}

} // namespace

int main(int argc, char** argv) {
    // Has to exist before QCoreApplication::arguments() is called below.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("talmo-plcsim"));
    QCoreApplication::setApplicationVersion(QStringLiteral("1.0.0"));

    QCommandLineParser parser;
    Settings settings;
    QString error;
    if (!parseCommandLine(parser, QCoreApplication::arguments(), &settings, &error)) {
        printError(error);
        std::fprintf(stderr, "Try 'talmo-plcsim --help'.\n");
        return kExitUsage;
    }
    if (parser.isSet(QStringLiteral("help"))) {
        std::fprintf(stdout, "%s", parser.helpText().toLocal8Bit().constData());
        return 0;
    }
    if (parser.isSet(QStringLiteral("version"))) {
        std::fprintf(stdout, "talmo-plcsim 1.0.0\n");
        return 0;
    }

    // Made after the help and version exits, which need no signal handling, and before the capture
    // is read, so that a stop can end that too.
    StopSignal stop;
    if (!stop.valid()) {
        printError(QStringLiteral("cannot create the stop pipe"));
        return kExitFailure;
    }
    StopSignal::notifyOnTermination(&stop);

    // The capture is read before the line opens: a file that is no capture
    // is refused before anything is served.
    std::shared_ptr<talmo::capture::ReplayAnswers> replayed;
    bool replayCut = false;
    if (!settings.replayFile.isEmpty()) {
        // Shared ownership: the answerFrom function made below keeps a copy of the pointer, and
        // std::function may copy it again; main() reads the counts from the same object at the
        // end.
        replayed = std::make_shared<talmo::capture::ReplayAnswers>();
        talmo::capture::CaptureHeader header;
        bool hasHeader = false;
        if (!loadReplay(settings.replayFile, stop, replayed.get(), &header, &hasHeader, &replayCut,
                        &error)) {
            StopSignal::notifyOnTermination(nullptr);
            // A stop asked for while reading is an ordinary end with status 0, so it is looked at
            // before the error text, which is then not printed.
            if (stop.requested()) {
                std::fprintf(stderr, "talmo-plcsim: stopped while reading %s\n",
                             settings.replayFile.toLocal8Bit().constData());
                return 0;
            }
            printError(error);
            return kExitUsage;
        }
        // Done before the model is built and the line opened, since both take their values from
        // settings and the capture may replace them. A capture without a header skips it, and the
        // command line's values stand.
        if (hasHeader && !takeCaptureSettings(parser, header, &settings, &error)) {
            StopSignal::notifyOnTermination(nullptr);
            printError(error);
            std::fprintf(stderr, "Try 'talmo-plcsim --help'.\n");
            return kExitUsage;
        }
    }

    PlcModel model(settings.stations);
    bool unserved = false;
    // Loaded before the line opens, so the first request already finds the initial values.
    // modelMutex is not needed yet, as nothing else uses the model.
    if (!settings.memoryFile.isEmpty() &&
        !loadMemoryFile(model, settings.memoryFile, &error, &unserved)) {
        StopSignal::notifyOnTermination(nullptr);
        printError(error);
        // A station the command line does not serve: the two contradict each other.
        return unserved ? kExitUsage : kExitFailure;
    }

    ServedLine line;
    if (!openLine(settings, &line, &error)) {
        printError(error);
        return line.port && line.port->inUse() ? kExitPortInUse : kExitFailure;
    }
    const QString where = line.where;
    // The byte arrays whose constData() is passed, also the one inside the wire-time choice, are
    // temporaries that last until the whole call ends, so the pointers stay valid in it. Kept in a
    // const char* variable beyond that, they would dangle.
    std::fprintf(stderr, "talmo-plcsim: serving station%s %s on %s%s%s%s%s; stop with Ctrl+C\n",
                 settings.stations.size() > 1 ? "s" : "",
                 stationList(settings.stations).toLocal8Bit().constData(),
                 where.toLocal8Bit().constData(),
                 settings.wireTime ? QStringLiteral(", wire time %1 baud %2")
                                         .arg(settings.line.baud)
                                         .arg(settings.line.framing())
                                         .toLocal8Bit()
                                         .constData()
                                   : "",
                 settings.pacing == ReplyPacing::Bytes ? ", replies a character at a time" : "",
                 settings.live ? ", live values" : "", settings.faults.any() ? ", faults on" : "");
    if (replayed) {
        std::fprintf(stderr, "talmo-plcsim: replaying %s: %d distinct requests%s\n",
                     settings.replayFile.toLocal8Bit().constData(), replayed->distinctRequests(),
                     replayCut ? " (the file is cut short)" : "");
    }

    ServerOptions options;
    options.faults = settings.faults;
    if (replayed) {
        // replayed is captured by value, which keeps the answers alive for as long as the server
        // has the function. known is required by answer() but not used here; the counts printed at
        // the end tell matched requests from unmatched ones.
        options.answerFrom = [replayed](const QByteArray& request) {
            bool known = false;
            return replayed->answer(request, &known);
        };
    }
    options.wireTime = settings.wireTime;
    options.pacing = settings.pacing;
    options.turnaroundUs = settings.turnaroundUs;
    options.line = settings.line;
    options.liveValues = settings.live;
    if (settings.trace) {
        options.trace = printTrace;
    }
    // Declared before the server, which keeps references to the model and this mutex and must go
    // first.
    std::mutex modelMutex;
    LinkServer server(model, modelMutex, options);
    const bool stopped = serveLine(server, line, stop, &error);
    closeLine(&line);
    StopSignal::notifyOnTermination(nullptr);
    // Printed after a line failure as well, so the counts are not lost; the error itself follows
    // below.
    std::fprintf(stderr, "talmo-plcsim: %s\n", summaryOf(server.stats()).toLocal8Bit().constData());
    if (replayed) {
        std::fprintf(stderr,
                     "talmo-plcsim: replay: %lld answered from the capture, %lld silent as in the "
                     "capture, %lld requests not matched (not in the capture)\n",
                     static_cast<long long>(replayed->answered()),
                     static_cast<long long>(replayed->silent()),
                     static_cast<long long>(replayed->unmatched()));
    }
    if (!stopped) {
        printError(error);
        return kExitFailure;
    }
    return 0;
}
