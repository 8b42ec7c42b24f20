// StopSignal on POSIX systems: a non-blocking self-pipe, and sigaction.
#include "stop_signal.h"

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace talmo::sim {

namespace {

std::atomic<StopSignal*> g_onTermination{nullptr};

extern "C" void onTerminationSignal(int) {
    // The pointer stays null until notifyOnTermination has stored a StopSignal; a signal handled
    // with null stored does nothing.
    if (StopSignal* stop = g_onTermination.load()) {
        stop->notify();
    }
}

void setFlags(int fd) {
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) {
        // Non-blocking mode lets notify() return from a signal handler even when the pipe is full,
        // and ends the loop in reset() once the pipe is empty.
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
}

} // namespace

StopSignal::StopSignal() {
    if (pipe(fds_) != 0) {
        // With both ends at -1, valid() is false and notify() still sets the flag.
        fds_[0] = fds_[1] = -1;
        return;
    }
    setFlags(fds_[0]);
    setFlags(fds_[1]);
}

StopSignal::~StopSignal() {
    if (fds_[0] >= 0) {
        close(fds_[0]);
        close(fds_[1]);
    }
}

bool StopSignal::valid() const {
    return fds_[0] >= 0;
}

void StopSignal::notify() {
    // The flag goes first, so whoever the byte wakes finds it set.
    requested_.store(true);
    if (fds_[1] >= 0) {
        const char byte = 1;
        const ssize_t ignored = write(fds_[1], &byte, 1); // a full pipe is still a stop
        (void)ignored;
    }
}

void StopSignal::reset() {
    char buffer[64];
    while (fds_[0] >= 0 && read(fds_[0], buffer, sizeof buffer) > 0) {
    }
    requested_.store(false);
}

void StopSignal::notifyOnTermination(StopSignal* stop) {
    // Stored before the handlers go in, so the first signal already finds its target.
    g_onTermination.store(stop);
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

} // namespace talmo::sim
