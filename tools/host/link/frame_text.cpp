#include "frame_text.h"

#include "value_kind.h"

#include <array>

namespace talmo::host {

namespace {

constexpr char kStx = 0x02;
constexpr char kEtx = 0x03;
constexpr char kAck = 0x06;

char hexDigit(int v) {
    return static_cast<char>(v < 10 ? '0' + v : 'A' + v - 10);
}

// Value of `digits` hexadecimal characters at `at`, or -1.
int hexField(const QByteArray& bytes, int at, int digits) {
    if (at < 0 || at + digits > bytes.size()) {
        return -1;
    }
    bool ok = false;
    const int v = QString::fromLatin1(bytes.mid(at, digits)).toInt(&ok, 16);
    return ok ? v : -1;
}

QString hex4(int v) {
    return v < 0 ? QStringLiteral("????")
                 : QString::number(v, 16).toUpper().rightJustified(4, QLatin1Char('0'));
}

QString checksumNote(const QByteArray& frame, int etxIndex) {
    if (etxIndex < 1 || etxIndex + 2 >= frame.size() || frame.at(etxIndex) != kEtx) {
        return QStringLiteral("no ETX in its place");
    }
    const quint8 sum = frameChecksum(frame, etxIndex);
    QByteArray expected;
    expected.append(hexDigit(sum >> 4));
    expected.append(hexDigit(sum & 0x0F));
    const QByteArray got = frame.mid(etxIndex + 1, 2);
    return got == expected ? QStringLiteral("sum %1 ok").arg(readableBytes(got))
                           : QStringLiteral("sum %1 WRONG (expected %2)")
                                 .arg(readableBytes(got), QString::fromLatin1(expected));
}

// The text of each byte value, made once: the control characters of the link
// by name, other unprintable bytes (and '<', '>') in hex, printable
// characters as they are.
const std::array<QString, 256>& byteTexts() {
    static const std::array<QString, 256> texts = [] {
        std::array<QString, 256> t;
        for (int b = 0; b < 256; ++b) {
            t[b] = b >= 0x20 && b < 0x7F && b != '<' && b != '>'
                       ? QString(QLatin1Char(static_cast<char>(b)))
                       : QStringLiteral("<0x") + QLatin1Char(hexDigit(b >> 4)) +
                             QLatin1Char(hexDigit(b & 0x0F)) + QLatin1Char('>');
        }
        t[0x02] = QStringLiteral("<STX>");
        t[0x03] = QStringLiteral("<ETX>");
        t[0x06] = QStringLiteral("<ACK>");
        t[0x15] = QStringLiteral("<NAK>");
        return t;
    }();
    return texts;
}

} // namespace

QString hexBytes(const QByteArray& bytes) {
    return QString::fromLatin1(bytes.toHex(' ')).toUpper();
}

QString readableBytes(const QByteArray& bytes) {
    // Each byte's text is appended as it is: nothing of it is ever read
    // again as a placeholder.
    const std::array<QString, 256>& texts = byteTexts();
    QString out;
    out.reserve(bytes.size() + 12);
    for (const char c : bytes) {
        out += texts[static_cast<quint8>(c)];
    }
    return out;
}

quint8 frameChecksum(const QByteArray& frame, int etxIndex) {
    unsigned sum = 0;
    for (int i = 1; i <= etxIndex && i < frame.size(); ++i) {
        sum += static_cast<quint8>(frame.at(i));
    }
    return static_cast<quint8>(sum & 0xFFu);
}

QString blockText(const ComVar& var) {
    const QString& t = var.regType;
    const auto kind = valueKindOf(t);
    if (!kind) {
        return QStringLiteral("%1 %2 (%3)")
            .arg(readableBytes(t.toLatin1()), QString::number(var.address),
                 QString::number(var.count));
    }
    int first = var.address;
    int elements = var.count;
    if (*kind == ValueKind::Bit) {
        // Read blocks count bytes; write variables are single bits.
        elements = var.direction == 1 ? 1 : 8 * var.count;
    } else if (*kind == ValueKind::Counter32) {
        elements = (var.count + 1) / 2;
    }
    QString head = t + addressText(t, first);
    if (elements <= 1) {
        return head;
    }
    return head + QStringLiteral("..") + t + addressText(t, first + elements - 1);
}

QString describeRequest(const QByteArray& r) {
    if (r.size() < 12 || r.at(0) != kStx) {
        return QStringLiteral("not a request frame");
    }
    const int station = hexField(r, 1, 2);
    const QByteArray command = r.mid(3, 2);
    const int address = hexField(r, 5, 4);
    QString text =
        QStringLiteral("station %1 cmd %2").arg(QString::number(station), readableBytes(command));
    if (command == "70" || command == "71") {
        text += QStringLiteral(" (%1 bit) bit address %2")
                    .arg(command == "70" ? QStringLiteral("set") : QStringLiteral("reset"),
                         hex4(address));
        return text + QLatin1Char(' ') + checksumNote(r, 9);
    }
    const int bytes = hexField(r, 9, 2);
    text += QStringLiteral(" (%1) address %2 bytes %3")
                .arg(command == "51"   ? QStringLiteral("read")
                     : command == "61" ? QStringLiteral("write")
                                       : QStringLiteral("?"),
                     hex4(address), QString::number(bytes));
    const int etx = static_cast<int>(r.size()) - 3;
    if (command == "61" && etx > 11) {
        text += QStringLiteral(" data ") + readableBytes(r.mid(11, etx - 11));
    }
    return text + QLatin1Char(' ') + checksumNote(r, etx);
}

QString describeReply(const QByteArray& reply, int expectedLength) {
    if (reply.isEmpty()) {
        return QStringLiteral("no reply");
    }
    QString text;
    if (reply.size() != expectedLength) {
        text = QStringLiteral("%1 of %2 bytes; ")
                   .arg(QString::number(reply.size()), QString::number(expectedLength));
    }
    if (reply.at(0) != kAck) {
        return text + QStringLiteral("does not begin with ACK");
    }
    const int etx = static_cast<int>(reply.size()) - 3;
    text += QStringLiteral("ACK");
    if (etx > 7) {
        text += QStringLiteral(" data ") + readableBytes(reply.mid(7, etx - 7));
    }
    return text + QLatin1Char(' ') + checksumNote(reply, etx);
}

QByteArray goodReplyFor(const ComFrame& frame) {
    QByteArray reply;
    reply.append(kAck);
    reply.append(QByteArray(6, '0'));
    reply.append(QByteArray(qMax(0, frame.dataLength), '0'));
    reply.append(kEtx);
    const quint8 sum = frameChecksum(reply, static_cast<int>(reply.size()) - 1);
    reply.append(hexDigit(sum >> 4));
    reply.append(hexDigit(sum & 0x0F));
    return reply;
}

// ---- the lines of --trace and monitor ----------------------------------------------------
//
// Every text that came from the line (or from anywhere outside) goes in as one
// argument of one arg() call, so that a "%1" among its bytes stays text.

namespace {

QString directionWord(const ComVar& var) {
    return var.direction == 1 ? QStringLiteral("write") : QStringLiteral("read");
}

QString millisecondsText(int64_t us) {
    return QString::number(static_cast<double>(us) / 1000.0, 'f', 1);
}

} // namespace

QString traceMsTime(qint64 ms) {
    return QStringLiteral("%1 ms").arg(ms, 7);
}

QString traceRequestLine(const QString& time, qint64 number, const QByteArray& request,
                         const ComVar& var) {
    return QStringLiteral("%1 #%2 TX %3  [%4 %5] %6")
        .arg(time, QString::number(number), readableBytes(request), directionWord(var),
             blockText(var), describeRequest(request));
}

QString traceReplyLine(const QString& time, qint64 number, const TracedReply& r) {
    QString line =
        QStringLiteral("%1 #%2 RX %3  %4 -> DataCom %5 (%6, %7 %8 ms)")
            .arg(time, QString::number(number),
                 r.reply.isEmpty() ? QStringLiteral("-") : readableBytes(r.reply),
                 describeReply(r.reply, r.replyLength), QString::number(r.result), r.status,
                 r.timedOut ? QStringLiteral("gave up after") : QStringLiteral("reply in"),
                 QString::number(r.tookMs));
    line += r.strayNote;
    if (r.echoMismatch) {
        line += QStringLiteral(" [echo %1 is not %2: taken as a bad reply]")
                    .arg(readableBytes(r.reply.mid(1, 4)), readableBytes(r.request.mid(1, 4)));
    }
    if (r.localEcho && r.echo != r.request) {
        line += QStringLiteral(" [echo %1 of %2 bytes, %3]")
                    .arg(QString::number(r.echo.size()), QString::number(r.request.size()),
                         r.echo.size() == r.request.size() ? QStringLiteral("differs")
                                                           : QStringLiteral("incomplete"));
    }
    return line;
}

QString traceLocalLine(const QString& time, qint64 number, const ComVar& var, int station,
                       qint64 nextProbeMs, int result, const QString& status) {
    return QStringLiteral("%1 #%2 -- answered locally [%3 %4]: station %5 is demoted (next "
                          "probe in %6 ms) -> DataCom %7 (%8)")
        .arg(time, QString::number(number), directionWord(var), blockText(var),
             QString::number(station), QString::number(nextProbeMs), QString::number(result),
             status);
}

QString monitorNoReplyLine(const QString& at, qint64 number) {
    return QStringLiteral("%1 #%2 -- no reply").arg(at, QString::number(number));
}

QString monitorRequestLine(const QString& at, qint64 number, const QByteArray& frame) {
    return QStringLiteral("%1 #%2 TX %3  %4")
        .arg(at, QString::number(number), readableBytes(frame), describeRequest(frame));
}

QString monitorReplyLine(const QString& at, qint64 number, const QByteArray& frame,
                         int expectedLength, int64_t replyUs) {
    return QStringLiteral("%1 #%2 RX %3  %4 (reply in %5 ms)")
        .arg(at, QString::number(number), readableBytes(frame),
             describeReply(frame, expectedLength), millisecondsText(replyUs));
}

QString monitorOrphanLine(const QString& at, const QByteArray& frame) {
    return QStringLiteral("%1 RX %2  %3 [a reply without request]")
        .arg(at, readableBytes(frame), describeReply(frame, static_cast<int>(frame.size())));
}

QString monitorUnframedLine(const QString& at, const QByteArray& bytes) {
    return QStringLiteral("%1 ?? %2  [%3 bytes that form no frame]")
        .arg(at, readableBytes(bytes), QString::number(bytes.size()));
}

} // namespace talmo::host
