// Turning a fuzz input into values: a cursor over the bytes that never fails.
// Once the input is used up every value is 0 or empty, so any byte string is a
// complete, valid input. Shared by the fuzz targets and their replays.
#ifndef TALMO_FUZZ_FUZZ_INPUT_H
#define TALMO_FUZZ_FUZZ_INPUT_H

#include "Talmo_Vudivoru.h"

#include <QByteArray>
#include <QString>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace talmo::fuzz {

// A byte string in an allocation of its own, exactly its size, so an overread
// by the driver lands in AddressSanitizer's red zone.
struct ExactBuffer {
    explicit ExactBuffer(const QByteArray& bytes) : size(static_cast<int>(bytes.size())) {
        data = new char[size > 0 ? size : 1];
        for (int i = 0; i < size; ++i) {
            data[i] = bytes.at(i);
        }
    }
    ~ExactBuffer() { delete[] data; }
    ExactBuffer(const ExactBuffer&) = delete;
    ExactBuffer& operator=(const ExactBuffer&) = delete;
    QByteArray view() const { return QByteArray::fromRawData(data, size); }
    char* data;
    int size;
};

// For the harness's own bulk checks: no coverage feedback from them, so the
// fuzzer spends its time in the driver, not in comparing images.
#if defined(__clang__)
#define TALMO_FUZZ_NO_COVERAGE __attribute__((no_sanitize("coverage")))
#else
#define TALMO_FUZZ_NO_COVERAGE
#endif

// A broken invariant: says which, then aborts, so libFuzzer saves the input
// and a replay fails.
#define TALMO_FUZZ_CHECK(cond, ...)                                                                \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            std::fprintf(stderr, "invariant broken at %s:%d: %s\n  ", __FILE__, __LINE__, #cond);  \
            std::fprintf(stderr, __VA_ARGS__);                                                     \
            std::fprintf(stderr, "\n");                                                            \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool empty() const { return pos_ >= size_; }
    size_t remaining() const { return empty() ? 0 : size_ - pos_; }

    uint8_t u8() { return empty() ? 0 : data_[pos_++]; }
    bool flag() { return (u8() & 1) != 0; }
    uint16_t u16() {
        const uint8_t low = u8();
        const uint8_t high = u8();
        return static_cast<uint16_t>(low | (high << 8));
    }
    int32_t i32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            v |= static_cast<uint32_t>(u8()) << (8 * i);
        }
        return static_cast<int32_t>(v);
    }

    // A value in 0..n-1 (0 when n is 0).
    uint32_t below(uint32_t n) { return n == 0 ? 0 : u16() % n; }

    // An integer that is often a boundary: one selector byte, then either an
    // entry of the edge table, a small value, or four raw bytes.
    int32_t edgy() {
        static const int32_t kEdges[] = {
            0,    1,     -1,    2,    7,    8,       9,       15,          16,         17,    31,
            55,   56,    63,    64,   111,  112,     126,     127,         128,        199,   200,
            254,  255,   256,   257,  511,  512,     999,     1000,        1023,       1024,  1025,
            8191, 8999,  9000,  9001, 9255, 9256,    32767,   32768,       65535,      65536, -2,
            -8,   -9000, -9001, -201, -200, INT_MAX, INT_MIN, INT_MAX - 1, INT_MIN + 1};
        const uint8_t sel = u8();
        constexpr unsigned kEdgeCount = sizeof(kEdges) / sizeof(kEdges[0]);
        if (sel < 128) {
            return kEdges[sel % kEdgeCount];
        }
        if (sel < 224) {
            return static_cast<int32_t>(u16() % 300);
        }
        return i32();
    }

    // Up to maxLen raw bytes, the length taken from the input first.
    QByteArray bytes(int maxLen) {
        const int want = maxLen <= 0 ? 0 : static_cast<int>(u16() % (maxLen + 1));
        QByteArray out;
        for (int i = 0; i < want && !empty(); ++i) {
            out.append(static_cast<char>(u8()));
        }
        return out;
    }

    // A short text of arbitrary UTF-16 units (lone surrogates included).
    QString text(int maxLen) {
        const int want = maxLen <= 0 ? 0 : static_cast<int>(u8() % (maxLen + 1));
        QString out;
        for (int i = 0; i < want && !empty(); ++i) {
            const uint8_t kind = u8();
            if (kind < 200) {
                // Mostly the characters address texts are made of.
                static const char kChars[] = "0123456789 +-.xXoOabcdefABCDEF\t,";
                out.append(QChar(static_cast<ushort>(kChars[kind % (sizeof(kChars) - 1)])));
            } else {
                out.append(QChar(static_cast<ushort>(u16())));
            }
        }
        return out;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// Register type texts: the twelve, the once-read-only "D_bit", and texts that
// select nothing.
inline QString regTypeText(FuzzInput& in) {
    static const char* const kTexts[] = {"X",  "Y",  "M",  "SM",   "S",     "T", "C",  "D",
                                         "SD", "TV", "CV", "32CV", "D_bit", "d", "sm", ""};
    constexpr unsigned kCount = sizeof(kTexts) / sizeof(kTexts[0]);
    const uint8_t sel = in.u8();
    if (sel < 240) {
        return QString::fromLatin1(kTexts[sel % kCount]);
    }
    return in.text(6);
}

// Sets one of the ComInfo words the driver keeps (failCount, jobFrames,
// jobFramesDone, readCycleDone) or reads on every failure (retryLimit) to an
// extreme: INT_MIN, -1, 0, 1 or INT_MAX. The host owns the record and may
// write any word at any time.
inline void pokeDriverWord(FuzzInput& in, ComInfo& info) {
    int32_t* const words[] = {&info.failCount, &info.jobFrames, &info.jobFramesDone,
                              &info.readCycleDone, &info.retryLimit};
    static const int32_t kExtremes[] = {INT_MIN, -1, 0, 1, INT_MAX};
    int32_t* const word = words[in.u8() % 5];
    *word = kExtremes[in.u8() % 5];
}

} // namespace talmo::fuzz

#endif
