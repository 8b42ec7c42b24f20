// Invariants of the link that every fuzz target and stress test checks,
// written from the frame layout, independently of the driver's own framing
// code.
#ifndef TALMO_FUZZ_FRAME_CHECKS_H
#define TALMO_FUZZ_FRAME_CHECKS_H

#include "Talmo_Vudivoru.h"

#include <QByteArray>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

namespace talmo::fuzz {

inline char upperHex(unsigned v) {
    return "0123456789ABCDEF"[v & 0xF];
}

// The low 8 bits of the sum of bytes from..toInclusive.
inline uint8_t byteSum(const QByteArray& bytes, int from, int toInclusive) {
    unsigned sum = 0;
    for (int i = from; i <= toInclusive; ++i) {
        sum += static_cast<uint8_t>(bytes.at(i));
    }
    return static_cast<uint8_t>(sum);
}

// Lead byte at 0, ETX three from the end, and the two upper-case checksum
// digits of bytes 1..ETX at the end.
inline bool framedWithChecksum(const QByteArray& bytes, char lead) {
    const int n = static_cast<int>(bytes.size());
    if (n < 5 || bytes.at(0) != lead || bytes.at(n - 3) != 0x03) {
        return false;
    }
    const uint8_t sum = byteSum(bytes, 1, n - 3);
    return bytes.at(n - 2) == upperHex(sum >> 4) && bytes.at(n - 1) == upperHex(sum);
}

// What every frame the driver hands out must satisfy. Returns a short reason,
// or null when the frame is sound.
inline const char* frameFault(const ComFrame& f) {
    if (f.requestLength != f.request.size()) {
        return "requestLength differs from the size of request";
    }
    if (!framedWithChecksum(f.request, 0x02)) {
        return "request is not STX ... ETX with a correct checksum";
    }
    // The station travels in two digits: the low 8 bits of the variable's.
    const auto station = static_cast<unsigned>(f.var.station);
    if (f.request.at(1) != upperHex(station >> 4) || f.request.at(2) != upperHex(station)) {
        return "request's station digits are not the low 8 bits of the variable's station";
    }
    // In 32-bit words, as the host reads them: for a count beyond what the
    // request's two count digits carry, both lengths wrap alike.
    if (static_cast<uint32_t>(f.replyLength) != 10u + static_cast<uint32_t>(f.dataLength)) {
        return "replyLength is not 10 + dataLength";
    }
    return nullptr;
}

// 1 good, 0 retried, or a status number of the table: 11-22 bad reply, 41-52
// no reply, 71-82 wrong length.
inline bool isDataComResult(int r) {
    return r == 0 || r == 1 || (r >= 11 && r <= 22) || (r >= 41 && r <= 52) || (r >= 71 && r <= 82);
}

// The status offset of a variable: id1 when it is 0..11, else 0.
inline int statusOffsetOf(const ComVar& var) {
    return (var.id1 >= 0 && var.id1 <= 11) ? var.id1 : 0;
}

// A reply the driver must take as the answer to `f`: exactly the frame's reply
// length, ACK ... ETX with the correct upper-case checksum, for a variable that
// reads (0) or writes (1). Whatever the six characters after ACK say: the link
// has no sequence numbers, so a reply meant for another frame passes too.
inline bool goodReply(const ComFrame& f, const QByteArray& reply) {
    return (f.var.direction == 0 || f.var.direction == 1) && reply.size() == f.replyLength &&
           framedWithChecksum(reply, 0x06);
}

// The status number of a reply that is not good: 41 + o for none, 71 + o for
// one of another length, 11 + o for a bad one.
inline int failureStatus(const ComFrame& f, const QByteArray& reply) {
    const int o = statusOffsetOf(f.var);
    if (reply.isEmpty()) {
        return 41 + o;
    }
    return reply.size() != f.replyLength ? 71 + o : 11 + o;
}

// Whether a failed reply is retried: failCount + 1 is at most retryLimit, a
// negative value of either counting as 0, with no overflow anywhere.
inline bool retriedAfterFailure(int32_t failCount, int32_t retryLimit) {
    return std::max<int64_t>(failCount, 0) + 1 <= std::max<int64_t>(retryLimit, 0);
}

// The words DataCom reads, as they stood when it was called.
struct RetryWords {
    int32_t failCount;
    int32_t retryLimit;
};
inline RetryWords retryWordsOf(const ComInfo& info) {
    return RetryWords{info.failCount, info.retryLimit};
}

// What DataCom must return for `reply` to the pending frame `f`: 1 for a good
// reply, 0 when a failed one is retried, else the status number.
inline int expectedDataCom(const ComFrame& f, const QByteArray& reply, const RetryWords& words) {
    if (goodReply(f, reply)) {
        return 1;
    }
    return retriedAfterFailure(words.failCount, words.retryLimit) ? 0 : failureStatus(f, reply);
}

// failCount after a failed reply: one more (from 0 for a negative count) when
// retried, 0 when abandoned.
inline int32_t failCountAfterFailure(const RetryWords& words) {
    return retriedAfterFailure(words.failCount, words.retryLimit) ? std::max(words.failCount, 0) + 1
                                                                  : 0;
}

// How DataCom's `result` for `reply` to `f`, called with `words`, differs
// from what they call for; empty when it does not. `failCountNow` is failCount
// after the call, checked after a failure (null: something else may have
// written it since).
inline std::string dataComFault(const ComFrame& f, const QByteArray& reply, const RetryWords& words,
                                int result, const int32_t* failCountNow) {
    char text[200];
    const int expected = expectedDataCom(f, reply, words);
    if (result != expected) {
        std::snprintf(text, sizeof text,
                      "DataCom gave %d for a reply of %d bytes (frame expects %d, failCount %d, "
                      "retryLimit %d), not %d",
                      result, static_cast<int>(reply.size()), f.replyLength, words.failCount,
                      words.retryLimit, expected);
        return text;
    }
    if (result != 1 && failCountNow != nullptr && *failCountNow != failCountAfterFailure(words)) {
        std::snprintf(text, sizeof text,
                      "failCount %d after a failure at failCount %d, retryLimit %d", *failCountNow,
                      words.failCount, words.retryLimit);
        return text;
    }
    return std::string();
}

// A well-formed reply of `length` bytes: ACK, six characters, the data
// characters, ETX and the checksum. Missing data characters are '0'.
inline QByteArray soundReply(int length, const QByteArray& dataChars, char fill = '0') {
    QByteArray r;
    if (length < 5) {
        return r;
    }
    r.append(char(0x06));
    r.append("0151", 4);
    r.append("00", 2);
    for (int i = 0; r.size() < length - 3; ++i) {
        r.append(i < dataChars.size() ? dataChars.at(i) : fill);
    }
    r.truncate(length - 3);
    r.append(char(0x03));
    const uint8_t sum = byteSum(r, 1, static_cast<int>(r.size()) - 1);
    r.append(upperHex(sum >> 4));
    r.append(upperHex(sum));
    return r;
}

} // namespace talmo::fuzz

#endif
