/*
 * Turns lines of text into device writes on a PlcModel, in two passes. The first pass strips
 * comments and blanks, then splits each remaining line into station, device address and value,
 * range-checks them and queues an Assignment. The second pass writes to the model, and it starts
 * only when no line has failed, so an error leaves the model as it was. Loading from a path adds
 * reading, UTF-8 decoding and a rewrite of the error prefix around the same text loader.
 */
#include "memory_file.h"

#include "tool_input.h"

#include <QStringList>

#include <vector>

namespace talmo::sim {

namespace {

// One checked line waiting for the second pass. The device pointer refers to an entry of devices()
// and is not owned, so that table must outlive the queue. The number counts from the device's
// first address, not from zero as written on the panel.
struct Assignment {
    int station; // -1: every served station
    const DeviceInfo* device;
    int number;
    uint32_t value;
};

// Decimal with an optional minus, or 0x hexadecimal.
bool parseInteger(const QString& text, qlonglong* value) {
    // Stays false for a bare "0x", which has no digits to convert.
    bool ok = false;
    if (text.startsWith(QLatin1String("0x")) || text.startsWith(QLatin1String("0X"))) {
        const QString digits = text.mid(2);
        *value = digits.isEmpty() ? 0 : digits.toLongLong(&ok, 16);
        // toLongLong accepts a sign, so without this test "0x-1" would pass as -1.
        return ok && !digits.startsWith(QLatin1Char('-')) && !digits.startsWith(QLatin1Char('+'));
    }
    *value = text.toLongLong(&ok, 10);
    return ok && !text.startsWith(QLatin1Char('+'));
}

// *unserved: the line is bad only for naming a station not served.
bool parseLine(const QString& line, const PlcModel& model, Assignment* out, QString* error,
               bool* unserved) {
    // Splits at the first '=', so "D0=1=2" gives the value text "1=2", which then fails as a
    // number.
    const int eq = static_cast<int>(line.indexOf(QLatin1Char('=')));
    if (eq < 0) {
        *error = QStringLiteral("expected DEVICEaddress=value, got '%1'").arg(line);
        return false;
    }
    QString target = line.left(eq).trimmed();
    const QString valueText = line.mid(eq + 1).trimmed();

    out->station = -1;
    const int colon = static_cast<int>(target.indexOf(QLatin1Char(':')));
    if (colon >= 0) {
        const QString stationText = target.left(colon).trimmed();
        bool ok = false;
        const int station = stationText.toInt(&ok, 10);
        // toInt accepts a sign, so its ok flag alone does not prove plain digits. An empty prefix,
        // as in ":D0=1", fails here too.
        if (!ok || !tools::isDigitsOnly(stationText, 10)) {
            *error = QStringLiteral("bad station '%1'").arg(stationText);
            return false;
        }
        if (!model.servesStation(station)) {
            QStringList served;
            for (const int st : model.stations()) {
                served << QString::number(st);
            }
            *error = QStringLiteral("station %1 is not served (serving %2; name it in --stations "
                                    "to serve it)")
                         .arg(station)
                         .arg(served.join(QStringLiteral(", ")));
            *unserved = true;
            return false;
        }
        out->station = station;
        target = target.mid(colon + 1).trimmed();
    }

    if (!parseDeviceAddress(target, &out->device, &out->number, error)) {
        return false;
    }

    qlonglong value = 0;
    if (valueText.isEmpty() || !parseInteger(valueText, &value)) {
        *error = QStringLiteral("bad value '%1'").arg(valueText);
        return false;
    }
    qlonglong low = 0;
    qlonglong high = 1;
    // A bit keeps the initial 0..1. The wider kinds run from the signed minimum to the unsigned
    // maximum, so a word may be written as -1 or as 65535.
    switch (out->device->kind) {
    case DeviceKind::Bit:
        break;
    case DeviceKind::Word:
        low = -32768;
        high = 65535;
        break;
    case DeviceKind::DWord:
        low = -2147483648LL;
        high = 4294967295LL;
        break;
    }
    if (value < low || value > high) {
        *error = QStringLiteral("value %1 outside %2..%3 for %4")
                     .arg(valueText, QString::number(low), QString::number(high),
                          QLatin1String(out->device->name));
        return false;
    }
    // The conversion is to 32 bits whatever the kind: -1 for a word is stored as 0xFFFFFFFF, not
    // 0xFFFF.
    out->value = static_cast<uint32_t>(value); // negative values as two's complement
    return true;
}

} // namespace

bool parseDeviceAddress(const QString& text, const DeviceInfo** device, int* number,
                        QString* error) {
    // Longest names first, so "SM" is not read as "S" and "CV" not as "C".
    const DeviceInfo* found = nullptr;
    for (const DeviceInfo& candidate : devices()) {
        if (text.startsWith(QLatin1String(candidate.name)) &&
            (found == nullptr || qstrlen(candidate.name) > qstrlen(found->name))) {
            found = &candidate;
        }
    }
    if (found == nullptr) {
        *error = QStringLiteral("unknown device in '%1'").arg(text);
        return false;
    }
    const QString addressText = text.mid(static_cast<int>(qstrlen(found->name)));
    const int base = found->octal ? 8 : 10;
    // Octal devices end at 0777, which is 511. For the others the last address follows from the
    // table: a first address of 9000 with 256 elements ends at 9255, and "9010" becomes element
    // 10.
    const int last = found->octal ? 0777 : found->firstText + found->elements - 1;
    bool ok = false;
    const int written = addressText.toInt(&ok, base);
    if (!tools::isDigitsOnly(addressText, base) || !ok || written < found->firstText ||
        written > last) {
        *error = QStringLiteral("bad %1 address '%2' (%3 to %4%5)")
                     .arg(QLatin1String(found->name), addressText,
                          found->octal ? QString::number(found->firstText, 8)
                                       : QString::number(found->firstText),
                          found->octal ? QString::number(last, 8) : QString::number(last),
                          found->octal ? QStringLiteral(", octal") : QString());
        return false;
    }
    *device = found;
    *number = written - found->firstText;
    // The outputs are set only on success; a failed parse leaves both untouched.
    return true;
}

bool loadMemoryText(PlcModel& model, const QString& text, QString* error, bool* unserved) {
    std::vector<Assignment> assignments;
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (int i = 0; i < lines.size(); ++i) {
        QString line = lines.at(i);
        // Must come before the comment is cut off, or a NUL after '#' would go unnoticed.
        if (line.contains(QChar(0))) {
            // Nothing a user writes; a binary file, or text cut short.
            *error = QStringLiteral("line %1: NUL byte in the line").arg(i + 1);
            return false;
        }
        const int hash = static_cast<int>(line.indexOf(QLatin1Char('#')));
        if (hash >= 0) {
            line.truncate(hash);
        }
        // Also removes the '\r' left by Windows line ends, since the split is on '\n' alone.
        line = line.trimmed();
        if (line.isEmpty()) {
            continue;
        }
        Assignment a{};
        QString why;
        bool stationNotServed = false;
        if (!parseLine(line, model, &a, &why, &stationNotServed)) {
            if (unserved != nullptr) {
                *unserved = stationNotServed;
            }
            *error = QStringLiteral("line %1: %2").arg(i + 1).arg(why);
            return false;
        }
        assignments.push_back(a);
    }
    // Runs in file order, so where two lines name the same element, the later one is written last.
    // A station line should therefore follow the general line it overrides.
    for (const Assignment& a : assignments) {
        if (a.station >= 0) {
            model.setValue(a.station, *a.device, a.number, a.value);
        } else {
            for (int station : model.stations()) {
                model.setValue(station, *a.device, a.number, a.value);
            }
        }
    }
    return true;
}

bool loadMemoryFile(PlcModel& model, const QString& path, QString* error, bool* unserved) {
    QByteArray bytes;
    QString why;
    if (!tools::readInputFile(path, &bytes, &why)) {
        *error = QStringLiteral("cannot read memory file %1: %2").arg(path, why);
        return false;
    }
    // Decoded with its length: Qt 5 would stop at a NUL byte and hide the rest.
    const QString text = QString::fromUtf8(bytes.constData(), static_cast<int>(bytes.size()));
    // Every error from loadMemoryText starts with "line ", and mid(5) drops exactly those five
    // characters. Changing that prefix there means changing the count here.
    if (!loadMemoryText(model, text, &why, unserved)) {
        // "line N: ..." becomes "PATH:N: ..."
        *error = path + QLatin1Char(':') + why.mid(5);
        return false;
    }
    return true;
}

} // namespace talmo::sim
