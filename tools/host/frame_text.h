// Frames in words, for --trace and the plan: hexadecimal dumps, the decoded
// fields of requests and replies, and the good reply a PLC would give.
#ifndef TALMO_HOST_FRAME_TEXT_H
#define TALMO_HOST_FRAME_TEXT_H

#include "Talmo_Vudivoru.h"

#include <QByteArray>
#include <QString>

namespace talmo::host {

// "02 30 31 ..."
QString hexBytes(const QByteArray& bytes);
// The bytes as the trace shows them: "<STX>01511C0004<ETX>02", control
// characters of the link by name (<STX> <ETX> <ACK> <NAK>), any other byte
// outside printable ASCII, and '<' and '>', as <0xNN>.
QString readableBytes(const QByteArray& bytes);

// What a frame's variable covers, in address texts: "D100..D131",
// "M0..M31" (bit blocks are whole bytes), "Y17".
QString blockText(const ComVar& var);

// The fields of a request: station, command, device address, count, data,
// checksum (with a note when it does not add up).
QString describeRequest(const QByteArray& request);

// The fields of a reply: ACK, data characters, ETX and checksum, judged
// against the expected length.
QString describeReply(const QByteArray& reply, int expectedLength);

// Checksum of bytes [1, etx] of a frame: the low 8 bits of their sum.
quint8 frameChecksum(const QByteArray& frame, int etxIndex);

// The good reply to a frame: ACK, six characters, `dataLength` data
// characters ("0"), ETX and the checksum; `replyLength` bytes in all.
QByteArray goodReplyFor(const ComFrame& frame);

} // namespace talmo::host

#endif
