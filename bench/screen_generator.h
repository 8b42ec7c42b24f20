// Random but realistic screen items for read-list benchmarks: a fixed seed
// gives the same items on every machine and every run.
#ifndef TALMO_BENCH_SCREEN_GENERATOR_H
#define TALMO_BENCH_SCREEN_GENERATOR_H

#include "Talmo_Vudivoru.h"

#include <QList>

#include <cstdint>

namespace talmo::bench {

// `n` items the way HMI screens use a PLC: mostly "D" words and "M" bits,
// some inputs, outputs, timers, counters and system devices; items come in
// groups around a common start (one panel of a screen) and mostly hold one
// element, sometimes a short run, rarely a long one. Every item lies inside
// its register's area.
QList<ComReadItem> realisticScreen(int n, uint32_t seed = 20240601u);

} // namespace talmo::bench

#endif
