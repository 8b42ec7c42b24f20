// StopSignal where the system is not a POSIX one (Windows): the flag alone,
// set from std::signal's handler; the serving loop looks at it between
// short waits.
#include "stop_signal.h"

#include <csignal>

namespace talmo::sim {

namespace {

std::atomic<StopSignal*> g_onTermination{nullptr};

extern "C" void onTerminationSignal(int signalNumber) {
    if (StopSignal* stop = g_onTermination.load()) {
        stop->notify();
    }
    std::signal(signalNumber, onTerminationSignal); // some systems reset the handler
}

} // namespace

StopSignal::StopSignal() = default;
StopSignal::~StopSignal() = default;

bool StopSignal::valid() const {
    return true;
}

void StopSignal::notify() {
    requested_.store(true);
}

void StopSignal::reset() {
    requested_.store(false);
}

void StopSignal::notifyOnTermination(StopSignal* stop) {
    g_onTermination.store(stop);
    std::signal(SIGINT, onTerminationSignal);
    std::signal(SIGTERM, onTerminationSignal);
}

} // namespace talmo::sim
