// The register image: the driver's local copy of the PLC device areas, and the
// station cache used instead of the areas in multi-station mode.
// None of these operations locks; the caller holds the driver's image mutex.
// Internal; not part of the API.
#ifndef TALMO_IMAGE_REGISTER_IMAGE_H
#define TALMO_IMAGE_REGISTER_IMAGE_H

#include "core/reg_type.h"

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

namespace talmo {

// One value kept for (station, register type, index) in multi-station mode.
// Bit group: index is the first bit of an eight-bit group and value[0] holds
// the group. Word group: index is the word, value holds low then high byte.
// "32CV": index is the 16-bit unit 2 x counter + half, value as for words.
struct StationCacheEntry {
    int32_t station = 0;
    QString regType;
    int32_t index = 0;
    QByteArray value;
};

// The part of a span of `count` elements from `start` that lies in an area of
// `size` elements, as offsets from start: offsets [first, end) are the
// elements max(start, 0) to min(start + count, size) - 1. Empty (first ==
// end) when nothing of the span lies in the area.
struct AreaSpan {
    int64_t first = 0;
    int64_t end = 0;
    bool empty() const { return first >= end; }
};
constexpr AreaSpan inArea(int64_t start, int64_t count, int64_t size) {
    const int64_t first = start < 0 ? -start : 0;
    const int64_t end = std::min(count, size - start);
    return first < end ? AreaSpan{first, end} : AreaSpan{};
}

// Positions a host read of `count` elements from `start` delivers, one per
// element from start on: every element of the span inside the area, with the
// positions of elements below 0 as zeros; at least min(count, size), so a
// span wholly outside still reads as zeros; and never more than
// kMaxReadPositions, which bounds what a read allocates.
constexpr int64_t kMaxReadPositions = int64_t{1} << 20;
constexpr int32_t readPositions(int64_t start, int64_t count, int64_t size) {
    if (count <= 0) {
        return 0;
    }
    const AreaSpan span = inArea(start, count, size);
    const int64_t n = std::max(std::min(count, size), span.end);
    return static_cast<int32_t>(std::min(n, kMaxReadPositions));
}

// The stations a frame can address: the link carries the station in two
// hexadecimal digits. The cache holds entries for these stations only, so its
// size is bounded by the stations and areas that exist.
constexpr bool isLinkStation(int32_t station) {
    return station >= 0 && station <= 255;
}

// Entries in order of first touch. An entry of a station the link can
// address, at a key of its area (bit group: a multiple of 8), is found
// through a directory indexed by station, type and slot (the key, or the key
// div 8 for the bit group), in pages of slots made on first touch: a look-up
// costs a few loads however many entries there are, and the directories stay
// bounded by the stations and areas that exist. Any other key (tests may use
// them) is found through a hash on the key. Entries are never removed, and
// never move: a slot holds the entry's address.
class StationCache {
public:
    StationCache() = default;
    // A copy has its own entries and its own directories over them.
    StationCache(const StationCache& other) : entries_(other.entries_) { reindex(); }
    StationCache& operator=(const StationCache& other) {
        if (this != &other) {
            entries_ = other.entries_;
            reindex();
        }
        return *this;
    }
    StationCache(StationCache&&) = default;
    StationCache& operator=(StationCache&&) = default;
    ~StationCache() = default;

    // Position of the entry with this key; a missing entry is appended with
    // four zero bytes first.
    size_t FindCacheEntry(int32_t station, RegType type, int32_t index) {
        int32_t slot = 0;
        if (directorySlot(station, type, index, &slot)) {
            Page& page = pageOf(station, type, slot >> kPageBits);
            const auto k = static_cast<size_t>(slot & (kPageSlots - 1));
            if (page.entry[k] == nullptr) {
                appendAt(page, k, station, type, index);
            }
            return static_cast<size_t>(page.position[k]);
        }
        return findOrAppendOther(station, type, index);
    }
    // Position of the entry, or -1 without adding one.
    long find(int32_t station, RegType type, int32_t index) const;

