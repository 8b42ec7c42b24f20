// Frames in words, for --trace, monitor and the plan: hexadecimal dumps, the
// decoded fields of requests and replies, the good reply a PLC would give,
// and the lines of the trace and of monitor.
#ifndef TALMO_HOST_FRAME_TEXT_H
#define TALMO_HOST_FRAME_TEXT_H

#include "Talmo_Vudivoru.h"

#include <QByteArray>
#include <QString>

#include <cstdint>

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

// ---- the lines of --trace and monitor ----------------------------------------------------
// Pure functions of what was sent and heard: the bytes of a frame, whatever
// they hold ("%1", "%%", any byte), are shown as readableBytes shows them and
// never shift the other fields.

// The trace's time stamp in milliseconds since the start: "     12 ms".
QString traceMsTime(qint64 ms);

// "<time> #N TX <request>  [read D0..D9] <describeRequest>"
QString traceRequestLine(const QString& time, qint64 number, const QByteArray& request,
                         const ComVar& var);

// One exchange's reply as the trace shows it.
struct TracedReply {
    QByteArray request;
    QByteArray reply;      // empty: none came
    QByteArray echo;       // what came back of the request on a line with local echo
    int replyLength = 0;   // the length the request asked for
    int result = 0;        // DataCom's
    QString status;        // the result in words (statusText)
    bool timedOut = false; // the loop gave up waiting
    qint64 tookMs = 0;     // how long the reply took, or the loop waited
    QString strayNote;     // appended as it is
    bool echoMismatch = false;
    bool localEcho = false;
};
// "<time> #N RX <reply>  <describeReply> -> DataCom R (status, reply in T ms)[notes]"
QString traceReplyLine(const QString& time, qint64 number, const TracedReply& reply);

// A read or write answered by the host for a demoted station.
QString traceLocalLine(const QString& time, qint64 number, const ComVar& var, int station,
                       qint64 nextProbeMs, int result, const QString& status);

// monitor's lines; `at` is the time stamp ("   1234 ms").
QString monitorNoReplyLine(const QString& at, qint64 number);
QString monitorRequestLine(const QString& at, qint64 number, const QByteArray& frame);
QString monitorReplyLine(const QString& at, qint64 number, const QByteArray& frame,
                         int expectedLength, int64_t replyUs);
QString monitorOrphanLine(const QString& at, const QByteArray& frame);
QString monitorUnframedLine(const QString& at, const QByteArray& bytes);

} // namespace talmo::host

#endif
