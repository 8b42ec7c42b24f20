/*
 * Maps each register type text to a place from 0 to 11 and derives the value kind, the shared text
 * and the written form of an address from that place. regTypeIndexOf does the matching, and the
 * look-ups by text go through it and handle its -1 as an unknown type. The order is spelled out in
 * its return values, in kKinds, in kTexts and in the case labels of addressText, so these must
 * change together.
 */
#include "value_kind.h"

#include <array>

namespace talmo::host {

namespace {

// The kind of each register type, by its place among the twelve.
constexpr std::array<ValueKind, kRegTypeCount> kKinds = {
    ValueKind::Bit,  ValueKind::Bit,  ValueKind::Bit,  ValueKind::Bit,
    ValueKind::Bit,  ValueKind::Bit,  ValueKind::Bit,  ValueKind::Word,
    ValueKind::Word, ValueKind::Word, ValueKind::Word, ValueKind::Counter32,
};

} // namespace

int regTypeIndexOf(QStringView regType) {
    // By length, then by character: this runs for every item parsed and
    // every exchange settled, so no text is compared as a whole.
    const qsizetype n = regType.size();
    if (n == 1) {
        switch (regType[0].unicode()) {
        case u'X':
            return 0;
        case u'Y':
            return 1;
        case u'M':
            return 2;
        case u'S':
            return 4;
        case u'T':
            return 5;
        case u'C':
            return 6;
        case u'D':
            return 7;
        default:
            return -1;
        }
    }
    if (n == 2) {
        // The second character picks the pair and the first decides: "SM" gives 3, while "TM" ends
        // at -1.
        if (regType[1].unicode() == u'M') {
            return regType[0].unicode() == u'S' ? 3 : -1;
        }
        if (regType[1].unicode() == u'D') {
            return regType[0].unicode() == u'S' ? 8 : -1;
        }
        if (regType[1].unicode() == u'V') {
            switch (regType[0].unicode()) {
            case u'T':
                return 9;
            case u'C':
                return 10;
            default:
                return -1;
            }
        }
        return -1;
    }
    if (n == 4 && regType[0].unicode() == u'3' && regType[1].unicode() == u'2' &&
        regType[2].unicode() == u'C' && regType[3].unicode() == u'V') {
        return 11;
    }
    // Lengths 0, 3 and above 4 enter no branch and end here, as does a four-character text other
    // than "32CV".
    return -1;
}

std::optional<int> regTypeIndex(const QString& regType) {
    const int index = regTypeIndexOf(regType);
    return index >= 0 ? std::optional<int>(index) : std::nullopt;
}

ValueKind valueKindAt(int index) {
    // The index is not range-checked, so a -1 from regTypeIndexOf must be caught before the call,
    // as valueKindOf does.
    return kKinds[static_cast<size_t>(index)];
}

std::optional<ValueKind> valueKindOf(const QString& regType) {
    const int index = regTypeIndexOf(regType);
    if (index < 0) {
        return std::nullopt;
    }
    return valueKindAt(index);
}

bool isBitGroup(const QString& regType) {
    // An unknown text gives an empty optional, which compares unequal to Bit, so the answer is
    // false.
    return valueKindOf(regType) == ValueKind::Bit;
}

QString regTypeText(int index) {
    // Shared texts: an item keeps its type without a copy of its own.
    static const std::array<QString, kRegTypeCount> kTexts = {
        QStringLiteral("X"),  QStringLiteral("Y"),  QStringLiteral("M"),  QStringLiteral("SM"),
        QStringLiteral("S"),  QStringLiteral("T"),  QStringLiteral("C"),  QStringLiteral("D"),
        QStringLiteral("SD"), QStringLiteral("TV"), QStringLiteral("CV"), QStringLiteral("32CV"),
    };
    return kTexts[static_cast<size_t>(index)];
}

QString addressText(const QString& regType, int address) {
    // An unknown type (-1) takes the default, plain decimal. Address 8 becomes "10" for "Y",
    // "9008" for "SD" and "208" for "32CV".
    switch (regTypeIndexOf(regType)) {
    case 0: // X
    case 1: // Y
        return QString::number(address, 8);
    case 3: // SM
    case 8: // SD
        return QString::number(address + 9000);
    case 11: // 32CV
        return QString::number(address + 200);
    default:
        return QString::number(address);
    }
}

} // namespace talmo::host
