#include "protocol/framing.h"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <optional>

namespace talmo::protocol {

namespace {

constexpr bool devicesInRegTypeOrder() {
    for (size_t i = 0; i < kDeviceBases.size(); ++i) {
        if (static_cast<size_t>(kDeviceBases[i].type) != i ||
            (kDeviceBases[i].bytesPerElement == 0) != isBitGroup(kDeviceBases[i].type)) {
            return false;
        }
    }
    return true;
}
static_assert(devicesInRegTypeOrder(), "kDeviceBases must follow RegType order");

// Data units a write frame carries at most. The byte count's two digits wrap
// past 127 units already; the cap only keeps an absurd count from making the
// frame grow without bound.
constexpr int32_t kMaxWriteUnits = 255;

// Frame lengths in 32-bit words, wrapping like the host's words for counts no
// frame can carry instead of overflowing.
int32_t lengthOf(int32_t base, int32_t perUnit, int32_t count) {
    return static_cast<int32_t>(static_cast<uint32_t>(base) +
                                static_cast<uint32_t>(perUnit) * static_cast<uint32_t>(count));
}

// Requests are written in place at the offsets of the frame layout, into the
// frame's own byte string sized once (its storage is reused when the frame
// record is):
//   offset 0 STX, 1-2 station, 3-4 command, 5-8 address, 9-10 count ("51",
//   "61"), 11.. data ("61"), then ETX and the two checksum digits.
constexpr int kReadFrameSize = 14;  // ETX at 11
constexpr int kForceFrameSize = 12; // ETX at 9
constexpr int writeFrameSize(int32_t units) {
    return 14 + 4 * units; // ETX at 11 + 4 x units
}

// The low 4 x digits bits of value as `digits` hex digits at `at`, most
// significant first.
void putHex(char* at, uint32_t value, int digits) {
    for (int k = digits - 1; k >= 0; --k) {
        *at++ = HexDigit(static_cast<int>((value >> (4 * k)) & 0xFu));
    }
}

// The two upper-case hex digits of every byte, high digit first.
constexpr std::array<char, 512> kHexPairs = [] {
    std::array<char, 512> pairs{};
    constexpr char kDigits[] = "0123456789ABCDEF";
    for (size_t b = 0; b < 256; ++b) {
        pairs[2 * b] = kDigits[b >> 4];
        pairs[2 * b + 1] = kDigits[b & 0xF];
    }
    return pairs;
}();

// Makes `request` `size` bytes long (at least 5) with STX, station and
// command in place, and returns where to write the rest.
char* startRequest(QByteArray& request, int size, const ComVar& var, const char* command) {
    if (request.isDetached() && request.capacity() >= size) {
        request.resize(size);
    } else {
        request = QByteArray(size, Qt::Uninitialized);
    }
    char* f = request.data();
    f[0] = kStx;
    putHex(f + 1, static_cast<uint32_t>(var.station), 2);
    f[3] = command[0];
    f[4] = command[1];
    return f;
}

// ETX at `etx` and behind it the checksum over offsets 1 to `etx`; the
// request is etx + 3 bytes long.
void finishRequest(QByteArray& request, int etx) {
    char* f = request.data();
    f[etx] = kEtx;
    putHex(f + etx + 1, checksumOf(request, 1, etx), 2);
}

// Every field of the frame but the request bytes.
void setFields(ComFrame& frame, const ComVar& var, int32_t replyLength, int32_t dataOffset,
               int32_t dataLength) {
    frame.requestLength = static_cast<int32_t>(frame.request.size());
    frame.replyLength = replyLength;
    frame.dataOffset = dataOffset;
    frame.dataLength = dataLength;
    // Copied, then moved in: the texts and bytes a reused record held are
    // released by an inline destructor rather than by Qt's out-of-line copy
    // assignment, so thread checkers see the shared count that orders that
    // release against a host thread freeing its own copy.
    frame.var = ComVar(var);
    frame.reserved1 = 0;
    frame.reserved2 = 0;
    frame.reserved3 = 0;
}

// Low 16 bits of the byte address of element `address` of a word device.
uint32_t wordByteAddress(RegType type, int32_t address) {
    const DeviceBase& base = deviceBaseOf(type);
    const int64_t byteAddress =
        static_cast<int64_t>(base.byteBase) + int64_t{base.bytesPerElement} * address;
    return static_cast<uint32_t>(byteAddress) & 0xFFFFu;
}

// The four frames for a register type already known to suit them, each
// filling every field of `out`.

void bitRead(const ComVar& var, RegType type, ComFrame& out) {
    // The byte that holds the first bit; division truncates like the PLC's
    // own addressing of a bit within its byte.
    const uint32_t byteAddress =
        static_cast<uint32_t>(deviceBaseOf(type).byteBase + var.address / 8) & 0xFFFFu;
    char* f = startRequest(out.request, kReadFrameSize, var, "51");
    putHex(f + 5, byteAddress, 4);
    putHex(f + 9, static_cast<uint32_t>(var.count), 2);
    finishRequest(out.request, 11);
    setFields(out, var, lengthOf(10, 2, var.count), 7, lengthOf(0, 2, var.count));
}

void bitForce(const ComVar& var, RegType type, ComFrame& out) {
    // 8 x (byte base + address div 8) + address mod 8 is bit base + address.
    const int64_t bitAddress = int64_t{8} * deviceBaseOf(type).byteBase + var.address;
    const bool set = !var.data.isEmpty() && var.data.at(0) == 1;
    char* f = startRequest(out.request, kForceFrameSize, var, set ? "70" : "71");
    putHex(f + 5, static_cast<uint32_t>(bitAddress) & 0xFFFFu, 4);
    finishRequest(out.request, 9);
    setFields(out, var, 10, 0, 0);
}

void wordRead(const ComVar& var, RegType type, ComFrame& out) {
    char* f = startRequest(out.request, kReadFrameSize, var, "51");
    putHex(f + 5, wordByteAddress(type, var.address), 4);
    putHex(f + 9, 2u * static_cast<uint32_t>(var.count), 2);
    finishRequest(out.request, 11);
    setFields(out, var, lengthOf(10, 4, var.count), 7, lengthOf(0, 4, var.count));
}

void wordWrite(const ComVar& var, RegType type, ComFrame& out) {
    const int32_t units = std::clamp(var.count, 0, kMaxWriteUnits);
    char* f = startRequest(out.request, writeFrameSize(units), var, "61");
    putHex(f + 5, wordByteAddress(type, var.address), 4);
    putHex(f + 9, 2u * static_cast<uint32_t>(var.count), 2);
    // Bytes go out in the order stored, each high digit first; bytes missing
    // from a short data are sent as zero.
    const auto have = std::min(static_cast<int32_t>(var.data.size()), 2 * units);
    const auto* data = reinterpret_cast<const uint8_t*>(var.data.constData());
    char* digits = f + 11;
    int32_t i = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // Four bytes, eight digits, a store: the first pair lowest in memory.
    for (; i + 4 <= have; i += 4, digits += 8) {
        uint64_t eight = 0;
        for (int k = 0; k < 4; ++k) {
            uint16_t pair = 0;
            std::memcpy(&pair, &kHexPairs[2 * size_t{data[i + k]}], 2);
            eight |= uint64_t{pair} << (16 * k);
        }
        std::memcpy(digits, &eight, 8);
    }
#endif
    for (; i < have; ++i, digits += 2) {
        std::memcpy(digits, &kHexPairs[2 * size_t{data[i]}], 2);
    }
    for (i = have; i < 2 * units; ++i, digits += 2) {
        digits[0] = '0';
        digits[1] = '0';
    }
    finishRequest(out.request, 11 + 4 * units);
    setFields(out, var, 10, 0, 0);
}

} // namespace

uint8_t checksumOf(const QByteArray& frame, int from, int toInclusive) {
    const int first = std::max(from, 0);
    const int last = std::min(toInclusive, static_cast<int>(frame.size()) - 1);
    const auto* bytes = reinterpret_cast<const uint8_t*>(frame.constData());
    // Only the low 8 bits of the sum count, and an 8-bit sum wraps to exactly
    // them.
    uint32_t sum = 0;
    int i = first;
#if defined(__SSE2__)
    // Sixteen bytes at a time: psadbw adds each half of a block into a 64-bit
    // lane, which no frame overflows. The last part block is the block that
    // ends with the last byte, its bytes counted already masked out.
    const int n = last - first + 1;
    if (n >= 16) {
        alignas(16) static constexpr uint8_t kTailMask[32] = {
            0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
            0,    0,    0,    0,    0,    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        const __m128i zero = _mm_setzero_si128();
        __m128i lanes = zero;
        for (; last - i + 1 >= 16; i += 16) {
            const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
            lanes = _mm_add_epi64(lanes, _mm_sad_epu8(block, zero));
        }
        const int rest = last - i + 1; // 0 to 15 bytes not yet counted
        const __m128i tail =
            _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + last - 15)),
                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(kTailMask + rest)));
        lanes = _mm_add_epi64(lanes, _mm_sad_epu8(tail, zero));
        sum = static_cast<uint32_t>(_mm_cvtsi128_si32(lanes)) +
              static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(lanes, lanes)));
        return static_cast<uint8_t>(sum);
    }
