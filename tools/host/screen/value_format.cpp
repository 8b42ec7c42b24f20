/*
 * Turns raw register bytes into values to show and typed text back into bytes, driven by one table
 * with a row per format. fitFormat pairs a register type's device kind with a format, and unitsFor
 * and bytesFor size the data. Reading, valuesFrom joins the units of a value into one number for
 * the row's decode function, and toText or toJson renders the result under the same ValueFormat.
 * Writing, encode splits the text and the row's parse function yields the bits to lay down. Text
 * (str) has neither function and takes its own path both ways. The only shared state is the
 * constant table.
 */
#include "value_format.h"

#include "value_text.h"

#include <QStringList>

#include <cmath>
#include <cstring>
#include <vector>

namespace talmo::host {
namespace {

// The kinds of device a format fits, one bit each.
constexpr unsigned on(ValueKind kind) {
    return 1U << static_cast<unsigned>(kind);
}
// One bit per kind, so a row can OR several together and a single AND tells whether a kind is
// among them.
constexpr unsigned kOnBit = on(ValueKind::Bit);
constexpr unsigned kOnWord = on(ValueKind::Word);
constexpr unsigned kOnCounter = on(ValueKind::Counter32);

// How an integer shows, as text and in JSON: a decimal number, or the
// text of its hex or binary digits (a JSON string).
enum class Shown { Decimal, Hex, Bin };

// Declared ahead because Parse takes a row as its parameter while the row itself holds a Parse.
struct FormatRow;

// One value's number out of its units (a word, two words in their order, a
// counter, a bit); the raw units go with it.
using Decode = DecodedValue (*)(quint32 number, QVector<quint32> raw);
// One value's text into the bits it is written as; false with *error set.
using Parse = bool (*)(const FormatRow& row, ValueKind kind, const QString& text, quint32* bits,
                       QString* error);

struct FormatRow {
    FormatName name;
    const char* text; // as written after '@'
    unsigned fits;    // the kinds of device it reads (kOnWord ...)
    // A mask like `fits`. Each kind is set in exactly one row (u16 for words, u32 for counters,
    // bit for bits), so defaultFormat's search has one answer.
    unsigned isDefaultOn;
    // 16-bit units one value takes on word devices; 0: a text, two characters
    // a unit. On "32CV" every value is one counter, on bit devices one bit.
    int wordUnits;
    // Read by parseDecimalValue alone; rows whose parser does its own checking carry kNone.
    IntegerRange range; // the decimal a value is written as
    // The null is never called: str fits words only, and wordValues handles a text before it gets
    // to a decode call.
    Decode decode;      // null: a text (str)
    Parse parse;        // null: a text (str)
    Shown shown;
    const char* help; // said after the name in the help and the README
};

DecodedValue integerValue(qint64 number, QVector<quint32> raw) {
    DecodedValue v;
    v.type = DecodedValue::Type::Integer;
    v.integer = number;
    v.raw = std::move(raw);
    return v;
}

DecodedValue unsignedValue(quint32 number, QVector<quint32> raw) {
    return integerValue(number, std::move(raw));
}

// The cast reads the low 16 bits as two's complement: 0xFFFF becomes -1, 0x8000 becomes -32768.
DecodedValue signed16Value(quint32 number, QVector<quint32> raw) {
    return integerValue(static_cast<qint16>(number), std::move(raw));
}

DecodedValue signed32Value(quint32 number, QVector<quint32> raw) {
    return integerValue(static_cast<qint32>(number), std::move(raw));
}

// The decimal a BCD word shows; invalid when a nibble is above 9.
DecodedValue bcdValue(quint32 word, QVector<quint32> raw) {
    // Takes the digits from the top nibble down: 0x1234 runs through 1, 12, 123 and 1234. A word
    // such as 0x12A4 stops at the third nibble, which is 10.
    int number = 0;
    for (int shift = 12; shift >= 0; shift -= 4) {
        const int digit = static_cast<int>((word >> shift) & 0xF);
        if (digit > 9) {
            // The type is left at its default, which marks the value invalid. The raw word still
            // goes along, so a caller can show what was read.
            DecodedValue v;
            v.raw = std::move(raw);
            return v;
        }
        number = number * 10 + digit;
    }
    return integerValue(number, std::move(raw));
}

// Copies the bit pattern instead of converting the number: 0x3FC00000 becomes 1.5. memcpy is the
// defined way to do this; reading through a cast pointer would break the aliasing rules.
DecodedValue floatValue(quint32 number, QVector<quint32> raw) {
    float f = 0;
    std::memcpy(&f, &number, sizeof f);
    DecodedValue v;
    v.type = DecodedValue::Type::Real;
    v.real = static_cast<double>(f);
    v.raw = std::move(raw);
    return v;
}

// Compares the whole text, so "01" or "1 " is refused as well.
bool parseBitValue(const FormatRow&, ValueKind, const QString& text, quint32* bits,
                   QString* error) {
    if (text != QLatin1String("0") && text != QLatin1String("1")) {
        *error = QStringLiteral("a bit takes 0 or 1");
        return false;
    }
    *bits = text == QLatin1String("1") ? 1 : 0;
    return true;
}

// The range comes from the row, so one parser serves u16, s16, u32, s32 and, through
// parseBcdValue, bcd. A negative number wraps modulo 2^32 on the cast: -1 becomes 0xFFFFFFFF, of
// which appendWord keeps 0xFFFF for s16.
bool parseDecimalValue(const FormatRow& row, ValueKind, const QString& text, quint32* bits,
                       QString* error) {
    qint64 number = 0;
    if (!parseDecimal(QLatin1String(row.text), row.range, text, &number, error)) {
        return false;
    }
    *bits = static_cast<quint32>(number);
    return true;
}

// 1234 -> 0x1234
bool parseBcdValue(const FormatRow& row, ValueKind kind, const QString& text, quint32* bits,
                   QString* error) {
    // The row's range of 0 to 9999 is what keeps each of the four digits within its nibble; with a
    // wider range n / 1000 could pass 9 and spill over bit 15.
    quint32 n = 0;
    if (!parseDecimalValue(row, kind, text, &n, error)) {
        return false;
    }
    *bits = (n / 1000) << 12 | (n / 100 % 10) << 8 | (n / 10 % 10) << 4 | n % 10;
    return true;
}

// At most four digits for a word, eight for a counter.
bool parseHexValue(const FormatRow&, ValueKind kind, const QString& text, quint32* bits,
                   QString* error) {
    qint64 number = 0;
    // The digit limit matches what is written later: a word keeps 16 bits only, so a fifth digit
    // would otherwise be lost without an error.
    if (!parseHex(text, kind == ValueKind::Counter32 ? 8 : 4, &number, error)) {
        return false;
    }
    *bits = static_cast<quint32>(number);
    return true;
}

bool parseBinValue(const FormatRow&, ValueKind, const QString& text, quint32* bits,
                   QString* error) {
    qint64 number = 0;
    if (!parseBin(text, &number, error)) {
        return false;
    }
    *bits = static_cast<quint32>(number);
    return true;
}

// parseFloat fills in the bit pattern itself, the one floatValue copies back into a float, so
// there is no integer conversion here.
bool parseFloatValue(const FormatRow&, ValueKind, const QString& text, quint32* bits,
                     QString* error) {
    return parseFloat(text, bits, error);
}

constexpr IntegerRange kU16{0, 65535};
constexpr IntegerRange kNone{0, 0};

// Every format, in the order of the help.
const std::vector<FormatRow>& formatRows() {
    // clang-format off
    static const std::vector<FormatRow> rows{
        // name            text   fits                   default     units range
        //   decode         parse              shown          help
        {FormatName::U16, "u16", kOnWord,               kOnWord,    1, kU16,
         unsignedValue, parseDecimalValue, Shown::Decimal, nullptr},
        {FormatName::S16, "s16", kOnWord,               0,          1, {-32768, 32767},
         signed16Value, parseDecimalValue, Shown::Decimal, nullptr},
        {FormatName::Hex, "hex", kOnWord | kOnCounter,  0,          1, kNone,
         unsignedValue, parseHexValue,     Shown::Hex,     nullptr},
        {FormatName::Bin, "bin", kOnWord,               0,          1, kNone,
         unsignedValue, parseBinValue,     Shown::Bin,     nullptr},
        {FormatName::Bcd, "bcd", kOnWord,               0,          1, {0, 9999},
         bcdValue,      parseBcdValue,     Shown::Decimal,
         "four digits; a word that is not BCD shows as `invalid`"},
        {FormatName::U32, "u32", kOnWord | kOnCounter,  kOnCounter, 2, {0, 4294967295LL},
         unsignedValue, parseDecimalValue, Shown::Decimal, nullptr},
        {FormatName::S32, "s32", kOnWord | kOnCounter,  0,          2, {-2147483648LL, 2147483647LL},
         signed32Value, parseDecimalValue, Shown::Decimal, nullptr},
        {FormatName::F32, "f32", kOnWord,               0,          2, kNone,
         floatValue,    parseFloatValue,   Shown::Decimal, "IEEE 754 single"},
        {FormatName::Str, "str", kOnWord,               0,          0, kNone,
         nullptr,       nullptr,           Shown::Decimal,
         "ASCII, two characters a word, low byte first, trailing NULs dropped, other bytes as "
         "`\\xNN`"},
        {FormatName::Bit, "bit", kOnBit,                kOnBit,     1, kNone,
         unsignedValue, parseBitValue,     Shown::Decimal, "`0` or `1`"},
    };
    // clang-format on
    return rows;
}

// The reference stays valid for the whole run, since the table is a function-local static that is
// never changed.
const FormatRow& rowOf(FormatName name) {
    for (const FormatRow& row : formatRows()) {
        if (row.name == name) {
            return row;
        }
    }
    return formatRows().front(); // every FormatName has a row (value_format_test)
}

bool fits(ValueKind kind, FormatName name) {
    return (rowOf(name).fits & on(kind)) != 0;
}

// The names of the formats a kind of device takes, the default first when
// `markDefault` ("u32 (default) s32 hex").
QStringList namesFor(ValueKind kind, bool markDefault) {
    QStringList names;
    // Names come out in the order of the table's rows; the default is marked where it stands.
    for (const FormatRow& row : formatRows()) {
        if ((row.fits & on(kind)) == 0) {
            continue;
        }
        QString name = QLatin1String(row.text);
        if (markDefault && (row.isDefaultOn & on(kind)) != 0) {
            name += QStringLiteral(" (default)");
        }
        names << name;
    }
    return names;
}

// The register types of a kind, in the driver's order ("D SD TV CV").
QStringList devicesOf(ValueKind kind) {
    QStringList devices;
    for (int i = 0; i < kRegTypeCount; ++i) {
        if (valueKindAt(i) == kind) {
            devices << regTypeText(i);
        }
    }
    return devices;
}

// The kinds in the order the help names them: words, counters, bits.
constexpr ValueKind kKindsShown[] = {ValueKind::Word, ValueKind::Counter32, ValueKind::Bit};

// Low byte first: the bytes 34 12 give 0x1234. The casts to quint8 matter where char is signed, as
// a byte of 0x80 or more would otherwise set the high bits too. The caller must make sure both
// bytes are there.
quint16 wordAt(const QByteArray& bytes, int index) {
    const auto lo = static_cast<quint8>(bytes.at(2 * index));
    const auto hi = static_cast<quint8>(bytes.at(2 * index + 1));
    return static_cast<quint16>(lo | (hi << 8));
}

// Starts at the highest of the four bytes and shifts down: 78 56 34 12 gives 0x12345678. Counters
// have this one layout, whatever the WordOrder.
quint32 counterAt(const QByteArray& bytes, int index) {
    quint32 number = 0;
    for (int b = 3; b >= 0; --b) {
        number = (number << 8) | static_cast<quint8>(bytes.at(4 * index + b));
    }
    return number;
}

// Short data is no error here: the result simply holds fewer values than `count`, so a caller that
// needs them all has to compare the size. An odd last byte is left out by the division.
QVector<DecodedValue> wordValues(const FormatRow& row, const QByteArray& bytes, int count,
                                 WordOrder order) {
    QVector<DecodedValue> values;
    const int words = static_cast<int>(bytes.size() / 2);
    if (row.wordUnits == 0) { // a text: one value of `count` characters
        // Three characters need two words, and a count below 1 needs none. A text is all or
        // nothing: with a word missing there is no value at all, not a shortened one.
        const int needed = unitsFor({ValueKind::Word, row.name}, count);
        if (needed == 0 || words < needed) {
            return values;
        }
        DecodedValue v;
        v.type = DecodedValue::Type::Text;
        // Cuts at `count`, not at the word boundary, so the spare byte of an odd count stays out
        // of the text. It still appears in the raw words below.
        v.text = escapedText(bytes.left(count));
        for (int i = 0; i < needed; ++i) {
            v.raw.append(wordAt(bytes, i));
        }
        values.append(v);
        return values;
    }
    if (row.wordUnits == 2) {
        // Requires both words of a pair: five words give two values, and the fifth is ignored.
        for (int i = 0; i < count && 2 * i + 1 < words; ++i) {
            const quint16 first = wordAt(bytes, 2 * i);
            const quint16 second = wordAt(bytes, 2 * i + 1);
            // With the words 0x5678 and 0x1234, LowFirst gives 0x12345678 and the other order
            // 0x56781234. The upper word is widened before the shift because a quint16 would be
            // promoted to a signed int.
            const quint32 number = order == WordOrder::LowFirst
                                       ? first | (static_cast<quint32>(second) << 16)
                                       : second | (static_cast<quint32>(first) << 16);
            // The raw words keep the order they have in the bytes, whichever order the number was
            // built in.
            values.append(row.decode(number, {first, second}));
        }
        return values;
    }
    for (int i = 0; i < count && i < words; ++i) {
        const quint16 word = wordAt(bytes, i);
        values.append(row.decode(word, {word}));
    }
    return values;
}

// The counterpart of wordAt. Bits above 16 are dropped, which is what cuts a sign-extended s16
// down to its word.
void appendWord(QByteArray* bytes, quint32 word) {
    bytes->append(static_cast<char>(word & 0xFF));
    bytes->append(static_cast<char>((word >> 8) & 0xFF));
}

// A counter ignores `order`, to match counterAt; for a pair on word devices it decides which half
// comes first. 0x12345678 is written as 78 56 34 12 with the low word first, otherwise as 34 12 78
// 56.
void appendThirtyTwo(const ValueFormat& format, WordOrder order, QByteArray* bytes,
                     quint32 number) {
    if (format.kind == ValueKind::Counter32 || order == WordOrder::LowFirst) {
        appendWord(bytes, number & 0xFFFF);
        appendWord(bytes, number >> 16);
    } else {
        appendWord(bytes, number >> 16);
        appendWord(bytes, number & 0xFFFF);
    }
}

// Appends one value to `bytes`, and leaves them untouched when the text does not parse. Formats
// without a parser have to be sent to encodeText before this, as encode does, because this early
// return sets no message for them.
bool encodeValue(const ValueFormat& format, const QString& text, WordOrder order, QByteArray* bytes,
                 QString* error) {
    const FormatRow& row = rowOf(format.name);
    quint32 bits = 0;
    if (row.parse == nullptr || !row.parse(row, format.kind, text, &bits, error)) {
        return false;
    }
    if (format.kind == ValueKind::Bit) {
        bytes->append(static_cast<char>(bits));
    } else if (format.kind == ValueKind::Counter32 || row.wordUnits == 2) {
        // The kind is tested besides wordUnits because hex has one unit in its row, yet on a
        // counter it must still fill 32 bits.
        appendThirtyTwo(format, order, bytes, bits);
    } else {
        appendWord(bytes, bits);
    }
    return true;
}

// Replaces *bytes instead of appending, and only once the text has been accepted.
bool encodeText(const ValueFormat& format, const QString& text, int count, QByteArray* bytes,
                QString* error) {
    QByteArray chars;
    if (!textBytes(text, &chars, error)) {
        return false;
    }
    // COUNT counts characters: a longer text is refused even when the last
    // word has a spare byte; that byte (of an odd COUNT) is written as NUL.
    if (chars.size() > count) {
        *error =
            QStringLiteral("%1 characters, more than the count of %2").arg(chars.size()).arg(count);
        return false;
    }
    // Pads to whole words: "AB" with a count of 3 becomes A, B and two NULs. The capacity is
    // `count` rounded up to even, so after the check above the padding length cannot be negative.
    const int capacity = bytesFor(format, count);
    chars.append(QByteArray(capacity - static_cast<int>(chars.size()), '\0'));
    *bytes = chars;
    return true;
}

// The empty test must come first, since front() and back() need at least one character. Spaces
// inside the text are not looked at.
bool spaced(const QString& text) {
    return !text.isEmpty() && (text.front().isSpace() || text.back().isSpace());
}

} // namespace

// The match is exact, so "U16" is not accepted for "u16". Names are gathered along the way, and by
// the time the loop ends without a match the message can list them all.
bool parseFormat(const QString& text, FormatName* name, QString* error) {
    QStringList names;
    for (const FormatRow& row : formatRows()) {
        if (text == QLatin1String(row.text)) {
            *name = row.name;
            return true;
        }
        names << QLatin1String(row.text);
    }
    *error =
        QStringLiteral("unknown format '%1' (formats: %2)").arg(text, names.join(QLatin1Char(' ')));
    return false;
}

QString formatText(FormatName name) {
    return QLatin1String(rowOf(name).text);
}

// The final return is only a fallback, as the table marks a default for each of the three kinds.
ValueFormat defaultFormat(ValueKind kind) {
    for (const FormatRow& row : formatRows()) {
        if ((row.isDefaultOn & on(kind)) != 0) {
            return {kind, row.name};
        }
    }
    return {ValueKind::Word, FormatName::U16};
}

// *format is written only on success, and pairs the kind looked up from the register type with the
// name. That pairing is what the functions below rely on: a format that does not fit its kind
// would be decoded with the wrong width.
bool fitFormat(const QString& regType, FormatName name, ValueFormat* format, QString* error) {
    const std::optional<ValueKind> kind = valueKindOf(regType);
    if (!kind) {
        *error = QStringLiteral("unknown register type '%1'").arg(regType);
        return false;
    }
    if (!fits(*kind, name)) {
        *error = QStringLiteral("format %1 does not fit %2, which takes %3")
                     .arg(formatText(name), regType, namesFor(*kind, false).join(QLatin1Char(' ')));
        return false;
    }
    *format = {*kind, name};
    return true;
}

// Four s32 values on word devices take 8 units, five characters of str take 3, and three counters
// take 6. The kind is decided first, so hex on a counter counts two units although its row says
// one.
int unitsFor(const ValueFormat& format, int count) {
    if (count < 1) {
        return 0;
    }
    switch (format.kind) {
    case ValueKind::Bit:
        return count;
    case ValueKind::Counter32:
        return 2 * count;
    case ValueKind::Word:
        break;
    }
    const int units = rowOf(format.name).wordUnits;
    return units == 0 ? (count + 1) / 2 : units * count;
}

// A bit takes a whole byte of its own, any other unit two bytes: two f32 values are 4 units and 8
// bytes.
int bytesFor(const ValueFormat& format, int count) {
    const int units = unitsFor(format, count);
    return format.kind == ValueKind::Bit ? units : 2 * units;
}

// Stops at whichever ends first, `count` or the bytes, and reports nothing when values are
// missing. `order` matters only for two-word values on word devices.
QVector<DecodedValue> valuesFrom(const ValueFormat& format, const QByteArray& bytes, int count,
                                 WordOrder order) {
    const FormatRow& row = rowOf(format.name);
    QVector<DecodedValue> values;
    switch (format.kind) {
    case ValueKind::Bit:
        for (int i = 0; i < count && i < bytes.size(); ++i) {
            // Any byte other than zero counts as 1, so the decoded value is strictly 0 or 1.
            const quint32 bit = bytes.at(i) != 0 ? 1 : 0;
            values.append(row.decode(bit, {bit}));
        }
        break;
    case ValueKind::Counter32:
        // Only whole counters are read: 10 bytes give two, and the last two bytes are ignored.
        for (int i = 0; i < count && 4 * i + 3 < bytes.size(); ++i) {
            const quint32 number = counterAt(bytes, i);
            values.append(row.decode(number, {number}));
        }
        break;
    case ValueKind::Word:
        values = wordValues(row, bytes, count, order);
        break;
    }
    return values;
}

// `format` must be the one the value was decoded with, since for an integer it alone decides
// between decimal, hex and binary digits.
QString toText(const DecodedValue& value, const ValueFormat& format) {
    switch (value.type) {
    case DecodedValue::Type::Invalid:
        return QStringLiteral("invalid");
    case DecodedValue::Type::Text:
        return value.text;
    case DecodedValue::Type::Real:
        // Seven significant digits hide the noise of widening a float to double: 0.1 shows as 0.1
        // and not as 0.1000000014901161.
        return QString::number(value.real, 'g', 7);
    case DecodedValue::Type::Integer:
        break;
    }
    const auto bits = static_cast<quint64>(value.integer);
    switch (rowOf(format.name).shown) {
    case Shown::Hex:
        return hexText(bits, format.kind == ValueKind::Counter32 ? 8 : 4);
    case Shown::Bin:
        // Padded to the full word, so that bit positions line up between values: 5 shows as
        // 0b0000000000000101.
        return QLatin1String("0b") +
               QString::number(bits & 0xFFFF, 2).rightJustified(16, QLatin1Char('0'));
    case Shown::Decimal:
        break;
    }
    return QString::number(value.integer);
}

// Invalid values become null, so that a list of values keeps its length and positions.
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
    if (rowOf(format.name).shown != Shown::Decimal) {
        return toText(value, format); // the digits, as a string
    }
    // JSON numbers are doubles here; a double holds any 32-bit integer exactly, signed or not, so
    // nothing is rounded.
    return static_cast<double>(value.integer);
}

