#include "screen_items.h"

#include "tool_input.h"

#include <QRegularExpression>
#include <QStringList>

#include <iterator>
#include <limits>

namespace talmo::host {

namespace {

struct RegTypeRow {
    const char* text;
    ValueKind kind;
};

constexpr RegTypeRow kRegTypes[] = {
    {"X", ValueKind::Bit},   {"Y", ValueKind::Bit},   {"M", ValueKind::Bit},
    {"SM", ValueKind::Bit},  {"S", ValueKind::Bit},   {"T", ValueKind::Bit},
    {"C", ValueKind::Bit},   {"D", ValueKind::Word},  {"SD", ValueKind::Word},
    {"TV", ValueKind::Word}, {"CV", ValueKind::Word}, {"32CV", ValueKind::Counter32},
};

// Register type text (digits may lead, as in "32CV"), address text, count.
const QRegularExpression& itemPattern() {
    static const QRegularExpression pattern(
        QStringLiteral("^([0-9]*[A-Za-z_]+)([^:]*)(?::(.*))?$"));
    return pattern;
}

bool parseCount(const QString& text, int* count) {
    bool ok = false;
    const int value = tools::isDigitsOnly(text, 10) ? text.toInt(&ok, 10) : 0;
    if (!ok || value < 1) {
        return false;
    }
    *count = value;
    return true;
}

// Integer literal: decimal, or hexadecimal with 0x.
bool parseInteger(const QString& text, qint64* value) {
    bool ok = false;
    QString t = text.trimmed();
    bool negative = false;
    if (t.startsWith(QLatin1Char('-'))) {
        negative = true;
        t = t.mid(1);
    }
    qint64 v = 0;
    if (t.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)) {
        v = t.mid(2).toLongLong(&ok, 16);
    } else {
        v = t.toLongLong(&ok, 10);
    }
    if (!ok || t.isEmpty()) {
        return false;
    }
    *value = negative ? -v : v;
    return true;
}

// Runs the driver's check on an item whose type, address text and count are
// filled in; fills the address number.
bool checkWithDriver(const DriverApi& api, ScreenItem* item, QString* message) {
    // The driver converts the address text with QString::toInt, which takes
    // "+5" and " 5" for 5 and reads no further than it must; no device has a
    // negative address. So the whole text must be digits before it is asked.
    const bool octal = item->regType == QLatin1String("X") || item->regType == QLatin1String("Y");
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
    const int addrType = isBitGroup(regType) ? 0 : 1;
    const QString finding =
        api.CheckAddrCorrect(regType, addrText, &addrValue, item->count, 1, addrType);
    if (!finding.isEmpty()) {
        *message = finding;
        return false;
    }
    item->address = api.AddrStringToInt(regType, addrText);
    if (item->address < 0 || !valueKindOf(item->regType)) {
        // The driver accepted what it cannot number or store; do not guess.
        *message =
            QStringLiteral("the driver gave no address number for it (%1)").arg(item->address);
        return false;
    }
    return true;
}

} // namespace

std::optional<int> regTypeIndex(const QString& regType) {
    for (int i = 0; i < static_cast<int>(std::size(kRegTypes)); ++i) {
        if (regType == QLatin1String(kRegTypes[i].text)) {
            return i;
        }
    }
    return std::nullopt;
}

std::optional<ValueKind> valueKindOf(const QString& regType) {
    const std::optional<int> index = regTypeIndex(regType);
    if (!index) {
        return std::nullopt;
    }
    return kRegTypes[*index].kind;
}

bool isBitGroup(const QString& regType) {
    return valueKindOf(regType) == ValueKind::Bit;
}

QString addressText(const QString& regType, int address) {
    if (regType == QLatin1String("X") || regType == QLatin1String("Y")) {
        return QString::number(address, 8);
    }
    if (regType == QLatin1String("SM") || regType == QLatin1String("SD")) {
        return QString::number(address + 9000);
    }
    if (regType == QLatin1String("32CV")) {
        return QString::number(address + 200);
    }
    return QString::number(address);
}

ValueKind ScreenItem::kind() const {
    return valueKindOf(regType).value_or(ValueKind::Word);
}

QString ScreenItem::canonical() const {
    const QString head = regType + addrText;
    return count == 1 ? head : head + QLatin1Char(':') + QString::number(count);
}

bool parseItem(const DriverApi& api, const QString& text, ScreenItem* item, QString* message) {
    ScreenItem parsed;
    parsed.text = text;
    const QRegularExpressionMatch match = itemPattern().match(text);
    if (!match.hasMatch()) {
        *message = QStringLiteral("expected a register type and an address, such as D100 or "
                                  "M0:32");
        return false;
    }
    parsed.regType = match.captured(1);
    parsed.addrText = match.captured(2);
    if (match.capturedStart(3) >= 0 && !parseCount(match.captured(3), &parsed.count)) {
        *message = QStringLiteral("the count after ':' must be a whole number of at least 1");
        return false;
    }
    if (!checkWithDriver(api, &parsed, message)) {
        return false;
    }
    parsed.origin = item->origin;
    *item = parsed;
    return true;
}

