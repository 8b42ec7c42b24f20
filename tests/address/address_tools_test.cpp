// The address tools: text to driver number, every message of the address
// check in both languages with the order of the checks and when the number is
// written, and address series at both ends of every register type.
#include "address/address_tools.h"

#include <QCoreApplication>
#include <QTranslator>

#include <gtest/gtest.h>

#include <climits>
#include <ostream>
#include <string>
#include <vector>

using talmo::address::addrMutilCopy;
using talmo::address::addrStringToInt;
using talmo::address::checkAddrCorrect;

// GoogleTest finds PrintTo by argument-dependent lookup, so the overload has to sit in the
// namespace of QString. With it a failed comparison shows readable text.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}
QT_END_NAMESPACE

namespace {

// The literals are UTF-8, the Chinese messages included, so they are decoded explicitly before any
// comparison with a QString.
QString u(const char* utf8) {
    return QString::fromUtf8(utf8);
}

// A test name from the inputs of a case: letters and digits kept, anything
// else '_', the case index appended so that every name is unique.
template <typename Case> std::string inputName(const ::testing::TestParamInfo<Case>& info) {
    // Different texts can end up alike: "1 0" and "1\t0" for "D" both become "D_1_0". Only the
    // index added at the end tells them apart.
    std::string name = std::string(info.param.regType) + "_" + info.param.text;
    for (char& ch : name) {
        const bool keep =
            (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
        ch = keep ? ch : '_';
    }
    return name + "_" + std::to_string(info.index);
}

// ---- addrStringToInt ----------------------------------------------------------------

struct ToIntCase {
    // Passed on exactly as written; case matters, as the row for "x" shows: it reads "17" as
    // decimal 17, where "X" reads it as octal 15.
    const char* regType;
    const char* text;
    // The number after the type's offset is taken off, so a text that is no number gives -1 only
    // where the offset is 0.
    int expected;
};

// Shows a case's text with its control characters escaped.
void printText(const char* text, std::ostream* os) {
    *os << '\'';
    // A tab is the one character rewritten; it is also the only control character the tables use.
    for (const char* c = text; *c != 0; ++c) {
        if (*c == '\t') {
            *os << "\\t";
        } else {
            *os << *c;
        }
    }
    *os << '\'';
}

// Declared beside the struct so that GoogleTest finds it; otherwise a failing case would be listed
// as the raw bytes of its pointers.
void PrintTo(const ToIntCase& c, std::ostream* os) {
    *os << c.regType << ' ';
    printText(c.text, os);
}

class AddrStringToInt : public ::testing::TestWithParam<ToIntCase> {};

TEST_P(AddrStringToInt, GivesTheDriverNumber) {
    const ToIntCase& c = GetParam();
    EXPECT_EQ(addrStringToInt(u(c.regType), u(c.text)), c.expected)
        << c.regType << " '" << c.text << "'";
}

// "X" and "Y" are octal: "17" is 1 x 8 + 7 = 15, and "8" is no octal digit, so -1. "SM" and "SD"
// take off 9000 and "32CV" takes off 200, also from the -1 of a text that is no number: -1 - 9000
// = -9001 and -1 - 200 = -201. "32CV" with "199" gives -1 as well, so -1 alone does not prove a
// bad text. Near INT_MIN the result stops at INT_MIN instead of wrapping.
INSTANTIATE_TEST_SUITE_P(
    Numbering, AddrStringToInt,
    ::testing::Values(
        ToIntCase{"X", "17", 15}, ToIntCase{"X", "8", -1}, ToIntCase{"X", "010", 8},
        ToIntCase{"Y", "777", 511}, ToIntCase{"Y", "", -1}, ToIntCase{"SM", "9000", 0},
        ToIntCase{"SD", "9255", 255}, ToIntCase{"SD", "100", -8900}, ToIntCase{"SM", "abc", -9001},
        ToIntCase{"SD", "", -9001}, ToIntCase{"32CV", "200", 0}, ToIntCase{"32CV", "199", -1},
        ToIntCase{"32CV", "255", 55}, ToIntCase{"32CV", "abc", -201}, ToIntCase{"D", "100", 100},
        ToIntCase{"M", "010", 10}, ToIntCase{"D", "1a", -1}, ToIntCase{"Q", "12", 12},
        ToIntCase{"D_bit", "35", 35}, ToIntCase{"x", "17", 17},
        // the offset taken off a number at the end of the int range
        ToIntCase{"SM", "-2147483648", INT_MIN}, ToIntCase{"32CV", "-2147483600", INT_MIN},
        ToIntCase{"SD", "2147483647", 2147483647 - 9000}),
    inputName<ToIntCase>);

// ---- checkAddrCorrect -----------------------------------------------------------------

constexpr int kUntouched = 4242;

// One call of checkAddrCorrect and both of its results. The language is not part of the row; the
// suite that runs the row supplies it.
struct CheckCase {
    const char* regType;
    const char* text;
    // Number of elements from the address on; the last of them must still lie in the area. Values
    // below 1 count as one element.
    int length;
    // In the accepted rows 0 goes with "X", "Y", "M", "SM", "S", "T" and "C", and 1 with "D",
    // "SD", "TV", "CV" and "32CV".
    int addrType;
    const char* message; // UTF-8; empty: the address is accepted
    int addrValue;       // kUntouched: not written
};

void PrintTo(const CheckCase& c, std::ostream* os) {
    *os << c.regType << ' ';
    printText(c.text, os);
    *os << " length " << c.length << " type " << c.addrType;
}

// Shared by the English and Chinese suites. The value starts as kUntouched, a number no row
// expects as a result, so a check that returns before writing can be told from one that writes -1
// or 0.
void runCheck(const CheckCase& c, int language) {
    int value = kUntouched;
    const QString message =
        checkAddrCorrect(u(c.regType), u(c.text), &value, c.length, language, c.addrType);
    // Both results are compared with EXPECT, so a wrong message does not hide a wrong number.
    EXPECT_EQ(message, u(c.message));
    EXPECT_EQ(value, c.addrValue);
}

// These texts are compared whole, so a changed space or punctuation mark in the library fails the
// tests. They are also the source texts a translator receives, as the translation test shows.
const char* const kMismatchEn = "The register and address type isn't match!";
const char* const kEmptyEn = "The register address can not be null!";
const char* const kSpaceEn = "The register address can not contain spaces!";
const char* const kNoRegEn = "Didn't have this register!";
// The limits are octal: 777 is 7 x 64 + 7 x 8 + 7 = 511, the highest number accepted for "X" and
// "Y".
const char* const kXYEn = "Address Format:ooo, range:0~777";
const char* const kMDEn = "Address Format:dddd, range:0~8999";
const char* const kSMSDEn = "Address Format:dddd, range:9000~9255";
const char* const kSEn = "Address Format:ddd, range:0~999";
const char* const kTCTVEn = "Address Format:ddd, range:0~255";
const char* const kCVEn = "Address Format:ddd, range:0~199";
// The range is given as the user types it, while the number written is 200 lower: 200 to 255
// becomes 0 to 55.
const char* const kCV32En = "Address Format:ddd, range:200~255";

class CheckAddrEnglish : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CheckAddrEnglish, AnswersWithTheFirstMessage) {
    runCheck(GetParam(), 1);
}

// The rows fix the order: address type, then empty text, then spaces, then conversion and writing
// of the number, and last the register and its range. The first three failures leave the number
// alone. An unknown register is found only after the write, so "D_bit" with "35" leaves 35 and "d"
// with "abc" leaves -1.
INSTANTIATE_TEST_SUITE_P(OrderOfChecks, CheckAddrEnglish,
                         ::testing::Values(
                             // the address type is tested before anything else, and writes nothing
                             CheckCase{"X", "", 1, 1, kMismatchEn, kUntouched},
                             CheckCase{"X", "1 0", 1, 1, kMismatchEn, kUntouched},
                             CheckCase{"D", "5", 1, 0, kMismatchEn, kUntouched},
                             CheckCase{"D_bit", "5", 1, 0, kMismatchEn, kUntouched},
                             CheckCase{"M", "5", 1, 2, kMismatchEn, kUntouched},
                             CheckCase{"M", "", 1, 0, kEmptyEn, kUntouched},
                             CheckCase{"D", "1 0", 1, 1, kSpaceEn, kUntouched},
                             CheckCase{"D", " ", 1, 1, kSpaceEn, kUntouched},
                             // only the space character is looked for; a tab makes no number
                             CheckCase{"D", "1\t0", 1, 1, kMDEn, -1},
                             CheckCase{"D_bit", "35", 1, 1, kNoRegEn, 35},
                             CheckCase{"d", "abc", 1, 1, kNoRegEn, -1}),
                         inputName<CheckCase>);

// The rule tested is number + length <= size of the area, with a number of at least 0. For "X",
// "770" is 504: 504 + 8 = 512 fits and 504 + 9 = 513 does not. For "D", 8990 + 10 = 9000 fits and
// a length of 11 fails. A rejected range still writes the number, so these rows expect the
// converted value beside the message. "32CV" with "199" is -1 and stays rejected whatever the
// length.
INSTANTIATE_TEST_SUITE_P(
    RangesAtBothEnds, CheckAddrEnglish,
    ::testing::Values(
        CheckCase{"X", "0", 1, 0, "", 0}, CheckCase{"X", "777", 1, 0, "", 511},
        CheckCase{"X", "777", 0, 0, "", 511}, CheckCase{"X", "777", 2, 0, kXYEn, 511},
        CheckCase{"X", "770", 8, 0, "", 504}, CheckCase{"X", "770", 9, 0, kXYEn, 504},
        CheckCase{"Y", "8", 1, 0, kXYEn, -1}, CheckCase{"Y", "-1", 1, 0, kXYEn, -1},
        CheckCase{"M", "8999", 1, 0, "", 8999}, CheckCase{"M", "9000", 1, 0, kMDEn, 9000},
        CheckCase{"D", "8990", 10, 1, "", 8990}, CheckCase{"D", "8990", 11, 1, kMDEn, 8990},
        CheckCase{"D", "abc", 1, 1, kMDEn, -1}, CheckCase{"D", "-1", 1, 1, kMDEn, -1},
        CheckCase{"SM", "9000", 1, 0, "", 0}, CheckCase{"SM", "9255", 1, 0, "", 255},
        CheckCase{"SM", "9256", 1, 0, kSMSDEn, 256}, CheckCase{"SM", "8999", 1, 0, kSMSDEn, -1},
        CheckCase{"SD", "9000", 256, 1, "", 0}, CheckCase{"SD", "9000", 257, 1, kSMSDEn, 0},
        CheckCase{"S", "999", 1, 0, "", 999}, CheckCase{"S", "1000", 1, 0, kSEn, 1000},
        CheckCase{"T", "255", 1, 0, "", 255}, CheckCase{"T", "256", 1, 0, kTCTVEn, 256},
        CheckCase{"C", "250", 6, 0, "", 250}, CheckCase{"C", "250", 7, 0, kTCTVEn, 250},
        CheckCase{"TV", "255", 1, 1, "", 255}, CheckCase{"TV", "256", 0, 1, kTCTVEn, 256},
        CheckCase{"CV", "199", 1, 1, "", 199}, CheckCase{"CV", "200", 1, 1, kCVEn, 200},
        CheckCase{"32CV", "200", 56, 1, "", 0}, CheckCase{"32CV", "200", 57, 1, kCV32En, 0},
        CheckCase{"32CV", "255", 1, 1, "", 55}, CheckCase{"32CV", "256", 1, 1, kCV32En, 56},
        CheckCase{"32CV", "199", 0, 1, kCV32En, -1}, CheckCase{"32CV", "199", -100, 1, kCV32En, -1},
        CheckCase{"32CV", "199", 100, 1, kCV32En, -1},
        // a negative length counts as one element; a huge one cannot wrap round
        CheckCase{"D", "8999", -5, 1, "", 8999}, CheckCase{"D", "8999", INT_MAX, 1, kMDEn, 8999},
        CheckCase{"D", "0", INT_MAX, 1, kMDEn, 0},
        CheckCase{"D", "2147483647", 2, 1, kMDEn, INT_MAX}),
    inputName<CheckCase>);

// Each of the eleven messages appears once in Chinese, followed by an accepted address. The row
// "X" with "1000" is octal for 512, one past the last element.
class CheckAddrChinese : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CheckAddrChinese, AnswersWithTheFirstMessage) {
    runCheck(GetParam(), 0);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    EveryMessage, CheckAddrChinese,
    ::testing::Values(
        CheckCase{"Y", "5", 1, 1, "寄存器和地址类型不匹配!", kUntouched},
        CheckCase{"TV", "", 1, 1, "寄存器地址不能为空!", kUntouched},
        CheckCase{"D", "1 0", 1, 1, "寄存器地址不能包含空格!", kUntouched},
        CheckCase{"X", "1000", 1, 0, "地址格式:ooo, 范围:0~777", 512},
        CheckCase{"M", "9000", 1, 0, "地址格式:dddd, 范围:0~8999", 9000},
        CheckCase{"SD", "9256", 1, 1, "地址格式:dddd, 范围:9000~9255", 256},
        CheckCase{"S", "1000", 1, 0, "地址格式:ddd, 范围:0~999", 1000},
        CheckCase{"C", "256", 1, 0, "地址格式:ddd, 范围:0~255", 256},
        CheckCase{"CV", "200", 1, 1, "地址格式:ddd, 范围:0~199", 200},
        CheckCase{"32CV", "199", 1, 1, "地址格式:ddd, 范围:200~255", -1},
        CheckCase{"Q", "7", 1, 1, "无此寄存器!", 7},
        CheckCase{"SM", "9100", 1, 0, "", 100}),
    inputName<CheckCase>);
