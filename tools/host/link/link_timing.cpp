#include "link_timing.h"

#include <algorithm>

namespace talmo::host {

long long exchangeWireTimeUs(const SerialSettings& s, int requestLength, int replyLength) {
    return wireTimeUs(s, static_cast<long long>(requestLength) + replyLength);
}

int replyTimeoutMs(const SerialSettings& s, int requestLength, int replyLength) {
    const long long us = exchangeWireTimeUs(s, requestLength, replyLength);
    return static_cast<int>((us + 999) / 1000) + kReplyMarginMs;
}

ReplyMargin::ReplyMargin(const SerialSettings& s, int minTimeoutMs)
    : wire_(s), minTimeoutMs_(minTimeoutMs),
      charactersMs_(static_cast<int>((wireTimeUs(s, kMarginCharacters) + 999) / 1000)) {}

int ReplyMargin::timeoutMs(int requestLength, int replyLength) const {
    const long long us = wire_.us(static_cast<long long>(requestLength) + replyLength);
    const int derived = static_cast<int>((us + 999) / 1000) + marginMs();
    return std::max(derived, minTimeoutMs_);
}

void ReplyMargin::noteGood(qint64 elapsedMs, int requestLength, int replyLength) {
    const long long wireMs = wire_.us(static_cast<long long>(requestLength) + replyLength) / 1000;
    const int excess = static_cast<int>(std::clamp<qint64>(elapsedMs - wireMs, 0, 60000));
    // At least a millisecond at a time: a small turnaround must fade too.
    turnaroundMs_ =
        measured_ ? std::max(excess, turnaroundMs_ - (turnaroundMs_ + 15) / 16) : excess;
    measured_ = true;
}

int charGapMs(const SerialSettings& s) {
    const long long us = wireTimeUs(s, 10);
    return std::max(kMinCharGapMs, static_cast<int>((us + 999) / 1000));
}

int lineQuietMs(const SerialSettings& s) {
    return static_cast<int>((wireTimeUs(s, kQuietCharacters) + 999) / 1000);
}

} // namespace talmo::host
