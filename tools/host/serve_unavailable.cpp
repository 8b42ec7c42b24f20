// talmo-host serve where this build has no HTTP server (Qt 5, or Qt 6 without
// its HTTP server module): it says so and stops before the link opens.
#include "host_session.h"

namespace talmo::host {

bool prepareServePlan(Session&, int* exitCode) {
    printErr(QStringLiteral("serve is not in this build: it needs Qt 6 with its HTTP server "
                            "module (Debian: qt6-httpserver-dev)"));
    *exitCode = kExitUsage;
    return false;
}

bool prepareServe(Session&, CommLoop&, QString*) {
    return true;
}

int runServe(Session&) {
    return kExitUsage;
}

} // namespace talmo::host
