/*
 * Looks register type texts up in one ordered table, from which the index, the value kind and the
 * bit test all follow; address texts are worked out separately, without checking that the type is
 * known.
 */
#include "value_kind.h"

#include <iterator>

namespace talmo::host {

namespace {

struct RegTypeRow {
    const char* text;
    ValueKind kind;
};

// A row's position is the index regTypeIndex returns, so inserting or moving rows renumbers the
// types.
constexpr RegTypeRow kRegTypes[] = {
    {"X", ValueKind::Bit},   {"Y", ValueKind::Bit},   {"M", ValueKind::Bit},
    {"SM", ValueKind::Bit},  {"S", ValueKind::Bit},   {"T", ValueKind::Bit},
    {"C", ValueKind::Bit},   {"D", ValueKind::Word},  {"SD", ValueKind::Word},
    {"TV", ValueKind::Word}, {"CV", ValueKind::Word}, {"32CV", ValueKind::Counter32},
};

} // namespace

std::optional<int> regTypeIndex(const QString& regType) {
    for (int i = 0; i < static_cast<int>(std::size(kRegTypes)); ++i) {
        if (regType == QLatin1String(kRegTypes[i].text)) {
            return i;
        }
    }
    return std::nullopt;
}

std::optional<ValueKind> valueKindOf(const QString& regType) {
    const std::optional<int> index = regTypeIndex(regType);
    if (!index) {
        return std::nullopt;
    }
    return kRegTypes[*index].kind;
}

bool isBitGroup(const QString& regType) {
    // An unknown text yields an empty optional, which never equals Bit, so the answer is false.
    return valueKindOf(regType) == ValueKind::Bit;
}

QString addressText(const QString& regType, int address) {
    if (regType == QLatin1String("X") || regType == QLatin1String("Y")) {
        // Base 8 without a prefix: address 8 becomes "10".
        return QString::number(address, 8);
    }
    if (regType == QLatin1String("SM") || regType == QLatin1String("SD")) {
        return QString::number(address + 9000);
    }
    if (regType == QLatin1String("32CV")) {
        return QString::number(address + 200);
    }
    return QString::number(address);
}

} // namespace talmo::host
