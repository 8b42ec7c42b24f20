#include "core/reg_type.h"

namespace talmo {

namespace {

// A text of one to four Latin-1 characters (none of them NUL) as one number,
// a character a byte; every other text has no number.
constexpr uint32_t packLatin1(const char* text) {
    uint32_t key = 0;
    for (size_t i = 0; text[i] != '\0'; ++i) {
        key = (key << 8) | static_cast<uint8_t>(text[i]);
    }
    return key;
}

// The register type texts as numbers, in RegType order.
constexpr std::array<uint32_t, kRegTypeCount> kPackedTexts = [] {
    std::array<uint32_t, kRegTypeCount> keys{};
    for (size_t i = 0; i < kRegTypes.size(); ++i) {
        keys[i] = packLatin1(kRegTypes[i].text);
    }
    return keys;
}();

std::optional<uint32_t> packText(const QString& text) {
    const qsizetype n = text.size();
    if (n < 1 || n > 4) {
        return std::nullopt;
    }
    uint32_t key = 0;
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = text.at(i).unicode();
        if (c == 0 || c > 0xFF) {
            return std::nullopt;
        }
        key = (key << 8) | c;
    }
    return key;
}

} // namespace

std::optional<RegType> regTypeFromText(const QString& text) {
    // Compared as numbers: the texts are one to four Latin-1 characters.
    const std::optional<uint32_t> key = packText(text);
    if (key) {
        for (size_t row = 0; row < kPackedTexts.size(); ++row) {
            if (kPackedTexts[row] == *key) {
                return kRegTypes[row].type;
            }
        }
    }
    return std::nullopt;
}

std::optional<RegType> areaOf(const QString& regType) {
    const std::optional<RegType> type = regTypeFromText(regType);
    if (!type && regType == QLatin1String("D_bit")) {
        return RegType::D;
    }
    return type;
}

TypeCode TypeCode::of(const QString& regType) {
    const std::optional<RegType> type = regTypeFromText(regType);
    if (!type && regType == QLatin1String("D_bit")) {
        return dBit();
    }
    return TypeCode(type);
}

} // namespace talmo
