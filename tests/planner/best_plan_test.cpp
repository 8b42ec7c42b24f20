// The cheapest read cycle: covers worked out by hand under a simple cost
// model, one unit of cost per byte on the wire plus 100 per frame; the
// built-in line model; and the planner's facts of the register types held
// against the driver's own table.
#include "Talmo_Vudivoru_planner.h"

#include "core/reg_type.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

using talmo::planner::Block;
using talmo::planner::Need;
using talmo::planner::Plan;
using talmo::planner::RegisterType;

namespace {

int64_t simpleCost(int32_t requestLength, int32_t replyLength) {
    return 100 + requestLength + replyLength;
}

struct Frame {
    RegisterType type;
    int address; // as AddListReadVar takes it
    int count;
};

struct PlanCase {
    const char* name;
    std::vector<Need> needs;
    int maxFrameWords;
    std::vector<Frame> frames; // expected, in order
    int64_t cycle;
};

void PrintTo(const PlanCase& c, std::ostream* os) {
    *os << c.name;
}

class Best : public ::testing::TestWithParam<PlanCase> {};

TEST_P(Best, CheapestCover) {
    const PlanCase& c = GetParam();
    Plan plan;
    ASSERT_TRUE(talmo::planner::bestPlan(c.needs, c.maxFrameWords, simpleCost, &plan));
    ASSERT_EQ(plan.blocks.size(), c.frames.size());
    int64_t bytes = 0;
    int64_t cycle = 0;
    for (size_t i = 0; i < plan.blocks.size(); ++i) {
        const Block& b = plan.blocks[i];
        EXPECT_EQ(b.type, c.frames[i].type) << i;
        EXPECT_EQ(b.address, c.frames[i].address) << i;
        EXPECT_EQ(b.count, c.frames[i].count) << i;
        EXPECT_EQ(b.requestLength, 14);
        EXPECT_EQ(b.costUs, simpleCost(b.requestLength, b.replyLength)) << i;
        bytes += b.requestLength + b.replyLength;
        cycle += b.costUs;
    }
    EXPECT_EQ(plan.bytes, bytes);
    EXPECT_EQ(plan.cycleUs, cycle);
    EXPECT_EQ(plan.cycleUs, c.cycle);
}

// Costs: a word frame of n words is 100 + 14 + 10 + 4n, a bit frame of n
// bytes 100 + 24 + 2n, a counter frame of n counters 100 + 24 + 8n.
INSTANTIATE_TEST_SUITE_P(
    Covers, Best,
    ::testing::Values(
        // One frame of 11 words (168) beats two of one word (2 x 128).
        PlanCase{"gap_worth_bridging",
                 {{RegisterType::D, 0, 1}, {RegisterType::D, 10, 1}},
                 32,
                 {{RegisterType::D, 0, 11}},
                 168},
        // A gap of 30 words costs 120 more, a frame only 124: still one.
        PlanCase{"gap_just_worth_it",
                 {{RegisterType::D, 0, 1}, {RegisterType::D, 30, 1}},
                 32,
                 {{RegisterType::D, 0, 31}},
                 248},
        // 32 words apart: 33 words do not fit 32.
        PlanCase{"beyond_the_frame",
                 {{RegisterType::D, 32, 1}, {RegisterType::D, 0, 1}},
                 32,
                 {{RegisterType::D, 0, 1}, {RegisterType::D, 32, 1}},
                 256},
        // A gap of 40 words costs more than a frame: two frames.
        PlanCase{"gap_too_dear",
                 {{RegisterType::D, 0, 1}, {RegisterType::D, 40, 1}},
                 127,
                 {{RegisterType::D, 0, 1}, {RegisterType::D, 40, 1}},
                 256},
        // 40 words in frames of at most 20: exactly two full frames.
        PlanCase{"long_run_cut",
                 {{RegisterType::D, 0, 40}},
                 20,
                 {{RegisterType::D, 0, 20}, {RegisterType::D, 20, 20}},
                 408},
        // Bits 0 and 7 share byte 0; bit 8 is byte 1: one frame of 2 bytes
        // from bit 0; bit 17 alone is byte 2, read from bit 16.
        PlanCase{"bits_by_byte",
                 {{RegisterType::M, 0, 1}, {RegisterType::M, 7, 1}, {RegisterType::M, 8, 1}},
                 32,
                 {{RegisterType::M, 0, 2}},
                 128},
        PlanCase{"bit_block_starts_on_its_byte",
                 {{RegisterType::Y, 17, 1}},
                 32,
                 {{RegisterType::Y, 16, 1}},
                 126},
        // Counters 0 and 15: 16 counters (32 units) fit; 100 + 24 + 128.
        PlanCase{"counters_in_pairs",
                 {{RegisterType::CV32, 0, 1}, {RegisterType::CV32, 15, 1}},
                 32,
                 {{RegisterType::CV32, 0, 32}},
                 252},
        // Counters 0 and 16 need 17 counters, more than 32 units: two frames.
        PlanCase{"counters_beyond",
                 {{RegisterType::CV32, 0, 1}, {RegisterType::CV32, 16, 1}},
                 32,
                 {{RegisterType::CV32, 0, 2}, {RegisterType::CV32, 16, 2}},
                 264},
        // A maxFrameWords of 0 is taken as 1, as the driver takes it.
        PlanCase{"frame_words_zero",
                 {{RegisterType::D, 0, 2}},
                 0,
                 {{RegisterType::D, 0, 1}, {RegisterType::D, 1, 1}},
                 256},
        // Types never share a frame and come in the driver's order;
        // overlapping needs count once.
        PlanCase{"types_apart",
                 {{RegisterType::D, 5, 2}, {RegisterType::D, 6, 2}, {RegisterType::X, 0, 1}},
                 32,
                 {{RegisterType::X, 0, 1}, {RegisterType::D, 5, 3}},
                 126 + 136},
        // Clipped to the area as the driver clips: D8998 with 10 words reads
        // D8998 and D8999; a negative start from 0; wholly outside or a
        // count of 0 or less, nothing; a count of 2^31 - 1 is bounded.
        PlanCase{"clipped_to_the_area",
                 {{RegisterType::D, 8998, 10},
                  {RegisterType::CV, -3, 4},
                  {RegisterType::SD, 256, 1},
                  {RegisterType::TV, 4, 0},
                  {RegisterType::TV, 4, -5},
                  {RegisterType::C, 2147483000, 2147483647}},
                 32,
                 {{RegisterType::D, 8998, 2}, {RegisterType::CV, 0, 1}},
                 132 + 128}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Best, NothingAskedCostsNothing) {
    Plan plan;
    plan.bytes = 7; // replaced
    ASSERT_TRUE(talmo::planner::bestPlan({}, 32, simpleCost, &plan));
    EXPECT_TRUE(plan.blocks.empty());
    EXPECT_EQ(plan.cycleUs, 0);
    EXPECT_EQ(plan.bytes, 0);
}

TEST(Best, RefusesWhatItCannotPlanWithoutThrowing) {
    Plan plan;
    const std::vector<Need> needs{{RegisterType::D, 0, 1}};
    EXPECT_FALSE(talmo::planner::bestPlan(needs, 32, talmo::planner::FrameCost(), &plan));
    EXPECT_TRUE(plan.blocks.empty());
    const talmo::planner::FrameCost throws = [](int32_t, int32_t) -> int64_t { throw 1; };
    EXPECT_FALSE(talmo::planner::bestPlan(needs, 32, throws, &plan));
    EXPECT_TRUE(plan.blocks.empty());
    EXPECT_FALSE(talmo::planner::bestPlan(needs, 32, simpleCost, nullptr));
}

// The line model: 8N1 at 9600 is 10 bits a character, 1041.67 us; a 14-byte
// request and a 74-byte reply (16 words) are 88 characters, 91,667 us
// rounded up, plus turnaround and gap.
TEST(Best, LineModelCostsWireTimeTurnaroundAndGap) {
    talmo::planner::Line line;
    EXPECT_EQ(talmo::planner::exchangeTimeUs(line, 14, 74), 91667 + 10000);
    line.baud = 115200;
    line.halfBitsPerCharacter = 22; // 8E1
    line.turnaroundUs = 2000;
    line.frameGapUs = 500;
    EXPECT_EQ(talmo::planner::exchangeTimeUs(line, 14, 74), 8403 + 2500); // 8402.8 up
    line.baud = 0;
    EXPECT_EQ(talmo::planner::exchangeTimeUs(line, 14, 74), 2500);

    Plan plan;
    ASSERT_TRUE(talmo::planner::bestPlan({{RegisterType::D, 100, 16}}, 32, line, &plan));
    ASSERT_EQ(plan.blocks.size(), 1u);
    EXPECT_EQ(plan.cycleUs, 2500);
}

// The planner's facts stand beside the driver's own table: the same texts in
// the same order and the same areas.
TEST(Best, RegisterTypesAreTheDrivers) {
    for (size_t i = 0; i < talmo::kRegTypes.size(); ++i) {
        const auto type = static_cast<RegisterType>(i);
        EXPECT_STREQ(talmo::planner::registerTypeText(type), talmo::kRegTypes[i].text);
        EXPECT_EQ(talmo::planner::areaElements(type), talmo::kRegTypes[i].elements);
        RegisterType back{};
        ASSERT_TRUE(talmo::planner::registerTypeOf(talmo::kRegTypes[i].text, &back));
        EXPECT_EQ(back, type);
    }
    RegisterType untouched = RegisterType::M;
    for (const char* text : {"D_bit", "d", "", "32cv", "DD"}) {
        EXPECT_FALSE(talmo::planner::registerTypeOf(text, &untouched)) << text;
    }
    EXPECT_FALSE(talmo::planner::registerTypeOf(nullptr, &untouched));
    EXPECT_EQ(untouched, RegisterType::M);
    EXPECT_STREQ(talmo::planner::registerTypeText(static_cast<RegisterType>(12)), "");
    EXPECT_EQ(talmo::planner::areaElements(static_cast<RegisterType>(12)), 0);
}

} // namespace
