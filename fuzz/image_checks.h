// Looking at the driver's register image and station cache from a fuzz
// target: the storage units of every area and comparisons of two images.
// The harness's own bulk work, kept out of the coverage feedback.
#ifndef TALMO_FUZZ_IMAGE_CHECKS_H
#define TALMO_FUZZ_IMAGE_CHECKS_H

#include "fuzz/fuzz_input.h"

#include "core/reg_type.h"
#include "image/register_image.h"

#include <cstdint>

namespace talmo::fuzz {

// Storage units of an area: bytes for bit areas, else elements.
TALMO_FUZZ_NO_COVERAGE inline int32_t unitsInArea(RegType t) {
    const int32_t n = infoOf(t).elements;
    return isBitGroup(t) ? (n + 7) / 8 : n;
}

TALMO_FUZZ_NO_COVERAGE inline uint32_t unitAt(const RegisterImage& img, RegType t, int32_t i) {
    switch (infoOf(t).group) {
    case RegGroup::Bit:
        return img.bitByte(t, i);
    case RegGroup::Word:
        return img.word(t, i);
    case RegGroup::DWord:
        return img.dword(i);
    }
    return 0;
}

// Every area and every station cache entry (keys, order and values) alike.
TALMO_FUZZ_NO_COVERAGE inline bool sameImage(const RegisterImage& a, const RegisterImage& b) {
    for (const RegTypeInfo& info : kRegTypes) {
        for (int32_t i = 0; i < unitsInArea(info.type); ++i) {
            if (unitAt(a, info.type, i) != unitAt(b, info.type, i)) {
                return false;
            }
        }
    }
    const auto& x = a.stationCache().entries();
    const auto& y = b.stationCache().entries();
    if (x.size() != y.size()) {
        return false;
    }
    for (size_t k = 0; k < x.size(); ++k) {
        if (x[k].station != y[k].station || x[k].regType != y[k].regType ||
            x[k].index != y[k].index || x[k].value != y[k].value) {
            return false;
        }
    }
    return true;
}

} // namespace talmo::fuzz

#endif
