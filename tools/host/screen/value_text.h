// The texts of numbers and characters as the value formats write and read
// them: decimal, hex and binary integers, floats, escaped ASCII. Pure
// functions; value_format.cpp says which format uses which.
#ifndef TALMO_HOST_VALUE_TEXT_H
#define TALMO_HOST_VALUE_TEXT_H

#include <QByteArray>
#include <QString>

namespace talmo::host {

struct IntegerRange {
    qint64 min;
    qint64 max;
};

// A decimal integer within `range`; a sign only where the range has
// negatives. `format` names the format in the messages ("s16 takes -32768
// to 32767").
bool parseDecimal(const QString& format, IntegerRange range, const QString& text, qint64* number,
                  QString* error);

// Hexadecimal digits, with or without 0x; at most `maxDigits`.
bool parseHex(const QString& text, int maxDigits, qint64* number, QString* error);

// 0b and at most sixteen binary digits.
bool parseBin(const QString& text, qint64* number, QString* error);

// A decimal number ("1.5", "-0.25", "3.4e+38") as the bits of the float
// nearest it; refused when it is no finite float.
bool parseFloat(const QString& text, quint32* bits, QString* error);

// The shortest decimal that reads back as the same float, so that JSON shows
// 0.1 for the float nearest 0.1 rather than every digit of its double.
double shortestFloat(double real);

// "0x" and `digits` upper-case hex digits at least.
QString hexText(quint64 number, int digits);

// Characters as the table shows them: printable ASCII as it is, the
// backslash doubled, every other byte as \xNN; NULs at the end dropped.
QString escapedText(QByteArray chars);

// Text back to its bytes: \\ and \xNN undone, ASCII only.
bool textBytes(const QString& text, QByteArray* chars, QString* error);

} // namespace talmo::host

#endif
