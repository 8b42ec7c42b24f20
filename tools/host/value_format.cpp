#include "value_format.h"

#include <QStringList>

#include <array>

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
    Q_UNUSED(order)
    QVector<DecodedValue> values;
    if (format.kind == ValueKind::Bit) {
        for (int i = 0; i < count && i < bytes.size(); ++i) {
            const quint32 bit = bytes.at(i) != 0 ? 1 : 0;
            values.append(integerValue(bit, {bit}));
        }
        return values;
    }
    const int words = static_cast<int>(bytes.size() / 2);
    for (int i = 0; i < count && i < words; ++i) {
        values.append(wordValue(format.name, wordAt(bytes, i)));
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
    case DecodedValue::Type::Integer:
        break;
    }
    if (format.name == FormatName::Hex || format.name == FormatName::Bin) {
        return toText(value, format);
    }
    return static_cast<double>(value.integer);
}

} // namespace talmo::host
