// Heap allocation counting for the benchmark binary. The binary replaces the
// global operator new/delete and interposes malloc, calloc and realloc (Qt's
// byte strings and lists allocate through malloc, not operator new), so every
// heap allocation of the driver and of QtCore made on any thread is counted.
#ifndef TALMO_BENCH_ALLOC_COUNTER_H
#define TALMO_BENCH_ALLOC_COUNTER_H

#include <cstdint>

namespace talmo::bench {

// Allocations (operator new, malloc, calloc, realloc calls) since the process
// started.
uint64_t heapAllocations();

} // namespace talmo::bench

#endif
