// Byte helpers of the test suites, and replies a test hands to DataCom, made
// by hand: no driver code builds them.
#ifndef TALMO_TESTS_SUPPORT_TEST_BYTES_H
#define TALMO_TESTS_SUPPORT_TEST_BYTES_H

#include "Talmo_Vudivoru.h"

#include <QByteArray>

#include <initializer_list>

namespace talmo::test {

// The bytes of the values, each taken as its low 8 bits.
inline QByteArray bytes(std::initializer_list<int> values) {
    QByteArray out;
    for (int v : values) {
        out.append(static_cast<char>(v));
    }
    return out;
}

// The bytes of hexadecimal text; spaces between the digits are skipped
// ("02 30 31" and "023031" alike).
inline QByteArray hex(const char* text) {
    return QByteArray::fromHex(QByteArray(text));
}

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

// A sound reply: ACK, six characters the driver does not read, the data
// characters, ETX and the checksum over bytes 1 to ETX.
inline QByteArray replyWith(const QByteArray& dataChars) {
    QByteArray reply("\x06"
                     "010000",
                     7);
    reply.append(dataChars);
    reply.append('\x03');
    return withChecksum(reply);
}

// A sound reply of the right length for `frame`, its data characters `fill`.
inline QByteArray goodReply(const ComFrame& frame, char fill = '0') {
    return replyWith(QByteArray(frame.dataLength, fill));
}

// A screen item for ReCreatReadVarList: register type text, start, count.
inline ComReadItem readItem(const char* regType, int address, int count) {
    ComReadItem i{};
    i.regType = QString::fromLatin1(regType);
    i.address = address;
    i.count = count;
    return i;
}

} // namespace talmo::test

#endif
