#include "item_values.h"

#include <QJsonArray>
#include <QMutexLocker>

#include <algorithm>
#include <utility>

namespace talmo::host {

namespace {

// The elements a frame's variable covers: bit blocks count bytes from a bit
// address, "32CV" blocks 16-bit units (two a counter) from a counter address.
std::pair<qint64, qint64> blockElements(const ComVar& var, ValueKind kind) {
    const qint64 first = var.address;
    const qint64 count = std::max(var.count, 0);
    switch (kind) {
    case ValueKind::Bit:
        return {first, first + 8 * count};
    case ValueKind::Counter32:
        return {first, first + (count + 1) / 2};
    case ValueKind::Word:
        break;
    }
    return {first, first + count};
}

} // namespace

QString statusName(ItemStatus status) {
    switch (status) {
    case ItemStatus::Ok:
        return QStringLiteral("ok");
    case ItemStatus::Stale:
        return QStringLiteral("stale");
    case ItemStatus::Invalid:
        return QStringLiteral("invalid");
    case ItemStatus::Never:
        break;
    }
    return QStringLiteral("never");
}

// ---- freshness -----------------------------------------------------------------------------

void Freshness::noteSettled(const ComVar& var, bool good, qint64 nowMs) {
    const int station = multiStation_ ? var.station : linkStation_;
    // Fibonacci hashing of the address, the count and the station mixed in.
    const quint64 key = (static_cast<quint64>(static_cast<quint32>(var.address)) << 20) ^
                        (static_cast<quint64>(static_cast<quint32>(var.count)) << 8) ^
                        static_cast<quint64>(station & 0xFF);
    const size_t slot = static_cast<size_t>((key * 0x9E3779B97F4A7C15ULL) >> 58);
    static_assert(kRecentSlots == 64, "the hash keeps 6 bits");
    QMutexLocker lock(&mutex_);
    Recent& r = recent_[slot];
    if (r.block == nullptr || r.text.constData() != var.regType.constData() ||
        r.address != var.address || r.count != var.count || r.station != station) {
        // The type is looked up once per block, as a number.
        const int type = regTypeIndexOf(var.regType);
        if (type < 0) {
            return;
        }
        const std::pair<qint64, qint64> range = blockElements(var, valueKindAt(type));
        if (range.second <= range.first) {
            return;
        }
        r.text = var.regType;
        r.station = station;
        r.address = var.address;
        r.count = var.count;
        r.block = &blocks_[{station, type}][range.first][range.second];
        longest_ = std::max(longest_, range.second - range.first);
    }
    Block& b = *r.block;
    b.lastGood = good;
    if (good) {
        b.lastGoodMs = nowMs;
    }
}

Freshness::State Freshness::stateOf(int station, const QString& regType, qint64 first,
                                    qint64 elements) const {
    return stateOf(station, regTypeIndexOf(regType), first, elements);
}

Freshness::State Freshness::stateOf(int station, int typeIndex, qint64 first,
                                    qint64 elements) const {
    State state;
    const qint64 end = first + std::max<qint64>(elements, 1);
    if (typeIndex < 0) {
        return state;
    }
    QMutexLocker lock(&mutex_);
    const auto found = blocks_.find({multiStation_ ? station : linkStation_, typeIndex});
    if (found == blocks_.end()) {
        return state;
    }
    const Blocks& blocks = found->second;
    qint64 covered = first; // elements below this one have had a good reply
    bool abandonedLast = false;
    qint64 oldestGood = -1;
    for (auto it = blocks.lower_bound(first - longest_); it != blocks.end() && it->first < end;
         ++it) {
        for (const auto& [blockEnd, b] : it->second) {
            if (blockEnd <= first) {
                continue; // ends before the item
            }
            abandonedLast = abandonedLast || !b.lastGood;
            if (b.lastGoodMs < 0) {
                continue;
            }
            if (it->first <= covered) {
                covered = std::max(covered, blockEnd);
            }
            oldestGood = oldestGood < 0 ? b.lastGoodMs : std::min(oldestGood, b.lastGoodMs);
        }
    }
    if (covered < end) {
        return state; // never: some element has had no good reply yet
    }
    state.status = abandonedLast ? ItemStatus::Stale : ItemStatus::Ok;
    state.lastGoodMs = oldestGood;
    return state;
}

// ---- readings ------------------------------------------------------------------------------

ItemReading readItem(const DriverApi& api, const Freshness& freshness, const ScreenItem& item,
                     int station, WordOrder order, qint64 nowMs) {
    ItemReading r;
    const Freshness::State state =
        freshness.stateOf(station, item.typeIndex(), item.address, item.elements());
    r.status = state.status;
    if (r.status == ItemStatus::Never) {
        return r;
    }
    r.ageMs = std::max<qint64>(nowMs - state.lastGoodMs, 0);
    // 32-bit values on word devices take the word order; "32CV" counters
    // come whole.
    r.values = valuesFrom(item.format, readItemBytes(api, item, station), item.count,
                          item.kind() == ValueKind::Word ? order : WordOrder::LowFirst);
    if (r.status == ItemStatus::Ok &&
        std::any_of(r.values.cbegin(), r.values.cend(),
                    [](const DecodedValue& v) { return v.type == DecodedValue::Type::Invalid; })) {
        r.status = ItemStatus::Invalid;
    }
    return r;
}

QString readingText(const ScreenItem& item, const ItemReading& reading) {
    const bool never = reading.status == ItemStatus::Never;
    const int shown = item.format.name == FormatName::Str ? 1 : item.count;
    QString out;
    for (int i = 0; i < shown; ++i) {
        QString value = QStringLiteral("-");
        if (!never && i < reading.values.size()) {
            value = toText(reading.values.at(i), item.format);
        }
        if (item.kind() == ValueKind::Bit) {
            // Bits in groups of eight: "10100000 01".
            if (i > 0 && i % 8 == 0) {
                out += QLatin1Char(' ');
            }
        } else if (i > 0) {
            out += QLatin1Char(' ');
        }
        out += value;
    }
    if (reading.status == ItemStatus::Stale) {
        out += QStringLiteral(" (stale)");
    }
    return out;
}

QJsonObject readingJson(const ScreenItem& item, int station, const ItemReading& reading) {
    const int shown = item.format.name == FormatName::Str ? 1 : item.count;
    QJsonArray values;
    QJsonArray raw;
    for (int i = 0; i < shown; ++i) {
        if (reading.status != ItemStatus::Never && i < reading.values.size()) {
            const DecodedValue& v = reading.values.at(i);
            values.append(toJson(v, item.format));
            for (const quint32 unit : v.raw) {
                raw.append(static_cast<double>(unit));
            }
        } else {
            values.append(QJsonValue::Null);
        }
    }
    return QJsonObject{{QStringLiteral("item"), item.text.isEmpty() ? item.canonical() : item.text},
                       {QStringLiteral("station"), station},
                       {QStringLiteral("format"), formatText(item.format.name)},
                       {QStringLiteral("values"), values},
                       {QStringLiteral("raw"), raw},
                       {QStringLiteral("status"), statusName(reading.status)},
                       {QStringLiteral("age_ms"),
                        reading.ageMs < 0 ? QJsonValue(QJsonValue::Null)
                                          : QJsonValue(static_cast<double>(reading.ageMs))}};
}

} // namespace talmo::host
