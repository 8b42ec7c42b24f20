// Decoding of a read reply into the register image or the station cache.
// Internal.
#ifndef TALMO_IMAGE_DECODE_REPLY_H
#define TALMO_IMAGE_DECODE_REPLY_H

#include "Talmo_Vudivoru.h"
#include "image/register_image.h"

#include <QByteArray>

#include <optional>

namespace talmo {

// Stores the data characters of a validated read reply to `frame` into the
// image (multiStation false) or the station cache (true). The caller holds the
// image mutex. Only the frame's dataOffset, dataLength and the regType,
// address and station of its var are read.
//
// Items are handled in ascending order. An item outside the area is skipped
// and makes no cache entry; a frame with a negative address stores nothing.
// An item not wholly inside the reply is skipped; in the cache, an existing
// entry for it has its value emptied. Bit items go to the byte that holds
// their first bit (cache key: that byte's first bit). "32CV" cache entries are
// keyed by 16-bit unit, 2 x counter + half, like host reads and writes.
// "D_bit" frames decode into the "D" area (cache: under "D"); any other text
// outside the twelve stores nothing.
void DecodeReply(RegisterImage& image, bool multiStation, const ComFrame& frame,
                 const QByteArray& reply);
// The same, with the area of the frame's register type text (areaOf) found
// already: what a frame built once and sent many times is decoded with.
void DecodeReply(RegisterImage& image, bool multiStation, const ComFrame& frame,
                 std::optional<RegType> area, const QByteArray& reply);

} // namespace talmo

#endif
