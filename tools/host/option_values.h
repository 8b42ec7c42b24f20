// What the command line of talmo-host sets: the command, its arguments and
// every setting, and the exit statuses. Read by the option table and the
// commands; parsed by host_options.h.
#ifndef TALMO_HOST_OPTION_VALUES_H
#define TALMO_HOST_OPTION_VALUES_H

#include "command_table.h"
#include "link_timing.h"
#include "reply_guard.h"

#include <QString>
#include <QStringList>

#include <vector>

namespace talmo::host {

// Exit statuses.
enum ExitCode : int {
    kExitOk = 0,
    kExitFailed = 1, // an abandoned read block, a failed write, no station answered a
                     // scan, stopped before done
    kExitUsage = 2,  // bad command line, bad item, bad items file
    kExitDriver = 3, // driver library missing, unusable or failing
    kExitPort = 4,   // the port (or the simulated PLC) cannot be opened
};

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
    bool bestPlan = false;    // --plan best: the read list from the exact best plan
    bool measure = false;     // plan --measure: the turnaround timed on the live link
    bool summaryJson = false; // watch --summary-json: one JSON object when it ends
    bool json = false;
    bool trace = false;
    bool showVersion = false;        // --version: print the versions and stop
    QString traceFile;               // --trace-file: trace lines to this file (implies --trace)
    bool traceIsoTime = false;       // --trace-time iso
    bool wordOrderHighFirst = false; // --word-order high-first: 32-bit values on word devices
    // --verify-writes: after the acknowledgement a write is read back, and
    // reported written only when the PLC holds its values. On by default for
    // write (--no-verify-writes turns it off), an option for watch and serve.
    bool verifyWrites = false;
    int intervalMs = 0; // --interval: least time from one read cycle's start to the next
    QString logFile;    // --log: one row per read cycle
    QString logFormat;  // "csv" or "jsonl" (from the file's extension when not given)
    int logEveryMs = 0; // --log-every: at most one row per this many ms
    // serve: where the web panel listens, whether it takes writes, and the
    // token writes need (empty: a random one is made at start).
    QString listenHost = QStringLiteral("127.0.0.1");
    // serve: names a request's Host may give besides the listen address and
    // localhost (--allow-host, once per name).
    QStringList allowHosts;
    int listenPort = 8080;
    bool allowWrites = false;
    QString token;
    // serve: what clients can make it hold (web_server.h, HttpLimits).
    int maxClients = 256;
    int maxClientsPerAddress = 64;
    int requestTimeoutMs = 10000;
    int idleTimeoutMs = 60000;
    QString captureFile;      // --capture: the link into this pcapng file (serve offers it too)
    QString replayFile;       // replay: the capture replayed
    QStringList givenOptions; // the long names of the options given on the command line
    std::vector<int> scanStations; // scan: the stations probed, ascending (--stations)
};

} // namespace talmo::host

#endif
