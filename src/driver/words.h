// Access to the words of the host's ComInfo record. The host reads the
// driver's words from other threads while the communication thread writes
// them; whole-word relaxed accesses keep every read a value that was written.
// Internal.
#ifndef TALMO_DRIVER_WORDS_H
#define TALMO_DRIVER_WORDS_H

#include <cstdint>

namespace talmo {

inline int32_t loadWord(const int32_t& word) {
#if defined(__GNUC__) || defined(__clang__)
    return __atomic_load_n(&word, __ATOMIC_RELAXED);
#else
    return *static_cast<const volatile int32_t*>(&word);
#endif
}

inline void storeWord(int32_t& word, int32_t value) {
#if defined(__GNUC__) || defined(__clang__)
    __atomic_store_n(&word, value, __ATOMIC_RELAXED);
#else
    *static_cast<volatile int32_t*>(&word) = value;
#endif
}

} // namespace talmo

#endif
