// Register type texts: exactly the twelve, case-sensitive, and the area each
// text reads and writes ("D_bit" the D words its bits lie in).
#include "core/reg_type.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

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

// The type of a text compared as text with the twelve, for the sweep below.
std::optional<RegType> byComparison(const QString& text) {
    for (const talmo::RegTypeInfo& info : talmo::kRegTypes) {
        if (text == QLatin1String(info.text)) {
            return info.type;
        }
    }
    return std::nullopt;
}

TEST(RegTypes, EveryShortTextResolvesAsTheTextComparisonSays) {
    // Every text of one or two characters below 0x100, and of three and four
    // around the longest type, including the characters that share a low
    // byte with a type's (0x144 with 'D').
    std::vector<QString> texts;
    for (char16_t a = 0; a < 0x100; ++a) {
        texts.push_back(QString(QChar(a)));
        for (char16_t b = 0; b < 0x100; ++b) {
            texts.push_back(QString(QChar(a)) + QChar(b));
        }
    }
    for (char16_t c = 0; c < 0x100; ++c) {
        texts.push_back(QStringLiteral("32") + QChar(c) + QChar(u'V'));
        texts.push_back(QStringLiteral("32C") + QChar(c));
        texts.push_back(QStringLiteral("CV") + QChar(c));
    }
    texts.push_back(QString(QChar(0x0144)) + QChar(u'V'));
    texts.push_back(QStringLiteral("32CVX"));
    std::set<std::string> typed; // "32CV" is in the list twice
    for (const QString& text : texts) {
        const std::optional<RegType> expected = byComparison(text);
        ASSERT_EQ(talmo::regTypeFromText(text), expected) << text.toStdString();
        if (expected) {
            typed.insert(text.toStdString());
        }
        const talmo::TypeCode code = talmo::TypeCode::of(text);
        EXPECT_EQ(code.type(), expected);
        EXPECT_EQ(code.area(), talmo::areaOf(text));
    }
    EXPECT_EQ(typed.size(), 12u);
}

TEST(RegTypes, TypeCodesTellWhetherTwoTextsAreTheSame) {
    const char* texts[] = {"D", "SD", "D_bit", "d", "sd", "", "32CV"};
    for (const char* a : texts) {
        for (const char* b : texts) {
            const QString ta = QString::fromLatin1(a);
            const QString tb = QString::fromLatin1(b);
            EXPECT_EQ(talmo::sameType(talmo::TypeCode::of(ta), ta, talmo::TypeCode::of(tb), tb),
                      ta == tb)
                << a << " / " << b;
        }
    }
    EXPECT_EQ(talmo::TypeCode::of(QStringLiteral("D_bit")).area(), RegType::D);
    EXPECT_EQ(talmo::TypeCode::of(QStringLiteral("D_bit")).type(), std::nullopt);
}

} // namespace