// *bytes is set only when the whole text is accepted; on failure *error is set and *bytes keeps
// what it had.
bool encode(const ValueFormat& format, const QString& text, int count, WordOrder order,
            QByteArray* bytes, QString* error) {
    if (count < 1) {
        *error = QStringLiteral("count %1: at least 1").arg(count);
        return false;
    }
    const bool isText = rowOf(format.name).wordUnits == 0;
    if (spaced(text)) {
        *error = isText ? QStringLiteral("spaces at the start or the end (write them as \\x20)")
                        : QStringLiteral("spaces around the value");
        return false;
    }
    // Text leaves before the split, so a comma in it is an ordinary character and not a separator.
    if (isText) {
        return encodeText(format, text, count, bytes, error);
    }
    // Empty parts are kept: "1,,2" counts as three values and is then refused at the second as
    // empty. An empty text is one empty value.
    const QStringList values = text.split(QLatin1Char(','));
    if (values.size() != count) {
        *error = QStringLiteral("count %1: %2 %3 given")
                     .arg(count)
                     .arg(values.size())
                     .arg(values.size() == 1 ? QStringLiteral("value") : QStringLiteral("values"));
        return false;
    }
    // Collected apart from *bytes, so that a bad third value does not leave the first two behind
    // in the caller's array.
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
        // The position is named, counted from 1, only when there are several values. `value` and
        // `why` go into one arg() call, so a "%3" typed by the user is not taken for a
        // placeholder.
        if (!ok) {
            *error = count == 1 ? QStringLiteral("'%1': %2").arg(value, why)
                                : QStringLiteral("value %1 '%2': %3").arg(i + 1).arg(value, why);
            return false;
        }
    }
    *bytes = out;
    return true;
}

