// The link as the communication loop uses it: a byte pipe with time-outs and a
// clock. The serial port implements it for real use; tests put in their own.
#ifndef TALMO_HOST_TRANSPORT_H
#define TALMO_HOST_TRANSPORT_H

#include "link_io.h"

#include <QElapsedTimer>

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

class SteadyClock : public Clock {
public:
    SteadyClock() { timer_.start(); }
    qint64 nowMs() const override { return timer_.elapsed(); }

private:
    QElapsedTimer timer_;
};

} // namespace talmo::host

#endif
