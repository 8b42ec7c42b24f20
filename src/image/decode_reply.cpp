#include "image/decode_reply.h"

#include "protocol/hex.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace talmo {

namespace {

// The byte of every pair of characters, high nibble first: HexNibble of each,
// and the same with 0 for a character from 0x80 up, the rule of the 32-bit
// counters in the register image. Indexed by the two characters as one
// 16-bit number, the first character in the low 8 bits (as a little-endian
// load of the pair reads them), so a reply costs one look-up per byte. Made
// once from HexNibble.
struct PairTables {
    std::array<uint8_t, 65536> any{};
    std::array<uint8_t, 65536> counter{};
};

const PairTables& pairTables() {
    static const PairTables tables = [] {
        PairTables t;
        for (int hi = 0; hi < 256; ++hi) {
            const uint8_t h = protocol::HexNibble(static_cast<uint8_t>(hi));
            const uint8_t hc = hi >= 0x80 ? 0 : h;
            for (int lo = 0; lo < 256; ++lo) {
                const uint8_t l = protocol::HexNibble(static_cast<uint8_t>(lo));
                const uint8_t lc = lo >= 0x80 ? 0 : l;
                const auto at = static_cast<size_t>(hi | (lo << 8));
                t.any[at] = static_cast<uint8_t>((h << 4) | l);
                t.counter[at] = static_cast<uint8_t>((hc << 4) | lc);
            }
        }
        return t;
    }();
    return tables;
}

// The word of the four data characters at c: its low byte, then its high
// byte. The characters are read as one number (one load where the compiler
// can) and turned into the word with two look-ups.
uint16_t wordOfChars(const uint8_t* c, const std::array<uint8_t, 65536>& pair) {
    const uint32_t w = static_cast<uint32_t>(c[0]) | (static_cast<uint32_t>(c[1]) << 8) |
                       (static_cast<uint32_t>(c[2]) << 16) | (static_cast<uint32_t>(c[3]) << 24);
    return static_cast<uint16_t>(pair[w & 0xFFFFu] | (pair[w >> 16] << 8));
}

#if defined(__SSE2__)
// HexNibble of each of 16 characters, in SSE2 (every x86-64 has it):
//   '0'..'?'  (high half 3)   the low half, c - 0x30
//   above '@' (unsigned)      (c - 0x37) mod 16, the low half of c + 9
//   the rest ('@' and below '0')  0
__m128i nibblesOf(__m128i c) {
    const __m128i low = _mm_set1_epi8(0x0F);
    const __m128i digits = _mm_cmpeq_epi8(_mm_and_si128(c, _mm_set1_epi8(static_cast<char>(0xF0))),
                                          _mm_set1_epi8(0x30));
    // Unsigned c > 0x40 as a signed compare: both sides moved by 0x80.
    const __m128i letters = _mm_cmpgt_epi8(_mm_xor_si128(c, _mm_set1_epi8(static_cast<char>(0x80))),
                                           _mm_set1_epi8(static_cast<char>(0x40 ^ 0x80)));
    const __m128i digit = _mm_and_si128(digits, _mm_and_si128(c, low));
    const __m128i letter =
        _mm_and_si128(letters, _mm_and_si128(_mm_add_epi8(c, _mm_set1_epi8(9)), low));
    return _mm_or_si128(digit, letter);
}

// The bytes of 16 characters (8 pairs, high nibble first), each in the low
// half of a 16-bit lane.
__m128i pairBytesOf(__m128i chars) {
    const __m128i n = nibblesOf(chars);
    const __m128i high = _mm_and_si128(_mm_slli_epi16(n, 4), _mm_set1_epi16(0x00F0));
    return _mm_or_si128(high, _mm_srli_epi16(n, 8));
}
#endif

// n words from their characters, four each, into out: eight words, 32
// characters, per pass with SSE2; else two words, eight characters, per pass
// where the host's byte order lets one load take them.
void decodeWords(uint16_t* out, const uint8_t* chars, int64_t n,
                 const std::array<uint8_t, 65536>& pair) {
    int64_t i = 0;
#if defined(__SSE2__)
    // x86 is little-endian: the bytes low0 high0 low1 high1 ... are the words.
    for (; i + 8 <= n; i += 8) {
        const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chars + 4 * i));
        const __m128i second =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(chars + 4 * i + 16));
        const __m128i bytes = _mm_packus_epi16(pairBytesOf(first), pairBytesOf(second));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), bytes);
    }
