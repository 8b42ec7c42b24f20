// Fuzz target: arbitrary texts and integers for the three address functions.
//
// Checked besides "no crash, no undefined behaviour":
//   AddrStringToInt   a text of plain digits gives its value minus the type's
//                     offset (octal for "X" and "Y");
//   CheckAddrCorrect  no text for a language other than 0 and 1; addrValue is
//                     written exactly when the text got past the type, empty
//                     and space checks, and then equals AddrStringToInt; an
//                     empty result means a known type, the right address type
//                     and an address range inside the area; such an address
//                     always gives the empty result;
//   AddrMutilCopy     both outputs emptied and filled with `count` entries
//                     (none for an unknown type or count <= 0), every number
//                     inside the type's range in the numbering of the texts,
//                     every text reading back as its number, and the question
//                     asked exactly when the plain series left the range.
#include "fuzz/fuzz_input.h"

#include "address/address_tools.h"

#include <QStringList>
#include <QVector>

#include <cstdint>

using namespace talmo::fuzz;

namespace {

// Address numbering of one register type, in the numbering of the texts.
struct Row {
    const char* type;
    bool bitGroup;
    bool octal;
    int offset;  // text value - driver number
    int highest; // highest text value
};

const Row kRows[] = {
    {"X", true, true, 0, 511},       {"Y", true, true, 0, 511},    {"M", true, false, 0, 8999},
    {"SM", true, false, 9000, 9255}, {"S", true, false, 0, 999},   {"T", true, false, 0, 255},
    {"C", true, false, 0, 255},      {"D", false, false, 0, 8999}, {"SD", false, false, 9000, 9255},
    {"TV", false, false, 0, 255},    {"CV", false, false, 0, 199}, {"32CV", false, false, 200, 255},
};

const Row* rowOf(const QString& type) {
    for (const Row& row : kRows) {
        if (type == QLatin1String(row.type)) {
            return &row;
        }
    }
    return nullptr;
}

// The value of a text of 1 to 9 plain digits of the base, or -1.
int64_t plainValue(const QString& text, int base) {
    if (text.isEmpty() || text.size() > 9) {
        return -1;
    }
    int64_t v = 0;
    for (QChar c : text) {
        const int d = c.unicode() - '0';
        if (d < 0 || d >= base) {
            return -1;
        }
        v = v * base + d;
    }
    return v;
}

QString addressText(FuzzInput& in) {
    switch (in.u8() % 4) {
    case 0:
        return QString::number(in.edgy(), 8);
    case 1:
        return QString::number(in.edgy());
    default:
        return in.text(12);
    }
}

void checkStringToInt(const QString& type, const QString& text) {
    const int r = talmo::address::addrStringToInt(type, text);
    const Row* row = rowOf(type);
    const bool octal = row != nullptr && row->octal;
    const int offset = row != nullptr ? row->offset : 0;
    const int64_t plain = plainValue(text, octal ? 8 : 10);
    if (plain >= 0) {
        TALMO_FUZZ_CHECK(r == plain - offset, "AddrStringToInt(%s, %s) = %d", qPrintable(type),
                         qPrintable(text), r);
    }
}

void checkCheckAddr(const QString& type, const QString& text, int length, int language,
                    int addrType) {
    constexpr int kUntouched = 0x5A5A5A5A;
    int value = kUntouched;
    const QString msg =
        talmo::address::checkAddrCorrect(type, text, &value, length, language, addrType);
    const bool speaks = language == 0 || language == 1;
    if (!speaks) {
        TALMO_FUZZ_CHECK(msg.isEmpty(), "a message for language %d", language);
    }
    const Row* row = rowOf(type);
    const bool bitGroup = row != nullptr && row->bitGroup;
    const bool typeOk = bitGroup ? addrType == 0 : addrType == 1;
    const bool reachesValue = typeOk && !text.isEmpty() && !text.contains(QLatin1Char(' '));
    if (!reachesValue) {
        TALMO_FUZZ_CHECK(value == kUntouched, "addrValue written before the number was read");
        TALMO_FUZZ_CHECK(!speaks || !msg.isEmpty(),
                         "no message for a wrong type, empty text or space");
        return;
    }
    const int number = talmo::address::addrStringToInt(type, text);
    TALMO_FUZZ_CHECK(value == number, "addrValue %d, AddrStringToInt %d", value, number);
    const int64_t last = static_cast<int64_t>(number) + (length > 1 ? length : 1) - 1;
    const bool inRange =
        row != nullptr && number >= 0 && last <= static_cast<int64_t>(row->highest - row->offset);
    if (speaks) {
        TALMO_FUZZ_CHECK(msg.isEmpty() == inRange,
                         "CheckAddrCorrect(%s, %s, length %d) gave \"%s\" for a range %s",
                         qPrintable(type), qPrintable(text), length, qPrintable(msg),
                         inRange ? "inside the area" : "outside the area");
    }
}

void checkMutilCopy(const QString& type, int start, int count, int step, int language) {
    QStringList texts{QStringLiteral("stale")};
    QVector<int> numbers{-7};
    const QString msg =
        talmo::address::addrMutilCopy(type, start, count, step, texts, numbers, language);
    const Row* row = rowOf(type);
    const int expected = (row != nullptr && count > 0) ? count : 0;
    TALMO_FUZZ_CHECK(texts.size() == expected && numbers.size() == expected,
                     "AddrMutilCopy(%s, count %d) gave %d texts and %d numbers", qPrintable(type),
                     count, static_cast<int>(texts.size()), static_cast<int>(numbers.size()));
    const bool speaks = language == 0 || language == 1;
    if (!speaks || row == nullptr) {
        TALMO_FUZZ_CHECK(msg.isEmpty(), "a question for language %d or an unknown type", language);
    }
    if (row == nullptr) {
        return;
    }
    const int lowest = row->offset;
    bool left = false; // the plain series b + k * step left the range
    const int64_t b = static_cast<int64_t>(start) + row->offset;
    for (int k = 1; k <= expected; ++k) {
        const int n = numbers.at(k - 1);
        TALMO_FUZZ_CHECK(n >= lowest && n <= row->highest, "copy %d of %s got number %d", k,
                         row->type, n);
        bool ok = false;
        const int back = texts.at(k - 1).toInt(&ok, row->octal ? 8 : 10);
        TALMO_FUZZ_CHECK(ok && back == n, "copy %d: text \"%s\" for number %d", k,
                         qPrintable(texts.at(k - 1)), n);
        const int64_t v = b + static_cast<int64_t>(k) * step;
        if (v < lowest || v > row->highest) {
            left = true;
        } else {
            TALMO_FUZZ_CHECK(n == v, "copy %d of a series inside the range: %d, not %lld", k, n,
                             static_cast<long long>(v));
        }
    }
    if (speaks) {
        TALMO_FUZZ_CHECK(msg.isEmpty() != left, "question \"%s\" for a series that %s the range",
                         qPrintable(msg), left ? "left" : "stayed in");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    while (!in.empty()) {
        const QString type = regTypeText(in);
        switch (in.u8() % 3) {
        case 0:
            checkStringToInt(type, addressText(in));
            break;
        case 1: {
            const QString text = addressText(in);
            const int length = in.edgy();
            const int language = in.flag() ? static_cast<int>(in.u8() % 3) : in.edgy();
            const int addrType = in.flag() ? static_cast<int>(in.u8() % 3) : in.edgy();
            checkCheckAddr(type, text, length, language, addrType);
            break;
        }
        default: {
            const int start = in.edgy();
            // The series has `count` entries whatever the limit: keep the
            // outputs bounded, negative counts and INT_MIN included.
            int count = in.edgy();
            if (count > 4096) {
                count %= 4097;
            }
            const int step = in.edgy();
            const int language = in.flag() ? static_cast<int>(in.u8() % 3) : in.edgy();
            checkMutilCopy(type, start, count, step, language);
            break;
        }
        }
    }
    return 0;
}
