/*
 * Turns a register type text into its type by exact, case-sensitive match; unknown text gives
 * nullopt.
 */
#include "image/reg_type.h"

namespace talmo {

std::optional<RegType> regTypeFromText(const QString& text) {
    for (const RegTypeInfo& info : kRegTypes) {
        if (text == QLatin1String(info.text)) {
            return info.type;
        }
    }
    return std::nullopt;
}

} // namespace talmo
