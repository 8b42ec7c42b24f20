// Building the cyclic read list from screen items and cutting one-time reads
// into blocks. Pure functions; the driver runs them under its list mutex.
// Internal.
#ifndef TALMO_IMAGE_READ_LIST_H
#define TALMO_IMAGE_READ_LIST_H

#include "Talmo_Vudivoru.h"

#include <QList>
#include <QVector>

namespace talmo {

// The merged read blocks of `items`, in register type order. `tmpl` carries
// the fields every block shares (ids, direction, extras, station); regType,
// auxText, address and count come from the items. maxFrameWords is clamped
// into 1..127.
QVector<ComVar> buildReadBlocks(const QList<ComReadItem>& items, const ComVar& tmpl,
                                int maxFrameWords);

// The once-read blocks of `var` (already given its station): converted to
// request units and cut by maxFrameWords. Empty for a negative address or a
// count of 0 or less. `lastConverted` receives the address and count the
// caller's record is left holding.
QVector<ComVar> buildOnceReadBlocks(const ComVar& var, int maxFrameWords, int32_t& lastAddress,
                                    int32_t& lastCount);

} // namespace talmo

#endif
