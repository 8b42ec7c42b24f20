#include "optimal_plan.h"

#include "screen_items.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace talmo::host {

namespace {

// How frames of a register type count: the data characters per unit in the
// reply and the most units a frame may read.
struct FrameUnits {
    int charsPerUnit;
    int maxUnits;
};

// A read request is 14 bytes; its reply 10 bytes plus the data characters.
constexpr int kRequestLength = 14;
constexpr int kReplyOverhead = 10;

FrameUnits unitsOf(ValueKind kind, int maxFrameWords) {
    switch (kind) {
    case ValueKind::Bit:
        return {2, maxFrameWords}; // bytes of eight bits, two characters each
    case ValueKind::Counter32:
        return {8, std::max(1, maxFrameWords / 2)}; // two 16-bit units a counter
    case ValueKind::Word:
        break;
    }
    return {4, maxFrameWords};
}

// Frame units an item needs: the bytes holding its bits, or its words or
// counters.
void addNeeded(std::set<int>& needed, ValueKind kind, int address, int count) {
    if (kind == ValueKind::Bit) {
        for (int byte = address / 8; byte <= (address + count - 1) / 8; ++byte) {
            needed.insert(byte);
        }
        return;
    }
    for (int e = address; e < address + count; ++e) {
        needed.insert(e);
    }
}

// Cheapest cover of the sorted units p by frames of at most `maxUnits`
// units each. best[j] is the cheapest cover of p[0..j-1]; the last frame of
// that cover reads p[i..j-1] whole, so it spans p[j-1] - p[i] + 1 units.
void coverType(const QString& regType, const std::vector<int>& p, FrameUnits units,
               const FrameCost& cost, OptimalPlan* plan) {
    const size_t m = p.size();
    std::vector<int64_t> best(m + 1, std::numeric_limits<int64_t>::max());
    std::vector<size_t> from(m + 1, 0);
    best[0] = 0;
    for (size_t j = 1; j <= m; ++j) {
        for (size_t i = j; i-- > 0;) {
            const int span = p[j - 1] - p[i] + 1;
            if (span > units.maxUnits) {
                break;
            }
            const int64_t c =
                best[i] + cost(kRequestLength, kReplyOverhead + units.charsPerUnit * span);
            if (c < best[j]) {
                best[j] = c;
                from[j] = i;
            }
        }
    }
    QVector<OptimalFrame> frames;
    for (size_t j = m; j > 0; j = from[j]) {
        const size_t i = from[j];
        OptimalFrame f;
        f.regType = regType;
        f.first = p[i];
        f.units = p[j - 1] - p[i] + 1;
        f.requestLength = kRequestLength;
        f.replyLength = kReplyOverhead + units.charsPerUnit * f.units;
        frames.prepend(f);
    }
    for (const OptimalFrame& f : frames) {
        plan->frames.append(f);
        plan->bytes += f.requestLength + f.replyLength;
    }
    plan->cycleUs += best[m];
}

} // namespace

OptimalPlan optimalPlan(const QVector<NeededRun>& runs, int maxFrameWords, const FrameCost& cost) {
    const int frameWords = std::clamp(maxFrameWords, 1, 127);
    // Keyed by the register type's place among the twelve: the driver's order.
    std::map<int, std::pair<QString, std::set<int>>> needed;
    for (const NeededRun& run : runs) {
        const std::optional<int> index = regTypeIndex(run.regType);
        if (!index || run.count <= 0) {
            continue;
        }
        auto& entry = needed[*index];
        entry.first = run.regType;
        addNeeded(entry.second, *valueKindOf(run.regType), run.address, run.count);
    }
    OptimalPlan plan;
    for (const auto& [index, entry] : needed) {
        const std::vector<int> sorted(entry.second.begin(), entry.second.end());
        coverType(entry.first, sorted, unitsOf(*valueKindOf(entry.first), frameWords), cost, &plan);
    }
    return plan;
}

} // namespace talmo::host
