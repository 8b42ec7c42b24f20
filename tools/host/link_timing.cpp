#include "link_timing.h"

#include <algorithm>

namespace talmo::host {

QString SerialSettings::describe() const {
    const char parityLetter[] = {'N', 'E', 'O', 'M', 'S'};
    const char* stop = stopBits == StopBits::One ? "1" : (stopBits == StopBits::Two ? "2" : "1.5");
    return QStringLiteral("%1 %2%3%4")
        .arg(baud)
        .arg(dataBits)
        .arg(QLatin1Char(parityLetter[static_cast<int>(parity)]))
        .arg(QString::fromLatin1(stop));
}

int halfBitsPerCharacter(const SerialSettings& s) {
    const int stopHalfBits =
        s.stopBits == StopBits::One ? 2 : (s.stopBits == StopBits::Two ? 4 : 3);
    return 2 * (1 + s.dataBits + (s.parity == Parity::None ? 0 : 1)) + stopHalfBits;
}

long long wireTimeUs(const SerialSettings& s, long long characters) {
    if (s.baud <= 0 || characters <= 0) {
        return 0;
    }
    // characters x half bits / 2 / baud seconds, in microseconds, rounded up.
    const long long numerator = characters * halfBitsPerCharacter(s) * 1000000LL;
    const long long denominator = 2LL * s.baud;
    return (numerator + denominator - 1) / denominator;
}

long long exchangeWireTimeUs(const SerialSettings& s, int requestLength, int replyLength) {
    return wireTimeUs(s, static_cast<long long>(requestLength) + replyLength);
}

int replyTimeoutMs(const SerialSettings& s, int requestLength, int replyLength) {
    const long long us = exchangeWireTimeUs(s, requestLength, replyLength);
    return static_cast<int>((us + 999) / 1000) + kReplyMarginMs;
}

int charGapMs(const SerialSettings& s) {
    const long long us = wireTimeUs(s, 10);
    return std::max(kMinCharGapMs, static_cast<int>((us + 999) / 1000));
}

} // namespace talmo::host
