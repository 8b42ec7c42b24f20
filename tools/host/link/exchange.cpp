#include "exchange.h"

#include <algorithm>

namespace talmo::host {

namespace {

// A line that keeps chattering must not hold the loop forever: after this many
// restarts of the quiet time the request goes out anyway.
constexpr int kMaxQuietRestarts = 8;

} // namespace

IoStatus collectBytes(Transport& link, const Clock& clock, QByteArray& out, int wanted,
                      qint64 startMs, int timeoutMs, int charGapMs, qint64* firstByteMs,
                      int characterUs, qint64* endMs) {
    // One reading of the clock after each wait serves the next wait, the
    // first byte's time and the end; the first wait counts from startMs.
    qint64 now = startMs;
    IoStatus result = IoStatus::Ok;
    bool grew = false; // the last read brought bytes
    while (out.size() < wanted) {
        if (grew && characterUs > 0) {
            // The missing characters come one character time apart at best.
            const long long restUs = static_cast<long long>(wanted - out.size()) * characterUs;
            const long long leftUs = (startMs + timeoutMs - now) * 1000;
            link.hold(std::min(restUs, leftUs));
            now = clock.nowMs();
        }
        qint64 wait = startMs + timeoutMs - now;
        if (!out.isEmpty() && charGapMs > 0) {
            // Once the reply has begun, a long silence ends it early.
            wait = std::min<qint64>(wait, charGapMs);
        }
        if (wait < 0) {
            wait = 0;
        }
        const int before = static_cast<int>(out.size());
        const IoStatus status = link.read(out, wanted - before, static_cast<int>(wait));
        now = clock.nowMs();
        if (status == IoStatus::Lost) {
            result = IoStatus::Lost;
            break;
        }
        if (before == 0 && !out.isEmpty() && firstByteMs != nullptr) {
            *firstByteMs = now;
        }
        if (out.size() == before && (status == IoStatus::TimedOut || wait == 0)) {
            result = IoStatus::TimedOut;
            break;
        }
        grew = out.size() > before;
    }
    if (endMs != nullptr) {
        *endMs = now;
    }
    return result;
}

ExchangeResult runExchange(Transport& link, const Clock& clock, const QByteArray& request,
                           int replyLength, const ExchangeTiming& timing, qint64 lastTrafficMs,
                           QByteArray replyBuffer, ExchangeSteps* steps) {
    ExchangeResult result;
    result.reply = std::move(replyBuffer);
    result.reply.resize(0); // keeps its room when no one else holds it

    // Quiet time: the line must have been silent for frameGapMs, or for the
    // guard after a reply given up on. Bytes that arrive meanwhile are
    // dropped and the quiet time starts again.
    const int quietMs = std::max(timing.frameGapMs, timing.guardMs);
    if (steps != nullptr && timing.guardMs > 0) {
        steps->quietLine(quietMs);
    }
    if (quietMs > 0) {
        qint64 quietSince = lastTrafficMs;
        for (int restarts = 0; restarts <= kMaxQuietRestarts;) {
            const qint64 remaining = quietSince + quietMs - clock.nowMs();
            if (remaining <= 0) {
                break;
            }
            QByteArray noise;
            const IoStatus status = link.read(noise, 4096, static_cast<int>(remaining));
            if (status == IoStatus::Lost) {
                result.lost = true;
                return result;
            }
            if (!noise.isEmpty()) {
                if (result.firstStrayMs < 0) {
                    result.firstStrayMs = clock.nowMs();
                }
                result.strayBytes += static_cast<int>(noise.size());
                quietSince = clock.nowMs();
                ++restarts;
            }
        }
    }

    // Whatever is waiting now answers nothing we are about to ask.
    const int waiting = link.discardInput();
    if (waiting > 0 && result.firstStrayMs < 0) {
        result.firstStrayMs = clock.nowMs();
    }
    result.strayBytes += waiting;

    if (steps != nullptr) {
        steps->sending();
    }
    result.startedMs = clock.nowMs();
    if (link.write(request, timing.writeTimeoutMs) == IoStatus::Lost) {
        result.lost = true;
        result.finishedMs = clock.nowMs();
        return result;
    }
    result.sent = true;
    qint64 replyStart = clock.nowMs();

    if (timing.localEcho) {
        const IoStatus echo =
            collectBytes(link, clock, result.echo, static_cast<int>(request.size()), replyStart,
                         timing.echoTimeoutMs, timing.charGapMs, nullptr, 0, &replyStart);
        if (echo == IoStatus::Lost) {
            result.lost = true;
            result.finishedMs = replyStart;
            return result;
        }
    }

    const IoStatus status = collectBytes(
        link, clock, result.reply, replyLength, replyStart, timing.replyTimeoutMs, timing.charGapMs,
        &result.firstReplyByteMs, timing.characterUs, &result.finishedMs);
    result.lost = status == IoStatus::Lost;
    result.replyTimedOut = status == IoStatus::TimedOut;
    result.earlyReply = timing.earliestReplyMs > 0 && result.firstReplyByteMs >= 0 &&
                        result.firstReplyByteMs - result.startedMs < timing.earliestReplyMs;
    return result;
}

} // namespace talmo::host
