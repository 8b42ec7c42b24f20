/*
 * Turns the frames of the link into text for people and builds a good reply to match a frame. The
 * two describe functions cut a frame at fixed character positions, read the hexadecimal fields as
 * numbers and end with a checksum verdict, so a damaged frame still gives a line of text. One
 * checksum function serves both the verdict and the building of replies, so the two agree. Nothing
 * is kept between calls.
 */
#include "frame_text.h"

#include "screen_items.h"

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
    // A field cut off by the end of the frame counts as unreadable; mid() alone would return fewer
    // digits and so a wrong, smaller number.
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
    // The sum starts at byte 1, and two check characters must follow the ETX. The range tests come
    // first because at() must not be called outside the array.
    if (etxIndex < 1 || etxIndex + 2 >= frame.size() || frame.at(etxIndex) != kEtx) {
        return QStringLiteral("no ETX in its place");
    }
    const quint8 sum = frameChecksum(frame, etxIndex);
    QByteArray expected;
    expected.append(hexDigit(sum >> 4));
    expected.append(hexDigit(sum & 0x0F));
    const QByteArray got = frame.mid(etxIndex + 1, 2);
    // Compared as characters, so lower-case digits do not match: a sum of 0x1C needs "1C".
    return got == expected ? QStringLiteral("sum %1 ok").arg(QString::fromLatin1(got))
                           : QStringLiteral("sum %1 WRONG (expected %2)")
                                 .arg(QString::fromLatin1(got), QString::fromLatin1(expected));
}

} // namespace

QString hexBytes(const QByteArray& bytes) {
    return QString::fromLatin1(bytes.toHex(' ')).toUpper();
}

QString readableBytes(const QByteArray& bytes) {
    // The control characters of the link by name, other unprintable bytes in
    // hex, printable characters as they are.
    static const char* const kNames[] = {nullptr, nullptr, "STX", "ETX", nullptr, nullptr, "ACK"};
    QString out;
    out.reserve(bytes.size() + 12);
    for (const char c : bytes) {
        // Where char is signed, bytes from 0x80 up would be negative, pass the b < 7 test and
        // index before the table.
        const auto b = static_cast<quint8>(c);
        if (b < 7 && kNames[b] != nullptr) {
            out += QStringLiteral("<%1>").arg(QLatin1String(kNames[b]));
        } else if (b == 0x15) {
            out += QStringLiteral("<NAK>");
        } else if (b >= 0x20 && b < 0x7F && b != '<' && b != '>') {
            out += QLatin1Char(c);
        } else {
            out += QStringLiteral("<0x%1>").arg(
                QString::number(b, 16).toUpper().rightJustified(2, QLatin1Char('0')));
        }
    }
    return out;
}

// The start mark at index 0 is left out and the ETX is included. For <STX>01511C0004<ETX> the
// bytes add up to 0x202, which leaves 0x02.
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
        return QStringLiteral("%1 %2 (%3)").arg(t).arg(var.address).arg(var.count);
    }
    int first = var.address;
    int elements = var.count;
    if (*kind == ValueKind::Bit) {
        // Read blocks count bytes; write variables are single bits.
        elements = var.direction == 1 ? 1 : 8 * var.count;
    } else if (*kind == ValueKind::Counter32) {
        // Two counts make one element, rounded up: counts 3 and 4 both give 2.
        elements = (var.count + 1) / 2;
    }
    QString head = t + addressText(t, first);
    if (elements <= 1) {
        return head;
    }
    // The end is inclusive: D100 with 32 elements ends at 100 + 32 - 1 = 131.
    return head + QStringLiteral("..") + t + addressText(t, first + elements - 1);
}

QString describeRequest(const QByteArray& r) {
    // Twelve bytes is the shortest form: STX, station (2), command (2), address (4), ETX, checksum
    // (2). The set and reset commands have this form, with the ETX at index 9.
    if (r.size() < 12 || r.at(0) != kStx) {
        return QStringLiteral("not a request frame");
    }
    const int station = hexField(r, 1, 2);
    const QString command = QString::fromLatin1(r.mid(3, 2));
    const int address = hexField(r, 5, 4);
    QString text = QStringLiteral("station %1 cmd %2").arg(station).arg(command);
    if (command == QLatin1String("70") || command == QLatin1String("71")) {
        text += QStringLiteral(" (%1 bit) bit address %2")
                    .arg(command == QLatin1String("70") ? QStringLiteral("set")
                                                        : QStringLiteral("reset"))
                    .arg(hex4(address));
        return text + QLatin1Char(' ') + checksumNote(r, 9);
    }
    const int bytes = hexField(r, 9, 2);
    text += QStringLiteral(" (%1) address %2 bytes %3")
                .arg(command == QLatin1String("51")   ? QStringLiteral("read")
                     : command == QLatin1String("61") ? QStringLiteral("write")
                                                      : QStringLiteral("?"))
                .arg(hex4(address))
                .arg(bytes);
    // Counted from the end, since the data length varies: a 14-byte read request has its ETX at
    // 11.
    const int etx = static_cast<int>(r.size()) - 3;
    if (command == QLatin1String("61") && etx > 11) {
        text += QStringLiteral(" data %1").arg(QString::fromLatin1(r.mid(11, etx - 11)));
    }
    return text + QLatin1Char(' ') + checksumNote(r, etx);
}

QString describeReply(const QByteArray& reply, int expectedLength) {
    if (reply.isEmpty()) {
        return QStringLiteral("no reply");
    }
    QString text;
    if (reply.size() != expectedLength) {
        text = QStringLiteral("%1 of %2 bytes; ").arg(reply.size()).arg(expectedLength);
    }
    if (reply.at(0) != kAck) {
        return text + QStringLiteral("does not begin with ACK");
    }
    // Negative for a reply under three bytes; checksumNote answers that with its no-ETX text.
    const int etx = static_cast<int>(reply.size()) - 3;
    text += QStringLiteral("ACK");
    if (etx > 7) {
        text += QStringLiteral(" data %1").arg(QString::fromLatin1(reply.mid(7, etx - 7)));
    }
    return text + QLatin1Char(' ') + checksumNote(reply, etx);
}

QByteArray goodReplyFor(const ComFrame& frame) {
    QByteArray reply;
    reply.append(kAck);
    reply.append(QByteArray(6, '0'));
    reply.append(QByteArray(qMax(0, frame.dataLength), '0'));
    reply.append(kEtx);
    // The ETX must be in place before summing. With no data, six '0' and the ETX give 0x123,
    // appended as "23".
    const quint8 sum = frameChecksum(reply, static_cast<int>(reply.size()) - 1);
    reply.append(hexDigit(sum >> 4));
    reply.append(hexDigit(sum & 0x0F));
    return reply;
}

} // namespace talmo::host
