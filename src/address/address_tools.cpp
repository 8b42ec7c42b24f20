// The address tools of the project editor: address text to driver number, the
// check of an address with a message for the user, and address series.
#include "address/address_tools.h"

#include "core/reg_type.h"

#include <QCoreApplication>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>

// The Chinese messages are UTF-8 source texts; a compiler that reads or writes
// this file in another character set would hand translate() broken texts.
static_assert(sizeof("无") == 4, "compile as UTF-8 (MSVC: /utf-8)");

namespace talmo::address {
namespace {

// One message in both languages; the texts are the translation source texts.
struct Message {
    const char* chinese;
    const char* english;
};

constexpr Message kTypeMismatch{
    QT_TRANSLATE_NOOP("QObject", "寄存器和地址类型不匹配!"),
    QT_TRANSLATE_NOOP("QObject", "The register and address type isn't match!")};
constexpr Message kEmptyAddress{
    QT_TRANSLATE_NOOP("QObject", "寄存器地址不能为空!"),
    QT_TRANSLATE_NOOP("QObject", "The register address can not be null!")};
constexpr Message kSpaceInAddress{
    QT_TRANSLATE_NOOP("QObject", "寄存器地址不能包含空格!"),
    QT_TRANSLATE_NOOP("QObject", "The register address can not contain spaces!")};
constexpr Message kNoSuchRegister{QT_TRANSLATE_NOOP("QObject", "无此寄存器!"),
                                  QT_TRANSLATE_NOOP("QObject", "Didn't have this register!")};
constexpr Message kCopyLimit{
    QT_TRANSLATE_NOOP("QObject", "复制已超出地址最大限制, 是否继续复制?"),
    QT_TRANSLATE_NOOP(
        "QObject",
        "Copy has exceeded the maximum limit of the address, and whether to continue copying?")};

constexpr Message kRangeXY{QT_TRANSLATE_NOOP("QObject", "地址格式:ooo, 范围:0~777"),
                           QT_TRANSLATE_NOOP("QObject", "Address Format:ooo, range:0~777")};
constexpr Message kRangeMD{QT_TRANSLATE_NOOP("QObject", "地址格式:dddd, 范围:0~8999"),
                           QT_TRANSLATE_NOOP("QObject", "Address Format:dddd, range:0~8999")};
constexpr Message kRangeSMSD{QT_TRANSLATE_NOOP("QObject", "地址格式:dddd, 范围:9000~9255"),
                             QT_TRANSLATE_NOOP("QObject", "Address Format:dddd, range:9000~9255")};
constexpr Message kRangeS{QT_TRANSLATE_NOOP("QObject", "地址格式:ddd, 范围:0~999"),
                          QT_TRANSLATE_NOOP("QObject", "Address Format:ddd, range:0~999")};
constexpr Message kRangeTCTV{QT_TRANSLATE_NOOP("QObject", "地址格式:ddd, 范围:0~255"),
                             QT_TRANSLATE_NOOP("QObject", "Address Format:ddd, range:0~255")};
constexpr Message kRangeCV{QT_TRANSLATE_NOOP("QObject", "地址格式:ddd, 范围:0~199"),
                           QT_TRANSLATE_NOOP("QObject", "Address Format:ddd, range:0~199")};
constexpr Message kRangeCV32{QT_TRANSLATE_NOOP("QObject", "地址格式:ddd, 范围:200~255"),
                             QT_TRANSLATE_NOOP("QObject", "Address Format:ddd, range:200~255")};

// How the address texts of a register type are written and numbered.
struct Numbering {
    int base;       // 8 or 10
    int32_t offset; // text value = driver number + offset
};

// Numbering and range message per register type, in RegType order. The valid
// driver numbers of a type are the indices of its image area: 0 to
// elements - 1 (texts 0~777 octal for "X"/"Y", 9000~9255 for "SM"/"SD",
// 200~255 for "32CV").
struct AddressRow {
    RegType type;
    Numbering numbering;
    const Message* range;
};

constexpr std::array<AddressRow, kRegTypeCount> kAddressRows{{
    {RegType::X, {8, 0}, &kRangeXY},
    {RegType::Y, {8, 0}, &kRangeXY},
    {RegType::M, {10, 0}, &kRangeMD},
    {RegType::SM, {10, 9000}, &kRangeSMSD},
    {RegType::S, {10, 0}, &kRangeS},
    {RegType::T, {10, 0}, &kRangeTCTV},
    {RegType::C, {10, 0}, &kRangeTCTV},
    {RegType::D, {10, 0}, &kRangeMD},
    {RegType::SD, {10, 9000}, &kRangeSMSD},
    {RegType::TV, {10, 0}, &kRangeTCTV},
    {RegType::CV, {10, 0}, &kRangeCV},
    {RegType::CV32, {10, 200}, &kRangeCV32},
}};
static_assert(inRegTypeOrder(kAddressRows), "kAddressRows is kept in RegType order");

const AddressRow& rowOf(RegType type) {
    return kAddressRows[static_cast<size_t>(type)];
}

// Texts that name no register are decimal without offset.
Numbering numberingOf(const QString& regType) {
    const std::optional<RegType> type = regTypeFromText(regType);
    return type ? rowOf(*type).numbering : Numbering{10, 0};
}

int32_t highestNumber(RegType type) {
    return infoOf(type).elements - 1;
}

// The message in the language, through the host's translators; empty for a
// language other than 0 and 1.
QString say(const Message& message, int language) {
    const char* source =
        language == 0 ? message.chinese : (language == 1 ? message.english : nullptr);
    return source == nullptr ? QString() : QCoreApplication::translate("QObject", source);
}

int32_t saturate(int64_t v) {
    if (v < std::numeric_limits<int32_t>::min()) {
        return std::numeric_limits<int32_t>::min();
    }
    if (v > std::numeric_limits<int32_t>::max()) {
        return std::numeric_limits<int32_t>::max();
    }
    return static_cast<int32_t>(v);
}

} // namespace

int addrStringToInt(const QString& regType, const QString& addrText) {
    const Numbering numbering = numberingOf(regType);
    bool ok = false;
    const int value = addrText.toInt(&ok, numbering.base);
    if (!ok) {
        return -1 - numbering.offset;
    }
    return saturate(static_cast<int64_t>(value) - numbering.offset);
}

QString checkAddrCorrect(const QString& regType, const QString& addrText, int* addrValue,
                         int length, int language, int addrType) {
    const std::optional<RegType> type = regTypeFromText(regType);
    const bool bitAddress = type && isBitGroup(*type);
    if (addrType != (bitAddress ? 0 : 1)) {
        return say(kTypeMismatch, language);
    }
    if (addrText.isEmpty()) {
        return say(kEmptyAddress, language);
    }
    if (addrText.contains(QLatin1Char(' '))) {
        return say(kSpaceInAddress, language);
    }
    const int32_t a = addrStringToInt(regType, addrText);
    if (addrValue != nullptr) {
        *addrValue = a;
    }
    if (!type) {
        return say(kNoSuchRegister, language);
    }
    const int64_t elements = length > 1 ? length : 1;
    const int64_t last = static_cast<int64_t>(a) + elements - 1;
    if (a < 0 || last > highestNumber(*type)) {
        return say(*rowOf(*type).range, language);
    }
    return {};
}

QString addrMutilCopy(const QString& regType, int start, int count, int step,
                      QStringList& addrTexts, QVector<int>& addrNumbers, int language) {
    addrTexts.clear();
    addrNumbers.clear();
    const std::optional<RegType> type = regTypeFromText(regType);
    if (!type || count <= 0) {
        return {};
    }
    // The series runs in the numbering of the texts.
    const Numbering numbering = rowOf(*type).numbering;
    const int64_t lowest = numbering.offset;
    const int64_t highest = lowest + highestNumber(*type);
    const int64_t first = static_cast<int64_t>(start) + numbering.offset;

    bool clipped = false;
    for (int64_t k = 1; k <= count; ++k) {
        int64_t v = first + k * step;
        if (v > highest) {
            v = highest;
            clipped = true;
        } else if (v < lowest) {
            v = lowest;
            clipped = true;
        }
        addrTexts.append(QString::number(v, numbering.base));
        addrNumbers.append(static_cast<int>(v));
    }
    return clipped ? say(kCopyLimit, language) : QString();
}

} // namespace talmo::address