// clang-format on

TEST(CheckAddrOtherLanguage, GivesNoTextButStillWritesTheNumber) {
    // Only 0 and 1 select a language; these values lie beside and far from them.
    for (int language : {2, -1, 100}) {
        int value = kUntouched;
        // An empty answer does not mean acceptance here: "abc" is rejected, and only the -1 in
        // value shows that it was no number.
        EXPECT_TRUE(checkAddrCorrect(u("D"), u("abc"), &value, 1, language, 1).isEmpty());
        EXPECT_EQ(value, -1);
        // Set again because the call before left -1, which would hide whether the next call
        // writes.
        value = kUntouched;
        EXPECT_TRUE(checkAddrCorrect(u("D"), u("5"), &value, 1, language, 0).isEmpty());
        EXPECT_EQ(value, kUntouched);
        EXPECT_TRUE(checkAddrCorrect(u("Q"), u("12"), &value, 1, language, 1).isEmpty());
        EXPECT_EQ(value, 12);
    }
}

// The pointer is optional for both outcomes: the range check must work from its own number, not
// read it back through the pointer.
TEST(CheckAddrNullOut, ANullNumberPointerIsNotWritten) {
    EXPECT_EQ(checkAddrCorrect(u("D"), u("9000"), nullptr, 1, 1, 1), u(kMDEn));
    EXPECT_TRUE(checkAddrCorrect(u("D"), u("0"), nullptr, 1, 1, 1).isEmpty());
}