    // The values of the entries at the `n` consecutive slots from `firstSlot`
    // of a link station's type (slots as above: keys, or keys div 8 for the
    // bit group), each found or appended in slot order and handed to
    // fn(value) in that order. A run that is not wholly of the area, or of a
    // station the link cannot address, is not walked at all.
    template <typename Fn>
    void forEachInRun(int32_t station, RegType type, int32_t firstSlot, int32_t n, Fn&& fn) {
        if (!isLinkStation(station) || firstSlot < 0 || n > slotsOf(type) - firstSlot) {
            return;
        }
        for (int32_t slot = firstSlot, end = firstSlot + n; slot < end;) {
            Page& page = pageOf(station, type, slot >> kPageBits);
            const auto first = static_cast<size_t>(slot & (kPageSlots - 1));
            const auto stop =
                first +
                static_cast<size_t>(std::min(end - slot, kPageSlots - (slot & (kPageSlots - 1))));
            for (size_t k = first; k < stop; ++k) {
                if (page.entry[k] == nullptr) {
                    appendAt(page, k, station, type,
                             keyOfSlot(type, slot + static_cast<int32_t>(k - first)));
                }
                fn(page.entry[k]->value);
            }
            slot += static_cast<int32_t>(stop - first);
        }
    }

    // Slots of a type: one per eight-bit group for the bit group, one per
    // 16-bit unit otherwise.
    static constexpr int32_t slotsOf(RegType t) {
        return isBitGroup(t) ? (infoOf(t).elements + 7) / 8 : unitsOf(t);
    }

    StationCacheEntry& at(size_t pos) { return entries_[pos]; }
    const StationCacheEntry& at(size_t pos) const { return entries_[pos]; }
    size_t size() const { return entries_.size(); }
    const std::deque<StationCacheEntry>& entries() const { return entries_; }

private:
    static constexpr int kPageBits = 6;
    static constexpr int32_t kPageSlots = int32_t{1} << kPageBits;
    static constexpr int32_t kStations = 256;
    // The entries of kPageSlots slots: their addresses (null for none) and
    // their positions.
    struct Page {
        std::array<StationCacheEntry*, kPageSlots> entry{};
        std::array<int32_t, kPageSlots> position{};
    };
    // The pages of one station's type, made on first touch.
    struct Directory {
        std::vector<std::unique_ptr<Page>> pages;
    };

    static int32_t keyOfSlot(RegType t, int32_t slot) { return isBitGroup(t) ? 8 * slot : slot; }
    // Whether the key is kept in the directories, and its slot there.
    static bool directorySlot(int32_t station, RegType type, int32_t index, int32_t* slot);
    // The page, made if missing.
    Page& pageOf(int32_t station, RegType type, int32_t page) {
        if (!directories_.empty()) {
            const Directory& dir = directories_[static_cast<size_t>(station) * kRegTypeCount +
                                                static_cast<size_t>(type)];
            if (static_cast<size_t>(page) < dir.pages.size() &&
                dir.pages[static_cast<size_t>(page)]) {
                return *dir.pages[static_cast<size_t>(page)];
            }
        }
        return makePage(station, type, page);
    }
    Page& makePage(int32_t station, RegType type, int32_t page);
    // Appends the entry of the key and notes it at slot k of page.
    void appendAt(Page& page, size_t k, int32_t station, RegType type, int32_t index);
    size_t append(int32_t station, RegType type, int32_t index);
    size_t findOrAppendOther(int32_t station, RegType type, int32_t index);
    // Notes entry pos in the directories or the hash.
    void note(size_t pos);
    // Makes the directories and the hash anew over entries_.
    void reindex();
    static uint64_t keyOf(int32_t station, int32_t index);

    // A deque: entries keep their addresses as more are appended.
    std::deque<StationCacheEntry> entries_;
    // kStations x kRegTypeCount directories, made on first touch.
    std::vector<Directory> directories_;
    // Keys outside the directories, per type.
    std::array<std::unordered_map<uint64_t, size_t>, kRegTypeCount> others_;
};

// Twelve fixed areas, all zero at construction. Every element access checks the
// index against the area; elements outside an area are never touched: reads
// deliver 0 for them and writes skip them.
class RegisterImage {
public:
    RegisterImage();

