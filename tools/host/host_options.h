// The command line of talmo-host.
#ifndef TALMO_HOST_HOST_OPTIONS_H
#define TALMO_HOST_HOST_OPTIONS_H

#include "link_timing.h"
#include "reply_guard.h"

#include <QString>
#include <QStringList>

namespace talmo::host {

// Exit statuses.
enum ExitCode : int {
    kExitOk = 0,
    kExitFailed = 1, // an abandoned read block, a failed write, stopped before done
    kExitUsage = 2,  // bad command line, bad item, bad items file
    kExitDriver = 3, // driver library missing, unusable or failing
    kExitPort = 4,   // the port (or the simulated PLC) cannot be opened
};

enum class Command { Watch, Read, Write, Plan };

struct HostOptions {
    Command command = Command::Watch;
    QStringList arguments; // items, or assignments for write

    QString driverPath;
    QString port; // empty: the built-in simulated PLC
    SerialSettings serial;
    tools::IoBackend io = tools::defaultIoBackend();
    int timeoutMs = -1; // < 0: derived from the baud rate per frame
    int charTimeoutMs = -1;
    int retries = 2;
    bool perRequestRetries = true; // --retry-budget per-request (else shared)
    int demoteAfter = 3;           // --demote-after: abandoned requests in a row; 0 off
    int demoteForMs = 10000;       // --demote-for
    int station = 1;
    int maxFrameWords = 32;
    bool multiStation = false;
    int writeMode = 2;
    int frameGapMs = 0;
    bool localEcho = false;
    EchoMode checkEcho = EchoMode::Auto;
    bool rs485 = false;
    int reopenIntervalMs = 1000;
    QString itemsFile;
    double durationS = 0; // 0: no limit
    qint64 cycles = 0;    // 0: no limit
    int refreshMs = 250;
    int turnaroundMs = 10;
    bool json = false;
    bool trace = false;
    bool showVersion = false;  // --version: print the versions and stop
    QString traceFile;         // --trace-file: trace lines to this file (implies --trace)
    bool traceIsoTime = false; // --trace-time iso
};

enum class ParseOutcome { Run, Exit };

// "auto", "on", "off" (any case); false for any other text.
bool parseEchoMode(const QString& text, EchoMode* mode);
QString echoModeText(EchoMode mode);

// Parses the arguments (program name first). On Exit, *exitCode is set and
// *output holds what to print (help or version on stdout when the code is 0,
// else an error for stderr).
ParseOutcome parseHostCommandLine(const QStringList& arguments, HostOptions* options, int* exitCode,
                                  QString* output);

} // namespace talmo::host

#endif
