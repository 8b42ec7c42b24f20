// Register type texts: exactly the twelve, case-sensitive, and the area each
// text reads and writes ("D_bit" the D words its bits lie in).
#include "core/reg_type.h"

#include <gtest/gtest.h>

#include <optional>

using talmo::RegType;

namespace {

TEST(RegTypes, TextsAndAreas) {
    struct Case {
        const char* text;
        std::optional<RegType> type;
        std::optional<RegType> area;
    };
    // clang-format off
    const Case cases[] = {
        {"X",     RegType::X,    RegType::X},
        {"SM",    RegType::SM,   RegType::SM},
        {"D",     RegType::D,    RegType::D},
        {"32CV",  RegType::CV32, RegType::CV32},
        {"D_bit", std::nullopt,  RegType::D},
        {"d",     std::nullopt,  std::nullopt},
        {"32cv",  std::nullopt,  std::nullopt},
        {"D ",    std::nullopt,  std::nullopt},
        {"",      std::nullopt,  std::nullopt},
        {"D_BIT", std::nullopt,  std::nullopt},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const QString text = QString::fromLatin1(c.text);
        EXPECT_EQ(talmo::regTypeFromText(text), c.type);
        EXPECT_EQ(talmo::areaOf(text), c.area);
    }
    // A NUL or a character past Latin-1 never matches a type.
    EXPECT_EQ(talmo::regTypeFromText(QString(QChar(u'D')) + QChar(u'\0')), std::nullopt);
    EXPECT_EQ(talmo::regTypeFromText(QString(QChar(0x0144))), std::nullopt);
}

} // namespace
