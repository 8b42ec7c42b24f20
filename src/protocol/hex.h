// The hexadecimal characters of the link: the digits the driver writes and the
// value of the characters a reply carries. Pure functions. Internal.
#ifndef TALMO_PROTOCOL_HEX_H
#define TALMO_PROTOCOL_HEX_H

#include <QByteArray>

#include <cstdint>

namespace talmo::protocol {

// Upper-case hexadecimal digit of the low 4 bits of v.
constexpr char HexDigit(int v) {
    // Codes 48 + v for 0 to 9 and 55 + v for 10 to 15: upper-case digits.
    return "0123456789ABCDEF"[v & 0xF];
}

// Appends the low 4 x digits bits of value as `digits` hex digits, most
// significant first.
void appendHex(QByteArray& out, uint32_t value, int digits);

// Value of one reply data character: below '0' 0, '0'..'?' c-0x30, '@' 0,
// above that (c - 0x37) mod 16, so 'A'..'F' and 'a'..'f' give 10..15 and 'G'
// gives 0. No character is refused.
uint8_t HexNibble(uint8_t c);

// The byte of two data characters, high nibble first.
uint8_t HexByte(uint8_t high, uint8_t low);

} // namespace talmo::protocol

#endif