// ---- addrMutilCopy -----------------------------------------------------------------------

const char* const kQuestionEn =
    "Copy has exceeded the maximum limit of the address, and whether to continue copying?";
// Used both as the direct answer for language 0 and, behind the mark "T:", as the translated one.
const char* const kQuestionZh = "复制已超出地址最大限制, 是否继续复制?";

struct SeriesCase {
    // Becomes the test name unchanged, so it may hold only letters, digits and underscores and
    // must be unique in the suite.
    const char* name;
    const char* regType;
    // Driver numbering, without the offset of the text: 250 for "SD" stands for 9250, and 8 for
    // "X" is the address written as octal 10.
    int start;
    int count;
    int step;
    int language;
    std::vector<const char*> texts;
    // Same positions as texts. For "X" and "Y" these are the plain values of the octal texts, 511
    // beside "777"; for "SM", "SD" and "32CV" they keep the text offset, 9255 beside "9255".
    std::vector<int> numbers;
    // Empty when no element was clipped, but also when clipping happened and the language has no
    // text.
    const char* result;
};

void PrintTo(const SeriesCase& c, std::ostream* os) {
    *os << c.name;
}

class AddrMutilCopy : public ::testing::TestWithParam<SeriesCase> {};

TEST_P(AddrMutilCopy, GivesTextsNumbersAndTheQuestion) {
    const SeriesCase& c = GetParam();
    // Both lists start with old content, so a call that appends to them, or returns early for a
    // count of 0 without clearing them, fails.
    QStringList texts{u("stale")};
    QVector<int> numbers{-7, -8};
    const QString result =
        addrMutilCopy(u(c.regType), c.start, c.count, c.step, texts, numbers, c.language);
    QStringList expectedTexts;
    for (const char* t : c.texts) {
        expectedTexts.append(u(t));
    }
    EXPECT_EQ(texts, expectedTexts);
    // Copied into a std::vector to have the type of the expected list.
    EXPECT_EQ(std::vector<int>(numbers.cbegin(), numbers.cend()), c.numbers);
    EXPECT_EQ(result, u(c.result));
}

