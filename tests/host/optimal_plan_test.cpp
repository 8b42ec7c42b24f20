// The cheapest read cycle: covers worked out by hand under a simple cost
// model, one unit of cost per byte on the wire plus 100 per frame.
#include "optimal_plan.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

using talmo::host::NeededRun;
using talmo::host::OptimalPlan;

namespace {

int64_t simpleCost(int requestLength, int replyLength) {
    return 100 + requestLength + replyLength;
}

struct Frame {
    const char* regType;
    int first;
    int units;
};

struct PlanCase {
    const char* name;
    QVector<NeededRun> runs;
    int maxFrameWords;
    std::vector<Frame> frames; // expected, in order
    int64_t cycle;
};

void PrintTo(const PlanCase& c, std::ostream* os) {
    *os << c.name;
}

NeededRun run(const char* regType, int address, int count) {
    return NeededRun{QString::fromLatin1(regType), address, count};
}

class Optimal : public ::testing::TestWithParam<PlanCase> {};

TEST_P(Optimal, CheapestCover) {
    const PlanCase& c = GetParam();
    const OptimalPlan plan = talmo::host::optimalPlan(c.runs, c.maxFrameWords, simpleCost);
    ASSERT_EQ(plan.frames.size(), static_cast<int>(c.frames.size()));
    int64_t bytes = 0;
    for (int i = 0; i < plan.frames.size(); ++i) {
        EXPECT_EQ(plan.frames[i].regType, QLatin1String(c.frames[i].regType)) << i;
        EXPECT_EQ(plan.frames[i].first, c.frames[i].first) << i;
        EXPECT_EQ(plan.frames[i].units, c.frames[i].units) << i;
        EXPECT_EQ(plan.frames[i].requestLength, 14);
        bytes += plan.frames[i].requestLength + plan.frames[i].replyLength;
    }
    EXPECT_EQ(plan.bytes, bytes);
    EXPECT_EQ(plan.cycleUs, c.cycle);
}

// Costs: a word frame of n words is 100 + 14 + 10 + 4n, a bit frame of n
// bytes 100 + 24 + 2n, a counter frame of n counters 100 + 24 + 8n.
INSTANTIATE_TEST_SUITE_P(
    Covers, Optimal,
    ::testing::Values(
        // One frame of 11 words (168) beats two of one word (2 x 128).
        PlanCase{"gap_worth_bridging", {run("D", 0, 1), run("D", 10, 1)}, 32, {{"D", 0, 11}}, 168},
        // A gap of 30 words costs 120 more, a frame only 124: still one.
        PlanCase{"gap_just_worth_it", {run("D", 0, 1), run("D", 30, 1)}, 32, {{"D", 0, 31}}, 248},
        // 32 words apart: one frame would cost 100 + 24 + 4 x 33 = 256 > 2 x 128,
        // and 33 words do not fit 32 anyway.
        PlanCase{"beyond_the_frame",
                 {run("D", 0, 1), run("D", 32, 1)},
                 32,
                 {{"D", 0, 1}, {"D", 32, 1}},
                 256},
        // A gap of 40 words costs more than a frame: two frames.
        PlanCase{"gap_too_dear",
                 {run("D", 0, 1), run("D", 40, 1)},
                 127,
                 {{"D", 0, 1}, {"D", 40, 1}},
                 256},
        // 40 words in frames of at most 20: exactly two full frames.
        PlanCase{"long_run_cut", {run("D", 0, 40)}, 20, {{"D", 0, 20}, {"D", 20, 20}}, 408},
        // Bits 0 and 7 share byte 0; bit 8 is byte 1: one frame of 2 bytes.
        PlanCase{"bits_by_byte",
                 {run("M", 0, 1), run("M", 7, 1), run("M", 8, 1)},
                 32,
                 {{"M", 0, 2}},
                 128},
        // Counters 0 and 15: 16 counters fit 32 units; 100 + 24 + 128.
        PlanCase{"counters_in_pairs",
                 {run("32CV", 0, 1), run("32CV", 15, 1)},
                 32,
                 {{"32CV", 0, 16}},
                 252},
        // Counters 0 and 16 need 17 counters, more than 32 units: two frames.
        PlanCase{"counters_beyond",
                 {run("32CV", 0, 1), run("32CV", 16, 1)},
                 32,
                 {{"32CV", 0, 1}, {"32CV", 16, 1}},
                 264},
        // A maxFrameWords of 0 is taken as 1, as the driver takes it: one
        // frame of two words (132) would be cheaper, but does not fit.
        PlanCase{"frame_words_zero", {run("D", 0, 2)}, 0, {{"D", 0, 1}, {"D", 1, 1}}, 256},
        // Types never share a frame; overlapping items count once; types
        // outside the twelve are left out.
        PlanCase{"types_apart",
                 {run("D", 5, 2), run("D", 6, 2), run("X", 0, 1), run("D_bit", 0, 16)},
                 32,
                 {{"X", 0, 1}, {"D", 5, 3}},
                 126 + 136}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Optimal, EmptyScreenCostsNothing) {
    const OptimalPlan plan = talmo::host::optimalPlan({}, 32, simpleCost);
    EXPECT_TRUE(plan.frames.isEmpty());
    EXPECT_EQ(plan.cycleUs, 0);
    EXPECT_EQ(plan.bytes, 0);
}

} // namespace
