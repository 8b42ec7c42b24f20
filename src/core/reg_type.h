// Register types: the twelve texts the driver serves, their groups and the
// sizes of their areas in the register image. The ground floor of the driver:
// every other part builds on it, it builds on nothing. Internal; not part of
// the API.
#ifndef TALMO_CORE_REG_TYPE_H
#define TALMO_CORE_REG_TYPE_H

#include <QString>

#include <array>
#include <cstdint>
#include <optional>

namespace talmo {

// Order matters: it is the order of the blocks in a rebuilt read list.
enum class RegType : uint8_t { X, Y, M, SM, S, T, C, D, SD, TV, CV, CV32 };

constexpr int kRegTypeCount = 12;

enum class RegGroup : uint8_t { Bit, Word, DWord };

struct RegTypeInfo {
    RegType type;
    const char* text; // exact, case-sensitive register type text
    RegGroup group;   // how the area stores its elements
    int32_t elements; // elements in the area (bits, words or 32-bit counters)
};

// True when row i of a table describes RegType i, for every row: the tables
// kept in register-type order are checked with it at compile time.
template <typename Rows> constexpr bool inRegTypeOrder(const Rows& rows) {
    if (rows.size() != static_cast<size_t>(kRegTypeCount)) {
        return false;
    }
    for (size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].type != static_cast<RegType>(i)) {
            return false;
        }
    }
    return true;
}

// One row per register type, in RegType order.
inline constexpr std::array<RegTypeInfo, kRegTypeCount> kRegTypes{{
    {RegType::X, "X", RegGroup::Bit, 512},
    {RegType::Y, "Y", RegGroup::Bit, 512},
    {RegType::M, "M", RegGroup::Bit, 9000},
    {RegType::SM, "SM", RegGroup::Bit, 256},
    {RegType::S, "S", RegGroup::Bit, 1000},
    {RegType::T, "T", RegGroup::Bit, 256},
    {RegType::C, "C", RegGroup::Bit, 256},
    {RegType::D, "D", RegGroup::Word, 9000},
    {RegType::SD, "SD", RegGroup::Word, 256},
    {RegType::TV, "TV", RegGroup::Word, 256},
    {RegType::CV, "CV", RegGroup::Word, 200},
    {RegType::CV32, "32CV", RegGroup::DWord, 56},
}};

static_assert(inRegTypeOrder(kRegTypes), "kRegTypes is kept in RegType order");

constexpr const RegTypeInfo& infoOf(RegType t) {
    return kRegTypes[static_cast<size_t>(t)];
}

// The register type of a text, or nothing for any text outside the twelve
// ("D_bit", lower-case forms and empty texts included).
std::optional<RegType> regTypeFromText(const QString& text);

// The area a variable of this register type text reads and writes: its own
// for the twelve types; "D" for "D_bit", the single bits of D words that a
// once-read asks for in whole words; nothing for any other text.
std::optional<RegType> areaOf(const QString& regType);

// A variable's register type text resolved once, where the variable enters
// the driver, and kept beside it in the driver's own records, so that no
// later step compares the text again: one of the twelve types, "D_bit", or
// any other text.
class TypeCode {
public:
    constexpr TypeCode() = default;
    constexpr explicit TypeCode(std::optional<RegType> type)
        : code_(type ? static_cast<uint8_t>(*type) : kOther) {}
    static TypeCode of(const QString& regType);
    static constexpr TypeCode dBit() { return TypeCode(kDBit); }

    // The type among the twelve, or none ("D_bit" included).
    constexpr std::optional<RegType> type() const {
        return code_ < kRegTypes.size() ? std::optional<RegType>(static_cast<RegType>(code_))
                                        : std::nullopt;
    }
    // The area the variable reads and writes, as areaOf gives it.
    constexpr std::optional<RegType> area() const {
        return code_ == kDBit ? std::optional<RegType>(RegType::D) : type();
    }
    // Whether two texts are the same is known from their codes alone, except
    // for two texts outside the twelve and "D_bit".
    constexpr bool known() const { return code_ != kOther; }
    constexpr bool operator==(TypeCode o) const { return code_ == o.code_; }
    constexpr bool operator!=(TypeCode o) const { return code_ != o.code_; }

private:
    static constexpr uint8_t kDBit = kRegTypeCount;
    static constexpr uint8_t kOther = kRegTypeCount + 1;
    constexpr explicit TypeCode(uint8_t code) : code_(code) {}
    uint8_t code_ = kOther;
};

// Whether two register type texts are the same, from their codes where
// those tell.
inline bool sameType(TypeCode a, const QString& aText, TypeCode b, const QString& bText) {
    return a.known() || b.known() ? a == b : aText == bText;
}

constexpr bool isBitGroup(RegType t) {
    return infoOf(t).group == RegGroup::Bit;
}

// Word group and "32CV": requested, split and merged in 16-bit units.
constexpr bool isUnitGroup(RegType t) {
    return infoOf(t).group != RegGroup::Bit;
}

// Number of 16-bit units an area holds ("32CV": two per counter).
constexpr int32_t unitsOf(RegType t) {
    return infoOf(t).group == RegGroup::DWord ? 2 * infoOf(t).elements : infoOf(t).elements;
}

// maxFrameWords taken into 1..127, the range a request's two count digits carry.
constexpr int32_t clampFrameWords(int32_t maxFrameWords) {
    return maxFrameWords < 1 ? 1 : (maxFrameWords > 127 ? 127 : maxFrameWords);
}

} // namespace talmo

#endif
