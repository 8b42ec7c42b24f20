#include "host_app.h"

#include "host_session.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QRegularExpressionMatch>

namespace talmo::host {

namespace {

// "1.0.0" of ".../libTalmo_Vudivoru.so.1.0.0" (links resolved); empty when the
// file's name carries no version.
QString versionOfLibraryFile(const QString& fileName) {
    const QString real = QFileInfo(fileName).canonicalFilePath();
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("\\.so\\.([0-9]+(\\.[0-9]+)*)$")).match(real);
    return m.hasMatch() ? m.captured(1) : QString();
}

// The driver of --driver, or the first found in the default places; null,
// with the reason printed, when there is none that can be used.
std::unique_ptr<LoadedDriver> loadDriver(const HostOptions& options) {
    QString error;
    std::unique_ptr<LoadedDriver> driver = options.driverPath.isEmpty()
                                               ? LoadedDriver::loadDefault(&error)
                                               : LoadedDriver::load(options.driverPath, &error);
    if (!driver) {
        printErr(error);
    }
    return driver;
}

// talmo-host --version: its own version, the Qt it was built against and runs
// on, and the driver library it loads (path and version from its file name).
int printVersions(const HostOptions& options) {
    printOut(QStringLiteral("talmo-host %1, built against Qt %2, running on Qt %3")
                 .arg(QStringLiteral(TALMO_HOST_VERSION), QStringLiteral(QT_VERSION_STR),
                      QString::fromLatin1(qVersion())));
    const std::unique_ptr<LoadedDriver> driver = loadDriver(options);
    if (!driver) {
        return kExitDriver;
    }
    const QString real = QFileInfo(driver->fileName()).canonicalFilePath();
    const QString version = versionOfLibraryFile(driver->fileName());
    printOut(QStringLiteral("driver %1 (%2)")
                 .arg(version.isEmpty() ? QStringLiteral("of unknown version") : version,
                      real.isEmpty() ? driver->fileName() : real));
    return kExitOk;
}

} // namespace

int runHost(const HostOptions& options) {
    if (options.showVersion) {
        return printVersions(options);
    }
    Session s(options);
    StopSignals stopSignals([&s](int sig) { s.stoppedBy = sig; });
    s.stopSignals = &stopSignals;
    if (options.command == Command::Monitor) {
        return runMonitor(s);
    }

    const std::unique_ptr<LoadedDriver> driver = loadDriver(options);
    if (!driver) {
        return kExitDriver;
    }
    s.api = driver->api();

    int exitCode = kExitOk;
    if (options.command == Command::Replay) {
        return runReplay(s);
    }
    if (options.command != Command::Scan && !loadItems(s, &exitCode)) {
        return exitCode;
    }
    bindDriver(s);
    if (options.command == Command::Plan) {
        return runPlan(s);
    }
    if (options.command == Command::Scan) {
        exitCode = runScan(s);
        finishCallBackFor(nullptr);
        return exitCode;
    }

    if (options.command == Command::Serve && !prepareServePlan(s, &exitCode)) {
        return exitCode;
    }
    s.table =
        options.command == Command::Watch && !options.trace && !options.json && stdoutIsTerminal();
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
    case Command::Serve:
        exitCode = runServe(s);
        break;
    case Command::Plan:
    case Command::Scan:
    case Command::Monitor:
    case Command::Replay:
        break;
    }
    closeLink(s);
    // A log, trace file or capture that stopped lost what came after: said
    // at once (the table: on screen, and here), and the run failed.
    if (s.files.anyStopped()) {
        if (s.table) {
            for (const QString& m : s.files.stoppedMessages()) {
                printErr(m);
            }
        }
        exitCode = exitCode == kExitOk ? kExitFailed : exitCode;
    }
    if ((options.command == Command::Watch || options.command == Command::Serve) &&
        s.stoppedBy != 0) {
        // watch queues no writes of its own (0); serve counts those it had
        // not seen settled. The count is there for scripts that look for it
        // after any command (write prints its own).
        const int n = s.unsettledWrites;
        printErr(QStringLiteral("stopped by %1: %2 queued write%3 not sent")
                     .arg(signalName(s.stoppedBy))
                     .arg(n)
                     .arg(n == 1 ? QStringLiteral(" was") : QStringLiteral("s were")));
    }
    // No more driver calls from here on; the callback goes nowhere.
    finishCallBackFor(nullptr);
    return exitCode;
}

} // namespace talmo::host
