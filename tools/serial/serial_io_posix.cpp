// The posix back end: the port's bytes move through its descriptor with plain
// write, poll and read, three system calls an exchange.
#include "serial_backend.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

namespace talmo::tools {

namespace {

// One read takes at most this much; a read that brings less has emptied the
// port's input.
constexpr size_t kReadChunk = 4096;

using Steady = std::chrono::steady_clock;

// Steady::now() without the call around it: libstdc++'s steady clock is
// CLOCK_MONOTONIC, read here directly (an exchange takes three readings).
Steady::time_point steadyNow() {
#if defined(__GLIBCXX__) && defined(CLOCK_MONOTONIC)
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return Steady::time_point(std::chrono::duration_cast<Steady::duration>(
        std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
#else
    return Steady::now();
#endif
}

// Milliseconds from now to `deadline`, rounded up, at least 0.
int msUntil(Steady::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steadyNow());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

class PosixBackend : public SerialBackend {
public:
    explicit PosixBackend(const SerialSettings& settings)
        : characterTime_(std::max<long long>(1, wireTimeUs(settings, 1))) {}

    void attach(QSerialPort& port) override;
    void detach() override;
    IoStatus write(const QByteArray& bytes, int timeoutMs) override;
    IoStatus read(QByteArray& out, int maxBytes, int timeoutMs) override;
    int discardInput() override;
    QString lastError() const override { return lastError_; }
    int descriptor() const override { return fd_; }

private:
    enum class Fill { Bytes, Empty, Lost };
    // One read of what the port holds into buffer_, which must be empty
    // (never blocks).
    Fill fill();
    // Waits until the port has input or `timeoutMs` have passed.
    IoStatus waitReadable(int timeoutMs);
    // Moves at most maxBytes of buffer_ to out; false when it is empty.
    bool takeExtra(QByteArray& out, int maxBytes);
    IoStatus lost(int err);

    int fd_ = -1;
    QString lastError_;
    // What the last read brought: [from_, to_) not handed out yet (the rest
    // of a read that brought more than was asked for). A plain buffer, so a
    // reply is copied once, into the caller's bytes.
    std::array<char, kReadChunk> buffer_{};
    size_t from_ = 0;
    size_t to_ = 0;
    // When a read last found the port's input empty (it returned fewer bytes
    // than it asked for); valid while emptySeen_.
    Steady::time_point emptyAt_{};
    bool emptySeen_ = false;
    std::chrono::microseconds characterTime_;
};

void PosixBackend::attach(QSerialPort& port) {
    fd_ = static_cast<int>(port.handle());
    lastError_.clear();
    // QSerialPort opens the port non-blocking; the loop relies on it.
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) == 0) {
        ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    }
    from_ = to_ = 0;
    emptySeen_ = false;
}

void PosixBackend::detach() {
    fd_ = -1;
    from_ = to_ = 0;
    emptySeen_ = false;
}

IoStatus PosixBackend::lost(int err) {
    lastError_ = err != 0 ? QString::fromLocal8Bit(std::strerror(err))
                          : QStringLiteral("the device hung up");
    return IoStatus::Lost;
}

IoStatus PosixBackend::write(const QByteArray& bytes, int timeoutMs) {
    // Set when the output buffer first turns out full (rarely: it usually
    // takes a whole request at once).
    Steady::time_point deadline{};
    bool waited = false;
    const char* next = bytes.constData();
    size_t left = static_cast<size_t>(bytes.size());
    while (left > 0) {
        // Usually one call: the port's output buffer takes a whole request.
        const ssize_t n = ::write(fd_, next, left);
        if (n > 0) {
            next += n;
            left -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            return lost(errno);
        }
        // The output buffer is full: wait until it takes more.
        if (!waited) {
            deadline = steadyNow() + std::chrono::milliseconds(timeoutMs);
            waited = true;
        }
        pollfd p{fd_, POLLOUT, 0};
        const int ready = ::poll(&p, 1, msUntil(deadline));
        if (ready == 0) {
            return IoStatus::TimedOut;
        }
        if (ready < 0 && errno != EINTR) {
            return lost(errno);
        }
        if (ready > 0 && (p.revents & POLLOUT) == 0) {
            return lost(0); // POLLHUP, POLLERR or POLLNVAL
        }
    }
    return IoStatus::Ok;
}

IoStatus PosixBackend::waitReadable(int timeoutMs) {
    const Steady::time_point deadline = steadyNow() + std::chrono::milliseconds(timeoutMs);
    int waitMs = timeoutMs; // the whole wait first; what is left after a signal
    for (;;) {
        pollfd p{fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, waitMs);
        if (ready > 0) {
            // A hang-up with input left still reads the input first.
            return (p.revents & POLLIN) != 0 ? IoStatus::Ok : lost(0);
        }
        if (ready == 0) {
            return IoStatus::TimedOut;
        }
        if (errno != EINTR) {
            return lost(errno);
        }
        waitMs = msUntil(deadline);
    }
}

PosixBackend::Fill PosixBackend::fill() {
    from_ = to_ = 0;
    for (;;) {
        const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
        if (n > 0) {
            to_ = static_cast<size_t>(n);
            emptySeen_ = to_ < buffer_.size();
            emptyAt_ = steadyNow();
            return Fill::Bytes;
        }
        // With the VMIN 0 and VTIME 0 that QSerialPort sets, an empty port
        // reads 0 bytes; without them, EAGAIN.
        if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
            emptySeen_ = true;
            emptyAt_ = steadyNow();
            return Fill::Empty;
        }
        if (errno != EINTR) {
            lost(errno);
            return Fill::Lost;
        }
    }
}

bool PosixBackend::takeExtra(QByteArray& out, int maxBytes) {
    if (from_ >= to_ || maxBytes <= 0) {
        return from_ < to_;
    }
    const size_t n = std::min(to_ - from_, static_cast<size_t>(maxBytes));
    // resize and copy: QByteArray::append goes through insert, several times
    // the instructions for the few dozen bytes of a reply.
    const qsizetype at = out.size();
    out.resize(at + static_cast<qsizetype>(n));
    std::memcpy(out.data() + at, buffer_.data() + from_, n);
    from_ += n;
    return true;
}

IoStatus PosixBackend::read(QByteArray& out, int maxBytes, int timeoutMs) {
    if (takeExtra(out, maxBytes)) {
        return IoStatus::Ok;
    }
    // Wait first: the reply to a request just written is not there yet, and
    // a read of an empty port would be a call for nothing.
    if (timeoutMs > 0) {
        const IoStatus waited = waitReadable(timeoutMs);
        if (waited != IoStatus::Ok) {
            return waited;
        }
    }
    switch (fill()) {
    case Fill::Bytes:
        takeExtra(out, maxBytes);
        return IoStatus::Ok;
    case Fill::Empty:
        // Readable, yet nothing to read: the other end hung up.
        return timeoutMs > 0 ? lost(0) : IoStatus::TimedOut;
    case Fill::Lost:
        break;
    }
    return IoStatus::Lost;
}

int PosixBackend::discardInput() {
    // What the last read brought past the reply answers nothing to come.
    int dropped = static_cast<int>(to_ - from_);
    from_ = to_ = 0;
    // A read that came back short emptied the port. If that was less than one
    // character time ago, only the driver's own work (microseconds) has run
    // since, and the port is not asked again: a character arriving in that
    // window would have been on its way already, like one arriving between a
    // last check and the write, which no host can tell from the reply. After
    // a reply that timed out, an idle wait or a slow trace line, whatever came
    // meanwhile is read and dropped.
    if (emptySeen_ && steadyNow() - emptyAt_ < characterTime_) {
        return dropped;
    }
    while (fill() == Fill::Bytes) {
        dropped += static_cast<int>(to_);
        from_ = to_ = 0;
        if (emptySeen_) {
            break;
        }
    }
    return dropped;
}

} // namespace

std::unique_ptr<SerialBackend> makePosixBackend(const SerialSettings& settings) {
    return std::make_unique<PosixBackend>(settings);
}

} // namespace talmo::tools
