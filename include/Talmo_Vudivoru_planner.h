/// @file Talmo_Vudivoru_planner.h
/// @brief The read planner: the cheapest read blocks for a screen's items.
///
/// A small library of its own (libtalmo_planner), beside the driver and
/// independent of it: it needs neither the driver library nor Qt. A host
/// gives it what a screen shows (register type, first element and count of
/// every item) and how the line costs time; it answers with the read blocks
/// of the cheapest read cycle, each ready for the driver's AddListReadVar():
/// a block's type text, address and count are what ComVar::regType,
/// ComVar::address and ComVar::count take.
///
/// @par The cost model
/// A block is one exchange: a read request of 14 bytes and a reply of 10
/// bytes plus the data characters (2 per byte of bits, 4 per word, 8 per
/// 32-bit counter). Its cost is what the host says (a FrameCost), or the
/// built-in model of a serial line (Line): the wire time of request and
/// reply, plus the PLC's turnaround and the host's gap before each request.
/// A block reads one contiguous span of one register type of at most
/// maxFrameWords units (bytes of eight bits for the bit devices, words, or
/// 16-bit units, two per counter, for "32CV"). The plan is exact: the
/// cheapest of all sets of such blocks that read every element asked for
/// (dynamic programming over the elements asked for, per register type).
///
/// @par What is read
/// Needs are clipped to the area of their register type (the areas of the
/// driver: see areaElements()), as the driver clips what it reads; a need
/// wholly outside its area or with a count below 1 asks for nothing.
/// Blocks come in the driver's order of register types ("X" first, "32CV"
/// last) and by address within a type.
///
/// @par Threading and errors
/// Every function may run on any thread at any time; none keeps state. No
/// exception leaves the library: bestPlan() returns false when memory runs
/// out or the cost callback throws.
///
/// @par A host plans and hands the blocks to the driver
/// @code
/// std::vector<talmo::planner::Need> needs{{talmo::planner::RegisterType::D, 100, 16}};
/// talmo::planner::Line line; // 9600 baud 8N1, 10 ms turnaround
/// talmo::planner::Plan plan;
/// if (talmo::planner::bestPlan(needs, info.maxFrameWords, line, &plan)) {
///     QList<ComReadItem> none;
///     ReCreatReadVarList(none); // an empty read list
///     for (const talmo::planner::Block& b : plan.blocks) {
///         ComVar var{};
///         var.regType = QString::fromLatin1(talmo::planner::registerTypeText(b.type));
///         var.address = b.address;
///         var.count = b.count;
///         var.station = info.stationNo;
///         AddListReadVar(&var);
///     }
/// }
/// @endcode
#ifndef TALMO_VUDIVORU_PLANNER_H
#define TALMO_VUDIVORU_PLANNER_H

#include <cstdint>
#include <functional>
#include <vector>

/// @def TALMO_PLANNER_EXPORT
/// @brief Marks the planner's exports: exported from libtalmo_planner,
/// imported by a host (dllexport and dllimport on Windows, default
/// visibility elsewhere).
#if defined(_WIN32)
#if defined(TALMO_BUILDING_PLANNER)
#define TALMO_PLANNER_EXPORT __declspec(dllexport)
#else
#define TALMO_PLANNER_EXPORT __declspec(dllimport)
#endif
#else
#define TALMO_PLANNER_EXPORT __attribute__((visibility("default")))
#endif

