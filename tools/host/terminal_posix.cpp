// The host's terminal on POSIX systems: whether standard output is one, its
// size (TIOCGWINSZ), and SIGINT/SIGTERM and SIGWINCH through self-pipes that
// socket notifiers watch on the main thread (sigaction).
#include "host_session.h"

#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace talmo::host {

namespace {

// Read end first, write end second; -1 until openSignalPipe has made them. They are globals
// because a signal handler is given no object to work on.
int g_signalPipe[2] = {-1, -1};
int g_resizePipe[2] = {-1, -1};

// Does nothing but write(), one of the few calls allowed in a signal handler; the callback runs
// later, from the notifier. The byte carries the signal's number, and a full pipe just drops it.
extern "C" void onStopSignal(int signalNumber) {
    const char byte = static_cast<char>(signalNumber);
    if (g_signalPipe[1] >= 0) {
        [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &byte, 1);
    }
}

extern "C" void onResizeSignal(int /*signalNumber*/) {
    const char byte = 1;
    if (g_resizePipe[1] >= 0) {
        [[maybe_unused]] const ssize_t n = ::write(g_resizePipe[1], &byte, 1);
    }
}

// A pipe whose ends do not block; false when none could be made.
bool openSignalPipe(int (&fds)[2]) {
    // A pipe already open is used again. The read end must not block or the draining loops below
    // would hang once it is empty; the write end must not block or a full pipe would hang the
    // handler.
    if (fds[0] < 0 && ::pipe(fds) == 0) {
        ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
        ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    }
    return fds[0] >= 0;
}

// The terminal's size; false when standard output is none.
bool windowSize(struct winsize* ws) {
    return ioctl(STDOUT_FILENO, TIOCGWINSZ, ws) == 0;
}

} // namespace

bool stdoutIsTerminal() {
    return isatty(STDOUT_FILENO) == 1;
}

// Returns the bytes written, 0 when nothing went out but a retry makes sense (time-out or
// interruption), -1 on failure. At most 4096 bytes go per call, so 10000 bytes need three calls or
// more and the caller must go on from the count returned.
qint64 writeStdoutWithin(const char* data, qint64 size, int timeoutMs) {
    pollfd p{STDOUT_FILENO, POLLOUT, 0};
    const int ready = ::poll(&p, 1, timeoutMs);
    if (ready <= 0) {
        return ready == 0 || errno == EINTR ? 0 : -1;
    }
    // An error flag counts only when the descriptor is not writable as well; otherwise write()
    // below decides.
    if ((p.revents & (POLLERR | POLLNVAL)) != 0 && (p.revents & POLLOUT) == 0) {
        return -1;
    }
    const ssize_t n =
        ::write(STDOUT_FILENO, data, static_cast<size_t>(std::min<qint64>(size, 4096)));
    if (n < 0) {
        return errno == EAGAIN || errno == EINTR ? 0 : -1;
    }
    return n;
}

int terminalColumns() {
    struct winsize ws {};
    // A terminal may report a width of 0, which is treated like no terminal.
    if (windowSize(&ws) && ws.ws_col > 0) {
        return ws.ws_col;
    }
    return 100;
}

int terminalRows() {
    struct winsize ws {};
    if (windowSize(&ws) && ws.ws_row > 0) {
        return ws.ws_row;
    }
    return 24;
}

TerminalResize::TerminalResize(std::function<void()> onResize) : onResize_(std::move(onResize)) {
    if (!openSignalPipe(g_resizePipe)) {
        return;
    }
    auto notifier = std::make_unique<QSocketNotifier>(g_resizePipe[0], QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, [this] {
        unsigned char byte = 0;
        // Emptied completely, or the notifier would fire again for the bytes left over.
        while (::read(g_resizePipe[0], &byte, 1) == 1) {
        }
        if (onResize_) {
            onResize_(); // once for a burst of size changes
        }
    });
    watcher_ = std::move(notifier);
    // The handler goes in last, when pipe and notifier are ready for its bytes. SA_RESTART lets
    // restartable system calls go on after a resize instead of failing with EINTR.
    struct sigaction action {};
    action.sa_handler = onResizeSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &action, nullptr);
}

TerminalResize::~TerminalResize() {
    // watcher_ is set only where the handler was installed. The pipe stays open for the next
    // object.
    if (watcher_) {
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        sigaction(SIGWINCH, &action, nullptr);
    }
}

StopSignals::StopSignals(std::function<void(int)> onStop) : onStop_(std::move(onStop)) {
    if (!openSignalPipe(g_signalPipe)) {
        return;
    }
    auto notifier = std::make_unique<QSocketNotifier>(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, [this] {
        unsigned char byte = 0;
        // Of several signals the last one read is delivered: bytes 2 and 15 give 15. With nothing
        // to read, the value already in signal_ is delivered again.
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
