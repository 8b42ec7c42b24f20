// The exact cheapest read cycle: per register type, dynamic programming over
// the sorted frame units the needs ask for.
#include "Talmo_Vudivoru_planner.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <new>

namespace talmo::planner {

namespace {

// How a register type's area and frames count: its elements, and how its
// frames count units (bytes of eight bits, words, or counters of two 16-bit
// units) and data characters.
enum class Unit : uint8_t { BitByte, Word, Counter };

struct TypeFacts {
    const char* text;
    int32_t elements; // bits, words or counters in the driver's area
    Unit unit;
};

// One row per register type, in RegisterType order (the driver's areas).
constexpr std::array<TypeFacts, kRegisterTypes> kTypes{{
    {"X", 512, Unit::BitByte},
    {"Y", 512, Unit::BitByte},
    {"M", 9000, Unit::BitByte},
    {"SM", 256, Unit::BitByte},
    {"S", 1000, Unit::BitByte},
    {"T", 256, Unit::BitByte},
    {"C", 256, Unit::BitByte},
    {"D", 9000, Unit::Word},
    {"SD", 256, Unit::Word},
    {"TV", 256, Unit::Word},
    {"CV", 200, Unit::Word},
    {"32CV", 56, Unit::Counter},
}};

// A read request is 14 bytes; its reply 10 bytes plus the data characters.
constexpr int32_t kRequestLength = 14;
constexpr int32_t kReplyOverhead = 10;

const TypeFacts* factsOf(RegisterType type) {
    const auto i = static_cast<size_t>(type);
    return i < kTypes.size() ? &kTypes[i] : nullptr;
}

// Frame units of the area, data characters per unit, and the most units one
// frame may read under maxFrameWords (already in 1..127).
int32_t areaUnits(const TypeFacts& t) {
    return t.unit == Unit::BitByte ? (t.elements + 7) / 8 : t.elements;
}

int32_t charsPerUnit(Unit unit) {
    switch (unit) {
    case Unit::BitByte:
        return 2;
    case Unit::Counter:
        return 8;
    case Unit::Word:
        break;
    }
    return 4;
}

int32_t maxUnits(Unit unit, int32_t frameWords) {
    return unit == Unit::Counter ? std::max(1, frameWords / 2) : frameWords;
}

// The frame units [first, end) a need covers, clipped to the area; empty
// when it covers none.
void unitsOf(const Need& need, const TypeFacts& t, int64_t* first, int64_t* end) {
    const int64_t from = std::max<int64_t>(need.address, 0);
    const int64_t to = std::min<int64_t>(int64_t{need.address} + need.count, t.elements);
    if (need.count < 1 || from >= to) {
        *first = 0;
        *end = 0;
        return;
    }
    if (t.unit == Unit::BitByte) {
        *first = from / 8;
        *end = (to - 1) / 8 + 1;
    } else {
        *first = from;
        *end = to;
    }
}

// Cheapest cover of the sorted units p by frames of at most `spanCost.size()
// - 1` units, where spanCost[s] is the cost of a frame of s units. best[j] is
// the cheapest cover of p[0..j-1]; its last frame reads p[i..j-1] whole. Of
// equal covers the one with the shortest last frame is kept.
void coverType(RegisterType type, const TypeFacts& t, const std::vector<int32_t>& p,
               const std::vector<int64_t>& spanCost, Plan* plan) {
    const size_t m = p.size();
    const auto limit = static_cast<int32_t>(spanCost.size() - 1);
    std::vector<int64_t> best(m + 1, std::numeric_limits<int64_t>::max());
    std::vector<uint32_t> from(m + 1, 0);
    best[0] = 0;
    for (size_t j = 1; j <= m; ++j) {
        for (size_t i = j; i-- > 0;) {
            const int32_t span = p[j - 1] - p[i] + 1;
            if (span > limit) {
                break;
            }
            const int64_t c = best[i] + spanCost[static_cast<size_t>(span)];
            if (c < best[j]) {
                best[j] = c;
                from[j] = static_cast<uint32_t>(i);
            }
        }
    }
    const size_t firstBlock = plan->blocks.size();
    const int32_t chars = charsPerUnit(t.unit);
    for (size_t j = m; j > 0; j = from[j]) {
        const size_t i = from[j];
        const int32_t units = p[j - 1] - p[i] + 1;
        Block b{};
        b.type = type;
        b.address = t.unit == Unit::BitByte ? 8 * p[i] : p[i];
        b.count = t.unit == Unit::Counter ? 2 * units : units;
        b.requestLength = kRequestLength;
        b.replyLength = kReplyOverhead + chars * units;
        b.costUs = spanCost[static_cast<size_t>(units)];
        plan->blocks.push_back(b);
        plan->bytes += b.requestLength + b.replyLength;
    }
    std::reverse(plan->blocks.begin() + static_cast<std::ptrdiff_t>(firstBlock),
                 plan->blocks.end());
    plan->cycleUs += best[m];
}

void planAll(const std::vector<Need>& needs, int32_t maxFrameWords, const FrameCost& cost,
             Plan* plan) {
    const int32_t frameWords = std::clamp(maxFrameWords, 1, 127);
    // Per type, +1 where a need's units start and -1 where they end: the units
    // asked for are where the running sum is positive. Linear in the needs
    // and the areas, whatever the counts.
    std::array<std::vector<int32_t>, kRegisterTypes> marks;
    for (const Need& need : needs) {
        const TypeFacts* t = factsOf(need.type);
        if (t == nullptr) {
            continue;
        }
        int64_t first = 0;
        int64_t end = 0;
        unitsOf(need, *t, &first, &end);
        if (first >= end) {
            continue;
        }
        std::vector<int32_t>& m = marks[static_cast<size_t>(need.type)];
        if (m.empty()) {
            m.assign(static_cast<size_t>(areaUnits(*t)) + 1, 0);
        }
        ++m[static_cast<size_t>(first)];
        --m[static_cast<size_t>(end)];
    }
    for (size_t k = 0; k < kTypes.size(); ++k) {
        if (marks[k].empty()) {
            continue;
        }
        const TypeFacts& t = kTypes[k];
        std::vector<int32_t> units;
        int32_t depth = 0;
        for (size_t u = 0; u + 1 < marks[k].size(); ++u) {
            depth += marks[k][u];
            if (depth > 0) {
                units.push_back(static_cast<int32_t>(u));
            }
        }
        // The cost of a frame of each length: the callback once per length.
        const int32_t limit = maxUnits(t.unit, frameWords);
        std::vector<int64_t> spanCost(static_cast<size_t>(limit) + 1, 0);
        for (int32_t s = 1; s <= limit; ++s) {
            spanCost[static_cast<size_t>(s)] =
                cost(kRequestLength, kReplyOverhead + charsPerUnit(t.unit) * s);
        }
        coverType(static_cast<RegisterType>(k), t, units, spanCost, plan);
    }
}

} // namespace

const char* registerTypeText(RegisterType type) noexcept {
    const TypeFacts* t = factsOf(type);
    return t != nullptr ? t->text : "";
}

bool registerTypeOf(const char* text, RegisterType* type) noexcept {
    if (text == nullptr || type == nullptr) {
        return false;
    }
    for (size_t k = 0; k < kTypes.size(); ++k) {
        if (std::strcmp(kTypes[k].text, text) == 0) {
            *type = static_cast<RegisterType>(k);
            return true;
        }
    }
    return false;
}

int32_t areaElements(RegisterType type) noexcept {
    const TypeFacts* t = factsOf(type);
    return t != nullptr ? t->elements : 0;
}

int64_t exchangeTimeUs(const Line& line, int32_t requestLength, int32_t replyLength) noexcept {
    const int64_t characters = int64_t{requestLength} + replyLength;
    int64_t wire = 0;
    if (line.baud > 0 && characters > 0 && line.halfBitsPerCharacter > 0) {
        // characters x half bits / 2 / baud seconds, rounded up to whole us.
        const int64_t numerator = characters * line.halfBitsPerCharacter * 1000000LL;
        const int64_t denominator = 2LL * line.baud;
        wire = (numerator + denominator - 1) / denominator;
    }
    return wire + line.turnaroundUs + line.frameGapUs;
}

bool bestPlan(const std::vector<Need>& needs, int32_t maxFrameWords, const Line& line,
              Plan* plan) noexcept {
    // The line is copied into the cost: the callback never outlives this call.
    return bestPlan(
        needs, maxFrameWords,
        [line](int32_t request, int32_t reply) { return exchangeTimeUs(line, request, reply); },
        plan);
}

bool bestPlan(const std::vector<Need>& needs, int32_t maxFrameWords, const FrameCost& cost,
              Plan* plan) noexcept {
    if (plan == nullptr) {
        return false;
    }
    *plan = Plan();
    if (!cost) {
        return false;
    }
    try {
        Plan p;
        planAll(needs, maxFrameWords, cost, &p);
        *plan = std::move(p);
        return true;
    } catch (...) {
        *plan = Plan();
        return false;
    }
}

} // namespace talmo::planner