/// @brief The read planner's interface.
namespace talmo::planner {

/// @brief The twelve register types, in the driver's order of read blocks.
enum class RegisterType : uint8_t {
    X,   ///< "X": inputs, 512 bits.
    Y,   ///< "Y": outputs, 512 bits.
    M,   ///< "M": flags, 9000 bits.
    SM,  ///< "SM": system flags, 256 bits.
    S,   ///< "S": steps, 1000 bits.
    T,   ///< "T": timer contacts, 256 bits.
    C,   ///< "C": counter contacts, 256 bits.
    D,   ///< "D": data registers, 9000 words.
    SD,  ///< "SD": system registers, 256 words.
    TV,  ///< "TV": timer values, 256 words.
    CV,  ///< "CV": counter values, 200 words.
    CV32 ///< "32CV": 32-bit counter values, 56 counters.
};

/// @brief Number of register types.
inline constexpr int kRegisterTypes = 12;

/// @brief The register type's text as the driver takes it ("32CV" for
/// RegisterType::CV32); an empty text for a value outside the twelve.
/// @param type The register type.
/// @return A static, NUL-terminated text.
TALMO_PLANNER_EXPORT const char* registerTypeText(RegisterType type) noexcept;

/// @brief The register type of an exact, case-sensitive text.
/// @param text One of the twelve texts ("D", "32CV", ...); may be null.
/// @param[out] type Receives the type when the text is one of the twelve.
/// @return true when it is; false (and *type untouched) otherwise, for
///   "D_bit" too.
TALMO_PLANNER_EXPORT bool registerTypeOf(const char* text, RegisterType* type) noexcept;

/// @brief Elements in the driver's area of a register type: bits, words or
/// counters ("32CV": 56). 0 for a value outside the twelve.
/// @param type The register type.
/// @return The number of elements.
TALMO_PLANNER_EXPORT int32_t areaElements(RegisterType type) noexcept;

/// @brief What one screen item asks for, in the driver's numbering
/// (AddrStringToInt()).
struct Need {
    RegisterType type; ///< Register type.
    int32_t address;   ///< First element: bit, word or counter.
    int32_t count;     ///< Elements: bits, words, or counters for "32CV".
};

/// @brief One read block of a plan, as the driver's AddListReadVar() takes
/// it, with what its exchange costs.
struct Block {
    RegisterType type;     ///< Register type (registerTypeText() gives ComVar::regType).
    int32_t address;       ///< ComVar::address: the first bit (a multiple of 8) for bit
                           ///< devices, the first word, or the first counter for "32CV".
    int32_t count;         ///< ComVar::count: bytes for bit devices, words, or 16-bit
                           ///< units (two per counter) for "32CV".
    int32_t requestLength; ///< Bytes of the read request (14).
    int32_t replyLength;   ///< Bytes of its reply: 10 plus the data characters.
    int64_t costUs;        ///< The exchange's cost under the plan's cost model.
};

/// @brief A plan: the blocks of one read cycle and what the cycle costs.
struct Plan {
    std::vector<Block> blocks; ///< In the driver's order of types, by address within one.
    int64_t bytes = 0;         ///< Request and reply bytes of one cycle.
    int64_t cycleUs = 0;       ///< Sum of the blocks' costs.
};

/// @brief The built-in cost model of a serial line.
struct Line {
    int32_t baud = 9600;               ///< Bits per second; 0 or less: no wire time.
    int32_t halfBitsPerCharacter = 20; ///< Twice the bits a character takes on the line
                                       ///< (start, data, parity and stop bits): 20 for 8N1,
                                       ///< 22 for 8E1, 21 for 8N1.5.
    int32_t turnaroundUs = 10000;      ///< The PLC's time from a request to its reply.
    int32_t frameGapUs = 0;            ///< Quiet time the host keeps before each request.
};

/// @brief Cost of one exchange, from its request and reply lengths in bytes.
/// The planner calls it once per block length and register type; it should
/// return the same value for the same lengths.
using FrameCost = std::function<int64_t(int32_t requestLength, int32_t replyLength)>;

/// @brief What one exchange costs on a line: the wire time of
/// requestLength + replyLength characters, rounded up to whole microseconds,
/// plus the turnaround and the frame gap.
/// @param line The line.
/// @param requestLength Bytes of the request.
/// @param replyLength Bytes of the reply.
/// @return Microseconds.
TALMO_PLANNER_EXPORT int64_t exchangeTimeUs(const Line& line, int32_t requestLength,
                                            int32_t replyLength) noexcept;

/// @brief The cheapest read cycle for `needs` on a line.
/// @param needs The screen's items, in any order; overlaps count once.
/// @param maxFrameWords The driver's ComInfo::maxFrameWords, taken into 1..127
///   as the driver takes it.
/// @param line The cost model: exchangeTimeUs() of each block.
/// @param[out] plan Receives the plan (replaced); on failure it is left empty.
/// @return true; false only when memory ran out.
TALMO_PLANNER_EXPORT bool bestPlan(const std::vector<Need>& needs, int32_t maxFrameWords,
                                   const Line& line, Plan* plan) noexcept;

/// @brief The cheapest read cycle for `needs` under the host's own cost.
/// @param needs The screen's items, in any order; overlaps count once.
/// @param maxFrameWords The driver's ComInfo::maxFrameWords, taken into 1..127.
/// @param cost The cost of one exchange; must not be empty.
/// @param[out] plan Receives the plan (replaced); on failure it is left empty.
/// @return true; false when cost is empty or throws, or memory ran out.
TALMO_PLANNER_EXPORT bool bestPlan(const std::vector<Need>& needs, int32_t maxFrameWords,
                                   const FrameCost& cost, Plan* plan) noexcept;

} // namespace talmo::planner

#endif
