// Value formats: how the host shows and takes the values of a typed item
// ("D100:4@hex", "D200:2@f32", "D300:12@str"). Pure conversions between the
// bytes the driver delivers and takes (GetRegisterData, SetRegisterData) and
// the values a user reads and writes; no driver, no port.
//
// The bytes: word devices ("D" "SD" "TV" "CV") two per word, low byte first;
// "32CV" four per counter, least significant first; bit devices one per bit,
// 1 = on. The count of a typed item counts values of its format, not words.
#ifndef TALMO_HOST_VALUE_FORMAT_H
#define TALMO_HOST_VALUE_FORMAT_H

#include "value_kind.h"

#include <QByteArray>
#include <QJsonValue>
#include <QString>
#include <QVector>

namespace talmo::host {

// The format names as written after '@'.
enum class FormatName { U16, S16, Hex, Bin, Bcd, U32, S32, F32, Str, Bit };

// A format on the kind of device it reads: "hex" is one word on "D" and one
// whole counter on "32CV".
struct ValueFormat {
    ValueKind kind = ValueKind::Word;
    FormatName name = FormatName::U16;
};

// Parses a format name: "u16" "s16" "hex" "bin" "bcd" "u32" "s32" "f32" "str"
// and "bit", exact lower case. On failure *error names the text and the names.
bool parseFormat(const QString& text, FormatName* name, QString* error);

// The name as written ("f32" for FormatName::F32).
QString formatText(FormatName name);

// The format a register type shows without '@': u16 on word devices, u32 on
// "32CV", bit on bit devices.
ValueFormat defaultFormat(ValueKind kind);

// The format `name` on the register type text `regType`, if it fits: word
// devices take every name but bit, "32CV" u32 s32 hex, bit devices bit only.
// On failure *error says what the register type takes.
bool fitFormat(const QString& regType, FormatName name, ValueFormat* format, QString* error);

// The units the driver reads or writes for `count` values: bits on bit
// devices, 16-bit units otherwise (two per 32-bit value, one per two
// characters of str, rounded up). 0 for a count below 1.
int unitsFor(const ValueFormat& format, int count);

// The bytes those units take in the driver's image.
int bytesFor(const ValueFormat& format, int count);

// The order of the two words of a 32-bit value on word devices: the PLC's
// own is the low word at the lower address. "32CV" counters come whole.
enum class WordOrder { LowFirst, HighFirst };

// One decoded value.
struct DecodedValue {
    enum class Type { Integer, Real, Text, Invalid };
    Type type = Type::Invalid;
    qint64 integer = 0; // Integer: the number (for bcd the decimal it shows)
    double real = 0;    // Real: the float, exactly
    // Text: the characters, printable ASCII as it is, "\\" for a backslash,
    // "\xNN" for any other byte; NULs at the end dropped.
    QString text;
    // The raw units in address order: 16-bit words on word devices, the
    // 32-bit counter on "32CV", 0 or 1 on bit devices.
    QVector<quint32> raw;
};

// The values of a typed item out of the driver's bytes: `count` values, or
// for str one value, the text of its `count` characters. A value whose bytes
// are not all there is left out; bytes past the count are ignored. `order`
// applies to u32 s32 f32 on word devices only.
QVector<DecodedValue> valuesFrom(const ValueFormat& format, const QByteArray& bytes, int count,
                                 WordOrder order = WordOrder::LowFirst);

// A value as the table shows it: decimal, "0x1F2A" ("0x" and eight digits on
// "32CV"), "0b0000000000011111", floats with up to 7 significant digits
// ("1.5", "3.402823e+38", "nan", "inf"), str as its escaped text, "invalid"
// for a word that is not BCD.
QString toText(const DecodedValue& value, const ValueFormat& format);

// A value for JSON output: numbers for the numeric formats (bcd too), the
// texts of hex and bin as strings, str as one string, null for an invalid
// word and for a float that is NaN or infinite. A float is given as the
// shortest decimal that reads back as the same float (0.1, not 0.100000001).
QJsonValue toJson(const DecodedValue& value, const ValueFormat& format);

// The bytes SetRegisterData takes for writing `text` in `format`: two a word
// low byte first, four a counter least significant first, one a bit. For
// str, `text` is the whole text (escapes \\ and \xNN as toText writes them),
// padded with NULs to fill the item's words, at most two characters a word.
// For every other format, `text` holds `count` values separated by ','
// ("1,2,3"). Refused with *error saying why: a value the format cannot carry
// (out of range, too many or bad digits, a float not finite or out of float
// range), a sign where the format takes no negatives, spaces around a value,
// non-ASCII characters in str, or the wrong number of values.
bool encode(const ValueFormat& format, const QString& text, int count, WordOrder order,
            QByteArray* bytes, QString* error);

// The number of characters `text` stands for in str (escapes undone);
// refused, with *error saying why, as encode() would refuse it.
bool textLength(const QString& text, int* length, QString* error);

// The formats for the help: which devices take which, with their defaults.
QString formatsHelp();
// The same as a Markdown table (devices, formats), as the README lists them.
QString formatsMarkdown();

} // namespace talmo::host

#endif
