// The host's terminal where the system is not a POSIX one (Windows): output
// is taken as no terminal of a known size that never changes, and
// SIGINT/SIGTERM set a flag (std::signal) that a timer on the main thread
// looks at.
#include "host_session.h"

#include <QTimer>

#include <atomic>
#include <csignal>
#include <cstdio>

namespace talmo::host {

namespace {

std::atomic<int> g_signalSeen{0};

extern "C" void onStopSignal(int signalNumber) {
    g_signalSeen.store(signalNumber);
    std::signal(signalNumber, onStopSignal); // some systems reset the handler
}

// How often the timer looks for a signal: a stop within a tenth of a second.
constexpr int kSignalCheckMs = 100;

} // namespace

bool stdoutIsTerminal() {
    return false;
}

qint64 writeStdoutWithin(const char* data, qint64 size, int /*timeoutMs*/) {
    const size_t n = std::fwrite(data, 1, static_cast<size_t>(size), stdout);
    return std::fflush(stdout) == 0 && n == static_cast<size_t>(size) ? size : -1;
}

int terminalColumns() {
    return 100;
}

int terminalRows() {
    return 24;
}

TerminalResize::TerminalResize(std::function<void()> onResize) : onResize_(std::move(onResize)) {}

TerminalResize::~TerminalResize() = default;

StopSignals::StopSignals(std::function<void(int)> onStop) : onStop_(std::move(onStop)) {
    auto timer = std::make_unique<QTimer>();
    QObject::connect(timer.get(), &QTimer::timeout, [this] {
        const int seen = g_signalSeen.exchange(0);
        if (seen != 0) {
            deliver(seen);
        }
    });
    timer->start(kSignalCheckMs);
    watcher_ = std::move(timer);
    std::signal(SIGINT, onStopSignal);
    std::signal(SIGTERM, onStopSignal);
}

} // namespace talmo::host
