// The link as the communication loop uses it: a byte pipe with time-outs and a
// clock. The serial port implements it for real use; tests put in their own.
#ifndef TALMO_HOST_TRANSPORT_H
#define TALMO_HOST_TRANSPORT_H

#include "link_io.h"

#include <QtGlobal>

#include <chrono>
#include <ctime>

namespace talmo::host {

// The byte pipe of the tools' serial layer (link_io.h).
using tools::IoStatus;
using tools::Transport;

// Milliseconds on a monotonic clock.
class Clock {
public:
    virtual ~Clock() = default;
    virtual qint64 nowMs() const = 0;
};

// The monotonic clock: one clock_gettime a reading where there is one (the
// loop reads it several times an exchange, and std::chrono's steady clock is
// the same clock behind one more call), else std::chrono's steady clock.
class SteadyClock : public Clock {
public:
#if defined(CLOCK_MONOTONIC)
    qint64 nowMs() const override {
        return monotonicMs() - startMs_;
    }

private:
    static qint64 monotonicMs() {
        timespec ts{};
        ::clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<qint64>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    }
    qint64 startMs_ = monotonicMs();
#else
    qint64 nowMs() const override {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - start_)
            .count();
    }

private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
#endif
};

} // namespace talmo::host

#endif
