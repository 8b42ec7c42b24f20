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

// A text's number picks its row in one multiplication: the top four bits of
// key x kHashFactor differ for the twelve texts (checked below), and the row
// found is confirmed by comparing the numbers.
constexpr uint32_t kHashFactor = 0x9c229eb9u;
constexpr size_t hashOf(uint32_t key) {
    return static_cast<size_t>((key * kHashFactor) >> 28);
}
constexpr uint8_t kNoRow = 0xFF;
constexpr std::array<uint8_t, 16> kRowOfHash = [] {
    std::array<uint8_t, 16> rows{};
    for (uint8_t& r : rows) {
        r = kNoRow;
    }
    for (size_t i = 0; i < kPackedTexts.size(); ++i) {
        rows[hashOf(kPackedTexts[i])] = static_cast<uint8_t>(i);
    }
    return rows;
}();
constexpr bool eachTextHasItsOwnHash() {
    for (size_t i = 0; i < kPackedTexts.size(); ++i) {
        if (kRowOfHash[hashOf(kPackedTexts[i])] != i) {
            return false;
        }
    }
    return true;
}
static_assert(eachTextHasItsOwnHash(), "kHashFactor must give each text its own row");

// The number of a text of one to four characters below 0x100 (none of them
// NUL); 0, which no such text has, for every other text.
uint32_t packText(const QString& text) {
    const qsizetype n = text.size();
    if (n < 1 || n > 4) {
        return 0;
    }
    const QChar* chars = text.constData();
    uint32_t key = 0;
    char16_t all = 0;
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = chars[i].unicode();
        all |= c;
        key = (key << 8) | (c & 0xFF);
        if (c == 0) {
            return 0;
        }
    }
    return all > 0xFF ? 0 : key;
}

} // namespace

std::optional<RegType> regTypeFromText(const QString& text) {
    const uint32_t key = packText(text);
    const uint8_t row = kRowOfHash[hashOf(key)];
    if (row != kNoRow && kPackedTexts[row] == key) {
        return kRegTypes[row].type;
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
