// The link as the communication loop uses it: a byte pipe with time-outs and a
// clock. The serial port implements it for real use; tests put in their own.
#ifndef TALMO_HOST_TRANSPORT_H
#define TALMO_HOST_TRANSPORT_H

#include "link_io.h"

#include <QtGlobal>

#include <chrono>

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

// std::chrono's steady clock: one clock_gettime a reading (the loop reads it
// several times an exchange).
class SteadyClock : public Clock {
public:
    qint64 nowMs() const override {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - start_)
            .count();
    }

private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

} // namespace talmo::host

#endif
