// Decoding of a read reply into the register image or the station cache.
// Internal.
#ifndef TALMO_IMAGE_DECODE_REPLY_H
#define TALMO_IMAGE_DECODE_REPLY_H

#include "Talmo_Vudivoru.h"
#include "image/register_image.h"

#include <QByteArray>

namespace talmo {

// Stores the data characters of a validated read reply to `frame` into the
// image (multiStation false) or the station cache (true). The caller holds the
// image mutex. Items outside the reply or outside the area are skipped.
// "D_bit" frames decode into the "D" area.
void DecodeReply(RegisterImage& image, bool multiStation, const ComFrame& frame,
                 const QByteArray& reply);

} // namespace talmo

#endif
