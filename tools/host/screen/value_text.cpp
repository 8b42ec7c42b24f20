#include "value_text.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

namespace talmo::host {

namespace {

int hexDigit(QChar ch) {
    const char c = ch.toLatin1();
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The float nearest a double, rounding as IEEE 754 does: values past the
// largest float but closer to it than half a step still round to it.
float nearestFloat(double real) {
    // The largest float plus half its step: from there on, infinity.
    constexpr double kOverflow = 0x1.ffffffp127;
    if (std::fabs(real) >= kOverflow) {
        return std::signbit(real) ? -HUGE_VALF : HUGE_VALF;
    }
    if (std::fabs(real) > static_cast<double>(FLT_MAX)) {
        return std::signbit(real) ? -FLT_MAX : FLT_MAX;
    }
    return static_cast<float>(real);
}

// Decimal digits from `at` on; their count.
int digitsFrom(const QString& text, int at) {
    int n = 0;
    while (at + n < text.size() && text.at(at + n) >= QLatin1Char('0') &&
           text.at(at + n) <= QLatin1Char('9')) {
        ++n;
    }
    return n;
}

} // namespace

// The shortest decimal that reads back as the same float, so that JSON shows
// 0.1 for the float nearest 0.1 rather than every digit of its double.
double shortestFloat(double real) {
    const auto f = static_cast<float>(real);
    for (int digits = 1; digits <= 9; ++digits) {
        const QString text = QString::number(real, 'g', digits);
        if (nearestFloat(text.toDouble()) == f) {
            return text.toDouble();
        }
    }
    return real;
}

// A decimal integer within the format's range; a sign only where the range
// has negatives.
bool parseDecimal(const QString& format, IntegerRange range, const QString& text, qint64* number,
                  QString* error) {
    const QString limits =
        QStringLiteral("%1 takes %2 to %3").arg(format).arg(range.min).arg(range.max);
    int at = 0;
    bool negative = false;
    if (at < text.size() && (text.at(at) == QLatin1Char('-') || text.at(at) == QLatin1Char('+'))) {
        if (range.min >= 0) {
            *error = limits + QStringLiteral(", without a sign");
            return false;
        }
        negative = text.at(at) == QLatin1Char('-');
        ++at;
    }
    if (at == text.size()) {
        *error = QStringLiteral("no digits");
        return false;
    }
    qint64 magnitude = 0;
    for (; at < text.size(); ++at) {
        const QChar ch = text.at(at);
        if (ch < QLatin1Char('0') || ch > QLatin1Char('9')) {
            *error = QStringLiteral("'%1' is not a decimal digit (%2)").arg(QString(ch), limits);
            return false;
        }
        // Past any range's bound: no need to read on exactly.
        magnitude = std::min<qint64>(magnitude * 10 + (ch.unicode() - '0'), 1LL << 40);
    }
    const qint64 value = negative ? -magnitude : magnitude;
    if (value < range.min || value > range.max) {
        *error = limits;
        return false;
    }
    *number = value;
    return true;
}

// Hexadecimal digits, with or without 0x; at most four for a word, eight for
// a counter.
bool parseHex(const QString& text, int maxDigits, qint64* number, QString* error) {
    const QString digits =
        text.startsWith(QLatin1String("0x"), Qt::CaseInsensitive) ? text.mid(2) : text;
    if (digits.isEmpty()) {
        *error = QStringLiteral("no hex digits");
        return false;
    }
    if (digits.size() > maxDigits) {
        *error = QStringLiteral("too many hex digits (at most %1)").arg(maxDigits);
        return false;
    }
    qint64 value = 0;
    for (const QChar ch : digits) {
        const int digit = hexDigit(ch);
        if (digit < 0) {
            *error = QStringLiteral("'%1' is not a hex digit").arg(ch);
            return false;
        }
        value = value * 16 + digit;
    }
    *number = value;
    return true;
}

// 0b and at most sixteen binary digits.
bool parseBin(const QString& text, qint64* number, QString* error) {
    if (!text.startsWith(QLatin1String("0b"), Qt::CaseInsensitive)) {
        *error = QStringLiteral("bin takes 0b and binary digits");
        return false;
    }
    const QString digits = text.mid(2);
    if (digits.isEmpty()) {
        *error = QStringLiteral("no binary digits");
        return false;
    }
    if (digits.size() > 16) {
        *error = QStringLiteral("too many binary digits (at most 16)");
        return false;
    }
    qint64 value = 0;
    for (const QChar ch : digits) {
        if (ch != QLatin1Char('0') && ch != QLatin1Char('1')) {
            *error = QStringLiteral("'%1' is not a binary digit").arg(ch);
            return false;
        }
        value = value * 2 + (ch == QLatin1Char('1') ? 1 : 0);
    }
    *number = value;
    return true;
}

// A decimal number ("1.5", "-0.25", "3.4e+38") as the bits of the float
// nearest it.
bool parseFloat(const QString& text, quint32* bits, QString* error) {
    int at = 0;
    if (at < text.size() && (text.at(at) == QLatin1Char('-') || text.at(at) == QLatin1Char('+'))) {
        ++at;
    }
    const int whole = digitsFrom(text, at);
    at += whole;
    int fraction = 0;
    if (at < text.size() && text.at(at) == QLatin1Char('.')) {
        fraction = digitsFrom(text, at + 1);
        at += 1 + fraction;
    }
    bool wellFormed = whole + fraction > 0;
    if (wellFormed && at < text.size() &&
        (text.at(at) == QLatin1Char('e') || text.at(at) == QLatin1Char('E'))) {
        ++at;
        if (at < text.size() &&
            (text.at(at) == QLatin1Char('-') || text.at(at) == QLatin1Char('+'))) {
            ++at;
        }
        const int exponent = digitsFrom(text, at);
        wellFormed = exponent > 0;
        at += exponent;
    }
    if (!wellFormed || at != text.size()) {
        *error = QStringLiteral("f32 takes a finite decimal number");
        return false;
    }
    bool ok = false;
    const double real = text.toDouble(&ok);
    const float f = nearestFloat(real);
    if (!ok || !std::isfinite(real) || std::isinf(f)) {
        *error = QStringLiteral("out of float range (largest 3.402823e+38)");
        return false;
    }
    if (f == 0.0F && real != 0.0) {
        *error = QStringLiteral("too small for a float (smallest 1.401298e-45)");
        return false;
    }
    std::memcpy(bits, &f, sizeof f);
    return true;
}

QString hexText(quint64 number, int digits) {
    return QLatin1String("0x") +
           QString::number(number, 16).toUpper().rightJustified(digits, QLatin1Char('0'));
}

// Characters as the table shows them: printable ASCII as it is, the
// backslash doubled, every other byte as \xNN; NULs at the end dropped.
QString escapedText(QByteArray chars) {
    while (!chars.isEmpty() && chars.back() == '\0') {
        chars.chop(1);
    }
    QString text;
    for (const char ch : chars) {
        const auto byte = static_cast<quint8>(ch);
        if (byte == '\\') {
            text += QLatin1String("\\\\");
        } else if (byte >= 0x20 && byte < 0x7F) {
            text += QLatin1Char(ch);
        } else {
            text += QLatin1String("\\x") +
                    QString::number(byte, 16).toUpper().rightJustified(2, QLatin1Char('0'));
        }
    }
    return text;
}

// Text back to its bytes: \\ and \xNN undone, ASCII only.
bool textBytes(const QString& text, QByteArray* chars, QString* error) {
    for (int i = 0; i < text.size(); ++i) {
        const QChar ch = text.at(i);
        if (ch.unicode() > 0x7F) {
            *error = QStringLiteral("'%1' is not ASCII (write bytes as \\xNN)").arg(ch);
            return false;
        }
        if (ch != QLatin1Char('\\')) {
            chars->append(static_cast<char>(ch.unicode()));
            continue;
        }
        if (i + 1 < text.size() && text.at(i + 1) == QLatin1Char('\\')) {
            chars->append('\\');
            i += 1;
        } else if (i + 3 < text.size() && text.at(i + 1) == QLatin1Char('x') &&
                   hexDigit(text.at(i + 2)) >= 0 && hexDigit(text.at(i + 3)) >= 0) {
            chars->append(
                static_cast<char>(hexDigit(text.at(i + 2)) * 16 + hexDigit(text.at(i + 3))));
            i += 3;
        } else {
            *error = QStringLiteral("bad escape at character %1 (\\\\ or \\xNN)").arg(i + 1);
            return false;
        }
    }
    return true;
}

} // namespace talmo::host
