// talmo-host's commands: watch, read, write, plan and scan.
#ifndef TALMO_HOST_HOST_APP_H
#define TALMO_HOST_HOST_APP_H

#include "host_options.h"

namespace talmo::host {

// Runs the command of `options` inside a running QCoreApplication (whose
// event loop it drives) and returns the exit status.
int runHost(const HostOptions& options);

} // namespace talmo::host

#endif
