#include "image/host_io.h"

#include <algorithm>
#include <cstring>

namespace talmo {

namespace {

// Cache key of 16-bit unit `unit` of the element at `address`: the element
// itself for words, 2 x counter + half for "32CV", so the halves of
// neighbouring counters never share an entry.
int64_t unitKey(RegType type, int64_t address, int64_t unit) {
    // Counter 5 has keys 10 and 11, counter 6 has 12 and 13. The 64-bit parameters keep the
    // doubling and the sum from overflowing.
    return infoOf(type).group == RegGroup::DWord ? 2 * address + unit : address + unit;
}

uint8_t byteAt(const QByteArray& bytes, int64_t i) {
    return (i >= 0 && i < bytes.size()) ? static_cast<uint8_t>(bytes.at(static_cast<int>(i))) : 0;
}

void readCacheBits(StationCache& cache, RegType type, int32_t address, int32_t station, int32_t n,
                   QByteArray& data) {
    data = QByteArray(n, '\0');
    // The bits inside the area, [from, to); those outside are delivered as 0
    // and make no entry. Their groups are found or made in ascending order.
    const int64_t from = std::max<int64_t>(address, 0);
    const int64_t to = std::min<int64_t>(int64_t{address} + n, infoOf(type).elements);
    if (from >= to) {
        return;
    }
    char* out = data.data(); // out[a - address] is the byte of bit a
    int64_t a = from;
    cache.forEachInRun(
        station, type, static_cast<int32_t>(from / 8),
        static_cast<int32_t>((to - 1) / 8 - from / 8 + 1), [&](const QByteArray& value) {
            const int64_t groupEnd = std::min<int64_t>((a / 8 + 1) * 8, to);
            const auto byte = static_cast<uint8_t>(value.isEmpty() ? 0 : value.at(0));
            for (; a < groupEnd; ++a) {
                out[a - address] = static_cast<char>((byte >> (a % 8)) & 1u);
            }
        });
}

void readCacheUnits(StationCache& cache, RegType type, int32_t address, int32_t station, int32_t n,
                    QByteArray& data) {
    data = QByteArray(2 * n, '\0');
    // The units inside the area: keys [from, to), delivered from position
    // key - unitKey(0) on.
    const int64_t first = unitKey(type, address, 0);
    const int64_t from = std::max<int64_t>(first, 0);
    const int64_t to = std::min<int64_t>(first + n, unitsOf(type));
    if (from >= to) {
        return;
    }
    char* out = data.data() + 2 * (from - first);
    cache.forEachInRun(station, type, static_cast<int32_t>(from), static_cast<int32_t>(to - from),
                       [&out](const QByteArray& value) {
                           if (value.size() >= 2) {
                               out[0] = value.at(0);
                               out[1] = value.at(1);
                           }
                           out += 2;
                       });
}

} // namespace

void readImage(RegisterImage& image, bool multiStation, RegType type, int32_t address,
               int32_t station, int32_t count, QByteArray& data) {
    // The areas only lengthen data: a buffer that comes in longer keeps its tail. The cache path
    // below replaces data instead.
    if (!multiStation) {
        switch (infoOf(type).group) {
        case RegGroup::Bit:
            image.ReadBits(type, address, count, data);
            break;
        case RegGroup::Word:
            image.ReadWords(type, address, count, data);
            break;
        case RegGroup::DWord:
            image.ReadDWords(address, count, data);
            break;
        }
        return;
    }
    // Multi-station: the result is exactly as long as the positions
    // delivered, as many as from the areas.
    const int32_t n = isBitGroup(type)
                          ? readPositions(address, count, infoOf(type).elements)
                          : readPositions(unitKey(type, address, 0), count, unitsOf(type));
    if (!isLinkStation(station)) {
        // No PLC answers there: zeros, and no entry is made for it.
        data = QByteArray(isBitGroup(type) ? n : 2 * n, '\0');
        return;
    }
    if (isBitGroup(type)) {
        readCacheBits(image.stationCache(), type, address, station, n, data);
    } else {
        readCacheUnits(image.stationCache(), type, address, station, n, data);
    }
}

void WriteVarToImage(RegisterImage& image, bool multiStation, const ComVar& var) {
    WriteVarToImage(image, multiStation, var, TypeCode::of(var.regType));
}

void WriteVarToImage(RegisterImage& image, bool multiStation, const ComVar& var, TypeCode code) {
    const std::optional<RegType> type = code.type();
    if (!type) {
        return;
    }
    if (!multiStation) {
        switch (infoOf(*type).group) {
        case RegGroup::Bit:
            image.WriteBits(*type, var.address, var.count, var.data);
            break;
        case RegGroup::Word:
            image.WriteWords(*type, var.address, var.count, var.data);
            break;
        case RegGroup::DWord:
            image.WriteDWords(var.address, var.count, var.data);
            break;
        }
        return;
    }
    if (!isLinkStation(var.station)) {
        return;
    }
    StationCache& cache = image.stationCache();
    if (isBitGroup(*type)) {
        const AreaSpan span = inArea(var.address, var.count, infoOf(*type).elements);
        for (int64_t i = span.first; i < span.end; ++i) {
            const auto bitIndex = static_cast<int32_t>(var.address + i);
            StationCacheEntry& entry =
                cache.at(cache.FindCacheEntry(var.station, *type, bitIndex - bitIndex % 8));
            if (entry.value.isEmpty() || i >= var.data.size()) {
                continue;
            }
            const auto mask = static_cast<uint8_t>(1u << (bitIndex % 8));
            auto byte = static_cast<uint8_t>(entry.value.at(0));
            byte = byteAt(var.data, i) == 1 ? static_cast<uint8_t>(byte | mask)
                                            : static_cast<uint8_t>(byte & ~mask);
            entry.value = QByteArray(1, static_cast<char>(byte));
        }
        return;
    }
    const AreaSpan span = inArea(unitKey(*type, var.address, 0),
                                 std::min<int64_t>(var.count, var.data.size() / 2), unitsOf(*type));
    for (int64_t i = span.first; i < span.end; ++i) {
        const int64_t key = unitKey(*type, var.address, i);
        StationCacheEntry& entry =
            cache.at(cache.FindCacheEntry(var.station, *type, static_cast<int32_t>(key)));
        entry.value = var.data.mid(static_cast<int>(2 * i), 2);
    }
}

void forEachHostWrite(const ComVar& tmpl, RegType type, int32_t address, int32_t count,
                      const QByteArray& data, int32_t maxFrameWords, HostWriteSink sink,
                      void* context) {
    if (type == RegType::X || count <= 0) {
        return;
    }
    if (isBitGroup(type)) {
        // One variable per bit: the PLC's bit write changes a single bit.
        // Elements outside the area are not sent.
        const int64_t first = std::max<int64_t>(address, 0);
        const int64_t end =
            std::min<int64_t>(static_cast<int64_t>(address) + count, infoOf(type).elements);
        for (int64_t a = first; a < end; ++a) {
            ComVar var = tmpl;
            var.address = static_cast<int32_t>(a);
            var.id2 = var.address;
            var.count = 1;
            // data is indexed from the requested address, not the clipped one: address -1 with
            // count 3 sends bits 0 and 1 from bytes 1 and 2.
            var.data = QByteArray(1, static_cast<char>(byteAt(data, a - address)));
            sink(context, std::move(var));
        }
        return;
    }
    // Words and "32CV" in 16-bit units; "32CV" blocks hold whole counters.
    const bool dword = infoOf(type).group == RegGroup::DWord;
    int32_t perBlock = clampFrameWords(maxFrameWords);
    if (dword) {
        // 127 becomes 126; 1 would become 0 and the loop would never advance, hence the floor of
        // 2.
        perBlock = std::max(2, perBlock & ~1);
    }
    const int64_t firstUnit = unitKey(type, address, 0);
    // The first unit of a counter is even and so is the step, so unit / 2 below is exact. Counter
    // 10 with count 200 and a limit of 126 gives 126 units at counter 10, then 74 at counter 73.
    const int64_t begin = std::max<int64_t>(firstUnit, 0);
    const int64_t end = std::min<int64_t>(firstUnit + count, unitsOf(type));
    for (int64_t unit = begin; unit < end; unit += perBlock) {
        const auto units = static_cast<int32_t>(std::min<int64_t>(perBlock, end - unit));
        ComVar var = tmpl;
        var.address = static_cast<int32_t>(dword ? unit / 2 : unit);
        var.id2 = var.address;
        var.count = units;
        // The block's bytes of data; bytes past its end are zeros.
        const int64_t from = 2 * (unit - firstUnit);
        if (from == 0 && data.size() == 2 * units) {
            var.data = data; // all of it: shared, not copied
        } else {
            var.data = QByteArray(2 * units, '\0');
            const int64_t have = std::clamp<int64_t>(data.size() - from, 0, 2 * units);
            if (have > 0) {
                std::memcpy(var.data.data(), data.constData() + from, static_cast<size_t>(have));
            }
        }
        sink(context, std::move(var));
    }
}

QVector<ComVar> splitHostWrite(const ComVar& tmpl, RegType type, int32_t address, int32_t count,
                               const QByteArray& data, int32_t maxFrameWords) {
    QVector<ComVar> vars;
    // A lambda without captures converts to the plain function pointer, so vars travels through
    // context. The sink runs before forEachHostWrite returns, so the pointer to the local stays
    // valid.
    forEachHostWrite(
        tmpl, type, address, count, data, maxFrameWords,
        [](void* context, ComVar&& var) { static_cast<QVector<ComVar>*>(context)->append(var); },
        &vars);
    return vars;
}

} // namespace talmo
