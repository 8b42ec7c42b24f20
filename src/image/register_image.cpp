#include "image/register_image.h"

#include <algorithm>

namespace talmo {

namespace {

// Makes out at least `size` bytes long without touching bytes already there.
void growTo(QByteArray& out, int32_t size) {
    if (out.size() < size) {
        out.append(QByteArray(size - static_cast<int32_t>(out.size()), '\0'));
    }
}

// No range check of its own: callers clip to the size of the data first.
uint8_t byteOf(const QByteArray& in, int32_t i) {
    return static_cast<uint8_t>(in.at(i));
}

} // namespace

// ---- StationCache -------------------------------------------------------------

uint64_t StationCache::keyOf(int32_t station, int32_t index) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(station)) << 32) |
           static_cast<uint32_t>(index);
}

bool StationCache::directorySlot(int32_t station, RegType type, int32_t index, int32_t* slot) {
    if (!isLinkStation(station) || index < 0 || (isBitGroup(type) && index % 8 != 0)) {
        return false;
    }
    *slot = isBitGroup(type) ? index / 8 : index;
    return *slot < slotsOf(type);
}

StationCache::Page& StationCache::makePage(int32_t station, RegType type, int32_t page) {
    if (directories_.empty()) {
        directories_.resize(static_cast<size_t>(kStations) * kRegTypeCount);
    }
    Directory& dir =
        directories_[static_cast<size_t>(station) * kRegTypeCount + static_cast<size_t>(type)];
    if (dir.pages.empty()) {
        dir.pages.resize(static_cast<size_t>((slotsOf(type) + kPageSlots - 1) / kPageSlots));
    }
    std::unique_ptr<Page>& made = dir.pages[static_cast<size_t>(page)];
    if (!made) {
        made = std::make_unique<Page>();
    }
    return *made;
}

void StationCache::appendAt(Page& page, size_t k, int32_t station, RegType type, int32_t index) {
    const size_t pos = append(station, type, index);
    page.entry[k] = &entries_[pos];
    page.position[k] = static_cast<int32_t>(pos);
}

void StationCache::note(size_t pos) {
    StationCacheEntry& e = entries_[pos];
    const std::optional<RegType> type = regTypeFromText(e.regType);
    if (!type) {
        return; // no entry is made with such a text
    }
    int32_t slot = 0;
    if (directorySlot(e.station, *type, e.index, &slot)) {
        Page& page = pageOf(e.station, *type, slot >> kPageBits);
        const auto k = static_cast<size_t>(slot & (kPageSlots - 1));
        page.entry[k] = &e;
        page.position[k] = static_cast<int32_t>(pos);
    } else {
        others_[static_cast<size_t>(*type)].emplace(keyOf(e.station, e.index), pos);
    }
}

void StationCache::reindex() {
    directories_.clear();
    for (auto& others : others_) {
        others.clear();
    }
    for (size_t pos = 0; pos < entries_.size(); ++pos) {
        note(pos);
    }
}

size_t StationCache::append(int32_t station, RegType type, int32_t index) {
    // The twelve texts made once: a new entry shares its type's.
    static const std::array<QString, kRegTypeCount> texts = [] {
        std::array<QString, kRegTypeCount> t;
        for (const RegTypeInfo& info : kRegTypes) {
            t[static_cast<size_t>(info.type)] = QLatin1String(info.text);
        }
        return t;
    }();
    StationCacheEntry entry;
    entry.station = station;
    entry.regType = texts[static_cast<size_t>(type)];
    entry.index = index;
    entry.value = QByteArray(4, '\0');
    entries_.push_back(std::move(entry));
    return entries_.size() - 1;
}

size_t StationCache::findOrAppendOther(int32_t station, RegType type, int32_t index) {
    std::unordered_map<uint64_t, size_t>& others = others_[static_cast<size_t>(type)];
    const uint64_t key = keyOf(station, index);
    const auto found = others.find(key);
    if (found != others.end()) {
        return found->second;
    }
    const size_t pos = append(station, type, index);
    others.emplace(key, pos);
    return pos;
}

long StationCache::find(int32_t station, RegType type, int32_t index) const {
    int32_t slot = 0;
    if (directorySlot(station, type, index, &slot)) {
        if (directories_.empty()) {
            return -1;
        }
        const Directory& dir =
            directories_[static_cast<size_t>(station) * kRegTypeCount + static_cast<size_t>(type)];
        const auto page = static_cast<size_t>(slot >> kPageBits);
        if (page >= dir.pages.size() || !dir.pages[page]) {
            return -1;
        }
        const auto k = static_cast<size_t>(slot & (kPageSlots - 1));
        return dir.pages[page]->entry[k] != nullptr ? dir.pages[page]->position[k] : -1;
    }
    const std::unordered_map<uint64_t, size_t>& others = others_[static_cast<size_t>(type)];
    const auto found = others.find(keyOf(station, index));
    return found == others.end() ? -1 : static_cast<long>(found->second);
}

// ---- RegisterImage ------------------------------------------------------------

