// Counting replacements of the global allocation functions. operator new goes
// straight to glibc's allocator (__libc_malloc), so one new is counted once;
// malloc, calloc and realloc calls from anywhere (QtCore included) are
// counted here and forwarded the same way. free is replaced too, only to keep
// the bytes in use (glibc's usable size of each block) and their peak.
#include "alloc_counter.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

#include <malloc.h>

extern "C" {
// Tallies heap traffic for the whole process in three atomics shared by all threads. Each
// allocating entry point bumps the call count, asks glibc for the block and passes the result
// through gained(), which adds its usable size and raises the peak. Freeing runs the other way
// through release(), which subtracts the size before the block goes back. The talmo::bench
// functions read these totals, and startHeapPeak() must come before the stretch whose peak
// heapPeak() is to report.
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* ptr, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* ptr);
}

namespace {

// Constant-initialised, so they are valid for allocations made by static constructors before main.
// Relaxed order is enough, as no other data is published through them.
std::atomic<uint64_t> allocations{0};
std::atomic<int64_t> bytesInUse{0};
std::atomic<int64_t> peakBytes{0};

void count() {
    allocations.fetch_add(1, std::memory_order_relaxed);
}

// A block came or went: the bytes in use and their peak follow.
void* gained(void* p) {
    if (p != nullptr) {
        // fetch_add returns the total before the addition, so the size is added again to get the
        // new one.
        const int64_t now = bytesInUse.fetch_add(static_cast<int64_t>(malloc_usable_size(p)),
                                                 std::memory_order_relaxed) +
                            static_cast<int64_t>(malloc_usable_size(p));
        int64_t peak = peakBytes.load(std::memory_order_relaxed);
        // A failed exchange reloads peak, so the loop ends once another thread has stored a higher
        // one: with now 500 and peak 400, a concurrent 600 stops it.
        while (now > peak &&
               !peakBytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
        }
    }
    return p;
}

void lost(void* p) {
    if (p != nullptr) {
        bytesInUse.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)),
                             std::memory_order_relaxed);
    }
}

void release(void* p) {
    // The size is read from the block itself, so this has to precede the free.
    lost(p);
    __libc_free(p);
}

void* allocate(size_t size) {
    // Counts the call even if it then fails and throws.
    count();
    if (void* p = gained(__libc_malloc(size == 0 ? 1 : size))) {
        return p;
    }
    throw std::bad_alloc();
}

void* allocateAligned(size_t size, std::align_val_t alignment) {
    count();
    if (void* p = gained(__libc_memalign(static_cast<size_t>(alignment), size == 0 ? 1 : size))) {
        return p;
    }
    throw std::bad_alloc();
}

} // namespace

namespace talmo::bench {

uint64_t heapAllocations() {
    return allocations.load(std::memory_order_relaxed);
}

int64_t heapBytesInUse() {
    return bytesInUse.load(std::memory_order_relaxed);
}

int64_t startHeapPeak() {
    const int64_t now = heapBytesInUse();
    peakBytes.store(now, std::memory_order_relaxed);
    return now;
}

int64_t heapPeak() {
    return peakBytes.load(std::memory_order_relaxed);
}

} // namespace talmo::bench

extern "C" {

void* malloc(size_t size) {
    count();
    return gained(__libc_malloc(size));
}

void* calloc(size_t n, size_t size) {
    count();
    return gained(__libc_calloc(n, size));
}

void* realloc(void* ptr, size_t size) {
    count();
    // Taken first, because a successful realloc may free the old block.
    const auto before = static_cast<int64_t>(ptr != nullptr ? malloc_usable_size(ptr) : 0);
    void* p = __libc_realloc(ptr, size);
    // On failure with a nonzero size the old block stays alive and the totals stand; a null result
    // for size 0 means it was freed.
    if (p != nullptr || size == 0) {
        bytesInUse.fetch_sub(before, std::memory_order_relaxed);
        gained(p);
    }
    return p;
}

void free(void* ptr) {
    release(ptr);
}

} // extern "C"

void* operator new(size_t size) {
    return allocate(size);
}
void* operator new[](size_t size) {
    return allocate(size);
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    count();
    return gained(__libc_malloc(size == 0 ? 1 : size));
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    count();
    return gained(__libc_malloc(size == 0 ? 1 : size));
}
void* operator new(size_t size, std::align_val_t alignment) {
    return allocateAligned(size, alignment);
}
void* operator new[](size_t size, std::align_val_t alignment) {
    return allocateAligned(size, alignment);
}

void operator delete(void* p) noexcept {
    release(p);
}
void operator delete[](void* p) noexcept {
    release(p);
}
void operator delete(void* p, size_t) noexcept {
    release(p);
}
void operator delete[](void* p, size_t) noexcept {
    release(p);
}
// Blocks from __libc_memalign go back through the same __libc_free, so the alignment is not
// needed.
void operator delete(void* p, std::align_val_t) noexcept {
    release(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    release(p);
}
void operator delete(void* p, size_t, std::align_val_t) noexcept {
    release(p);
}
void operator delete[](void* p, size_t, std::align_val_t) noexcept {
    release(p);
}