#endif
    for (; i <= last; ++i) {
        sum += bytes[i];
    }
    return static_cast<uint8_t>(sum);
}

int ValidateReply(const QByteArray& reply, int direction) {
    const auto n = static_cast<int>(reply.size());
    if (n < 5 || reply.at(0) != kAck || reply.at(n - 3) != kEtx) {
        return kReplyInvalid;
    }
    const uint8_t sum = checksumOf(reply, 1, n - 3);
    if (reply.at(n - 2) != HexDigit(sum >> 4) || reply.at(n - 1) != HexDigit(sum & 0xF)) {
        return kReplyInvalid;
    }
    switch (direction) {
    case 0:
        return kReplyRead;
    case 1:
        return kReplyWriteAck;
    default:
        return kReplyInvalid;
    }
}

bool buildReadFrame(const ComVar& var, ComFrame& out) {
    return buildReadFrame(var, TypeCode::of(var.regType), out);
}

bool buildReadFrame(const ComVar& var, TypeCode code, ComFrame& out) {
    const std::optional<RegType> type = code.area();
    if (!type) {
        return false;
    }
    if (isBitGroup(*type)) {
        bitRead(var, *type, out);
    } else {
        wordRead(var, *type, out);
    }
    return true;
}

bool buildWriteFrame(const ComVar& var, ComFrame& out) {
    return buildWriteFrame(var, TypeCode::of(var.regType), out);
}

bool buildWriteFrame(const ComVar& var, TypeCode code, ComFrame& out) {
    // "X" devices are inputs: the PLC has no frame that writes them.
    const std::optional<RegType> type = code.type();
    if (!type || *type == RegType::X) {
        return false;
    }
    if (isBitGroup(*type)) {
        bitForce(var, *type, out);
    } else {
        wordWrite(var, *type, out);
    }
    return true;
}

} // namespace talmo::protocol
