#include "screen_items.h"

#include "tool_input.h"

#include <QRegularExpression>
#include <QStringList>
#include <QVarLengthArray>

#include <algorithm>
#include <array>
#include <utility>

namespace talmo::host {

namespace {

// [station:] register type text (digits may lead, as in "32CV"), address
// text, [:count], [@format]. The rule splitItemText keeps to; used as it is
// for the texts the quick split leaves to it.
const QRegularExpression& itemPattern() {
    static const QRegularExpression pattern(
        QStringLiteral("^(?:([0-9]+):)?([0-9]*[A-Za-z_]+)([^:@]*)(?::([^@]*))?(?:@(.*))?$"));
    return pattern;
}

// The largest count an item may have: far beyond every device, far below
// what the unit arithmetic could overflow.
constexpr int kMaxCount = 1 << 20;

bool isDigit(QChar c) {
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

bool isTypeLetter(QChar c) {
    return (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
           (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || c == QLatin1Char('_');
}

// The value of a text of 1 to `maxDigits` decimal digits; -1 for any other.
int smallNumber(QStringView text, int maxDigits) {
    if (text.isEmpty() || text.size() > maxDigits) {
        return -1;
    }
    int value = 0;
    for (const QChar c : text) {
        if (!isDigit(c)) {
            return -1;
        }
        value = 10 * value + (c.unicode() - u'0');
    }
    return value;
}

bool parseCount(QStringView text, int* count) {
    const int value = smallNumber(text, 8);
    if (value < 1 || value > kMaxCount) {
        return false;
    }
    *count = value;
    return true;
}

// The split of a text of printable ASCII, in one pass; the rule of
// itemPattern, which is unambiguous: a station is digits and a ':' at the
// start, the type the longest run of digits and then letters after it, the
// address runs to the first ':' or '@', the count from that ':' to the
// first '@', the format is the rest after the '@'.
bool splitPlain(QStringView t, ItemParts* parts) {
    const qsizetype n = t.size();
    qsizetype i = 0;
    qsizetype k = 0;
    while (k < n && isDigit(t[k])) {
        ++k;
    }
    if (k > 0 && k < n && t[k] == QLatin1Char(':')) {
        parts->hasStation = true;
        parts->station = t.mid(0, k);
        i = k + 1;
    }
    k = i;
    while (k < n && isDigit(t[k])) {
        ++k;
    }
    qsizetype letters = k;
    while (letters < n && isTypeLetter(t[letters])) {
        ++letters;
    }
    if (letters == k) {
        return false;
    }
    parts->regType = t.mid(i, letters - i);
    i = letters;
    k = i;
    while (k < n && t[k] != QLatin1Char(':') && t[k] != QLatin1Char('@')) {
        ++k;
    }
    parts->addrText = t.mid(i, k - i);
    i = k;
    if (i < n && t[i] == QLatin1Char(':')) {
        k = i + 1;
        while (k < n && t[k] != QLatin1Char('@')) {
            ++k;
        }
        parts->hasCount = true;
        parts->count = t.mid(i + 1, k - i - 1);
        i = k;
    }
    if (i < n) { // at the '@'
        parts->hasFormat = true;
        parts->format = t.mid(i + 1);
    }
    return true;
}

} // namespace

bool splitItemText(const QString& text, ItemParts* parts) {
    *parts = ItemParts{};
    const bool plain = std::all_of(text.cbegin(), text.cend(), [](QChar c) {
        return c.unicode() >= 0x20 && c.unicode() < 0x7f;
    });
    if (plain) {
        return splitPlain(text, parts);
    }
    // Line ends and other characters where the pattern's own rules for '.'
    // and '$' decide.
    const QRegularExpressionMatch match = itemPattern().match(text);
    if (!match.hasMatch()) {
        return false;
    }
    parts->hasStation = match.capturedStart(1) >= 0;
    parts->station = match.capturedView(1);
    parts->regType = match.capturedView(2);
    parts->addrText = match.capturedView(3);
    parts->hasCount = match.capturedStart(4) >= 0;
    parts->count = match.capturedView(4);
    parts->hasFormat = match.capturedStart(5) >= 0;
    parts->format = match.capturedView(5);
    return true;
}

namespace {

// The parts of an item text, before the driver is asked about it.
bool splitItem(const QString& text, ScreenItem* item, QString* message) {
    ItemParts parts;
    if (!splitItemText(text, &parts)) {
        *message = QStringLiteral("expected [STATION:]TYPEaddress[:COUNT][@FORMAT], such as "
                                  "D100, M0:32 or 2:D200:2@f32");
        return false;
    }
    item->text = text;
    if (parts.hasStation) {
        const int station = smallNumber(parts.station, 3);
        if (station < 0 || station > 255) {
            *message = QStringLiteral("station %1 is outside 0 to 255").arg(parts.station);
            return false;
        }
        item->station = station;
    }
    // The type is resolved here, once; the item keeps its place.
    item->type = regTypeIndexOf(parts.regType);
    item->regType = item->type >= 0 ? regTypeText(item->type) : parts.regType.toString();
    item->addrText = parts.addrText.toString();
    // A type the host does not know is left to the driver, which says what
    // it makes of it (checkWithDriver).
    const bool known = item->type >= 0;
    item->format = defaultFormat(known ? valueKindAt(item->type) : ValueKind::Word);
    if (parts.hasFormat && known) {
        FormatName name = FormatName::U16;
        if (!parseFormat(parts.format.toString(), &name, message) ||
            !fitFormat(item->regType, name, &item->format, message)) {
            return false;
        }
        item->formatGiven = true;
    }
    if (parts.hasCount) {
        if (!parseCount(parts.count, &item->count)) {
            *message = QStringLiteral("the count after ':' must be a whole number from 1 to %1")
                           .arg(kMaxCount);
            return false;
        }
        item->countGiven = true;
    } else if (item->format.name == FormatName::Str) {
        item->count = kStrDefaultCount; // one word: two characters
    }
    return true;
}

// Runs the driver's check on an item whose type, address text and count are
// filled in; fills the address number.
bool checkWithDriver(const DriverApi& api, ScreenItem* item, QString* message) {
    // The driver converts the address text with QString::toInt, which takes
    // "+5" and " 5" for 5 and reads no further than it must; no device has a
    // negative address. So the whole text must be digits before it is asked.
    const int type = item->typeIndex();
    const bool octal = type == 0 || type == 1; // "X", "Y"
    if (!tools::isDigitsOnly(item->addrText, octal ? 8 : 10)) {
        *message = QStringLiteral("the address after '%1' must be %2 only, not '%3'")
                       .arg(item->regType,
                            octal ? QStringLiteral("octal digits (0 to 7)")
                                  : QStringLiteral("decimal digits"),
                            item->addrText);
        return false;
    }
    QString regType = item->regType;
    QString addrText = item->addrText;
    int addrValue = -1;
    const int addrType = type >= 0 && valueKindAt(type) == ValueKind::Bit ? 0 : 1;
    const QString finding =
        api.CheckAddrCorrect(regType, addrText, &addrValue, item->elements(), 1, addrType);
    if (!finding.isEmpty()) {
        *message = finding;
        return false;
    }
    item->address = api.AddrStringToInt(regType, addrText);
    if (item->address < 0 || type < 0) {
        // The driver accepted what it cannot number or store; do not guess.
        *message =
            QStringLiteral("the driver gave no address number for it (%1)").arg(item->address);
        return false;
    }
    return true;
}

// "<prefix><line>", made in one piece: the items file is read line by line,
// 100,000 lines and more.
QString withLineNumber(const QString& prefix, int line) {
    std::array<char16_t, 12> digits{};
    size_t at = digits.size();
    auto value = static_cast<unsigned>(line);
    do {
        digits[--at] = static_cast<char16_t>(u'0' + value % 10);
        value /= 10;
    } while (value != 0 && at > 0);
    const auto n = static_cast<qsizetype>(digits.size() - at);
    QString out(prefix.size() + n, Qt::Uninitialized);
    QChar* to = out.data();
    std::copy(prefix.cbegin(), prefix.cend(), to);
    std::copy(digits.cbegin() + static_cast<std::ptrdiff_t>(at), digits.cend(), to + prefix.size());
    return out;
}

} // namespace

QString ScreenItem::canonical(bool withCount) const {
    // Made in a buffer on the stack; most items are written as they are
    // shown, and then share the text as written.
    QVarLengthArray<QChar, 64> out;
    const auto add = [&out](QStringView piece) { out.append(piece.data(), piece.size()); };
    if (station >= 0) {
        add(QString::number(station));
        out.append(QLatin1Char(':'));
    }
    add(regType);
    add(addrText);
    // The count when it is not the format's default (one value; for str one
    // word of two characters).
    if (withCount && count != (format.name == FormatName::Str ? kStrDefaultCount : 1)) {
        out.append(QLatin1Char(':'));
        add(QString::number(count));
    }
    if (formatGiven) {
        out.append(QLatin1Char('@'));
        add(formatText(format.name));
    }
    const QStringView made(out.constData(), out.size());
    return made == text ? text : made.toString();
}

bool parseItem(const DriverApi& api, const QString& text, ScreenItem* item, QString* message) {
    ScreenItem parsed;
    if (!splitItem(text, &parsed, message) || !checkWithDriver(api, &parsed, message)) {
        return false;
    }
    parsed.origin = item->origin;
    *item = std::move(parsed);
    return true;
}

bool parseItemsText(const DriverApi& api, const QString& content, const QString& sourceName,
                    QVector<ScreenItem>* items, QString* error) {
    const QStringView all(content);
    items->reserve(items->size() + content.count(QLatin1Char('\n')) + 1);
    const QString originPrefix = sourceName + QLatin1Char(':');
    qsizetype from = 0;
    for (int i = 0; from <= all.size(); ++i) {
        qsizetype end = all.indexOf(QLatin1Char('\n'), from);
        if (end < 0) {
            end = all.size();
        }
        QStringView line = all.mid(from, end - from);
        from = end + 1;
        if (line.contains(QChar(0))) {
            // Nothing a user writes; a binary file, or text cut short.
            *error = QStringLiteral("%1:%2: NUL byte in the line")
                         .arg(sourceName, QString::number(i + 1));
            return false;
        }
        const qsizetype hash = line.indexOf(QLatin1Char('#'));
        if (hash >= 0) {
            line.truncate(hash);
        }
        line = line.trimmed();
        if (line.isEmpty()) {
            continue;
        }
        ScreenItem item;
        item.origin = withLineNumber(originPrefix, i + 1);
        QString message;
        const QString text = line.toString();
        if (!parseItem(api, text, &item, &message)) {
            *error = QStringLiteral("%1: bad item '%2': %3").arg(item.origin, text, message);
            return false;
        }
        items->append(std::move(item));
    }
    return true;
}

bool readItemsFile(const DriverApi& api, const QString& path, QVector<ScreenItem>* items,
                   QString* error) {
    QByteArray bytes;
    QString why;
    if (!tools::readInputFile(path, &bytes, &why)) {
        *error = QStringLiteral("cannot read the items file %1: %2").arg(path, why);
        return false;
    }
    const int before = static_cast<int>(items->size());
    // Decoded with its length: Qt 5 would stop at a NUL byte and hide the rest.
    if (!parseItemsText(api, QString::fromUtf8(bytes.constData(), static_cast<int>(bytes.size())),
                        path, items, error)) {
        return false;
    }
    if (items->size() == before) {
        // Most likely the wrong file; the demo screen in its place would hide that.
        *error = QStringLiteral("%1: no items").arg(path);
        return false;
    }
    return true;
}

ComReadItem toReadItem(const ScreenItem& item) {
    ComReadItem r{};
    r.auxText = item.text;
    r.regType = item.regType;
    r.count = item.units();
    r.address = item.address;
    return r;
}

QList<ComReadItem> toReadItems(const QVector<ScreenItem>& items) {
    QList<ComReadItem> readItems;
    readItems.reserve(items.size());
    for (const ScreenItem& item : items) {
        readItems.append(toReadItem(item));
    }
    return readItems;
}

bool writableOnThePlc(const WriteAssignment& assignment, QString* message) {
    if (assignment.target.regType == QLatin1String("X")) {
        *message = QStringLiteral("X devices are inputs and cannot be written");
        return false;
    }
    return true;
}

bool parseAssignment(const DriverApi& api, const QString& text, WordOrder order,
                     WriteAssignment* out, QString* message) {
    const int eq = static_cast<int>(text.indexOf(QLatin1Char('=')));
    if (eq <= 0 || eq == text.size() - 1) {
        *message = QStringLiteral("expected ITEM=VALUE, such as D100=1234, M5=1 or D200@f32=1.5");
        return false;
    }
    WriteAssignment a;
    a.text = text;
    if (!splitItem(text.left(eq), &a.target, message)) {
        return false;
    }
    const QString valueText = text.mid(eq + 1);
    if (!a.target.countGiven) {
        if (a.target.format.name == FormatName::Str) {
            if (!textLength(valueText, &a.target.count, message)) {
                return false;
            }
            a.target.count = std::max(a.target.count, 1);
        } else {
            a.target.count = static_cast<int>(valueText.count(QLatin1Char(',')) + 1);
        }
    }
    if (!a.target.formatGiven && a.target.kind() != ValueKind::Bit) {
        // Without a format each value picks its own, as it always has: a
        // sign takes the signed one, 0x hex, digits the unsigned one.
        const QStringList values = valueText.split(QLatin1Char(','));
        if (a.target.countGiven && values.size() != a.target.count) {
            *message = QStringLiteral("%1 values for a count of %2")
                           .arg(values.size())
                           .arg(a.target.count);
            return false;
        }
        const bool counter = a.target.kind() == ValueKind::Counter32;
        for (const QString& v : values) {
            ValueFormat f = a.target.format;
            if (v.startsWith(QLatin1Char('-'))) {
                f.name = counter ? FormatName::S32 : FormatName::S16;
            } else if (v.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)) {
                f.name = FormatName::Hex;
            }
            QByteArray bytes;
            if (!encode(f, v, 1, order, &bytes, message)) {
                // The value once: the format's message may quote it already.
                const QString quoted = QStringLiteral("'%1'").arg(v);
                *message = message->startsWith(quoted)
                               ? QStringLiteral("value ") + *message
                               : QStringLiteral("value %1: %2").arg(quoted, *message);
                return false;
            }
            a.data += bytes;
        }
    } else if (!encode(a.target.format, valueText, a.target.count, order, &a.data, message)) {
        return false;
    }
    if (!checkWithDriver(api, &a.target, message)) {
        return false;
    }
    *out = a;
    return true;
}

QByteArray readItemBytes(const DriverApi& api, const ScreenItem& item, int station) {
    QString regType = item.regType;
    QByteArray data;
    api.GetRegisterData(regType, item.address, station, data, item.units());
    return data;
}

} // namespace talmo::host
