// Heap allocation counting for the benchmark binary. The binary replaces the
// global operator new/delete and interposes malloc, calloc and realloc (Qt's
// byte strings and lists allocate through malloc, not operator new), so every
// heap allocation of the driver and of QtCore made on any thread is counted;
// free is replaced too, to keep the bytes in use and their peak.
#ifndef TALMO_BENCH_ALLOC_COUNTER_H
#define TALMO_BENCH_ALLOC_COUNTER_H

#include <cstdint>

namespace talmo::bench {

// Allocations (operator new, malloc, calloc, realloc calls) since the process
// started.
uint64_t heapAllocations();

// Heap bytes in use (glibc's usable size of every live block), and the peak
// of that figure since startHeapPeak(), which returns the bytes in use then.
int64_t heapBytesInUse();
int64_t startHeapPeak();
int64_t heapPeak();

} // namespace talmo::bench

#endif
