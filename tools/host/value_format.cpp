/*
 * Turns raw device bytes into values, and values into display text or JSON, and turns the text of
 * a write back into bytes. When reading, valuesFrom cuts the buffer by kind and format into
 * DecodedValues, which toText and toJson then render; when writing, encode checks the text and
 * builds the same byte layout. unitsFor and bytesFor give the sizes for both directions. Words are
 * stored low byte first, and WordOrder matters only for 32-bit values made of two words. The
 * public parsers return false with an error text and leave their result untouched on failure.
 */
#include "value_format.h"

#include <QStringList>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstring>

namespace talmo::host {
namespace {

// One table serves parsing, naming and the lists in error messages, which show the names in this
// order.
struct NameEntry {
    const char* text;
    FormatName name;
};

// clang-format off
constexpr std::array<NameEntry, 10> kNames{{
    {"u16", FormatName::U16}, {"s16", FormatName::S16}, {"hex", FormatName::Hex},
    {"bin", FormatName::Bin}, {"bcd", FormatName::Bcd}, {"u32", FormatName::U32},
    {"s32", FormatName::S32}, {"f32", FormatName::F32}, {"str", FormatName::Str},
    {"bit", FormatName::Bit},
}};
// clang-format on

bool fits(ValueKind kind, FormatName name) {
    // A bit takes only its own format. A 32-bit counter takes the three that show a whole number
    // of its width, so neither f32 nor the 16-bit formats; a word takes everything but bit.
    switch (kind) {
    case ValueKind::Bit:
        return name == FormatName::Bit;
    case ValueKind::Counter32:
        return name == FormatName::U32 || name == FormatName::S32 || name == FormatName::Hex;
    case ValueKind::Word:
        return name != FormatName::Bit;
    }
    return false;
}

// The names for an error message, in table order: a 32-bit counter gives "hex u32 s32".
QString takesText(ValueKind kind) {
    QStringList names;
    for (const NameEntry& e : kNames) {
        if (fits(kind, e.name)) {
            names << QLatin1String(e.text);
        }
    }
    return names.join(QLatin1Char(' '));
}

// Bytes 34 12 (hex) give 0x1234. The casts to quint8 come first because char may be signed, and a
// byte such as 0x80 would otherwise spread its sign over the high bits. The index counts words,
// and the caller makes sure that both bytes exist.
quint16 wordAt(const QByteArray& bytes, int index) {
    const auto lo = static_cast<quint8>(bytes.at(2 * index));
    const auto hi = static_cast<quint8>(bytes.at(2 * index + 1));
    return static_cast<quint16>(lo | (hi << 8));
}

// raw keeps the undecoded units beside the number.
DecodedValue integerValue(qint64 number, QVector<quint32> raw) {
    DecodedValue v;
    v.type = DecodedValue::Type::Integer;
    v.integer = number;
    v.raw = std::move(raw);
    return v;
}

// The decimal a BCD word shows, or -1 when a nibble is above 9.
int bcdValue(quint16 word) {
    // Takes the nibbles from the top: 0x1234 runs through 1, 12, 123 to 1234, while 0x12A4 stops
    // at the A with -1.
    int number = 0;
    for (int shift = 12; shift >= 0; shift -= 4) {
        const int digit = (word >> shift) & 0xF;
        if (digit > 9) {
            return -1;
        }
        number = number * 10 + digit;
    }
    return number;
}

// The word 0xFFFE is -2 as s16 and 65534 by default. hex and bin also take the default path, since
// they differ from u16 only when toText writes them.
DecodedValue wordValue(FormatName name, quint16 word) {
    switch (name) {
    case FormatName::S16:
        return integerValue(static_cast<qint16>(word), {word});
    case FormatName::Bcd: {
        const int number = bcdValue(word);
        if (number < 0) {
            // Not a BCD number: the type stays as DecodedValue starts out and no number is set,
            // but the raw word is kept.
            DecodedValue v;
            v.raw = {word};
            return v;
        }
        return integerValue(number, {word});
    }
    default:
        return integerValue(word, {word});
    }
}

// Low byte first over all four bytes: 78 56 34 12 (hex) give 0x12345678. WordOrder has no say in
// counters.
quint32 counterAt(const QByteArray& bytes, int index) {
    quint32 number = 0;
    for (int b = 3; b >= 0; --b) {
        number = (number << 8) | static_cast<quint8>(bytes.at(4 * index + b));
    }
    return number;
}

DecodedValue thirtyTwoBitValue(FormatName name, quint32 number, QVector<quint32> raw) {
    // The float is the same 32 bits read differently, not a converted number: 0x3F800000 becomes
    // 1.0. memcpy does this without breaking the aliasing rules.
    if (name == FormatName::F32) {
        float f = 0;
        std::memcpy(&f, &number, sizeof f);
        DecodedValue v;
        v.type = DecodedValue::Type::Real;
        v.real = static_cast<double>(f);
        v.raw = std::move(raw);
        return v;
    }
    if (name == FormatName::S32) {
        return integerValue(static_cast<qint32>(number), std::move(raw));
    }
    return integerValue(number, std::move(raw));
}

// Characters as the table shows them: printable ASCII as it is, the
// backslash doubled, every other byte as \xNN; NULs at the end dropped.
QString escapedText(QByteArray chars) {
    // Only NULs at the end go, such as the padding encodeText adds; one between other characters
    // is shown as \x00.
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

// A buffer too short for the count gives fewer values, not an error, so the result may be shorter
// than count.
QVector<DecodedValue> wordValues(FormatName name, const QByteArray& bytes, int count,
                                 WordOrder order) {
    QVector<DecodedValue> values;
    const int words = static_cast<int>(bytes.size() / 2);
    switch (name) {
    case FormatName::U32:
    case FormatName::S32:
    case FormatName::F32:
        // The condition asks for both words of a pair. Words 0x0001 and 0x0002 make 0x00020001
        // with the low word first and 0x00010002 otherwise; raw keeps them in device order either
        // way.
        for (int i = 0; i < count && 2 * i + 1 < words; ++i) {
            const quint16 first = wordAt(bytes, 2 * i);
            const quint16 second = wordAt(bytes, 2 * i + 1);
            const quint32 number = order == WordOrder::LowFirst
                                       ? first | (static_cast<quint32>(second) << 16)
                                       : second | (static_cast<quint32>(first) << 16);
            values.append(thirtyTwoBitValue(name, number, {first, second}));
        }
        break;
    case FormatName::Str: {
        // For text the count is in characters and the result is one value or none. Five characters
        // need three words; left(count) leaves the sixth byte out of the text, though raw still
        // holds it.
        const int needed = unitsFor({ValueKind::Word, name}, count);
        if (needed == 0 || words < needed) {
            break;
        }
        DecodedValue v;
        v.type = DecodedValue::Type::Text;
        v.text = escapedText(bytes.left(count));
        for (int i = 0; i < needed; ++i) {
            v.raw.append(wordAt(bytes, i));
        }
        values.append(v);
        break;
    }
    default:
        for (int i = 0; i < count && i < words; ++i) {
            values.append(wordValue(name, wordAt(bytes, i)));
        }
        break;
    }
    return values;
}

// The float nearest a double, rounding as IEEE 754 does: values past the
// largest float but closer to it than half a step still round to it.
float nearestFloat(double real) {
    // The largest float plus half its step: from there on, infinity.
    constexpr double kOverflow = 0x1.ffffffp127;
    // A plain cast is used only for values within the float range, as the language promises no
    // rounding for a double beyond it. Both ends are therefore settled by comparison, with the
    // sign carried over.
    if (std::fabs(real) >= kOverflow) {
        return std::signbit(real) ? -HUGE_VALF : HUGE_VALF;
    }
    if (std::fabs(real) > static_cast<double>(FLT_MAX)) {
        return std::signbit(real) ? -FLT_MAX : FLT_MAX;
    }
    return static_cast<float>(real);
}

// The shortest decimal that reads back as the same float, so that JSON shows
// 0.1 for the float nearest 0.1 rather than every digit of its double.
double shortestFloat(double real) {
    // Tries one digit more each time until the text gives the same float again; nine significant
    // digits are enough for any finite float. 16777216 needs eight, as seven give 16777220, which
    // is another float. Expects a finite value, which toJson checks beforehand.
    const auto f = static_cast<float>(real);
    for (int digits = 1; digits <= 9; ++digits) {
        const QString text = QString::number(real, 'g', digits);
        if (nearestFloat(text.toDouble()) == f) {
            return text.toDouble();
        }
    }
    return real;
}

// The mirror of wordAt; bits above the low sixteen are ignored.
void appendWord(QByteArray* bytes, quint32 word) {
    bytes->append(static_cast<char>(word & 0xFF));
    bytes->append(static_cast<char>((word >> 8) & 0xFF));
}

void appendThirtyTwo(const ValueFormat& format, WordOrder order, QByteArray* bytes,
                     quint32 number) {
    // Counters are written low word first whatever the order, as counterAt reads them. For a word
    // device 0x00020001 becomes the bytes 01 00 02 00 with the low word first, and 02 00 01 00
    // otherwise.
    if (format.kind == ValueKind::Counter32 || order == WordOrder::LowFirst) {
        appendWord(bytes, number & 0xFFFF);
        appendWord(bytes, number >> 16);
    } else {
        appendWord(bytes, number >> 16);
        appendWord(bytes, number & 0xFFFF);
    }
}

int hexDigit(QChar ch) {
    // toLatin1 gives 0 for a character outside Latin-1, which then falls through to -1.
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

// 64 bits wide, so that the limits of u32 and s32 both fit.
struct IntegerRange {
    qint64 min;
    qint64 max;
};

IntegerRange rangeOf(const ValueFormat& format) {
    switch (format.name) {
    case FormatName::S16:
        return {-32768, 32767};
    case FormatName::Bcd:
        return {0, 9999};
    case FormatName::U32:
        return {0, 4294967295LL};
    case FormatName::S32:
        return {-2147483648LL, 2147483647LL};
    default:
        return {0, 65535};
    }
}

// A decimal integer within the format's range; a sign only where the range
// has negatives.
bool parseDecimal(const ValueFormat& format, const QString& text, qint64* number, QString* error) {
    const IntegerRange range = rangeOf(format);
    const QString limits = QStringLiteral("%1 takes %2 to %3")
                               .arg(formatText(format.name))
                               .arg(range.min)
                               .arg(range.max);
    int at = 0;
    bool negative = false;
    if (at < text.size() && (text.at(at) == QLatin1Char('-') || text.at(at) == QLatin1Char('+'))) {
        // Formats without negatives refuse a plus sign too: +5 is an error for u16.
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
    // The cap also keeps the sum from overflowing: at most 2^40 times ten plus a digit fits easily
    // in 64 bits, so a text of any length ends in the range error below.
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
    // The sign is applied before the range check, because the lower limit lies one further from
    // zero: 32768 is too large for s16 but -32768 is allowed.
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
bool parseHex(const ValueFormat& format, const QString& text, qint64* number, QString* error) {
    // Digits are counted, not the value, so leading zeros matter: 0x00001 is refused for a word
    // although it is 1. The limit also keeps the result within the device's width, so no range
    // check follows.
    const int maxDigits = format.kind == ValueKind::Counter32 ? 8 : 4;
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
    // The prefix is required here, while parseHex takes digits without one. Leading zeros count
    // towards the sixteen, as with hex digits.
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

// Decimal digits from `at` on; their count.
int digitsFrom(const QString& text, int at) {
    int n = 0;
    while (at + n < text.size() && text.at(at + n) >= QLatin1Char('0') &&
           text.at(at + n) <= QLatin1Char('9')) {
        ++n;
    }
    return n;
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
    // One digit on either side of the point is enough: "5." and ".5" pass, "." does not. An
    // exponent mark needs digits after it, so "1e" fails.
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
    // 3.4028235e38 lies just above the largest float, rounds down to it and is accepted; 1e39
    // becomes infinity and is refused.
    if (!ok || !std::isfinite(real) || std::isinf(f)) {
        *error = QStringLiteral("out of float range (largest 3.402823e+38)");
        return false;
    }
    // 1e-50 is a proper double but zero as a float; it is refused so that a write does not
    // silently turn into 0. A zero written as such passes.
    if (f == 0.0F && real != 0.0) {
        *error = QStringLiteral("too small for a float (smallest 1.401298e-45)");
        return false;
    }
    std::memcpy(bits, &f, sizeof f);
    return true;
}

// Appends one value to bytes, and only after it has parsed, so a failed value adds nothing.
bool encodeValue(const ValueFormat& format, const QString& text, WordOrder order, QByteArray* bytes,
                 QString* error) {
    qint64 number = 0;
    switch (format.name) {
    case FormatName::Bit:
        if (text != QLatin1String("0") && text != QLatin1String("1")) {
            *error = QStringLiteral("a bit takes 0 or 1");
            return false;
        }
        number = text == QLatin1String("1") ? 1 : 0;
        break;
    case FormatName::F32: {
        quint32 bits = 0;
        if (!parseFloat(text, &bits, error)) {
            return false;
        }
        appendThirtyTwo(format, order, bytes, bits);
        return true;
    }
    case FormatName::Hex:
        if (!parseHex(format, text, &number, error)) {
            return false;
        }
        break;
    case FormatName::Bin:
        if (!parseBin(text, &number, error)) {
            return false;
        }
        break;
    case FormatName::Bcd:
        if (!parseDecimal(format, text, &number, error)) {
            return false;
        }
        // 1234 -> 0x1234
        number = (number / 1000) << 12 | (number / 100 % 10) << 8 | (number / 10 % 10) << 4 |
                 number % 10;
        break;
    default:
        if (!parseDecimal(format, text, &number, error)) {
            return false;
        }
        break;
    }
    // The cast keeps the two's complement bits: -2 becomes 0xFFFFFFFE, of which an s16 keeps the
    // low word and is stored as FE FF.
    const auto bits = static_cast<quint32>(number);
    // A bit takes a whole byte. hex goes by the kind: four bytes on a counter, two on a word.
    if (format.kind == ValueKind::Bit) {
        bytes->append(static_cast<char>(bits));
    } else if (format.kind == ValueKind::Counter32 || format.name == FormatName::U32 ||
               format.name == FormatName::S32) {
        appendThirtyTwo(format, order, bytes, bits);
    } else {
        appendWord(bytes, bits);
    }
    return true;
}

// Text back to its bytes: \\ and \xNN undone, ASCII only.
bool textBytes(const QString& text, QByteArray* chars, QString* error) {
    for (int i = 0; i < text.size(); ++i) {
        const QChar ch = text.at(i);
        // Bytes from 0x80 up can only be given as \xNN, so no text encoding has to be chosen.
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

bool encodeText(const ValueFormat& format, const QString& text, int count, QByteArray* bytes,
                QString* error) {
    QByteArray chars;
    if (!textBytes(text, &chars, error)) {
        return false;
    }
    // The limit is what the words hold, not the count itself: a count of 5 takes three words and
    // so up to six characters.
    const int capacity = bytesFor(format, count);
    if (chars.size() > capacity) {
        *error =
            (capacity == 2 ? QStringLiteral("%1 characters, more than the %2 that %3 word holds")
                           : QStringLiteral("%1 characters, more than the %2 that %3 words hold"))
                .arg(chars.size())
                .arg(capacity)
                .arg(capacity / 2);
        return false;
    }
    // The rest is filled with NULs, so a short text overwrites the whole range and nothing of a
    // longer one stays behind it.
    chars.append(QByteArray(capacity - static_cast<int>(chars.size()), '\0'));
    *bytes = chars;
    return true;
}

// Looks at the two ends only; spaces inside a text are allowed.
bool spaced(const QString& text) {
    return !text.isEmpty() && (text.front().isSpace() || text.back().isSpace());
}

// digits is a minimum for padding: a longer number is not cut.
QString hexText(quint64 number, int digits) {
    return QLatin1String("0x") +
           QString::number(number, 16).toUpper().rightJustified(digits, QLatin1Char('0'));
}

} // namespace

bool parseFormat(const QString& text, FormatName* name, QString* error) {
    // The match is exact, so U16 in capitals is unknown.
    for (const NameEntry& e : kNames) {
        if (text == QLatin1String(e.text)) {
            *name = e.name;
            return true;
        }
    }
    QStringList names;
    for (const NameEntry& e : kNames) {
        names << QLatin1String(e.text);
    }
    *error =
        QStringLiteral("unknown format '%1' (formats: %2)").arg(text, names.join(QLatin1Char(' ')));
    return false;
}

QString formatText(FormatName name) {
    for (const NameEntry& e : kNames) {
        if (e.name == name) {
            return QLatin1String(e.text);
        }
    }
    // Empty for a name the table does not have.
    return {};
}

ValueFormat defaultFormat(ValueKind kind) {
    switch (kind) {
    case ValueKind::Bit:
        return {kind, FormatName::Bit};
    case ValueKind::Counter32:
        return {kind, FormatName::U32};
    case ValueKind::Word:
        break;
    }
    return {ValueKind::Word, FormatName::U16};
}

// Joins a format name with the kind of its device, so that a ValueFormat made here is a pair that
// fits.
bool fitFormat(const QString& regType, FormatName name, ValueFormat* format, QString* error) {
    const std::optional<ValueKind> kind = valueKindOf(regType);
    if (!kind) {
        *error = QStringLiteral("unknown register type '%1'").arg(regType);
        return false;
    }
    if (!fits(*kind, name)) {
        *error = QStringLiteral("format %1 does not fit %2, which takes %3")
                     .arg(formatText(name), regType, takesText(*kind));
        return false;
    }
    *format = {*kind, name};
    return true;
}

// Units are what the link counts: bits, or 16-bit words, with two for each 32-bit counter. Three
// f32 take 6, a str of 5 characters takes 3, two counters take 4. A count below 1 gives 0, which
// wordValues tests for.
int unitsFor(const ValueFormat& format, int count) {
    if (count < 1) {
        return 0;
    }
    if (format.kind == ValueKind::Word) {
        switch (format.name) {
        case FormatName::U32:
        case FormatName::S32:
        case FormatName::F32:
            return 2 * count;
        case FormatName::Str:
            return (count + 1) / 2;
        default:
            return count;
        }
    }
    return format.kind == ValueKind::Counter32 ? 2 * count : count;
}

int bytesFor(const ValueFormat& format, int count) {
    const int units = unitsFor(format, count);
    // A bit fills one byte in the buffer, any other unit two: a str of 5 characters needs 3 units
    // and so 6 bytes.
    return format.kind == ValueKind::Bit ? units : 2 * units;
}

// Only values whose bytes are all present are returned, so callers must go by the length of the
// result and not by count.
QVector<DecodedValue> valuesFrom(const ValueFormat& format, const QByteArray& bytes, int count,
                                 WordOrder order) {
    QVector<DecodedValue> values;
    switch (format.kind) {
    case ValueKind::Bit:
        for (int i = 0; i < count && i < bytes.size(); ++i) {
            // Any byte other than 0 counts as 1, in raw as well.
            const quint32 bit = bytes.at(i) != 0 ? 1 : 0;
            values.append(integerValue(bit, {bit}));
        }
        break;
    case ValueKind::Counter32:
        for (int i = 0; i < count && 4 * i + 3 < bytes.size(); ++i) {
            const quint32 number = counterAt(bytes, i);
            values.append(thirtyTwoBitValue(format.name, number, {number}));
        }
        break;
    case ValueKind::Word:
        values = wordValues(format.name, bytes, count, order);
        break;
    }
    return values;
}

QString toText(const DecodedValue& value, const ValueFormat& format) {
    // The type goes before the format: a BCD word with a bad nibble has no number to show, and
    // text and floats look the same whatever the format.
    switch (value.type) {
    case DecodedValue::Type::Invalid:
        return QStringLiteral("invalid");
    case DecodedValue::Type::Text:
        return value.text;
    case DecodedValue::Type::Real:
        // Seven significant digits are for reading and may not give the same float back; toJson
        // uses shortestFloat for that.
        return QString::number(value.real, 'g', 7);
    case DecodedValue::Type::Integer:
        break;
    }
    // hex and bin values were decoded without a sign, so the cast does not change them. 0x1F shows
    // as 0x001F on a word and as 0x0000001F on a counter.
    const auto bits = static_cast<quint64>(value.integer);
    switch (format.name) {
    case FormatName::Hex:
        return hexText(bits, format.kind == ValueKind::Counter32 ? 8 : 4);
    case FormatName::Bin:
        return QLatin1String("0b") +
               QString::number(bits & 0xFFFF, 2).rightJustified(16, QLatin1Char('0'));
    default:
        return QString::number(value.integer);
    }
}

QJsonValue toJson(const DecodedValue& value, const ValueFormat& format) {
    switch (value.type) {
    case DecodedValue::Type::Invalid:
        return QJsonValue(QJsonValue::Null);
    case DecodedValue::Type::Text:
        return value.text;
    case DecodedValue::Type::Real:
        // JSON has no NaN nor infinity.
        return std::isfinite(value.real) ? QJsonValue(shortestFloat(value.real))
                                         : QJsonValue(QJsonValue::Null);
    case DecodedValue::Type::Integer:
        break;
    }
    // hex and bin go out as strings, since a JSON number cannot keep their prefix and leading
    // zeros. The other integers have at most 32 bits, which a double holds exactly.
    if (format.name == FormatName::Hex || format.name == FormatName::Bin) {
        return toText(value, format);
    }
    return static_cast<double>(value.integer);
}

bool encode(const ValueFormat& format, const QString& text, int count, WordOrder order,
            QByteArray* bytes, QString* error) {
    if (count < 1) {
        *error = QStringLiteral("count %1: at least 1").arg(count);
        return false;
    }
    if (spaced(text)) {
        *error = format.name == FormatName::Str
                     ? QStringLiteral("spaces at the start or the end (write them as \\x20)")
                     : QStringLiteral("spaces around the value");
        return false;
    }
    // Text leaves before the split below, because commas in it are characters and its count is in
    // characters, not in values.
    if (format.name == FormatName::Str) {
        return encodeText(format, text, count, bytes, error);
    }
    // Empty parts are kept, so "1,2," makes three values: with a count of 2 the number is wrong,
    // with a count of 3 the last one is reported as empty.
    const QStringList values = text.split(QLatin1Char(','));
    if (values.size() != count) {
        *error = QStringLiteral("count %1: %2 %3 given")
                     .arg(count)
                     .arg(values.size())
                     .arg(values.size() == 1 ? QStringLiteral("value") : QStringLiteral("values"));
        return false;
    }
    // Collected apart from the caller's buffer, so that an error in a later value leaves no
    // half-built result there.
    QByteArray out;
    for (int i = 0; i < count; ++i) {
        const QString& value = values.at(i);
        QString why;
        bool ok = false;
        if (value.isEmpty()) {
            why = QStringLiteral("empty");
        } else if (spaced(value)) {
            why = QStringLiteral("spaces around the value");
        } else {
            ok = encodeValue(format, value, order, &out, &why);
        }
        if (!ok) {
            *error = count == 1 ? QStringLiteral("'%1': %2").arg(value, why)
                                : QStringLiteral("value %1 '%2': %3").arg(i + 1).arg(value, why);
            return false;
        }
    }
    *bytes = out;
    return true;
}

QString formatsHelp() {
    return QStringLiteral("Formats on D SD TV CV: u16 (default) s16 hex bin bcd u32 s32 f32 str; on "
                          "32CV: u32 (default) s32 hex; bit devices show 0 and 1.");
}

// The length after escapes are undone, which is what a str count refers to: a\x20 is five
// characters to type but has length 2.
bool textLength(const QString& text, int* length, QString* error) {
    QByteArray chars;
    if (!textBytes(text, &chars, error)) {
        return false;
    }
    *length = static_cast<int>(chars.size());
    return true;
}

} // namespace talmo::host
