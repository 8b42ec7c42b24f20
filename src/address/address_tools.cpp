// Placeholder until the address tools are written: converts and checks nothing.
#include "address/address_tools.h"

namespace talmo::address {
int addrStringToInt(const QString&, const QString&) {
    return -1;
}
QString checkAddrCorrect(const QString&, const QString&, int*, int, int, int) {
    return {};
}
QString addrMutilCopy(const QString&, int, int, int, QStringList& addrTexts,
                      QVector<int>& addrNumbers, int) {
    addrTexts.clear();
    addrNumbers.clear();
    return {};
}
} // namespace talmo::address
