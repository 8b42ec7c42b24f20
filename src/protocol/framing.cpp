#include "protocol/framing.h"

#include <algorithm>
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

// STX, the station's two digits and the command.
QByteArray startFrame(const ComVar& var, const char* command) {
    QByteArray request;
    request.reserve(32);
    request.append(kStx);
    appendHex(request, static_cast<uint32_t>(var.station), 2);
    request.append(command);
    return request;
}

// ETX and the checksum over everything after STX.
void finishFrame(QByteArray& request) {
    request.append(kEtx);
    const auto last = static_cast<int>(request.size()) - 1;
    appendHex(request, checksumOf(request, 1, last), 2);
}

ComFrame frameOf(const ComVar& var, QByteArray request, int32_t replyLength, int32_t dataOffset,
                 int32_t dataLength) {
    ComFrame frame{};
    frame.requestLength = static_cast<int32_t>(request.size());
    frame.request = std::move(request);
    frame.replyLength = replyLength;
    frame.dataOffset = dataOffset;
    frame.dataLength = dataLength;
    frame.var = var;
    frame.reserved1 = 0;
    frame.reserved2 = 0;
    frame.reserved3 = 0;
    return frame;
}

// A frame with no request bytes, for a variable its builder does not serve.
ComFrame emptyFrame(const ComVar& var) {
    return frameOf(var, QByteArray(), 0, 0, 0);
}

std::optional<RegType> bitTypeOf(const ComVar& var) {
    const std::optional<RegType> type = regTypeFromText(var.regType);
    if (type && isBitGroup(*type)) {
        return type;
    }
    return std::nullopt;
}

// Word group and "32CV"; "D_bit" blocks are already in D words.
std::optional<RegType> unitTypeOf(const ComVar& var, bool acceptDBit) {
    if (acceptDBit && var.regType == QLatin1String("D_bit")) {
        return RegType::D;
    }
    const std::optional<RegType> type = regTypeFromText(var.regType);
    if (type && isUnitGroup(*type)) {
        return type;
    }
    return std::nullopt;
}

// Low 16 bits of the byte address of element `address` of a word device.
uint32_t wordByteAddress(RegType type, int32_t address) {
    const DeviceBase& base = deviceBaseOf(type);
    const int64_t byteAddress =
        static_cast<int64_t>(base.byteBase) + int64_t{base.bytesPerElement} * address;
    return static_cast<uint32_t>(byteAddress) & 0xFFFFu;
}

ComFrame wordRead(const ComVar& var, RegType type) {
    QByteArray request = startFrame(var, "51");
    appendHex(request, wordByteAddress(type, var.address), 4);
    appendHex(request, 2u * static_cast<uint32_t>(var.count), 2);
    finishFrame(request);
    return frameOf(var, std::move(request), lengthOf(10, 4, var.count), 7,
                   lengthOf(0, 4, var.count));
}

} // namespace

char HexDigit(int v) {
    const int nibble = v & 0xF;
    return static_cast<char>(nibble <= 9 ? 48 + nibble : 55 + nibble);
}

void appendHex(QByteArray& out, uint32_t value, int digits) {
    for (int k = digits - 1; k >= 0; --k) {
        const int shift = 4 * k;
        out.append(HexDigit(shift < 32 ? static_cast<int>((value >> shift) & 0xFu) : 0));
    }
}

uint8_t checksumOf(const QByteArray& frame, int from, int toInclusive) {
    const int first = std::max(from, 0);
    const int last = std::min(toInclusive, static_cast<int>(frame.size()) - 1);
    uint32_t sum = 0;
    for (int i = first; i <= last; ++i) {
        sum += static_cast<uint8_t>(frame.at(i));
    }
    return static_cast<uint8_t>(sum & 0xFFu);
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

ComFrame BuildBitRead(const ComVar& var) {
    const std::optional<RegType> type = bitTypeOf(var);
    if (!type) {
        return emptyFrame(var);
    }
    // The byte that holds the first bit; division truncates like the PLC's
    // own addressing of a bit within its byte.
    const uint32_t byteAddress =
        static_cast<uint32_t>(deviceBaseOf(*type).byteBase + var.address / 8) & 0xFFFFu;
    QByteArray request = startFrame(var, "51");
    appendHex(request, byteAddress, 4);
    appendHex(request, static_cast<uint32_t>(var.count), 2);
    finishFrame(request);
    return frameOf(var, std::move(request), lengthOf(10, 2, var.count), 7,
                   lengthOf(0, 2, var.count));
}

ComFrame BuildBitForce(const ComVar& var) {
    const std::optional<RegType> type = bitTypeOf(var);
    if (!type || *type == RegType::X) {
        return emptyFrame(var);
    }
    // 8 x (byte base + address div 8) + address mod 8 is bit base + address.
    const int64_t bitAddress = int64_t{8} * deviceBaseOf(*type).byteBase + var.address;
    const bool set = !var.data.isEmpty() && var.data.at(0) == 1;
    QByteArray request = startFrame(var, set ? "70" : "71");
    appendHex(request, static_cast<uint32_t>(bitAddress) & 0xFFFFu, 4);
    finishFrame(request);
    return frameOf(var, std::move(request), 10, 0, 0);
}

ComFrame BuildWordRead(const ComVar& var) {
    const std::optional<RegType> type = unitTypeOf(var, true);
    return type ? wordRead(var, *type) : emptyFrame(var);
}

ComFrame BuildWordWrite(const ComVar& var) {
    const std::optional<RegType> type = unitTypeOf(var, false);
    if (!type) {
        return emptyFrame(var);
    }
    const int32_t units = std::clamp(var.count, 0, kMaxWriteUnits);
    QByteArray request = startFrame(var, "61");
    request.reserve(14 + 4 * units);
    appendHex(request, wordByteAddress(*type, var.address), 4);
    appendHex(request, 2u * static_cast<uint32_t>(var.count), 2);
    // Bytes go out in the order stored, each high digit first; bytes missing
    // from a short data are sent as zero.
    const auto have = static_cast<int32_t>(var.data.size());
    for (int32_t i = 0; i < 2 * units; ++i) {
        const uint8_t byte = i < have ? static_cast<uint8_t>(var.data.at(i)) : 0;
        appendHex(request, byte, 2);
    }
    finishFrame(request);
    return frameOf(var, std::move(request), 10, 0, 0);
}

bool buildReadFrame(const ComVar& var, ComFrame& out) {
    if (bitTypeOf(var)) {
        out = BuildBitRead(var);
        return true;
    }
    if (unitTypeOf(var, true)) {
        out = BuildWordRead(var);
        return true;
    }
    return false;
}

bool buildWriteFrame(const ComVar& var, ComFrame& out) {
    const std::optional<RegType> bitType = bitTypeOf(var);
    if (bitType) {
        if (*bitType == RegType::X) {
            return false;
        }
        out = BuildBitForce(var);
        return true;
    }
    if (unitTypeOf(var, false)) {
        out = BuildWordWrite(var);
        return true;
    }
    return false;
}

uint8_t HexNibble(uint8_t c) {
    if (c < 0x30 || c == 0x40) {
        return 0;
    }
    if (c <= 0x3F) {
        return static_cast<uint8_t>(c - 0x30);
    }
    return static_cast<uint8_t>((c - 0x37) % 16);
}

uint8_t HexByte(uint8_t high, uint8_t low) {
    return static_cast<uint8_t>((HexNibble(high) << 4) | HexNibble(low));
}

} // namespace talmo::protocol