RegisterImage::RegisterImage() {
    for (const RegTypeInfo& info : kRegTypes) {
        const auto slot = static_cast<size_t>(info.type);
        switch (info.group) {
        case RegGroup::Bit:
            // Rounded up so that a last partial byte has room: 10 elements would take 2 bytes.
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
    // The group test comes before the index is used: the constructor gives storage in bits_ to bit
    // types only.
    if (!isBitGroup(t) || !isElement(t, index)) {
        return false;
    }
    // Index 19 is bit 3 of byte 2.
    return (bits_[static_cast<size_t>(t)][static_cast<size_t>(index / 8)] >> (index % 8)) & 1u;
}

void RegisterImage::setBit(RegType t, int32_t index, bool on) {
    if (!isBitGroup(t) || !isElement(t, index)) {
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
    // byteIndex counts bytes, not bits, so it is checked against the byte length of the area
    // rather than with isElement.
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
    if (infoOf(t).group != RegGroup::Word || !isElement(t, index)) {
        return 0;
    }
    return words_[static_cast<size_t>(t)][static_cast<size_t>(index)];
}

void RegisterImage::setWord(RegType t, int32_t index, uint16_t value) {
    if (infoOf(t).group != RegGroup::Word || !isElement(t, index)) {
        return;
    }
    words_[static_cast<size_t>(t)][static_cast<size_t>(index)] = value;
}

uint32_t RegisterImage::dword(int32_t index) const {
    return isElement(RegType::CV32, index) ? dwords_[static_cast<size_t>(index)] : 0;
}

void RegisterImage::setDword(int32_t index, uint32_t value) {
    if (isElement(RegType::CV32, index)) {
        dwords_[static_cast<size_t>(index)] = value;
    }
}

void RegisterImage::ReadBits(RegType t, int32_t start, int32_t count, QByteArray& out) const {
    const int32_t n = readPositions(start, count, infoOf(t).elements);
    growTo(out, n);
    const AreaSpan span = inArea(start, n, infoOf(t).elements);
    for (int32_t i = 0; i < n; ++i) {
        // The span test stands first, so start + i is formed and read only for positions in the
        // area; the rest give 0.
        const bool on = i >= span.first && i < span.end && bit(t, static_cast<int32_t>(start + i));
        out[i] = static_cast<char>(on ? 1 : 0);
    }
}

void RegisterImage::WriteBits(RegType t, int32_t start, int32_t count, const QByteArray& in) {
    // Clipping to in.size() as well is what lets byteOf go unchecked. A byte other than 1 clears
    // the bit.
    const AreaSpan span = inArea(start, std::min<int64_t>(count, in.size()), infoOf(t).elements);
    for (int64_t i = span.first; i < span.end; ++i) {
        setBit(t, static_cast<int32_t>(start + i), byteOf(in, static_cast<int32_t>(i)) == 1);
    }
}

void RegisterImage::ReadWords(RegType t, int32_t start, int32_t count, QByteArray& out) const {
    const int32_t n = readPositions(start, count, infoOf(t).elements);
    growTo(out, 2 * n);
    const AreaSpan span = inArea(start, n, infoOf(t).elements);
    for (int32_t i = 0; i < n; ++i) {
        const uint16_t value =
            i >= span.first && i < span.end ? word(t, static_cast<int32_t>(start + i)) : 0;
        // 0x1234 goes out as 0x34, 0x12, whatever the byte order of the machine.
        out[2 * i] = static_cast<char>(value & 0xFF);
        out[2 * i + 1] = static_cast<char>(value >> 8);
    }
}

void RegisterImage::WriteWords(RegType t, int32_t start, int32_t count, const QByteArray& in) {
    const AreaSpan span =
        inArea(start, std::min<int64_t>(count, in.size() / 2), infoOf(t).elements);
    // Types of other groups get no storage in words_, so the pointer taken below would have no
    // elements behind it.
    if (infoOf(t).group != RegGroup::Word || span.empty()) {
        return;
    }
    // The span lies in the area and in the data: stored without a check per
    // word.
    const auto* bytes = reinterpret_cast<const uint8_t*>(in.constData());
    uint16_t* words = words_[static_cast<size_t>(t)].data();
    for (int64_t i = span.first; i < span.end; ++i) {
        // Reading through unsigned bytes keeps a low byte of 0x80 or more from sign-extending into
        // the high half.
        words[start + i] = static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    }
}

// "32CV" host copies count 16-bit units, two per counter; an odd last unit is
// ignored.
void RegisterImage::ReadDWords(int32_t start, int32_t count, QByteArray& out) const {
    const int32_t elements = infoOf(RegType::CV32).elements;
    // A count of 5 gives 2 counters, so 8 bytes of output.
    const int32_t n = readPositions(start, count / 2, elements);
    growTo(out, 4 * n);
    const AreaSpan span = inArea(start, n, elements);
    for (int32_t j = 0; j < n; ++j) {
        const uint32_t value =
            j >= span.first && j < span.end ? dword(static_cast<int32_t>(start + j)) : 0;
        for (int k = 0; k < 4; ++k) {
            out[4 * j + k] = static_cast<char>((value >> (8 * k)) & 0xFF);
        }
    }
}

void RegisterImage::WriteDWords(int32_t start, int32_t count, const QByteArray& in) {
    // Both the count and the data limit the write: count 5 with 12 bytes stores min(2, 3) = 2
    // counters.
    const AreaSpan span =
        inArea(start, std::min<int64_t>(count / 2, in.size() / 4), infoOf(RegType::CV32).elements);
    for (int64_t j = span.first; j < span.end; ++j) {
        uint32_t value = 0;
        for (int k = 0; k < 4; ++k) {
            // Widened to 32 bits before the shift; a byte of 0x80 or more shifted by 24 would not
            // fit an int.
            value |= static_cast<uint32_t>(byteOf(in, static_cast<int32_t>(4 * j + k))) << (8 * k);
        }
        setDword(static_cast<int32_t>(start + j), value);
    }
}

} // namespace talmo
