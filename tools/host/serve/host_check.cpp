#include "host_check.h"

#include <QHostAddress>

namespace talmo::host {

namespace {

// Whether `port` is what may follow the host: nothing, or ':' and digits.
bool portPart(const QString& port) {
    if (port.isEmpty()) {
        return true;
    }
    if (port.size() < 2 || port.size() > 6 || !port.startsWith(QLatin1Char(':'))) {
        return false;
    }
    for (qsizetype i = 1; i < port.size(); ++i) {
        if (!port.at(i).isDigit()) {
            return false;
        }
    }
    return true;
}

// The name or address of a Host value, lower case, without port and
// without the brackets of an IPv6 address; empty when malformed.
QString hostPart(const QByteArray& header) {
    QString v = QString::fromLatin1(header.trimmed()).toLower();
    if (v.startsWith(QLatin1Char('['))) {
        const qsizetype close = v.indexOf(QLatin1Char(']'));
        if (close < 0) {
            return {};
        }
        if (!portPart(v.mid(close + 1))) {
            return {};
        }
        return v.mid(1, close - 1);
    }
    if (v.count(QLatin1Char(':')) == 1) {
        const qsizetype colon = v.indexOf(QLatin1Char(':'));
        if (!portPart(v.mid(colon))) {
            return {};
        }
        v = v.left(colon);
    } else if (v.contains(QLatin1Char(':'))) {
        return {}; // an IPv6 address must come in brackets
    }
    if (v.endsWith(QLatin1Char('.'))) {
        v.chop(1); // "localhost." names the same host
    }
    return v;
}

bool sameHost(const QString& a, const QString& b) {
    if (a == b) {
        return true;
    }
    const QHostAddress x(a);
    const QHostAddress y(b);
    // Strictly: ::1 is not 127.0.0.1 here.
    return !x.isNull() && !y.isNull() && x.isEqual(y, QHostAddress::StrictConversion);
}

} // namespace

HostCheck::HostCheck(const QStringList& names) {
    for (const QString& n : names) {
        names_ << hostPart(n.toLatin1().startsWith('[') || !n.contains(QLatin1Char(':'))
                               ? n.toLatin1()
                               : QByteArray("[") + n.toLatin1() + ']');
    }
}

bool HostCheck::allows(const QByteArray& header) const {
    const QString host = hostPart(header);
    if (host.isEmpty()) {
        return false;
    }
    for (const QString& n : names_) {
        if (sameHost(host, n)) {
            return true;
        }
    }
    return false;
}

} // namespace talmo::host