// Built from the format table and the register types, so a new row shows up in the help without a
// change here. Bit devices are worded apart, saying what they show instead of naming a format.
QString formatsHelp() {
    QStringList parts;
    for (const ValueKind kind : kKindsShown) {
        const QString devices = devicesOf(kind).join(QLatin1Char(' '));
        parts << (kind == ValueKind::Bit
                      ? QStringLiteral("bit devices (%1) show 0 and 1").arg(devices)
                      : QStringLiteral("on %1: %2")
                            .arg(devices, namesFor(kind, true).join(QLatin1Char(' '))));
    }
    return QStringLiteral("Formats %1.").arg(parts.join(QStringLiteral("; ")));
}

QString formatsMarkdown() {
    QString text = QStringLiteral("| devices | formats |\n| --- | --- |\n");
    for (const ValueKind kind : kKindsShown) {
        QStringList devices;
        for (const QString& d : devicesOf(kind)) {
            devices << QStringLiteral("`%1`").arg(d);
        }
        QStringList formats;
        for (const FormatRow& row : formatRows()) {
            if ((row.fits & on(kind)) == 0) {
                continue;
            }
            // The notes share one pair of brackets, as in `bit` (default; `0` or `1`); a format
            // with neither a default mark nor a help text gets no brackets.
            QStringList notes;
            if ((row.isDefaultOn & on(kind)) != 0) {
                notes << QStringLiteral("default");
            }
            if (row.help != nullptr) {
                notes << QString::fromUtf8(row.help);
            }
            formats << QStringLiteral("`%1`%2").arg(
                QLatin1String(row.text),
                notes.isEmpty() ? QString()
                                : QStringLiteral(" (%1)").arg(notes.join(QStringLiteral("; "))));
        }
        text += QStringLiteral("| %1 | %2 |\n")
                    .arg(devices.join(QLatin1Char(' ')), formats.join(QStringLiteral(", ")));
    }
    return text;
}

// Counts the bytes textBytes produces, not the characters typed. The result can serve as the count
// for encode, whose limit is measured on the same bytes. *length is left alone on failure.
bool textLength(const QString& text, int* length, QString* error) {
    QByteArray chars;
    if (!textBytes(text, &chars, error)) {
        return false;
    }
    *length = static_cast<int>(chars.size());
    return true;
}

} // namespace talmo::host
