// Placeholder until the framing is written: builds nothing, accepts nothing.
#include "protocol/framing.h"

namespace talmo::protocol {
char HexDigit(int v) {
    return static_cast<char>(v < 10 ? '0' + v : 'A' + v - 10);
}
void appendHex(QByteArray&, uint32_t, int) {}
uint8_t checksumOf(const QByteArray&, int, int) {
    return 0;
}
int ValidateReply(const QByteArray&, int) {
    return kReplyInvalid;
}
ComFrame BuildBitRead(const ComVar&) {
    return {};
}
ComFrame BuildBitForce(const ComVar&) {
    return {};
}
ComFrame BuildWordRead(const ComVar&) {
    return {};
}
ComFrame BuildWordWrite(const ComVar&) {
    return {};
}
bool buildReadFrame(const ComVar&, ComFrame&) {
    return false;
}
bool buildWriteFrame(const ComVar&, ComFrame&) {
    return false;
}
uint8_t HexNibble(uint8_t) {
    return 0;
}
} // namespace talmo::protocol
