// Placeholder until read-list building is written: makes no blocks.
#include "image/read_list.h"

namespace talmo {
QVector<ComVar> buildReadBlocks(const QList<ComReadItem>&, const ComVar&, int) {
    return {};
}
QVector<ComVar> buildOnceReadBlocks(const ComVar& var, int, int32_t& lastAddress,
                                    int32_t& lastCount) {
    lastAddress = var.address;
    lastCount = var.count;
    return {};
}
} // namespace talmo
