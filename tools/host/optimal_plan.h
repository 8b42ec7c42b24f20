// The cheapest possible read cycle for a set of screen items under the cost
// model of the host's plan: every frame costs its wire time (request and reply
// bytes at the line's bits per character and baud rate) plus the PLC's
// turnaround; a frame reads one contiguous span of one register type of at
// most maxFrameWords units (bytes for bit devices, counters of two units for
// "32CV"). The result is exact: dynamic programming over the sorted elements
// the items need, per register type.
#ifndef TALMO_HOST_OPTIMAL_PLAN_H
#define TALMO_HOST_OPTIMAL_PLAN_H

#include <QString>
#include <QVector>

#include <cstdint>
#include <functional>

namespace talmo::host {

// One screen item in the driver's numbering: a register type text, the first
// element (bit, word or counter) and the number of elements.
struct NeededRun {
    QString regType;
    int address = 0;
    int count = 1; // bits, words, or 32-bit counters for "32CV"
};

struct OptimalFrame {
    QString regType;
    int first = 0; // first frame unit: byte of a bit area, word, or counter
    int units = 0; // bytes, words or counters read
    int requestLength = 0;
    int replyLength = 0;
};

struct OptimalPlan {
    QVector<OptimalFrame> frames; // in the driver's order of register types
    int64_t bytes = 0;            // request and reply bytes of one cycle
    int64_t cycleUs = 0;          // sum of the frames' costs
};

// Cost of one exchange in microseconds, given its request and reply lengths.
using FrameCost = std::function<int64_t(int requestLength, int replyLength)>;

// The cheapest cycle for `runs`; register type texts outside the twelve are
// left out, like the driver leaves them out. maxFrameWords is taken into
// 1..127, as the driver takes it.
OptimalPlan optimalPlan(const QVector<NeededRun>& runs, int maxFrameWords, const FrameCost& cost);

} // namespace talmo::host

#endif
