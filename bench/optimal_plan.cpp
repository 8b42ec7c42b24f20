#include "optimal_plan.h"

#include "image/reg_type.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <vector>

namespace talmo::bench {

namespace {

// How frames of a register type count: the unit a frame reads, the data
// characters per unit in the reply and the most units a frame may read.
struct FrameUnits {
    int charsPerUnit;
    int maxUnits;
};

// A read request is 14 bytes; its reply 10 bytes plus the data characters.
constexpr int kRequestLength = 14;
constexpr int kReplyOverhead = 10;

FrameUnits unitsOf(RegGroup group, int maxFrameWords) {
    switch (group) {
    case RegGroup::Bit:
        return {2, maxFrameWords}; // bytes of eight bits, two characters each
    case RegGroup::Word:
        return {4, maxFrameWords};
    case RegGroup::DWord:
        return {8, std::max(1, maxFrameWords / 2)}; // two 16-bit units a counter
    }
    return {4, maxFrameWords};
}

// Frame units an item needs: the bytes holding its bits, or its words or
// counters.
void addNeeded(std::set<int>& needed, RegGroup group, int address, int count) {
    if (group == RegGroup::Bit) {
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
    std::map<RegType, std::set<int>> needed;
    for (const NeededRun& run : runs) {
        for (const RegTypeInfo& info : kRegTypes) {
            if (run.regType == QLatin1String(info.text) && run.count > 0) {
                addNeeded(needed[info.type], info.group, run.address, run.count);
            }
        }
    }
    OptimalPlan plan;
    for (const auto& [type, units] : needed) {
        const std::vector<int> sorted(units.begin(), units.end());
        coverType(QLatin1String(infoOf(type).text), sorted,
                  unitsOf(infoOf(type).group, maxFrameWords), cost, &plan);
    }
    return plan;
}

} // namespace talmo::bench
