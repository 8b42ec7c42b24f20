// How the serving loop is told to stop: notify() may be called from any
// thread and from a signal handler. On POSIX systems it also writes to a
// self-pipe whose read side the poll loop waits on (fd()), so a stop is seen
// at once; elsewhere the loop looks at requested() between short waits.
#ifndef TALMO_PLCSIM_STOP_SIGNAL_H
#define TALMO_PLCSIM_STOP_SIGNAL_H

#include <atomic>

namespace talmo::sim {

class StopSignal {
public:
    StopSignal();
    // Closes the pipe on POSIX systems; elsewhere there is nothing to close.
    ~StopSignal(); // NOLINT(performance-trivially-destructible)
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    bool valid() const;
    // The pipe's read side, readable once notified; -1 where there is none.
    int fd() const { return fds_[0]; }
    void notify(); // async-signal-safe
    bool requested() const { return requested_.load(); }
    void reset(); // drains the pipe, for reuse after a stop

    // Makes SIGINT and SIGTERM notify `stop` (and, on POSIX systems, a
    // closed line's SIGPIPE harmless). One at a time; null: no one.
    static void notifyOnTermination(StopSignal* stop);

private:
    int fds_[2] = {-1, -1};
    std::atomic<bool> requested_{false};
};

} // namespace talmo::sim

#endif