// Element k, counted from 1, is start + k x step, so the start itself is not in the series. For
// "X" from 500 by 8 the first is 508, octal 774; the second, 516, is clipped to 511, octal 777,
// and brings the question. Reaching a limit exactly, as 503 + 8 = 511 does, brings none. In
// "WouldWrapIntoRange" the second element is 100 + 2 x INT_MAX, which 32-bit arithmetic would turn
// into 98, a valid address; it must clip to 8999 instead.
INSTANTIATE_TEST_SUITE_P(
    Series, AddrMutilCopy,
    ::testing::Values(
        SeriesCase{
            "DecimalInRange", "D", 100, 3, 10, 1, {"110", "120", "130"}, {110, 120, 130}, ""},
        SeriesCase{"OctalTexts", "X", 8, 2, 8, 1, {"20", "30"}, {16, 24}, ""},
        SeriesCase{"OctalUpperLimit", "X", 500, 2, 8, 1, {"774", "777"}, {508, 511}, kQuestionEn},
        SeriesCase{"YLastExactlyAtLimit", "Y", 503, 1, 8, 1, {"777"}, {511}, ""},
        SeriesCase{"SUpperLimitChinese",
                   "S",
                   990,
                   3,
                   5,
                   0,
                   {"995", "999", "999"},
                   {995, 999, 999},
                   kQuestionZh},
        SeriesCase{
            "SDInTextNumbering", "SD", 250, 2, 5, 1, {"9255", "9255"}, {9255, 9255}, kQuestionEn},
        SeriesCase{"SMFromItsFirst", "SM", 0, 2, 1, 1, {"9001", "9002"}, {9001, 9002}, ""},
        SeriesCase{
            "CV32InTextNumbering", "32CV", 50, 2, 3, 1, {"253", "255"}, {253, 255}, kQuestionEn},
        SeriesCase{"CVAtLimit", "CV", 190, 1, 9, 1, {"199"}, {199}, ""},
        SeriesCase{"CVPastLimit", "CV", 190, 1, 10, 1, {"199"}, {199}, kQuestionEn},
        SeriesCase{"MPastLimit", "M", 8998, 2, 1, 1, {"8999", "8999"}, {8999, 8999}, kQuestionEn},
        SeriesCase{"TVPastLimit", "TV", 250, 2, 5, 0, {"255", "255"}, {255, 255}, kQuestionZh},
        SeriesCase{"CountZero", "T", 0, 0, 1, 1, {}, {}, ""},
        SeriesCase{"CountNegative", "D", 0, -3, 1, 1, {}, {}, ""},
        SeriesCase{"NoSeriesForDBit", "D_bit", 0, 3, 1, 1, {}, {}, ""},
        SeriesCase{"LimitWithoutLanguage", "X", 500, 2, 8, 2, {"774", "777"}, {508, 511}, ""},
        // below the lowest address: clipped to it, with the question
        SeriesCase{
            "NegativeStepDecimal", "D", 15, 3, -10, 1, {"5", "0", "0"}, {5, 0, 0}, kQuestionEn},
        SeriesCase{"NegativeStepOctal", "X", 8, 2, -8, 1, {"0", "0"}, {0, 0}, kQuestionEn},
        SeriesCase{
            "NegativeStepSM", "SM", 5, 2, -5, 1, {"9000", "9000"}, {9000, 9000}, kQuestionEn},
        SeriesCase{
            "NegativeStepCV32", "32CV", 1, 2, -1, 0, {"200", "200"}, {200, 200}, kQuestionZh},
        SeriesCase{
            "NegativeStart", "D", -30, 4, 10, 1, {"0", "0", "0", "10"}, {0, 0, 0, 10}, kQuestionEn},
        SeriesCase{"NegativeStepNoLanguage", "C", 3, 1, -4, 7, {"0"}, {0}, ""},
        // b + k * step beyond 32 bits must not wrap into the valid range
        SeriesCase{
            "HugeStepUp", "D", INT_MAX, 2, INT_MAX, 1, {"8999", "8999"}, {8999, 8999}, kQuestionEn},
        SeriesCase{"HugeStepDown", "D", 0, 2, INT_MIN, 1, {"0", "0"}, {0, 0}, kQuestionEn},
        SeriesCase{"WouldWrapIntoRange",
                   "D",
                   100,
                   2,
                   INT_MAX,
                   1,
                   {"8999", "8999"},
                   {8999, 8999},
                   kQuestionEn}),
    [](const ::testing::TestParamInfo<SeriesCase>& info) { return std::string(info.param.name); });

