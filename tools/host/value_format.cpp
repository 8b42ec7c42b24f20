#include "value_format.h"

#include <QStringList>

#include <array>
#include <cfloat>
#include <cmath>
#include <cstring>

namespace talmo::host {
namespace {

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

QString takesText(ValueKind kind) {
    QStringList names;
    for (const NameEntry& e : kNames) {
        if (fits(kind, e.name)) {
            names << QLatin1String(e.text);
        }
    }
    return names.join(QLatin1Char(' '));
}

quint16 wordAt(const QByteArray& bytes, int index) {
    const auto lo = static_cast<quint8>(bytes.at(2 * index));
    const auto hi = static_cast<quint8>(bytes.at(2 * index + 1));
    return static_cast<quint16>(lo | (hi << 8));
}

DecodedValue integerValue(qint64 number, QVector<quint32> raw) {
    DecodedValue v;
    v.type = DecodedValue::Type::Integer;
    v.integer = number;
    v.raw = std::move(raw);
    return v;
}

// The decimal a BCD word shows, or -1 when a nibble is above 9.
int bcdValue(quint16 word) {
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

DecodedValue wordValue(FormatName name, quint16 word) {
    switch (name) {
    case FormatName::S16:
        return integerValue(static_cast<qint16>(word), {word});
    case FormatName::Bcd: {
        const int number = bcdValue(word);
        if (number < 0) {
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

quint32 counterAt(const QByteArray& bytes, int index) {
    quint32 number = 0;
    for (int b = 3; b >= 0; --b) {
        number = (number << 8) | static_cast<quint8>(bytes.at(4 * index + b));
    }
    return number;
}

DecodedValue thirtyTwoBitValue(FormatName name, quint32 number, QVector<quint32> raw) {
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

QVector<DecodedValue> wordValues(FormatName name, const QByteArray& bytes, int count,
                                 WordOrder order) {
    QVector<DecodedValue> values;
    const int words = static_cast<int>(bytes.size() / 2);
    switch (name) {
    case FormatName::U32:
    case FormatName::S32:
    case FormatName::F32:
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
    const auto f = static_cast<float>(real);
    for (int digits = 1; digits <= 9; ++digits) {
        const QString text = QString::number(real, 'g', digits);
        if (nearestFloat(text.toDouble()) == f) {
            return text.toDouble();
        }
    }
    return real;
}

QString hexText(quint64 number, int digits) {
    return QLatin1String("0x") +
           QString::number(number, 16).toUpper().rightJustified(digits, QLatin1Char('0'));
}

} // namespace

bool parseFormat(const QString& text, FormatName* name, QString* error) {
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
    return format.kind == ValueKind::Bit ? units : 2 * units;
}

QVector<DecodedValue> valuesFrom(const ValueFormat& format, const QByteArray& bytes, int count,
                                 WordOrder order) {
    QVector<DecodedValue> values;
    switch (format.kind) {
    case ValueKind::Bit:
        for (int i = 0; i < count && i < bytes.size(); ++i) {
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
    switch (value.type) {
    case DecodedValue::Type::Invalid:
        return QStringLiteral("invalid");
    case DecodedValue::Type::Text:
        return value.text;
    case DecodedValue::Type::Real:
        return QString::number(value.real, 'g', 7);
    case DecodedValue::Type::Integer:
        break;
    }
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
    if (format.name == FormatName::Hex || format.name == FormatName::Bin) {
        return toText(value, format);
    }
    return static_cast<double>(value.integer);
}

} // namespace talmo::host
