#include "host_app.h"

#include "command_table.h"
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
    const CommandRow& row = commandRow(options.command);
    Session s(options);
    StopSignals stopSignals([&s](int sig) { s.stoppedBy = sig; });
    s.stopSignals = &stopSignals;

    std::unique_ptr<LoadedDriver> driver;
    if (row.driver != DriverUse::None) {
        driver = loadDriver(options);
        if (!driver) {
            return kExitDriver;
        }
        s.api = driver->api();
    }
    int exitCode = kExitOk;
    if (row.items && !loadItems(s, &exitCode)) {
        return exitCode;
    }
    if (row.driver == DriverUse::Bound) {
        bindDriver(s);
    }
    const std::unique_ptr<CommandRun> command = row.prepare(s, &exitCode);
    if (!command) {
        return exitCode;
    }
    if (!row.link) {
        exitCode = command->run();
    } else {
        LinkUse use;
        use.onceReads = row.onceReads;
        use.follow = [&command](CommLoop& loop, QString* error) {
            return command->followLink(loop, error);
        };
        if (!openLink(s, use, &exitCode)) {
            closeLink(s);
            finishCallBackFor(nullptr);
            return exitCode;
        }
        exitCode = command->run();
        closeLink(s);
        // A log, trace file or capture that stopped lost what came after:
        // said at once (the table: on screen, and here), and the run failed.
        if (s.files.anyStopped()) {
            if (s.table) {
                for (const QString& m : s.files.stoppedMessages()) {
                    printErr(m);
                }
            }
            exitCode = exitCode == kExitOk ? kExitFailed : exitCode;
        }
        command->afterLink();
    }
    if (row.driver == DriverUse::Bound) {
        // No more driver calls from here on; the callback goes nowhere.
        finishCallBackFor(nullptr);
    }
    return exitCode;
}

} // namespace talmo::host
