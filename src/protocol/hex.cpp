/*
 * Writes numbers as the link's hex digits and turns reply characters back into bytes, HexByte
 * joining two HexNibble results.
 */
#include "protocol/hex.h"

namespace talmo::protocol {

void appendHex(QByteArray& out, uint32_t value, int digits) {
    for (int k = digits - 1; k >= 0; --k) {
        const int shift = 4 * k;
        // Shifting a 32-bit value by 32 or more is undefined, so digits beyond the eighth become
        // '0'.
        out.append(HexDigit(shift < 32 ? static_cast<int>((value >> shift) & 0xFu) : 0));
    }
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
