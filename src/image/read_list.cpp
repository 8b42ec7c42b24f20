// Read-list building: screen items merged into as few frame-sized read blocks
// as the frame limit allows, and one-time reads cut into blocks.
#include "image/read_list.h"

#include "core/reg_type.h"

#include <QLatin1String>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <vector>

namespace talmo {
namespace {

// One piece of an item in the units a register type is cut and merged in:
// bits (bit group), words (word group) or whole counters ("32CV").
struct Piece {
    int64_t address;
    int64_t count;
    const ComReadItem* item; // the item the piece was cut from
};

// Block limit of a type in its cut-and-merge units.
int64_t pieceLimit(RegType type, int64_t frameWords) {
    switch (infoOf(type).group) {
    case RegGroup::Bit:
        return frameWords * 8;
    case RegGroup::Word:
        return frameWords;
    case RegGroup::DWord:
        return std::max<int64_t>(frameWords / 2, 1); // an even number of units
    }
    return frameWords;
}

// The item in its type's cut-and-merge units, clipped to the area: false when
// nothing of it lies in the area.
bool clipToArea(RegType type, const ComReadItem& item, int64_t& address, int64_t& count) {
    address = item.address;
    count = item.count;
    if (count <= 0) {
        return false;
    }
    if (infoOf(type).group == RegGroup::DWord) {
        count = (count + 1) / 2; // units to whole counters
    }
    if (address < 0) {
        count += address;
        address = 0;
    }
    const int64_t end = std::min<int64_t>(address + count, infoOf(type).elements);
    count = end - address;
    return count > 0;
}

ComVar blockOf(const ComVar& tmpl, const Piece& piece, int64_t address, int64_t count) {
    ComVar block = tmpl;
    block.regType = piece.item->regType;
    block.auxText = piece.item->auxText;
    block.address = static_cast<int32_t>(address);
    block.count = static_cast<int32_t>(count);
    return block;
}

int64_t ceilDiv(int64_t a, int64_t b) {
    return (a + b - 1) / b;
}

// Bit group: blocks start on a byte boundary and count bytes.
void mergeBits(const std::vector<Piece>& pieces, const ComVar& tmpl, int64_t limitBits,
               QVector<ComVar>& out) {
    int64_t start = 0;
    int64_t bytes = 0;
    bool open = false;
    for (const Piece& p : pieces) {
        const int64_t end = p.address + p.count;
        if (open) {
            const int64_t blockEnd = start + 8 * bytes;
            if (p.address < blockEnd && end <= blockEnd) {
                continue; // inside the current block
            }
            if (end - start <= limitBits) {
                bytes = ceilDiv(end - start, 8);
                out.last().count = static_cast<int32_t>(bytes);
                continue;
            }
        }
        start = p.address - p.address % 8;
        bytes = ceilDiv(p.address % 8 + p.count, 8);
        out.append(blockOf(tmpl, p, start, bytes));
        open = true;
    }
}

// Word group and "32CV": blocks count merge units; unitsPer turns them into
// the 16-bit units of the block's count (2 per "32CV" counter).
void mergeUnits(const std::vector<Piece>& pieces, const ComVar& tmpl, int64_t limit,
                int64_t unitsPer, QVector<ComVar>& out) {
    int64_t start = 0;
    int64_t length = 0;
    bool open = false;
    for (const Piece& p : pieces) {
        const int64_t end = p.address + p.count;
        if (open) {
            if (p.address < start + length && end <= start + length) {
                continue;
            }
            if (end - start <= limit) {
                length = end - start;
                out.last().count = static_cast<int32_t>(length * unitsPer);
                continue;
            }
        }
        start = p.address;
        length = p.count;
        out.append(blockOf(tmpl, p, start, length * unitsPer));
        open = true;
    }
}

// Sorts pieces by address, stably: pieces with equal addresses keep their
// order. Every address lies in [0, elements), so a long list is sorted by
// counting, in time linear in its length and the area; a short one by
// merging. `scratch` is working storage.
void sortByAddress(std::vector<Piece>& pieces, int64_t elements, std::vector<Piece>& scratch) {
    if (pieces.size() < 2) {
        return;
    }
    if (static_cast<int64_t>(pieces.size()) * 16 < elements) {
        std::stable_sort(pieces.begin(), pieces.end(),
                         [](const Piece& l, const Piece& r) { return l.address < r.address; });
        return;
    }
    // starts[a] becomes the place of the first piece at address a.
    std::vector<uint32_t> starts(static_cast<size_t>(elements) + 1, 0);
    for (const Piece& p : pieces) {
        ++starts[static_cast<size_t>(p.address) + 1];
    }
    for (size_t a = 1; a < starts.size(); ++a) {
        starts[a] += starts[a - 1];
    }
    scratch.resize(pieces.size());
    for (const Piece& p : pieces) {
        scratch[starts[static_cast<size_t>(p.address)]++] = p;
    }
    pieces.swap(scratch);
}

// Request units and the block step of a once-read variable.
struct OnceReadPlan {
    int64_t address = 0; // converted address
    int64_t units = 0;   // converted count, clipped to the area
    int64_t limit = 0;   // units per block
    int64_t step = 0;    // address step between blocks
};

OnceReadPlan planOnceRead(const ComVar& var, TypeCode code, int64_t frameWords) {
    const int64_t a = var.address; // not negative
    const int64_t c = var.count;
    const std::optional<RegType> type = code.type();
    OnceReadPlan plan;
    int64_t available = 0;
    if (type && isBitGroup(*type)) {
        plan.address = a - a % 8;
        plan.units = c > 0 ? (a % 8 + c) / 8 + 1 : 0;
        plan.limit = frameWords;
        plan.step = frameWords * 8;
        available = infoOf(*type).elements / 8 - plan.address / 8;
    } else if (type && *type == RegType::CV32) {
        plan.address = a;
        plan.units = c > 0 ? 2 * ((c + 1) / 2) : 0;
        plan.limit = 2 * pieceLimit(*type, frameWords);
        plan.step = plan.limit / 2;
        available = 2 * (infoOf(*type).elements - plan.address);
    } else if (type) {
        plan.address = a;
        plan.units = c > 0 ? c : 0;
        plan.limit = frameWords;
        plan.step = frameWords;
        available = infoOf(*type).elements - plan.address;
    } else if (const std::optional<RegType> area = code.area()) {
        // Single bits of words ("D_bit"): read as the words that hold them.
        plan.address = a / 16;
        plan.units = c > 0 ? (a % 16 + c) / 16 + 1 : 0;
        plan.limit = frameWords;
        plan.step = frameWords;
        available = infoOf(*area).elements - plan.address;
    } else {
        // No area: keep every block address within 32 bits.
        plan.address = a;
        plan.units = c > 0 ? c : 0;
        plan.limit = frameWords;
        plan.step = frameWords;
        available = int64_t{std::numeric_limits<int32_t>::max()} + 1 - plan.address;
    }
    plan.units = std::clamp<int64_t>(plan.units, 0, std::max<int64_t>(available, 0));
    return plan;
}

} // namespace

QVector<ComVar> buildReadBlocks(const QList<ComReadItem>& items, const ComVar& tmpl,
                                int maxFrameWords) {
    return buildReadBlocks(items, tmpl, maxFrameWords, nullptr);
}

QVector<ComVar> buildReadBlocks(const QList<ComReadItem>& items, const ComVar& tmpl,
                                int maxFrameWords, std::vector<RegType>* types) {
    const int64_t frameWords = clampFrameWords(maxFrameWords);

    // Split: one working list per register type, pieces at most one block long.
    std::array<std::vector<Piece>, kRegTypeCount> working;
    for (const ComReadItem& item : items) {
        const std::optional<RegType> type = regTypeFromText(item.regType);
        int64_t address = 0;
        int64_t count = 0;
        if (!type || !clipToArea(*type, item, address, count)) {
            continue;
        }
        const int64_t limit = pieceLimit(*type, frameWords);
        std::vector<Piece>& list = working[static_cast<size_t>(*type)];
        for (int64_t done = 0; done < count; done += limit) {
            list.push_back({address + done, std::min(limit, count - done), &item});
        }
    }

    QVector<ComVar> blocks;
    std::vector<Piece> sorted;
    for (const RegTypeInfo& info : kRegTypes) {
        std::vector<Piece>& list = working[static_cast<size_t>(info.type)];
        sortByAddress(list, infoOf(info.type).elements, sorted);
        const int64_t limit = pieceLimit(info.type, frameWords);
        const int before = blocks.size();
        switch (info.group) {
        case RegGroup::Bit:
            mergeBits(list, tmpl, limit, blocks);
            break;
        case RegGroup::Word:
            mergeUnits(list, tmpl, limit, 1, blocks);
            break;
        case RegGroup::DWord:
            mergeUnits(list, tmpl, limit, 2, blocks);
            break;
        }
        if (types != nullptr) {
            types->insert(types->end(), static_cast<size_t>(blocks.size() - before), info.type);
        }
    }
    return blocks;
}

OnceReadCut buildOnceReadBlocks(const ComVar& var, int maxFrameWords) {
    return buildOnceReadBlocks(var, TypeCode::of(var.regType), maxFrameWords);
}

OnceReadCut buildOnceReadBlocks(const ComVar& var, TypeCode code, int maxFrameWords) {
    OnceReadCut cut;
    cut.lastAddress = var.address;
    cut.lastCount = var.count;
    if (var.address < 0) {
        return cut;
    }
    const OnceReadPlan plan = planOnceRead(var, code, clampFrameWords(maxFrameWords));
    // Every converted value fits 32 bits: addresses only shrink, and the units
    // are clipped to an area (or to the 32-bit address range).
    cut.lastAddress = static_cast<int32_t>(plan.address);
    cut.lastCount = static_cast<int32_t>(plan.units);
    if (plan.units == 0) {
        return cut;
    }
    const int64_t n = ceilDiv(plan.units, plan.limit);
    const auto blockAddress = [&](int64_t k) { return plan.address + k * plan.step; };
    const auto blockCount = [&](int64_t k) {
        return k == n - 1 ? plan.units - (n - 1) * plan.limit : plan.limit;
    };
    cut.lastAddress = static_cast<int32_t>(blockAddress(n - 1));
    cut.lastCount = static_cast<int32_t>(blockCount(n - 1));
    if (n > kOnceReadBlockLimit) {
        cut.tooLong = true;
        return cut;
    }
    cut.blocks.reserve(static_cast<int>(n));
    for (int64_t k = 0; k < n; ++k) {
        ComVar block = var;
        block.address = static_cast<int32_t>(blockAddress(k));
        block.count = static_cast<int32_t>(blockCount(k));
        cut.blocks.append(block);
    }
    return cut;
}

ReadPart readPartOf(const ComVar& var, int32_t* address, int32_t* count) {
    return readPartOf(var, TypeCode::of(var.regType), address, count);
}

ReadPart readPartOf(const ComVar& var, TypeCode code, int32_t* address, int32_t* count) {
    const std::optional<RegType> area = code.area();
    if (!area || var.count <= 0) {
        return ReadPart::Outside;
    }
    // In the units the frame asks for: bytes of eight bits, words, or 16-bit
    // units of counters (two each, the first at 2 x the counter address).
    const RegGroup group = infoOf(*area).group;
    int64_t first = var.address;
    int64_t size = infoOf(*area).elements;
    if (group == RegGroup::Bit) {
        first = first >= 0 ? first / 8 : -((7 - first) / 8); // the byte holding the bit
        size = (size + 7) / 8;
    } else if (group == RegGroup::DWord) {
        first *= 2;
        size *= 2;
    }
    const int64_t end = std::min<int64_t>(first + var.count, size);
    const int64_t from = std::max<int64_t>(first, 0);
    if (from >= end) {
        return ReadPart::Outside;
    }
    if (from == first && end == first + var.count) {
        return ReadPart::Whole;
    }
    if (group == RegGroup::Bit) {
        *address = from == first ? var.address : static_cast<int32_t>(8 * from);
    } else {
        *address = static_cast<int32_t>(group == RegGroup::DWord ? from / 2 : from);
    }
    *count = static_cast<int32_t>(end - from);
    return ReadPart::Clipped;
}

} // namespace talmo
