// Replies a test hands to DataCom, made by hand: no driver code builds them.
#ifndef TALMO_TESTS_DRIVER_REPLIES_H
#define TALMO_TESTS_DRIVER_REPLIES_H

#include "Talmo_Vudivoru.h"

#include <QByteArray>

namespace talmo::test {

// Appends the two checksum digits over bytes 1 to the end.
inline QByteArray withChecksum(QByteArray frame) {
    unsigned sum = 0;
    for (int i = 1; i < frame.size(); ++i) {
        sum += static_cast<unsigned char>(frame.at(i));
    }
    static const char digits[] = "0123456789ABCDEF";
    frame.append(digits[(sum >> 4) & 0xF]);
    frame.append(digits[sum & 0xF]);
    return frame;
}

// A sound reply of the right length for `frame`, its data characters `fill`.
inline QByteArray goodReply(const ComFrame& frame, char fill = '0') {
    QByteArray reply("\x06"
                     "010000",
                     7);
    reply.append(QByteArray(frame.dataLength, fill));
    reply.append('\x03');
    return withChecksum(reply);
}

} // namespace talmo::test

#endif
