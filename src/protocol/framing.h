// Link framing: device bases, checksum, the request frames and the validation
// of a reply. Pure functions, no driver state. Internal.
#ifndef TALMO_PROTOCOL_FRAMING_H
#define TALMO_PROTOCOL_FRAMING_H

#include "Talmo_Vudivoru.h"
#include "core/reg_type.h"
#include "protocol/hex.h"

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

static_assert(inRegTypeOrder(kDeviceBases), "kDeviceBases is kept in RegType order");

constexpr const DeviceBase& deviceBaseOf(RegType t) {
    return kDeviceBases[static_cast<size_t>(t)];
}

// Low 8 bits of the sum of bytes [from, toInclusive] of frame; bytes outside
// the frame are not counted.
uint8_t checksumOf(const QByteArray& frame, int from, int toInclusive);

// What a reply is, judged by its framing and the direction of the frame it
// answers.
enum ReplyKind : int { kReplyInvalid = 0, kReplyRead = 1, kReplyWriteAck = 2 };

// ACK at 0, ETX at n-3, upper-case checksum digits of bytes 1..n-3 at n-2 and
// n-1, and a direction of 0 (read) or 1 (write). The whole reply is judged.
int ValidateReply(const QByteArray& reply, int direction);

// The request frames, the only way to make one. Each fills every field of
// `out` (request bytes, lengths, offsets, a copy of the variable, reserved
// words 0) and returns true, or returns false and leaves `out` untouched for a
// register type without such a frame.
//
// Read: the bit group ("51", whole bytes from the byte holding the first bit),
// the word group and "32CV" ("51", count in 16-bit units), and "D_bit" blocks
// (addresses and counts already in D words), read as "D" words; the frame's
// var keeps the text "D_bit".
bool buildReadFrame(const ComVar& var, ComFrame& out);
// The same with the variable's register type resolved already.
bool buildReadFrame(const ComVar& var, TypeCode code, ComFrame& out);
// Write: the bit group but "X" sets ("70") a bit when byte 0 of data is 1 and
// resets it ("71") for any other value or empty data, as the register image
// treats them; the word group and "32CV" ("61") send the bytes missing from a
// short data as zeros. False for "X" and unknown texts.
bool buildWriteFrame(const ComVar& var, ComFrame& out);
bool buildWriteFrame(const ComVar& var, TypeCode code, ComFrame& out);

} // namespace talmo::protocol

#endif