#endif
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    for (; i + 2 <= n; i += 2) {
        uint64_t eight = 0;
        std::memcpy(&eight, chars + 4 * i, 8);
        out[i] =
            static_cast<uint16_t>(pair[eight & 0xFFFFu] | (pair[(eight >> 16) & 0xFFFFu] << 8));
        out[i + 1] =
            static_cast<uint16_t>(pair[(eight >> 32) & 0xFFFFu] | (pair[eight >> 48] << 8));
    }
#endif
    for (; i < n; ++i) {
        out[i] = wordOfChars(chars + 4 * i, pair);
    }
}

// Items [first, end) of one width: those an area or a reply leaves to decode.
struct ItemRange {
    int64_t first = 0;
    int64_t end = 0;
    bool contains(int64_t i) const { return i >= first && i < end; }
};

// The data characters of one reply: where they start, how many there are, and
// which items lie wholly inside the reply.
class ReplyData {
public:
    ReplyData(const ComFrame& frame, const QByteArray& reply)
        : chars_(reinterpret_cast<const uint8_t*>(reply.constData())), size_(reply.size()),
          offset_(frame.dataOffset), length_(frame.dataLength), pairs_(pairTables()) {}

    // Number of items of `width` characters the frame announces.
    int64_t items(int64_t width) const { return length_ > 0 ? length_ / width : 0; }

    // The items of `width` characters whose characters all lie in the reply:
    // item i covers the reply's bytes offset + width x i onwards, so they form
    // one run.
    ItemRange inside(int64_t width) const {
        if (offset_ >= 0 && length_ >= 0 && size_ - offset_ >= length_) {
            return {0, length_ / width}; // all of them: the reply a length test passed
        }
        ItemRange r;
        r.first = offset_ >= 0 ? 0 : (width - 1 - offset_) / width;
        r.end = size_ - offset_ >= 0 ? std::min(items(width), (size_ - offset_) / width) : 0;
        r.first = std::min(r.first, r.end);
        return r;
    }

    // The byte of data characters `first` and `first + 1`; only for items that
    // inside() names.
    uint8_t byteAt(int64_t first) const { return byteOf(pairs_.any, first); }

    const PairTables& tables() const { return pairs_; }

    // Where data character `first` is; only for items that inside() names.
    const uint8_t* charsAt(int64_t first) const { return chars_ + offset_ + first; }

    // As byteAt, but a character from 0x80 up counts as 0.
    uint8_t counterByteAt(int64_t first) const { return byteOf(pairs_.counter, first); }

private:
    uint8_t byteOf(const std::array<uint8_t, 65536>& pair, int64_t first) const {
        const uint8_t* c = chars_ + offset_ + first;
        return pair[static_cast<size_t>(c[0] | (c[1] << 8))];
    }

    const uint8_t* chars_;
    int64_t size_;
    int64_t offset_;
    int64_t length_;
    const PairTables& pairs_;
};

// The items of `range` that fall on elements below `limit`, counted from the
// frame's first element at `start`.
ItemRange withinArea(ItemRange range, int64_t start, int64_t limit) {
    range.end = std::min(range.end, limit - start);
    range.first = std::min(range.first, std::max<int64_t>(range.end, 0));
    return range;
}

void decodeToImage(RegisterImage& image, RegType type, int64_t address, const ReplyData& data) {
    const int64_t elements = infoOf(type).elements;
    switch (infoOf(type).group) {
    case RegGroup::Bit: {
        const int64_t firstByte = address / 8;
        const ItemRange r = withinArea(data.inside(2), firstByte, (elements + 7) / 8);
        image.storeBitBytes(type, firstByte + r.first, r.end - r.first,
                            [&](int64_t k) { return data.byteAt(2 * (r.first + k)); });
        break;
    }
    case RegGroup::Word: {
        // Four characters a word: its low byte, then its high byte.
        const ItemRange r = withinArea(data.inside(4), address, elements);
        if (uint16_t* out = image.wordRun(type, address + r.first, r.end - r.first)) {
            decodeWords(out, data.charsAt(4 * r.first), r.end - r.first, data.tables().any);
        }
        break;
    }
    case RegGroup::DWord: {
        // Eight characters a counter: its four bytes, least significant first.
        const ItemRange r = withinArea(data.inside(8), address, elements);
        for (int64_t j = r.first; j < r.end; ++j) {
            uint32_t value = 0;
            for (int k = 0; k < 4; ++k) {
                value |= static_cast<uint32_t>(data.counterByteAt(8 * j + 2 * k)) << (8 * k);
            }
            image.setDword(static_cast<int32_t>(address + j), value);
        }
        break;
    }
    }
}

