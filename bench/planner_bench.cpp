// The read planner on generated screens of 1,000, 10,000 and 100,000 items
// (the read-list benchmarks' screens, fixed seed): the time of one bestPlan
// at 9600 baud 8N1 with a 10 ms turnaround, maxFrameWords 32, and the heap it
// needs at its peak above what was in use before (peak_heap_kB, from the
// binary's allocation counter), with the blocks it plans.
#include "planner_bench.h"
#include "alloc_counter.h"
#include "screen_generator.h"

#include <Talmo_Vudivoru_planner.h>

#include <benchmark/benchmark.h>

#include <vector>

namespace talmo::bench {

namespace {

std::vector<planner::Need> needsOf(const QList<ComReadItem>& items) {
    std::vector<planner::Need> needs;
    needs.reserve(static_cast<size_t>(items.size()));
    for (const ComReadItem& item : items) {
        planner::RegisterType type{};
        if (planner::registerTypeOf(item.regType.toLatin1().constData(), &type)) {
            // The screens count "32CV" in 16-bit units; the planner in counters.
            const int count = type == planner::RegisterType::CV32 ? item.count / 2 : item.count;
            needs.push_back({type, item.address, count});
        }
    }
    return needs;
}

void bestPlan(benchmark::State& state) {
    const std::vector<planner::Need> needs =
        needsOf(realisticScreen(static_cast<int>(state.range(0))));
    const planner::Line line; // 9600 8N1, 10 ms turnaround
    planner::Plan plan;
    for (auto _ : state) {
        benchmark::DoNotOptimize(planner::bestPlan(needs, 32, line, &plan));
    }
    // One more plan, its heap watched: the peak above what was in use.
    plan = planner::Plan();
    const int64_t before = startHeapPeak();
    planner::Plan watched;
    planner::bestPlan(needs, 32, line, &watched);
    state.counters["peak_heap_kB"] = static_cast<double>(heapPeak() - before) / 1024.0;
    state.counters["blocks"] = static_cast<double>(watched.blocks.size());
    state.counters["cycle_ms"] = static_cast<double>(watched.cycleUs) / 1000.0;
    state.SetComplexityN(state.range(0));
}

} // namespace

void registerPlannerBenchmarks() {
    benchmark::RegisterBenchmark("planner/best", bestPlan)
        ->Arg(1000)
        ->Arg(10000)
        ->Arg(100000)
        ->Unit(benchmark::kMillisecond);
}

} // namespace talmo::bench
