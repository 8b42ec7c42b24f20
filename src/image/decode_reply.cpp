#include "image/decode_reply.h"

#include "protocol/framing.h"

#include <optional>

namespace talmo {

namespace {

// The data characters of one reply: where they start, how many there are, and
// bounds-checked access to them.
class ReplyData {
public:
    ReplyData(const ComFrame& frame, const QByteArray& reply)
        : reply_(reply), offset_(frame.dataOffset), length_(frame.dataLength) {}

    // Number of items of `width` characters the frame announces.
    int64_t items(int64_t width) const { return length_ > 0 ? length_ / width : 0; }

    // Whether characters [first, first + width) of the data lie in the reply.
    bool holds(int64_t first, int64_t width) const {
        const int64_t start = offset_ + first;
        return start >= 0 && start + width <= reply_.size();
    }

    // The byte of data characters `first` and `first + 1` (checked by holds).
    uint8_t byteAt(int64_t first) const {
        return protocol::HexByte(charAt(first), charAt(first + 1));
    }

    // As byteAt, but a character from 0x80 up counts as 0: the rule of the
    // 32-bit counters in the register image.
    uint8_t counterByteAt(int64_t first) const {
        return static_cast<uint8_t>((counterNibble(charAt(first)) << 4) |
                                    counterNibble(charAt(first + 1)));
    }

private:
    uint8_t charAt(int64_t first) const {
        return static_cast<uint8_t>(reply_.at(static_cast<int>(offset_ + first)));
    }
    static uint8_t counterNibble(uint8_t c) { return c >= 0x80 ? 0 : protocol::HexNibble(c); }

    const QByteArray& reply_;
    int64_t offset_;
    int64_t length_;
};

// The area a frame's register type names; "D_bit" blocks are D words.
std::optional<RegType> areaOf(const QString& regType) {
    if (regType == QLatin1String("D_bit")) {
        return RegType::D;
    }
    return regTypeFromText(regType);
}

void decodeToImage(RegisterImage& image, RegType type, int64_t address, const ReplyData& data) {
    switch (infoOf(type).group) {
    case RegGroup::Bit: {
        const int64_t bytes = (infoOf(type).elements + 7) / 8;
        for (int64_t i = 0; i < data.items(2) && address / 8 + i < bytes; ++i) {
            if (data.holds(2 * i, 2)) {
                image.setBitByte(type, static_cast<int32_t>(address / 8 + i), data.byteAt(2 * i));
            }
        }
        break;
    }
    case RegGroup::Word:
        for (int64_t i = 0; i < data.items(4) && address + i < infoOf(type).elements; ++i) {
            if (data.holds(4 * i, 4)) {
                const auto value =
                    static_cast<uint16_t>(data.byteAt(4 * i) | (data.byteAt(4 * i + 2) << 8));
                image.setWord(type, static_cast<int32_t>(address + i), value);
            }
        }
        break;
    case RegGroup::DWord:
        for (int64_t j = 0; j < data.items(8) && address + j < infoOf(type).elements; ++j) {
            if (data.holds(8 * j, 8)) {
                uint32_t value = 0;
                for (int k = 0; k < 4; ++k) {
                    value |= static_cast<uint32_t>(data.counterByteAt(8 * j + 2 * k)) << (8 * k);
                }
                image.setDword(static_cast<int32_t>(address + j), value);
            }
        }
        break;
    }
}

// Stores `value` under the key, or, for an item missing from the reply,
// empties an entry the key already has.
void storeInCache(StationCache& cache, int32_t station, RegType type, int64_t key, bool present,
                  const QByteArray& value) {
    const auto index = static_cast<int32_t>(key);
    if (present) {
        cache.at(cache.FindCacheEntry(station, type, index)).value = value;
        return;
    }
    const long pos = cache.find(station, type, index);
    if (pos >= 0) {
        cache.at(static_cast<size_t>(pos)).value.clear();
    }
}

void decodeToCache(StationCache& cache, int32_t station, RegType type, int64_t address,
                   const ReplyData& data) {
    if (isBitGroup(type)) {
        // Keyed by the first bit of each byte read, as host reads look it up.
        const int64_t first = address - address % 8;
        for (int64_t i = 0; i < data.items(2) && first + 8 * i < infoOf(type).elements; ++i) {
            const bool present = data.holds(2 * i, 2);
            storeInCache(cache, station, type, first + 8 * i, present,
                         present ? QByteArray(1, static_cast<char>(data.byteAt(2 * i)))
                                 : QByteArray());
        }
        return;
    }
    // 16-bit units; the units of a "32CV" counter a start at key 2a.
    const int64_t first = infoOf(type).group == RegGroup::DWord ? 2 * address : address;
    for (int64_t j = 0; j < data.items(4) && first + j < unitsOf(type); ++j) {
        const bool present = data.holds(4 * j, 4);
        QByteArray value;
        if (present) {
            value.append(static_cast<char>(data.byteAt(4 * j)));
            value.append(static_cast<char>(data.byteAt(4 * j + 2)));
        }
        storeInCache(cache, station, type, first + j, present, value);
    }
}

} // namespace

void DecodeReply(RegisterImage& image, bool multiStation, const ComFrame& frame,
                 const QByteArray& reply) {
    const std::optional<RegType> type = areaOf(frame.var.regType);
    // A negative address is no element of any area: nothing it names is stored.
    if (!type || frame.var.address < 0) {
        return;
    }
    const ReplyData data(frame, reply);
    if (multiStation) {
        decodeToCache(image.stationCache(), frame.var.station, *type, frame.var.address, data);
    } else {
        decodeToImage(image, *type, frame.var.address, data);
    }
}

} // namespace talmo