// Makes value exactly the `n` bytes at `bytes`, in its own storage where it
// already has that size.
inline void setValue(QByteArray& value, const char* bytes, int n) {
    if (value.size() != n) {
        value.resize(n);
    }
    std::memcpy(value.data(), bytes, static_cast<size_t>(n));
}

// For items missing from the reply: empties the entries the keys of slots
// [from, to) already have.
void emptyInCache(StationCache& cache, int32_t station, RegType type, int64_t from, int64_t to) {
    for (int64_t slot = from; slot < to; ++slot) {
        const int64_t key = isBitGroup(type) ? 8 * slot : slot;
        const long pos = cache.find(station, type, static_cast<int32_t>(key));
        if (pos >= 0) {
            cache.at(static_cast<size_t>(pos)).value.clear();
        }
    }
}

// Stores the items of `width` characters (2: a byte of the bit group, 4: a
// 16-bit unit) into the entries of the slots from `first` of a type, those
// that lie in the area; an item missing from the reply empties the entry its
// slot already has.
template <int64_t width>
void storeItems(StationCache& cache, int32_t station, RegType type, int64_t first,
                const ReplyData& data) {
    const int64_t items =
        std::max<int64_t>(std::min(data.items(width), StationCache::slotsOf(type) - first), 0);
    ItemRange run = data.inside(width);
    run.end = std::min(run.end, items);
    run.first = std::min(run.first, run.end);
    const uint8_t* chars = data.charsAt(width * run.first);
    const std::array<uint8_t, 65536>& pair = data.tables().any;
    cache.forEachInRun(
        station, type, static_cast<int32_t>(first + run.first),
        static_cast<int32_t>(run.end - run.first), [chars, &pair](QByteArray& value) mutable {
            if constexpr (width == 2) {
                const auto byte =
                    static_cast<char>(pair[static_cast<size_t>(chars[0] | (chars[1] << 8))]);
                setValue(value, &byte, 1);
            } else {
                const uint16_t word = wordOfChars(chars, pair);
                const char unit[2] = {static_cast<char>(word & 0xFF), static_cast<char>(word >> 8)};
                setValue(value, unit, 2);
            }
            chars += width;
        });
    // Items missing from the reply: none after a length test.
    if (__builtin_expect(run.first > 0 || run.end < items, 0)) {
        emptyInCache(cache, station, type, first, first + run.first);
        emptyInCache(cache, station, type, first + run.end, first + items);
    }
}

void decodeToCache(StationCache& cache, int32_t station, RegType type, int64_t address,
                   const ReplyData& data) {
    // Bit group: a byte per item, keyed by the first bit of the byte read
    // (slot = key div 8), as host reads look it up. Otherwise a 16-bit unit
    // per item, keyed by the unit; the units of "32CV" counter a from key 2a.
    if (isBitGroup(type)) {
        storeItems<2>(cache, station, type, address / 8, data);
    } else {
        storeItems<4>(cache, station, type,
                      infoOf(type).group == RegGroup::DWord ? 2 * address : address, data);
    }
}

} // namespace

void DecodeReply(RegisterImage& image, bool multiStation, const ComFrame& frame,
                 const QByteArray& reply) {
    DecodeReply(image, multiStation, frame, areaOf(frame.var.regType), reply);
}

void DecodeReply(RegisterImage& image, bool multiStation, const ComFrame& frame,
                 std::optional<RegType> type, const QByteArray& reply) {
    // A negative address is no element of any area: nothing it names is stored.
    if (!type || frame.var.address < 0) {
        return;
    }
    const ReplyData data(frame, reply);
    if (multiStation) {
        if (!isLinkStation(frame.var.station)) {
            return; // no frame goes to such a station; nothing is cached for it
        }
        decodeToCache(image.stationCache(), frame.var.station, *type, frame.var.address, data);
    } else {
        decodeToImage(image, *type, frame.var.address, data);
    }
}

} // namespace talmo
