// Link framing: hexadecimal digits, checksum, the four request frames and the
// validation of a reply. Pure functions, no driver state. Internal.
#ifndef TALMO_PROTOCOL_FRAMING_H
#define TALMO_PROTOCOL_FRAMING_H

#include "Talmo_Vudivoru.h"

#include <QByteArray>

#include <cstdint>

namespace talmo::protocol {

constexpr char kStx = 0x02;
constexpr char kEtx = 0x03;
constexpr char kAck = 0x06;

// Upper-case hexadecimal digit of v (0..15).
char HexDigit(int v);

// Appends the low 4 x digits bits of value as `digits` hex digits, most
// significant first.
void appendHex(QByteArray& out, uint32_t value, int digits);

// Low 8 bits of the sum of bytes [from, toInclusive] of frame.
uint8_t checksumOf(const QByteArray& frame, int from, int toInclusive);

// What a reply is, judged by its framing and the direction of the frame it
// answers.
enum ReplyKind : int { kReplyInvalid = 0, kReplyRead = 1, kReplyWriteAck = 2 };

// ACK at 0, ETX at n-3, upper-case checksum digits of bytes 1..n-3 at n-2 and
// n-1, and a direction of 0 (read) or 1 (write). The whole reply is judged.
int ValidateReply(const QByteArray& reply, int direction);

// The four frames. Each builds the complete ComFrame (request bytes, lengths,
// offsets, a copy of the variable, reserved words 0) without queueing it.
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
// above that (c - 0x37) mod 16.
uint8_t HexNibble(uint8_t c);

} // namespace talmo::protocol

#endif