// ---- translation -----------------------------------------------------------------------------

// Stands for a host translator: marks every text of the context "QObject".
class MarkingTranslator : public QTranslator {
public:
    QString translate(const char* context, const char* sourceText, const char* disambiguation,
                      int) const override {
        // An empty result tells Qt that this translator has no entry, so the source text is used.
        // A message looked up in another context or with a disambiguation would thus stay unmarked
        // and fail the test.
        if (qstrcmp(context, "QObject") != 0 || disambiguation != nullptr) {
            return {};
        }
        return QStringLiteral("T:") + QString::fromUtf8(sourceText);
    }
    // No translation file is loaded, so the base class would report itself empty, and
    // installTranslator returns false for an empty translator.
    bool isEmpty() const override { return false; }
};

TEST(Translation, AHostTranslatorReplacesEveryMessage) {
    // QCoreApplication keeps references to argc and argv, so both are locals that outlive app. The
    // translator is declared after app and therefore destroyed before it.
    int argc = 1;
    char name[] = "address_test";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    MarkingTranslator translator;
    ASSERT_TRUE(QCoreApplication::installTranslator(&translator));

    int value = 0;
    EXPECT_EQ(checkAddrCorrect(u("D"), u("9000"), &value, 1, 1, 1), u("T:") + u(kMDEn));
    EXPECT_EQ(checkAddrCorrect(u("D"), u(""), &value, 1, 0, 1), u("T:寄存器地址不能为空!"));
    // Accepted addresses, and rejected ones in a language without texts, must not pass through the
    // translator, or the answer would be "T:" or more instead of empty.
    EXPECT_TRUE(checkAddrCorrect(u("D"), u("10"), &value, 1, 1, 1).isEmpty());
    EXPECT_TRUE(checkAddrCorrect(u("D"), u("9000"), &value, 1, 2, 1).isEmpty());
    QStringList texts;
    QVector<int> numbers;
    // 8999 + 1 = 9000 lies past the last "D" address, so the question is asked and must be
    // translated too.
    EXPECT_EQ(addrMutilCopy(u("D"), 8999, 1, 1, texts, numbers, 0), u("T:") + u(kQuestionZh));

    QCoreApplication::removeTranslator(&translator);
    // The plain text is back after removal, which shows that the lookup happens at each call and
    // no translated message is kept.
    EXPECT_EQ(checkAddrCorrect(u("D"), u("9000"), &value, 1, 1, 1), u(kMDEn));
}

} // namespace
