// The host's terminal on POSIX systems: whether standard output is one, its
// width (TIOCGWINSZ), and SIGINT/SIGTERM through a self-pipe that a socket
// notifier watches on the main thread (sigaction).
#include "host_session.h"

#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace talmo::host {

namespace {

int g_signalPipe[2] = {-1, -1};

extern "C" void onStopSignal(int signalNumber) {
    const char byte = static_cast<char>(signalNumber);
    if (g_signalPipe[1] >= 0) {
        [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &byte, 1);
    }
}

} // namespace

bool stdoutIsTerminal() {
    return isatty(STDOUT_FILENO) == 1;
}

int terminalColumns() {
    struct winsize ws {};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
        return ws.ws_col;
    }
    return 100;
}

StopSignals::StopSignals(std::function<void(int)> onStop) : onStop_(std::move(onStop)) {
    if (g_signalPipe[0] < 0 && ::pipe(g_signalPipe) == 0) {
        ::fcntl(g_signalPipe[0], F_SETFL, O_NONBLOCK);
        ::fcntl(g_signalPipe[1], F_SETFL, O_NONBLOCK);
    }
    if (g_signalPipe[0] < 0) {
        return;
    }
    auto notifier = std::make_unique<QSocketNotifier>(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, [this] {
        unsigned char byte = 0;
        int last = signal_;
        while (::read(g_signalPipe[0], &byte, 1) == 1) {
            last = byte;
        }
        deliver(last);
    });
    watcher_ = std::move(notifier);
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

} // namespace talmo::host
