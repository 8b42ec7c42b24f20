#include "image/register_image.h"

#include <algorithm>

namespace talmo {

namespace {

// Elements a host-interface copy may touch: the count, capped at the size of
// the area (a count beyond it could only deliver zeros).
int32_t cappedCount(int32_t count, int32_t elements) {
    return count <= 0 ? 0 : std::min(count, elements);
}

// Makes out at least `size` bytes long without touching bytes already there.
void growTo(QByteArray& out, int32_t size) {
    if (out.size() < size) {
        out.append(QByteArray(size - static_cast<int32_t>(out.size()), '\0'));
    }
}

uint8_t byteOf(const QByteArray& in, int32_t i) {
    return static_cast<uint8_t>(in.at(i));
}

} // namespace

// ---- StationCache -------------------------------------------------------------

uint64_t StationCache::keyOf(int32_t station, RegType type, int32_t index) {
    // Indices inside an area stay below 2^24; the type takes the next byte.
    return (static_cast<uint64_t>(static_cast<uint32_t>(station)) << 32) |
           (static_cast<uint64_t>(type) << 24) | (static_cast<uint32_t>(index) & 0xFFFFFFu);
}

size_t StationCache::FindCacheEntry(int32_t station, RegType type, int32_t index) {
    const uint64_t key = keyOf(station, type, index);
    const auto found = positions_.find(key);
    if (found != positions_.end()) {
        return found->second;
    }
    StationCacheEntry entry;
    entry.station = station;
    entry.regType = QLatin1String(infoOf(type).text);
    entry.index = index;
    entry.value = QByteArray(4, '\0');
    entries_.push_back(std::move(entry));
    positions_.emplace(key, entries_.size() - 1);
    return entries_.size() - 1;
}

long StationCache::find(int32_t station, RegType type, int32_t index) const {
    const auto found = positions_.find(keyOf(station, type, index));
    return found == positions_.end() ? -1 : static_cast<long>(found->second);
}

// ---- RegisterImage ------------------------------------------------------------

RegisterImage::RegisterImage() {
    for (const RegTypeInfo& info : kRegTypes) {
        const auto slot = static_cast<size_t>(info.type);
        switch (info.group) {
        case RegGroup::Bit:
            bits_[slot].assign(static_cast<size_t>((info.elements + 7) / 8), 0);
            break;
        case RegGroup::Word:
            words_[slot].assign(static_cast<size_t>(info.elements), 0);
            break;
        case RegGroup::DWord:
            dwords_.assign(static_cast<size_t>(info.elements), 0);
            break;
        }
    }
}

bool RegisterImage::bit(RegType t, int32_t index) const {
    if (!isBitGroup(t) || !inArea(t, index)) {
        return false;
    }
    return (bits_[static_cast<size_t>(t)][static_cast<size_t>(index / 8)] >> (index % 8)) & 1u;
}

void RegisterImage::setBit(RegType t, int32_t index, bool on) {
    if (!isBitGroup(t) || !inArea(t, index)) {
        return;
    }
    uint8_t& byte = bits_[static_cast<size_t>(t)][static_cast<size_t>(index / 8)];
    const auto mask = static_cast<uint8_t>(1u << (index % 8));
    byte = on ? static_cast<uint8_t>(byte | mask) : static_cast<uint8_t>(byte & ~mask);
}

uint8_t RegisterImage::bitByte(RegType t, int32_t byteIndex) const {
    if (!isBitGroup(t) || byteIndex < 0) {
        return 0;
    }
    const std::vector<uint8_t>& area = bits_[static_cast<size_t>(t)];
    return static_cast<size_t>(byteIndex) < area.size() ? area[static_cast<size_t>(byteIndex)] : 0;
}

void RegisterImage::setBitByte(RegType t, int32_t byteIndex, uint8_t value) {
    if (!isBitGroup(t) || byteIndex < 0) {
        return;
    }
    std::vector<uint8_t>& area = bits_[static_cast<size_t>(t)];
    if (static_cast<size_t>(byteIndex) < area.size()) {
        area[static_cast<size_t>(byteIndex)] = value;
    }
}

uint16_t RegisterImage::word(RegType t, int32_t index) const {
    if (infoOf(t).group != RegGroup::Word || !inArea(t, index)) {
        return 0;
    }
    return words_[static_cast<size_t>(t)][static_cast<size_t>(index)];
}

void RegisterImage::setWord(RegType t, int32_t index, uint16_t value) {
    if (infoOf(t).group != RegGroup::Word || !inArea(t, index)) {
        return;
    }
    words_[static_cast<size_t>(t)][static_cast<size_t>(index)] = value;
}

uint32_t RegisterImage::dword(int32_t index) const {
    return inArea(RegType::CV32, index) ? dwords_[static_cast<size_t>(index)] : 0;
}

void RegisterImage::setDword(int32_t index, uint32_t value) {
    if (inArea(RegType::CV32, index)) {
        dwords_[static_cast<size_t>(index)] = value;
    }
}

void RegisterImage::ReadBits(RegType t, int32_t start, int32_t count, QByteArray& out) const {
    const int32_t n = cappedCount(count, infoOf(t).elements);
    growTo(out, n);
    for (int32_t i = 0; i < n; ++i) {
        const int64_t index = static_cast<int64_t>(start) + i;
        const bool on = index <= INT32_MAX && bit(t, static_cast<int32_t>(index));
        out[i] = static_cast<char>(on ? 1 : 0);
    }
}

void RegisterImage::WriteBits(RegType t, int32_t start, int32_t count, const QByteArray& in) {
    const int32_t n =
        std::min(cappedCount(count, infoOf(t).elements), static_cast<int32_t>(in.size()));
    for (int32_t i = 0; i < n; ++i) {
        const int64_t index = static_cast<int64_t>(start) + i;
        if (index <= INT32_MAX) {
            setBit(t, static_cast<int32_t>(index), byteOf(in, i) == 1);
        }
    }
}

void RegisterImage::ReadWords(RegType t, int32_t start, int32_t count, QByteArray& out) const {
    const int32_t n = cappedCount(count, infoOf(t).elements);
    growTo(out, 2 * n);
    for (int32_t i = 0; i < n; ++i) {
        const int64_t index = static_cast<int64_t>(start) + i;
        const uint16_t value = index <= INT32_MAX ? word(t, static_cast<int32_t>(index)) : 0;
        out[2 * i] = static_cast<char>(value & 0xFF);
        out[2 * i + 1] = static_cast<char>(value >> 8);
    }
}

void RegisterImage::WriteWords(RegType t, int32_t start, int32_t count, const QByteArray& in) {
    const int32_t n =
        std::min(cappedCount(count, infoOf(t).elements), static_cast<int32_t>(in.size() / 2));
    for (int32_t i = 0; i < n; ++i) {
        const int64_t index = static_cast<int64_t>(start) + i;
        if (index <= INT32_MAX) {
            const auto value =
                static_cast<uint16_t>(byteOf(in, 2 * i) | (byteOf(in, 2 * i + 1) << 8));
            setWord(t, static_cast<int32_t>(index), value);
        }
    }
}

void RegisterImage::ReadDWords(int32_t start, int32_t count, QByteArray& out) const {
    const int32_t n = cappedCount(count, unitsOf(RegType::CV32)) / 2;
    growTo(out, 4 * n);
    for (int32_t j = 0; j < n; ++j) {
        const int64_t index = static_cast<int64_t>(start) + j;
        const uint32_t value = index <= INT32_MAX ? dword(static_cast<int32_t>(index)) : 0;
        for (int k = 0; k < 4; ++k) {
            out[4 * j + k] = static_cast<char>((value >> (8 * k)) & 0xFF);
        }
    }
}

void RegisterImage::WriteDWords(int32_t start, int32_t count, const QByteArray& in) {
    const int32_t n = std::min(cappedCount(count, unitsOf(RegType::CV32)) / 2,
                               static_cast<int32_t>(in.size() / 4));
    for (int32_t j = 0; j < n; ++j) {
        const int64_t index = static_cast<int64_t>(start) + j;
        if (index <= INT32_MAX) {
            uint32_t value = 0;
            for (int k = 0; k < 4; ++k) {
                value |= static_cast<uint32_t>(byteOf(in, 4 * j + k)) << (8 * k);
            }
            setDword(static_cast<int32_t>(index), value);
        }
    }
}

} // namespace talmo
