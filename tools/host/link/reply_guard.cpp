#include "reply_guard.h"

#include "link_timing.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace talmo::host {

namespace {

constexpr char kAck = 0x06;
constexpr char kNak = 0x15;

} // namespace

bool echoMatches(const QByteArray& request, const QByteArray& reply) {
    // Compared in place: this runs for every good reply.
    return request.size() >= 5 && reply.size() >= 5 &&
           std::memcmp(reply.constData() + 1, request.constData() + 1, 4) == 0;
}

QByteArray asBadReply(QByteArray reply) {
    if (!reply.isEmpty() && reply.at(0) == kAck) {
        reply[0] = kNak;
    }
    return reply;
}

// ---- EchoCheck ------------------------------------------------------------------------

EchoCheck::EchoCheck(EchoMode mode)
    : state_(mode == EchoMode::On    ? State::On
             : mode == EchoMode::Off ? State::Off
                                     : State::Learning) {}

QString EchoCheck::describe() const {
    switch (state_) {
    case State::On:
        return QStringLiteral("on");
    case State::Off:
        return QStringLiteral("off");
    case State::Learning:
        break;
    }
    return QStringLiteral("auto (on once replies show the echo)");
}

QString EchoCheck::noteGood(const QByteArray& request, const QByteArray& reply) {
    if (state_ != State::Learning) {
        return {};
    }
    if (echoMatches(request, reply)) {
        state_ = State::On;
        return QStringLiteral("replies echo the request's station and command: echo check on");
    }
    if (++missedInARow_ >= kMissesForOff) {
        state_ = State::Off;
        return QStringLiteral("replies do not echo the request's station and command: echo "
                              "check off");
    }
    return {};
}

// ---- ReplyFloor -------------------------------------------------------------------------

namespace {

// A good reply that began this much before its request's wire time was over
// shows that the line is not paced at the baud rate.
constexpr double kUnpacedBelowMs = 1.0;

} // namespace

namespace {

double turnaroundOf(qint64 delayMs, long long requestWireUs) {
    return static_cast<double>(delayMs) - static_cast<double>(requestWireUs) / 1000.0;
}

} // namespace

void ReplyFloor::add(double turnaroundMs) {
    // The window's summary (how many began after their wire time, the least
    // turnaround of those) is kept as replies come and go, so that the floor
    // of every request is read without a walk over the window; only when the
    // reply leaving it held the least is the window walked again.
    Seen& slot = seen_[static_cast<size_t>(next_)];
    bool rescan = false;
    if (count_ == kWindow && slot.afterWire) {
        --afterCount_;
        rescan = slot.turnaroundMs <= leastMs_;
    }
    slot = Seen{turnaroundMs, turnaroundMs >= -kUnpacedBelowMs};
    next_ = (next_ + 1) % kWindow;
    count_ = std::min(count_ + 1, kWindow);
    if (slot.afterWire) {
        leastMs_ = afterCount_ == 0 ? turnaroundMs : std::min(leastMs_, turnaroundMs);
        ++afterCount_;
    }
    if (rescan) {
        bool any = false;
        for (int i = 0; i < count_; ++i) {
            const Seen& r = seen_[static_cast<size_t>(i)];
            if (r.afterWire) {
                leastMs_ = any ? std::min(leastMs_, r.turnaroundMs) : r.turnaroundMs;
                any = true;
            }
        }
    }
}

bool ReplyFloor::paced() const {
    return count_ < 2 || 2 * afterCount_ >= count_;
}

int ReplyFloor::earliestMs(long long requestWireUs) const {
    if (afterCount_ == 0 || !paced()) {
        return -1;
    }
    const double floorMs = static_cast<double>(requestWireUs) / 1000.0 + std::max(leastMs_, 0.0);
    // (The nanosecond keeps 17.0 from rounding down to 16.)
    const int earliest = static_cast<int>(std::floor(floorMs + 1e-6)) - kToleranceMs;
    return earliest > 0 ? earliest : -1;
}

void ReplyFloor::noteGood(qint64 delayMs, long long requestWireUs) {
    droppedInARow_ = 0;
    if (delayMs >= 0) {
        add(turnaroundOf(delayMs, requestWireUs));
    }
}

bool ReplyFloor::noteEarly(qint64 delayMs, long long requestWireUs) {
    if (++droppedInARow_ >= kEarlyToForget) {
        reset();
        return true;
    }
    if (delayMs < 0) {
        return false;
    }
    const int before = earliestMs(requestWireUs);
    add(turnaroundOf(delayMs, requestWireUs));
    const int after = earliestMs(requestWireUs);
    return before > 0 && after < before;
}

// ---- LateReplyGuard ---------------------------------------------------------------------

LateReplyGuard::LateReplyGuard(int quietMs, int maxRaiseMs, int firstContactQuietMs)
    : quietMs_(std::max(quietMs, 1)), maxRaiseMs_(std::max(maxRaiseMs, 0)),
      firstContactQuietMs_(firstContactQuietMs < 0 ? quietMs_ : firstContactQuietMs) {}

int LateReplyGuard::quietBeforeNextMs() const {
    if (gaveUp_) {
        const int base = seenGood_ ? quietMs_ : firstContactQuietMs_;
        return std::min(base + lateBeyondMs_, kMaxQuietMs);
    }
    if (settling_) {
        return std::min(quietMs_ + std::max(last_.turnaroundMs, 0) + kWakeSlackMs, kMaxQuietMs);
    }
    return 0;
}

void LateReplyGuard::noteExchange(const Exchange& e) {
    settling_ = e.good && gaveUp_;
    gaveUp_ = !e.good;
    seenGood_ = seenGood_ || e.good;
    if (gaveUp_) {
        givenUp_ = e;
    }
    last_ = e;
}

bool LateReplyGuard::noteStray(qint64 firstMs, int* raisedBy) {
    *raisedBy = 0;
    if (settling_) {
        // These bytes answer the request before; the reply it took answered
        // the one given up on. How late that one was is not known (a relay
        // may have held it until the next request came): nothing is learned,
        // and this quiet line catches the next such reply as it did this one.
        return true;
    }
    if (!gaveUp_) {
        return false;
    }
    // How long after its request the late reply began.
    const qint64 lateness = std::max<qint64>(firstMs - givenUp_.startedMs, 0);
    // The time-out that would have taken the late reply whole also covers its
    // wire time and a gap.
    const qint64 needed = lateness + givenUp_.replyWireMs + quietMs_ - givenUp_.baseTimeoutMs;
    const int raise =
        static_cast<int>(std::clamp<qint64>(needed, 0, static_cast<qint64>(maxRaiseMs_)));
    if (raise > raiseMs_) {
        *raisedBy = raise - raiseMs_;
        raiseMs_ = raise;
    }
    const qint64 beyond = lateness - (givenUp_.baseTimeoutMs + raiseMs_);
    lateBeyondMs_ =
        std::max(lateBeyondMs_, static_cast<int>(std::clamp<qint64>(beyond, 0, kMaxQuietMs)));
    return true;
}

} // namespace talmo::host
