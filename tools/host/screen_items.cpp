#include "screen_items.h"

#include "tool_input.h"

#include <QRegularExpression>
#include <QStringList>

#include <algorithm>

namespace talmo::host {

namespace {

// [station:] register type text (digits may lead, as in "32CV"), address
// text, [:count], [@format].
const QRegularExpression& itemPattern() {
    static const QRegularExpression pattern(
        QStringLiteral("^(?:([0-9]+):)?([0-9]*[A-Za-z_]+)([^:@]*)(?::([^@]*))?(?:@(.*))?$"));
    return pattern;
}

// The largest count an item may have: far beyond every device, far below
// what the unit arithmetic could overflow.
constexpr int kMaxCount = 1 << 20;

bool parseCount(const QString& text, int* count) {
    bool ok = false;
    const int value = tools::isDigitsOnly(text, 10) && text.size() <= 8 ? text.toInt(&ok, 10) : 0;
    if (!ok || value < 1 || value > kMaxCount) {
        return false;
    }
    *count = value;
    return true;
}

// The parts of an item text, before the driver is asked about it.
bool splitItem(const QString& text, ScreenItem* item, QString* message) {
    const QRegularExpressionMatch match = itemPattern().match(text);
    if (!match.hasMatch()) {
        *message = QStringLiteral("expected [STATION:]TYPEaddress[:COUNT][@FORMAT], such as "
                                  "D100, M0:32 or 2:D200:2@f32");
        return false;
    }
    item->text = text;
    if (match.capturedStart(1) >= 0) {
        bool ok = false;
        const QString st = match.captured(1);
        const int station = st.size() <= 3 ? st.toInt(&ok, 10) : -1;
        if (!ok || station < 0 || station > 255) {
            *message = QStringLiteral("station %1 is outside 0 to 255").arg(st);
            return false;
        }
        item->station = station;
    }
    item->regType = match.captured(2);
    item->addrText = match.captured(3);
    // A type the host does not know is left to the driver, which says what
    // it makes of it (checkWithDriver).
    const std::optional<ValueKind> kind = valueKindOf(item->regType);
    item->format = defaultFormat(kind.value_or(ValueKind::Word));
    if (match.capturedStart(5) >= 0 && kind) {
        FormatName name = FormatName::U16;
        if (!parseFormat(match.captured(5), &name, message) ||
            !fitFormat(item->regType, name, &item->format, message)) {
            return false;
        }
        item->formatGiven = true;
    }
    if (match.capturedStart(4) >= 0) {
        if (!parseCount(match.captured(4), &item->count)) {
            *message = QStringLiteral("the count after ':' must be a whole number from 1 to %1")
                           .arg(kMaxCount);
            return false;
        }
        item->countGiven = true;
    }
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
        api.CheckAddrCorrect(regType, addrText, &addrValue, item->elements(), 1, addrType);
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

QString ScreenItem::canonical(bool withCount) const {
    QString out = station >= 0 ? QString::number(station) + QLatin1Char(':') : QString();
    out += regType + addrText;
    if (withCount && count != 1) {
        out += QLatin1Char(':') + QString::number(count);
    }
    if (formatGiven) {
        out += QLatin1Char('@') + formatText(format.name);
    }
    return out;
}

bool parseItem(const DriverApi& api, const QString& text, ScreenItem* item, QString* message) {
    ScreenItem parsed;
    if (!splitItem(text, &parsed, message) || !checkWithDriver(api, &parsed, message)) {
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
            *error = QStringLiteral("%1:%2: NUL byte in the line")
                         .arg(sourceName, QString::number(i + 1));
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
        item.origin = QStringLiteral("%1:%2").arg(sourceName, QString::number(i + 1));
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
                *message = QStringLiteral("value '%1': %2").arg(v, *message);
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
