// Placeholder until reply decoding is written: stores nothing.
#include "image/decode_reply.h"

namespace talmo {
void DecodeReply(RegisterImage&, bool, const ComFrame&, const QByteArray&) {}
} // namespace talmo
