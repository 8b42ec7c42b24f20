// Link framing: hexadecimal digits, checksum, the four request frames and the
// validation of a reply. Pure functions, no driver state. Internal.
#ifndef TALMO_PROTOCOL_FRAMING_H
#define TALMO_PROTOCOL_FRAMING_H

#include "Talmo_Vudivoru.h"
#include "image/reg_type.h"

#include <QByteArray>

#include <array>
#include <cstdint>

namespace talmo::protocol {

constexpr char kStx = 0x02;
constexpr char kEtx = 0x03;
constexpr char kAck = 0x06;

// Where each device lies in the PLC's byte address space. Bit devices: the
// byte holding element 0 (its bit address is 8 x that). Word devices and
// "32CV": the first byte of element 0, each element taking bytesPerElement.
struct DeviceBase {
    RegType type;
    uint16_t byteBase;
    uint8_t bytesPerElement; // 0 for bit devices: eight elements per byte
};

// One row per register type, in RegType order.
inline constexpr std::array<DeviceBase, kRegTypeCount> kDeviceBases{{
    {RegType::X, 0x0000, 0},
    {RegType::Y, 0x0040, 0},
    {RegType::M, 0x0080, 0},
    {RegType::SM, 0x03E0, 0},
    {RegType::S, 0x0300, 0},
    {RegType::T, 0x0380, 0},
    {RegType::C, 0x03A0, 0},
    {RegType::D, 0x1C00, 2},
    {RegType::SD, 0x1600, 2},
    {RegType::TV, 0x1400, 2},
    {RegType::CV, 0x1800, 2},
    {RegType::CV32, 0x1A00, 4},
}};

constexpr const DeviceBase& deviceBaseOf(RegType t) {
    return kDeviceBases[static_cast<size_t>(t)];
}

// Upper-case hexadecimal digit of the low 4 bits of v.
char HexDigit(int v);

// Appends the low 4 x digits bits of value as `digits` hex digits, most
// significant first.
void appendHex(QByteArray& out, uint32_t value, int digits);

// Low 8 bits of the sum of bytes [from, toInclusive] of frame; bytes outside
// the frame are not counted.
uint8_t checksumOf(const QByteArray& frame, int from, int toInclusive);

// What a reply is, judged by its framing and the direction of the frame it
// answers.
enum ReplyKind : int { kReplyInvalid = 0, kReplyRead = 1, kReplyWriteAck = 2 };

// ACK at 0, ETX at n-3, upper-case checksum digits of bytes 1..n-3 at n-2 and
// n-1, and a direction of 0 (read) or 1 (write). The whole reply is judged.
int ValidateReply(const QByteArray& reply, int direction);

// The four frames. Each builds the complete ComFrame (request bytes, lengths,
// offsets, a copy of the variable, reserved words 0) without queueing it.
// A variable whose type the builder does not serve yields an empty frame (no
// request bytes, all lengths 0) that still carries the copy of the variable.
//
// BuildBitForce sets the bit ("70") only when byte 0 of data is 1; any other
// value, and empty data, reset it ("71"), as the register image treats them.
// BuildWordWrite sends the bytes missing from a short data as zeros.
// BuildWordRead also takes "D_bit" and reads it as "D" words.
ComFrame BuildBitRead(const ComVar& var);
ComFrame BuildBitForce(const ComVar& var);
ComFrame BuildWordRead(const ComVar& var);
ComFrame BuildWordWrite(const ComVar& var);

// Chooses the read builder by register type; false (out untouched) for a type
// without a read frame. "D_bit" blocks (addresses and counts already in D
// words) are read as "D" words; the frame's var keeps the text "D_bit".
bool buildReadFrame(const ComVar& var, ComFrame& out);
// Chooses the write builder by register type; false for "X" and unknown texts.
bool buildWriteFrame(const ComVar& var, ComFrame& out);

// Value of one reply data character: below '0' 0, '0'..'?' c-0x30, '@' 0,
// above that (c - 0x37) mod 16, so 'A'..'F' and 'a'..'f' give 10..15 and 'G'
// gives 0. No character is refused.
uint8_t HexNibble(uint8_t c);

// The byte of two data characters, high nibble first.
uint8_t HexByte(uint8_t high, uint8_t low);

} // namespace talmo::protocol

#endif
