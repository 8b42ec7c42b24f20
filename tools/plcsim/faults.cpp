#include "faults.h"

#include "plc_model.h"

#include <QStringList>

namespace talmo::sim {

namespace {

// Offset of the first data character of a reply: ACK and six characters.
constexpr int kReplyDataAt = 7;

} // namespace

bool FaultOptions::any() const {
    return drop > 0 || corrupt > 0 || shortReply > 0 || longReply > 0 || late > 0 || lowerCase > 0;
}

QString FaultResult::describe() const {
    QStringList parts;
    if (dropped) {
        parts << QStringLiteral("drop");
    }
    if (corrupted) {
        parts << QStringLiteral("corrupt@%1").arg(corruptedAt);
    }
    if (shortened) {
        parts << QStringLiteral("short");
    }
    if (lengthened) {
        parts << QStringLiteral("long");
    }
    if (lowerCased) {
        parts << QStringLiteral("lower-case");
    }
    if (delayMs > 0) {
        parts << QStringLiteral("late %1 ms").arg(delayMs);
    }
    return parts.join(QStringLiteral(", "));
}

FaultInjector::FaultInjector(const FaultOptions& options) : options_(options), rng_(options.seed) {}

double FaultInjector::uniform() {
    return static_cast<double>(rng_() >> 11) * (1.0 / 9007199254740992.0); // 2^53
}

FaultResult FaultInjector::apply(const QByteArray& reply) {
    // Eight draws per reply whatever the options, so that one fault's
    // probability never shifts the draws of another.
    const bool drop = uniform() < options_.drop;
    const bool corrupt = uniform() < options_.corrupt;
    const bool shortReply = uniform() < options_.shortReply;
    const bool longReply = uniform() < options_.longReply;
    const bool late = uniform() < options_.late;
    const bool lowerCase = uniform() < options_.lowerCase;
    const uint64_t positionDraw = rng_();
    const uint64_t digitDraw = rng_();

    FaultResult result;
    if (drop) {
        result.dropped = true;
        return result;
    }
    QByteArray bytes = reply;
    const int n = static_cast<int>(bytes.size());
    const bool framed = n >= 10 && bytes.at(n - 3) == kEtx;

    if (corrupt && framed) {
        // Candidates: data characters 7 .. n-4, then the checksum digits n-2, n-1.
        const int dataChars = n - 3 - kReplyDataAt;
        const int candidates = dataChars + 2;
        const int pick = static_cast<int>(positionDraw % static_cast<uint64_t>(candidates));
        const int at = pick < dataChars ? kReplyDataAt + pick : n - 2 + (pick - dataChars);
        const int old = hexValue(bytes.at(at));
        // One of the fifteen other digits (any digit when the old one is none).
        const int step = 1 + static_cast<int>(digitDraw % 15);
        bytes[at] = hexDigit(old < 0 ? step : (old + step) % 16);
        result.corrupted = true;
        result.corruptedAt = at;
    }
    if (lowerCase && framed) {
        for (int at = n - 2; at < n; ++at) {
            const char c = bytes.at(at);
            if (c >= 'A' && c <= 'F') {
                bytes[at] = static_cast<char>(c - 'A' + 'a');
                result.lowerCased = true;
            }
        }
    }
    if (shortReply && n > 0) {
        bytes.chop(1);
        result.shortened = true;
    } else if (longReply && framed) {
        bytes.insert(n - 3, bytes.at(n - 4));
        result.lengthened = true;
    }
    if (late) {
        result.delayMs = options_.lateMs;
    }
    result.bytes = bytes;
    return result;
}

} // namespace talmo::sim
