/*
 * Turns byte counts and line settings into wire time, and rounds that up to whole-millisecond
 * time-outs.
 */
#include "link_timing.h"

#include <algorithm>

namespace talmo::host {

long long exchangeWireTimeUs(const SerialSettings& s, int requestLength, int replyLength) {
    return wireTimeUs(s, static_cast<long long>(requestLength) + replyLength);
}

int replyTimeoutMs(const SerialSettings& s, int requestLength, int replyLength) {
    const long long us = exchangeWireTimeUs(s, requestLength, replyLength);
    // Adding 999 before the division rounds up: 2001 us gives 3 ms, 2000 us stays 2.
    return static_cast<int>((us + 999) / 1000) + kReplyMarginMs;
}

int charGapMs(const SerialSettings& s) {
    const long long us = wireTimeUs(s, 10);
    return std::max(kMinCharGapMs, static_cast<int>((us + 999) / 1000));
}

} // namespace talmo::host
