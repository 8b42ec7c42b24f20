// Invariants of the link that every fuzz target and stress test checks,
// written from the frame layout, independently of the driver's own framing
// code.
#ifndef TALMO_FUZZ_FRAME_CHECKS_H
#define TALMO_FUZZ_FRAME_CHECKS_H

#include "Talmo_Vudivoru.h"

#include <QByteArray>

#include <cstdint>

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
