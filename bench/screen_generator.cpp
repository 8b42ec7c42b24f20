#include "screen_generator.h"

#include <algorithm>
#include <array>

namespace talmo::bench {

namespace {

// A small generator with a fixed algorithm (the standard distributions may
// differ between library versions; this does not).
class Rng {
public:
    explicit Rng(uint32_t seed) : state_(seed * 2654435761u + 1u) {}
    uint32_t next() {
        // xorshift32
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return state_;
    }
    int below(int n) { return static_cast<int>(next() % static_cast<uint32_t>(n)); }

private:
    uint32_t state_;
};

struct TypeShare {
    const char* regType;
    int weight;   // share of the items, in percent
    int elements; // size of the area (bits, words, or 16-bit units for "32CV")
    bool bits;
};

constexpr std::array<TypeShare, 12> kShares{{
    {"D", 38, 9000, false},
    {"M", 20, 9000, true},
    {"X", 8, 512, true},
    {"Y", 8, 512, true},
    {"TV", 4, 256, false},
    {"CV", 4, 200, false},
    {"SD", 3, 256, false},
    {"S", 3, 1000, true},
    {"T", 3, 256, true},
    {"32CV", 3, 112, false},
    {"C", 3, 256, true},
    {"SM", 3, 256, true},
}};

const TypeShare& pickType(Rng& rng) {
    int roll = rng.below(100);
    for (const TypeShare& share : kShares) {
        if (roll < share.weight) {
            return share;
        }
        roll -= share.weight;
    }
    return kShares.front();
}

// Elements of one item: one (lamps, numbers), a short run (a row of a
// table), now and then a long run (a trend, a recipe).
int pickCount(Rng& rng, bool bits) {
    const int roll = rng.below(100);
    if (roll < 70) {
        return 1;
    }
    if (roll < 85) {
        return 2 + rng.below(3);
    }
    if (roll < 95) {
        return 5 + rng.below(12);
    }
    return bits ? 16 + rng.below(49) : 17 + rng.below(48);
}

} // namespace

QList<ComReadItem> realisticScreen(int n, uint32_t seed) {
    Rng rng(seed);
    QList<ComReadItem> items;
    items.reserve(n);
    const TypeShare* group = nullptr;
    int groupBase = 0;
    int left = 0;
    for (int i = 0; i < n; ++i) {
        if (left == 0) {
            // A new panel: 3 to 12 items of one register type near one start.
            group = &pickType(rng);
            groupBase = rng.below(group->elements);
            left = 3 + rng.below(10);
        }
        --left;
        ComReadItem item{};
        item.regType = QString::fromLatin1(group->regType);
        item.count = pickCount(rng, group->bits);
        const bool counter = group->elements == 112; // "32CV": counters, two units each
        if (counter) {
            item.count = 2 * std::max(1, item.count / 4);
        }
        const int span = group->elements - item.count;
        int address = std::clamp(groupBase + rng.below(40) - 8, 0, std::max(span, 0));
        if (counter) {
            address = std::min(address / 2, (group->elements - item.count) / 2);
        }
        item.address = address;
        item.auxText = QString::number(i);
        items.append(item);
    }
    return items;
}

} // namespace talmo::bench
