// The good reply a PLC gives to a frame, for the benchmarks: ACK, the
// request's station and command, "00", the data characters (a fixed pattern
// of hexadecimal digits), ETX and the checksum. Header-only, so the programs
// that use the driver library alone (through its exports) have it too.
#ifndef TALMO_BENCH_GOOD_REPLY_H
#define TALMO_BENCH_GOOD_REPLY_H

#include "Talmo_Vudivoru.h"

#include <QByteArray>

namespace talmo::bench {

inline QByteArray goodReplyTo(const ComFrame& frame) {
    constexpr char kHex[] = "0123456789ABCDEF";
    QByteArray reply;
    reply.append('\x06');
    reply.append(frame.request.mid(1, 4)); // station and command of the request
    reply.append("00");
    for (int i = 0; i < frame.dataLength; ++i) {
        reply.append(kHex[(i * 7 + 3) % 16]);
    }
    reply.append('\x03');
    unsigned sum = 0;
    for (int i = 1; i < reply.size(); ++i) {
        sum += static_cast<unsigned char>(reply.at(i));
    }
    reply.append(kHex[(sum >> 4) & 0xF]);
    reply.append(kHex[sum & 0xF]);
    return reply;
}

} // namespace talmo::bench

#endif
