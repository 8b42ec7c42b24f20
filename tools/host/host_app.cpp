#include "host_app.h"

#include "host_session.h"

namespace talmo::host {

int runHost(const HostOptions& options) {
    Session s(options);
    StopSignals stopSignals([&s](int sig) { s.stoppedBy = sig; });
    s.stopSignals = &stopSignals;

    QString error;
    const std::unique_ptr<LoadedDriver> driver =
        options.driverPath.isEmpty() ? LoadedDriver::loadDefault(&error)
                                     : LoadedDriver::load(options.driverPath, &error);
    if (!driver) {
        printErr(error);
        return kExitDriver;
    }
    s.api = driver->api();

    int exitCode = kExitOk;
    if (!loadItems(s, &exitCode)) {
        return exitCode;
    }
    bindDriver(s);
    if (options.command == Command::Plan) {
        return runPlan(s);
    }

    s.table = options.command == Command::Watch && !options.trace && stdoutIsTerminal();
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
    case Command::Plan:
        break;
    }
    closeLink(s);
    if (options.command == Command::Watch && s.stoppedBy != 0) {
        // watch queues no writes of its own; the count is there for scripts
        // that look for it after any command.
        printErr(QStringLiteral("stopped by %1: 0 queued writes were not sent")
                     .arg(signalName(s.stoppedBy)));
    }
    // No more driver calls from here on; the callback goes nowhere.
    finishCallBackFor(nullptr);
    return exitCode;
}

} // namespace talmo::host