    // Bit group.
    bool bit(RegType t, int32_t index) const;
    void setBit(RegType t, int32_t index, bool on);
    // Byte k of a bit area holds elements 8k..8k+7, lowest index in bit 0.
    uint8_t bitByte(RegType t, int32_t byteIndex) const;
    void setBitByte(RegType t, int32_t byteIndex, uint8_t value);

    // Word group ("D", "SD", "TV", "CV").
    uint16_t word(RegType t, int32_t index) const;
    void setWord(RegType t, int32_t index, uint16_t value);

    // Bulk stores for reply decoding: element first + i becomes valueOf(i)
    // for i from 0 to n - 1, skipping the elements outside the area (a
    // bit area's elements here are its bytes). The range is checked once.
    template <typename ValueOf>
    void storeBitBytes(RegType t, int64_t first, int64_t n, ValueOf valueOf) {
        if (isBitGroup(t)) {
            storeRun(bits_[static_cast<size_t>(t)], first, n, valueOf);
        }
    }
    template <typename ValueOf>
    void storeWords(RegType t, int64_t first, int64_t n, ValueOf valueOf) {
        if (infoOf(t).group == RegGroup::Word) {
            storeRun(words_[static_cast<size_t>(t)], first, n, valueOf);
        }
    }

    // The words [first, first + n) of a word area, for a bulk store of a run
    // that lies in it; null when the type is not a word type or the run is
    // empty or not wholly in the area.
    uint16_t* wordRun(RegType t, int64_t first, int64_t n) {
        if (infoOf(t).group != RegGroup::Word || n <= 0 || first < 0 ||
            first + n > static_cast<int64_t>(words_[static_cast<size_t>(t)].size())) {
            return nullptr;
        }
        return words_[static_cast<size_t>(t)].data() + first;
    }

    // "32CV" counters.
    uint32_t dword(int32_t index) const;
    void setDword(int32_t index, uint32_t value);

    // Host-interface copies of part of an area, bounds-checked: elements outside
    // the area read as 0 and are never written. Counts are capped at the size
    // of the area, so no count makes out grow beyond what the area can hold.
    // Bit group: one byte per element in out (1 = set); WriteBits sets an
    // element when its byte is 1 and clears it for any other value.
    void ReadBits(RegType t, int32_t start, int32_t count, QByteArray& out) const;
    void WriteBits(RegType t, int32_t start, int32_t count, const QByteArray& in);
    // Word group: two bytes per word, low byte first.
    void ReadWords(RegType t, int32_t start, int32_t count, QByteArray& out) const;
    void WriteWords(RegType t, int32_t start, int32_t count, const QByteArray& in);
    // "32CV": count in 16-bit units, four bytes per counter, least significant
    // first; an odd last unit is ignored.
    void ReadDWords(int32_t start, int32_t count, QByteArray& out) const;
    void WriteDWords(int32_t start, int32_t count, const QByteArray& in);

    StationCache& stationCache() { return cache_; }
    const StationCache& stationCache() const { return cache_; }

private:
    template <typename T, typename ValueOf>
    static void storeRun(std::vector<T>& area, int64_t first, int64_t n, ValueOf valueOf) {
        const int64_t from = std::max<int64_t>(first, 0);
        const int64_t to = std::min<int64_t>(first + n, static_cast<int64_t>(area.size()));
        T* values = area.data();
        for (int64_t e = from; e < to; ++e) {
            values[e] = static_cast<T>(valueOf(e - first));
        }
    }
    static bool isElement(RegType t, int32_t index) {
        return index >= 0 && index < infoOf(t).elements;
    }

    // Storage per type; bit areas hold ceil(elements / 8) bytes.
    std::vector<uint8_t> bits_[kRegTypeCount];
    std::vector<uint16_t> words_[kRegTypeCount];
    std::vector<uint32_t> dwords_;
    StationCache cache_;
};

} // namespace talmo

#endif
