// talmo-host serve where this build has no HTTP server (Qt 5, or Qt 6 without
// its HTTP server module): it says so and stops before the link opens.
#include "command_table.h"
#include "host_session.h"

namespace talmo::host {

std::unique_ptr<CommandRun> prepareServe(Session&, int* exitCode) {
    printErr(QStringLiteral("serve is not in this build: it needs Qt 6 with its HTTP server "
                            "module (Debian: qt6-httpserver-dev)"));
    *exitCode = kExitUsage;
    return nullptr;
}

} // namespace talmo::host