bool parseItemsText(const DriverApi& api, const QString& content, const QString& sourceName,
                    QVector<ScreenItem>* items, QString* error) {
    const QStringList lines = content.split(QLatin1Char('\n'));
    for (int i = 0; i < lines.size(); ++i) {
        QString line = lines.at(i);
        if (line.contains(QChar(0))) {
            // Nothing a user writes; a binary file, or text cut short.
            *error = QStringLiteral("%1:%2: NUL byte in the line").arg(sourceName).arg(i + 1);
            return false;
        }
        const int hash = line.indexOf(QLatin1Char('#'));
        if (hash >= 0) {
            line.truncate(hash);
        }
        line = line.trimmed();
        if (line.isEmpty()) {
            continue;
        }
        ScreenItem item;
        item.origin = QStringLiteral("%1:%2").arg(sourceName).arg(i + 1);
        QString message;
        if (!parseItem(api, line, &item, &message)) {
            *error = QStringLiteral("%1: bad item '%2': %3").arg(item.origin, line, message);
            return false;
        }
        items->append(item);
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

QList<ComReadItem> toReadItems(const QVector<ScreenItem>& items) {
    QList<ComReadItem> readItems;
    for (const ScreenItem& item : items) {
        ComReadItem r{};
        r.auxText = item.text;
        r.regType = item.regType;
        r.count = item.units();
        r.address = item.address;
        readItems.append(r);
    }
    return readItems;
}

bool parseAssignment(const DriverApi& api, const QString& text, WriteAssignment* out,
                     QString* message) {
    const int eq = text.indexOf(QLatin1Char('='));
    if (eq <= 0 || eq == text.size() - 1) {
        *message = QStringLiteral("expected ADDRESS=VALUE, such as D100=1234 or M5=1");
        return false;
    }
    const QString target = text.left(eq);
    if (target.contains(QLatin1Char(':'))) {
        *message = QStringLiteral("give one value per element (D100=1,2,3), not a count");
        return false;
    }
    const QStringList values = text.mid(eq + 1).split(QLatin1Char(','));
    WriteAssignment a;
    a.text = text;
    const QRegularExpressionMatch match = itemPattern().match(target);
    if (!match.hasMatch()) {
        *message = QStringLiteral("expected a register type and an address before '='");
        return false;
    }
    a.target.text = target;
    a.target.regType = match.captured(1);
    a.target.addrText = match.captured(2);
    a.target.count = static_cast<int>(values.size());
    const ValueKind kind = valueKindOf(a.target.regType).value_or(ValueKind::Word);
    qint64 low = -32768;
    qint64 high = 65535;
    if (kind == ValueKind::Bit) {
        low = 0;
        high = 1;
    } else if (kind == ValueKind::Counter32) {
        low = std::numeric_limits<int32_t>::min();
        high = std::numeric_limits<uint32_t>::max();
    }
    for (const QString& v : values) {
        qint64 value = 0;
        if (!parseInteger(v, &value) || value < low || value > high) {
            *message = QStringLiteral("value '%1' is not a whole number from %2 to %3")
                           .arg(v.trimmed())
                           .arg(low)
                           .arg(high);
            return false;
        }
        const auto bits = static_cast<uint32_t>(value);
        const int bytes = kind == ValueKind::Bit ? 1 : (kind == ValueKind::Word ? 2 : 4);
        for (int b = 0; b < bytes; ++b) {
            a.data.append(static_cast<char>((bits >> (8 * b)) & 0xFFu));
        }
    }
    if (!checkWithDriver(api, &a.target, message)) {
        return false;
    }
    *out = a;
    return true;
}

QByteArray readItemValues(const DriverApi& api, const ScreenItem& item, int station) {
    QString regType = item.regType;
    QByteArray data;
    api.GetRegisterData(regType, item.address, station, data, item.units());
    return data;
}

namespace {

// Element i of raw as an unsigned number; 0 where the driver delivered less.
quint32 elementAt(ValueKind kind, const QByteArray& raw, int i) {
    const int width = kind == ValueKind::Bit ? 1 : (kind == ValueKind::Word ? 2 : 4);
    quint32 v = 0;
    for (int b = width - 1; b >= 0; --b) {
        const int at = i * width + b;
        v = (v << 8) | (at < raw.size() ? static_cast<quint8>(raw.at(at)) : 0u);
    }
    return kind == ValueKind::Bit ? (v != 0 ? 1u : 0u) : v;
}

} // namespace

QString formatValues(const ScreenItem& item, const QByteArray& raw) {
    QString out;
    const ValueKind kind = item.kind();
    for (int i = 0; i < item.count; ++i) {
        const quint32 v = elementAt(kind, raw, i);
        if (kind == ValueKind::Bit) {
            if (i > 0 && i % 8 == 0) {
                out += QLatin1Char(' ');
            }
            out += v ? QLatin1Char('1') : QLatin1Char('0');
        } else {
            if (i > 0) {
                out += QLatin1Char(' ');
            }
            out += QString::number(v);
        }
    }
    return out;
}

QJsonArray valuesJson(const ScreenItem& item, const QByteArray& raw) {
    QJsonArray array;
    for (int i = 0; i < item.count; ++i) {
        array.append(static_cast<double>(elementAt(item.kind(), raw, i)));
    }
    return array;
}

} // namespace talmo::host
