// The read planner's benchmarks, registered into the Google Benchmark suite.
#ifndef TALMO_BENCH_PLANNER_BENCH_H
#define TALMO_BENCH_PLANNER_BENCH_H

namespace talmo::bench {

void registerPlannerBenchmarks();

} // namespace talmo::bench

#endif
