// Building the cyclic read list from screen items and cutting one-time reads
// into blocks. Pure functions; the driver runs them and does the list work
// (lock, readProgress, readCycleDone, duplicate test, queue limit). Internal.
//
// A block is a ComVar in the units the read builders ask the PLC in: for the
// bit group a bit address that is a multiple of 8 and a count of bytes; for
// the word group a word address and a count of words; for "32CV" a counter
// address and a count of 16-bit units, always even.
//
// maxFrameWords is taken into 1..127 (clampFrameWords) before any use.
//
// "32CV" in whole counters: a "32CV" item or variable at counter a with a
// count of c 16-bit units covers counters a .. a + ceil(c / 2) - 1 (an odd
// unit count is rounded up to a whole counter; reading the whole counter is
// harmless). "32CV" is cut, merged and stepped in whole counters, with a block
// limit of maxFrameWords rounded down to an even number of units (at least 2).
//
// Areas: elements outside the image area of their register type are never
// read, so an item or variable is first clipped to its area: the part below
// address 0 and the part past the last element are cut away, and one that
// keeps nothing makes no block. This bounds the work for any count, 2^31 - 1
// included.
#ifndef TALMO_IMAGE_READ_LIST_H
#define TALMO_IMAGE_READ_LIST_H

#include "Talmo_Vudivoru.h"
#include "core/reg_type.h"

#include <QList>
#include <QVector>

#include <cstdint>
#include <vector>

namespace talmo {

// The once-read queue holds at most this many entries: a variable cut into
// more once-read blocks than this can never be queued whole, and is refused.
constexpr int kOnceReadBlockLimit = 1024;

// The merged read blocks of `items`, in register type order "X", "Y", "M",
// "SM", "S", "T", "C", "D", "SD", "TV", "CV", "32CV". `tmpl` carries the
// fields every block shares (ids, direction, extras, station, spares); each
// block takes regType, auxText, address and count from the piece that opened
// it. Items are clipped to their area; items of a register type outside the
// twelve ("D_bit" included) and items with a count of 0 or less make no block.
// Items longer than one block are cut into block-sized pieces; the pieces of
// one type are sorted by address (stably) and merged while the whole span
// from the block's start to the piece's end fits one block, gaps included;
// pieces inside the current block are skipped. A bit block may hold one byte
// more than maxFrameWords when its first piece starts off a byte boundary.
QVector<ComVar> buildReadBlocks(const QList<ComReadItem>& items, const ComVar& tmpl,
                                int maxFrameWords);
// The same, with the register type of each block in `types` (block order).
QVector<ComVar> buildReadBlocks(const QList<ComReadItem>& items, const ComVar& tmpl,
                                int maxFrameWords, std::vector<RegType>* types);

// The once-read blocks of `var` (spares and station already set by the
// caller), converted to request units and cut by maxFrameWords:
//   bit group: address a - a mod 8, ((a mod 8) + count) div 8 + 1 bytes,
//              blocks maxFrameWords bytes apart (maxFrameWords * 8 bits);
//   "D_bit":   D word a div 16, ((a mod 16) + count) div 16 + 1 words, the
//              text kept as "D_bit", the D area as its area;
//   "32CV":    whole counters as above;
//   others:    address and count unchanged.
// A count of 0 or less converts to 0 units and makes no block. The converted
// count is clipped to the area (a text outside the twelve has no area: its
// block addresses are kept within 32 bits). A cut of more than
// kOnceReadBlockLimit blocks makes none (tooLong): the variable is read whole
// or not at all, and the work stays bounded for any count. lastAddress and
// lastCount are the address and count of the last block of the cut (made or
// not); when the cut has no block, the converted address and the clipped
// count 0. A negative address makes no block and leaves var's own address and
// count in lastAddress and lastCount.
struct OnceReadCut {
    QVector<ComVar> blocks;
    int32_t lastAddress = 0;
    int32_t lastCount = 0;
    bool tooLong = false;
};
OnceReadCut buildOnceReadBlocks(const ComVar& var, int maxFrameWords);
// The same with the variable's register type resolved already.
OnceReadCut buildOnceReadBlocks(const ComVar& var, TypeCode code, int maxFrameWords);

// How much of a read variable (in the units of the read frames: bytes from
// the byte holding the first bit for the bit group, words, 16-bit units at a
// counter address for "32CV", D words for "D_bit") lies in its area.
enum class ReadPart {
    Whole,   // all of it: read as it is
    Clipped, // part of it: *address and *count give the part inside
    Outside, // none of it (or a count of 0 or less, or no area): nothing to read
};
ReadPart readPartOf(const ComVar& var, int32_t* address, int32_t* count);
// The same with the variable's register type resolved already.
ReadPart readPartOf(const ComVar& var, TypeCode code, int32_t* address, int32_t* count);

} // namespace talmo

#endif
