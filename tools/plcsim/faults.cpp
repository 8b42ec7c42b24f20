#include "faults.h"

#include "plc_model.h"

#include <QStringList>

namespace talmo::sim {

namespace {

// Offset of the first data character of a reply: ACK and six characters.
constexpr int kReplyDataAt = 7;
// Gives the request generator a sequence of its own from the same seed.
constexpr uint64_t kRequestSeedMix = 0x9E3779B97F4A7C15ULL;
// And the faults that give a reply to another request one of theirs.
constexpr uint64_t kOrderSeedMix = 0xD1B54A32D192ED03ULL;
// Replacement characters of a damaged request: the printable ones.
constexpr int kFirstPrintable = 0x20;
constexpr int kPrintables = 0x7F - kFirstPrintable;

} // namespace

bool FaultOptions::any() const {
    return drop > 0 || corrupt > 0 || shortReply > 0 || longReply > 0 || late > 0 ||
           lowerCase > 0 || damageRequests > 0 || duplicate > 0 || lateReply > 0;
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
    if (duplicated) {
        parts << QStringLiteral("duplicate");
    }
    if (heldForNext) {
        parts << QStringLiteral("late reply");
    }
    return parts.join(QStringLiteral(", "));
}

QString RequestDamage::describe() const {
    return damaged ? QStringLiteral("damaged@%1").arg(damagedAt) : QString();
}

FaultInjector::FaultInjector(const FaultOptions& options)
    : options_(options), rng_(options.seed), requestRng_(options.seed ^ kRequestSeedMix),
      orderRng_(options.seed ^ kOrderSeedMix) {}

double FaultInjector::uniform(std::mt19937_64& rng) {
    return static_cast<double>(rng() >> 11) * (1.0 / 9007199254740992.0); // 2^53
}

FaultInjector::ReplyDraws FaultInjector::drawReply() {
    // Eight draws per reply whatever the options (and two of the order
    // sequence), so that one fault's probability never shifts the draws of
    // another.
    ReplyDraws d{};
    d.drop = uniform(rng_) < options_.drop;
    d.corrupt = uniform(rng_) < options_.corrupt;
    d.shortReply = uniform(rng_) < options_.shortReply;
    d.longReply = uniform(rng_) < options_.longReply;
    d.late = uniform(rng_) < options_.late;
    d.lowerCase = uniform(rng_) < options_.lowerCase;
    d.position = rng_();
    d.digit = rng_();
    // Two more, of their own sequence.
    d.duplicate = uniform(orderRng_) < options_.duplicate;
    d.lateReply = uniform(orderRng_) < options_.lateReply;
    return d;
}

void FaultInjector::skipReply() {
    drawReply();
}

RequestDamage FaultInjector::damageRequest(const QByteArray& request) {
    // Three draws per request whatever the options.
    const bool damage = uniform(requestRng_) < options_.damageRequests;
    const uint64_t positionDraw = requestRng_();
    const uint64_t characterDraw = requestRng_();

    RequestDamage result;
    result.bytes = request;
    const int n = static_cast<int>(request.size());
    if (!damage || n < 2) {
        return result;
    }
    const int at = 1 + static_cast<int>(positionDraw % static_cast<uint64_t>(n - 1));
    const int old = static_cast<unsigned char>(request.at(at)) - kFirstPrintable;
    // One of the other printable characters (any one when the old is none).
    const bool printable = old >= 0 && old < kPrintables;
    const int pick =
        printable ? (old + 1 + static_cast<int>(characterDraw % (kPrintables - 1))) % kPrintables
                  : static_cast<int>(characterDraw % kPrintables);
    result.bytes[at] = static_cast<char>(kFirstPrintable + pick);
    result.damaged = true;
    result.damagedAt = at;
    return result;
}

FaultResult FaultInjector::apply(const QByteArray& reply) {
    const ReplyDraws d = drawReply();
    FaultResult result;
    if (d.drop) {
        result.dropped = true;
        return result;
    }
    QByteArray bytes = reply;
    const int n = static_cast<int>(bytes.size());
    const bool framed = n >= 10 && bytes.at(n - 3) == kEtx;

    if (d.corrupt && framed) {
        // Candidates: data characters 7 .. n-4, then the checksum digits n-2, n-1.
        const int dataChars = n - 3 - kReplyDataAt;
        const int candidates = dataChars + 2;
        const int pick = static_cast<int>(d.position % static_cast<uint64_t>(candidates));
        const int at = pick < dataChars ? kReplyDataAt + pick : n - 2 + (pick - dataChars);
        const int old = hexValue(bytes.at(at));
        // One of the fifteen other digits (any digit when the old one is none).
        const int step = 1 + static_cast<int>(d.digit % 15);
        bytes[at] = hexDigit(old < 0 ? step : (old + step) % 16);
        result.corrupted = true;
        result.corruptedAt = at;
    }
    if (d.lowerCase && framed) {
        for (int at = n - 2; at < n; ++at) {
            const char c = bytes.at(at);
            if (c >= 'A' && c <= 'F') {
                bytes[at] = static_cast<char>(c - 'A' + 'a');
                result.lowerCased = true;
            }
        }
    }
    if (d.shortReply && n > 0) {
        bytes.chop(1);
        result.shortened = true;
    } else if (d.longReply && framed) {
        bytes.insert(n - 3, bytes.at(n - 4));
        result.lengthened = true;
    }
    if (d.late) {
        result.delayMs = options_.lateMs;
    }
    result.heldForNext = d.lateReply;
    result.duplicated = d.duplicate && !d.lateReply;
    result.bytes = bytes;
    return result;
}

} // namespace talmo::sim
