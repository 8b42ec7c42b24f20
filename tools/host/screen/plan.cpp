#include "plan.h"

#include "frame_text.h"

#include "Talmo_Vudivoru_planner.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <tuple>
#include <vector>

namespace talmo::host {

namespace {

// Runs one read cycle of `blocks` frames through the driver, answering each
// frame with a good reply.
using TraceSink = std::function<void(const QString&)>;

// The made-up good replies of a plan, by their data length: goodReplyFor
// makes the same reply for every frame of one length, and a plan asks for
// one for each item's own frames.
class GoodReplies {
public:
    QByteArray replyFor(const ComFrame& frame) {
        const int n = frame.dataLength;
        if (n < 0 || n >= kLengths) {
            return goodReplyFor(frame);
        }
        if (byLength_.size() <= static_cast<size_t>(n)) {
            byLength_.resize(static_cast<size_t>(n) + 1);
        }
        QByteArray& reply = byLength_[static_cast<size_t>(n)];
        if (reply.isNull()) {
            reply = goodReplyFor(frame);
        }
        return reply;
    }

private:
    static constexpr int kLengths = 4096; // far beyond the longest frame
    std::vector<QByteArray> byLength_;
};

bool runCycle(const DriverApi& api, GoodReplies& replies, int blocks, QVector<PlanFrame>* frames,
              QString* error, const TraceSink& trace, bool named = true) {
    for (int i = 0; i < blocks; ++i) {
        ComFrame* frame = api.ComCommunication();
        if (!frame) {
            *error = QStringLiteral("the driver made no frame for read block %1 of %2")
                         .arg(i + 1)
                         .arg(blocks);
            return false;
        }
        const ComVar var = frame->var;
        PlanFrame f;
        // An item's own frames are costed only; their block is named when
        // something is told of them.
        if (named || trace) {
            f.block = blockText(var);
        }
        f.regType = frame->var.regType;
        f.address = frame->var.address;
        f.count = frame->var.count;
        f.request = frame->request;
        f.requestLength = static_cast<int>(frame->request.size());
        f.replyLength = frame->replyLength;
        QByteArray reply = replies.replyFor(*frame);
        if (reply.size() != frame->replyLength) {
            *error = QStringLiteral("frame %1 (%2) expects %3 reply bytes, but %4 data characters")
                         .arg(i + 1)
                         .arg(blockText(var))
                         .arg(frame->replyLength)
                         .arg(frame->dataLength);
            return false;
        }
        if (trace) {
            trace(QStringLiteral("#%1 TX %2  [read %3] %4")
                      .arg(i + 1)
                      .arg(hexBytes(f.request), f.block, describeRequest(f.request)));
        }
        const int result = api.DataCom(&reply);
        if (trace) {
            trace(QStringLiteral("#%1 RX %2  %3 (made up) -> DataCom %4")
                      .arg(i + 1)
                      .arg(hexBytes(reply), describeReply(reply, f.replyLength))
                      .arg(result));
        }
        if (result != 1) {
            *error = QStringLiteral("the driver refused a good reply to frame %1 (%2): DataCom %3")
                         .arg(i + 1)
                         .arg(blockText(var))
                         .arg(result);
            return false;
        }
        frames->append(f);
    }
    return true;
}

void addCost(PlanCost* cost, const PlanSettings& s, const PlanFrame& f) {
    cost->frames += 1;
    cost->bytesSent += f.requestLength;
    cost->bytesReceived += f.replyLength;
    cost->cycleUs += frameCostUs(s, f.requestLength, f.replyLength);
}

// The elements of its register type a frame reads: [first, end).
void frameSpan(const PlanFrame& f, ValueKind kind, qint64* first, qint64* end) {
    *first = f.address;
    switch (kind) {
    case ValueKind::Bit:
        *end = f.address + 8LL * f.count;
        return;
    case ValueKind::Counter32:
        *end = f.address + (f.count + 1) / 2;
        return;
    case ValueKind::Word:
        break;
    }
    *end = static_cast<qint64>(f.address) + f.count;
}

// The items each frame reads, as "D0:40" or "D0:40(part)" (names holds each
// item's canonical text, shared by every frame that lists it), of the items
// at `indices`, in that order. Per register type the frames are sorted by their first element; an
// item looks only at the frames that start less than the longest frame
// before it and before its end, so the work grows with the items and the
// frames they meet, not with items x frames.
void noteCovers(QVector<PlanFrame>& frames, const QVector<ScreenItem>& items,
                const QVector<int>& indices, const QVector<QString>& names) {
    struct FrameRef {
        qint64 first;
        qint64 end;
        int index;
    };
    std::array<std::vector<FrameRef>, kRegTypeCount> byType;
    std::array<qint64, kRegTypeCount> longest{};
    for (int i = 0; i < frames.size(); ++i) {
        const int type = regTypeIndexOf(frames[i].regType);
        if (type < 0) {
            continue;
        }
        FrameRef ref{0, 0, i};
        frameSpan(frames[i], valueKindAt(type), &ref.first, &ref.end);
        byType[static_cast<size_t>(type)].push_back(ref);
        longest[static_cast<size_t>(type)] =
            std::max(longest[static_cast<size_t>(type)], ref.end - ref.first);
    }
    for (std::vector<FrameRef>& refs : byType) {
        std::stable_sort(refs.begin(), refs.end(),
                         [](const FrameRef& a, const FrameRef& b) { return a.first < b.first; });
    }
    std::vector<int> met;
    for (const int i : indices) {
        const ScreenItem& item = items[i];
        const int type = item.typeIndex();
        if (type < 0) {
            continue;
        }
        const std::vector<FrameRef>& refs = byType[static_cast<size_t>(type)];
        const ValueKind kind = valueKindAt(type);
        const qint64 first = item.address;
        const qint64 end = first + item.elements();
        // Frames starting before the item's end, from the first that could
        // still reach into it.
        const qint64 from = first - longest[static_cast<size_t>(type)];
        auto it = std::lower_bound(refs.begin(), refs.end(), from,
                                   [](const FrameRef& r, qint64 v) { return r.first < v; });
        met.clear();
        for (; it != refs.end() && it->first < end; ++it) {
            if (first < it->end && end > it->first) {
                met.push_back(it->index);
            }
        }
        if (met.empty()) {
            continue;
        }
        std::sort(met.begin(), met.end());
        const QString& whole = names[i];
        QString part; // made once, shared by every frame with a part
        for (const int index : met) {
            PlanFrame& f = frames[index];
            qint64 fFirst = 0;
            qint64 fEnd = 0;
            frameSpan(f, kind, &fFirst, &fEnd);
            if (first >= fFirst && end <= fEnd) {
                f.covers << whole;
                continue;
            }
            if (part.isNull()) {
                part = whole + QStringLiteral("(part)");
            }
            f.covers << part;
        }
    }
    // The lists are kept to the end of the plan: without their room to grow.
    for (PlanFrame& f : frames) {
        f.covers = QStringList(f.covers.cbegin(), f.covers.cend());
    }
}

// A block of the best plan as a frame of the plan: the planner gives it in
// the driver's units already (bit blocks start at a bit and count bytes,
// "32CV" blocks count 16-bit units).
PlanFrame planFrameOf(const talmo::planner::Block& b) {
    PlanFrame f;
    f.regType = QString::fromLatin1(talmo::planner::registerTypeText(b.type));
    f.address = b.address;
    f.count = b.count;
    f.requestLength = b.requestLength;
    f.replyLength = b.replyLength;
    ComVar var{};
    var.regType = f.regType;
    var.address = f.address;
    var.count = f.count;
    f.block = blockText(var);
    return f;
}

// What the screen's items ask of the planner; items of a type outside the
// twelve ask for nothing, as the driver reads nothing for them.
std::vector<talmo::planner::Need> needsOf(const QVector<ScreenItem>& items,
                                          const QVector<int>& indices) {
    std::vector<talmo::planner::Need> needs;
    needs.reserve(static_cast<size_t>(indices.size()));
    // The planner numbers the twelve types in the host's order.
    static_assert(talmo::planner::kRegisterTypes == kRegTypeCount);
    static_assert(static_cast<int>(talmo::planner::RegisterType::CV32) == kRegTypeCount - 1);
    for (const int i : indices) {
        const ScreenItem& item = items[i];
        const int type = item.typeIndex();
        if (type >= 0) {
            needs.push_back(
                {static_cast<talmo::planner::RegisterType>(type), item.address, item.elements()});
        }
    }
    return needs;
}

} // namespace

qint64 frameCostUs(const PlanSettings& s, int requestLength, int replyLength) {
    return exchangeWireTimeUs(s.serial, requestLength, replyLength) +
           1000LL * (s.turnaroundMs + s.frameGapMs);
}

namespace {

// The items' places, by the station each is read from.
std::map<int, QVector<int>> itemsByStation(const QVector<ScreenItem>& items, int defaultStation) {
    std::map<int, QVector<int>> byStation;
    for (int i = 0; i < items.size(); ++i) {
        byStation[items[i].stationOr(defaultStation)].append(i);
    }
    return byStation;
}

// The exact best plan for one station's items (those at `indices`) under the
// plan's cost model.
bool bestPlanOf(const QVector<ScreenItem>& items, const QVector<int>& indices,
                const PlanSettings& settings, talmo::planner::Plan* best, QString* error) {
    if (!talmo::planner::bestPlan(
            needsOf(items, indices), settings.maxFrameWords,
            [&settings](int32_t requestLength, int32_t replyLength) {
                return static_cast<int64_t>(frameCostUs(settings, requestLength, replyLength));
            },
            best)) {
        *error = QStringLiteral("out of memory planning the best read cycle");
        return false;
    }
    return true;
}

} // namespace

bool bestReadBlocks(const QVector<ScreenItem>& items, const PlanSettings& settings,
                    QVector<ComVar>* blocks, QString* error) {
    blocks->clear();
    for (const auto& [station, mine] : itemsByStation(items, settings.station)) {
        talmo::planner::Plan best;
        if (!bestPlanOf(items, mine, settings, &best, error)) {
            return false;
        }
        for (const talmo::planner::Block& b : best.blocks) {
            ComVar var{};
            var.regType = QString::fromLatin1(talmo::planner::registerTypeText(b.type));
            var.address = b.address;
            var.count = b.count;
            var.station = station;
            blocks->append(var);
        }
    }
    return true;
}

bool makePlan(const DriverApi& api, const QVector<ScreenItem>& items, const PlanSettings& settings,
              Plan* plan, QString* error, const TraceSink& trace) {
    Plan p;
    p.settings = settings;
    p.items = static_cast<int>(items.size());
    GoodReplies replies;

    // Each item's text once, shared by the frames and the item's own cost.
    QVector<QString> names;
    names.reserve(items.size());
    for (const ScreenItem& item : items) {
        names.append(item.canonical());
    }
    // The driver merges within one station: each station's items make
    // blocks of their own.
    const std::map<int, QVector<int>> byStation = itemsByStation(items, settings.station);
    const bool several = byStation.size() > 1;
    const int boundStation = settings.info ? settings.info->stationNo : settings.station;
    for (const auto& [station, indices] : byStation) {
        if (settings.info) {
            settings.info->stationNo = station;
        }
        int blocks = 0;
        {
            QList<ComReadItem> mine;
            mine.reserve(indices.size());
            for (const int i : indices) {
                mine.append(toReadItem(items[i]));
            }
            blocks = api.ReCreatReadVarList(mine);
        }
        if (trace) {
            trace(QStringLiteral("-- one read cycle of the screen%1: %2 frames")
                      .arg(several ? QStringLiteral(", station %1").arg(station) : QString())
                      .arg(blocks));
        }
        QVector<PlanFrame> frames;
        if (!runCycle(api, replies, blocks, &frames, error, trace)) {
            return false;
        }
        noteCovers(frames, items, indices, names);
        talmo::planner::Plan best;
        if (!bestPlanOf(items, indices, settings, &best, error)) {
            return false;
        }
        QVector<PlanFrame> bestFrames;
        for (const talmo::planner::Block& b : best.blocks) {
            bestFrames.append(planFrameOf(b));
        }
        noteCovers(bestFrames, items, indices, names);
        for (QVector<PlanFrame>* list : {&frames, &bestFrames}) {
            for (PlanFrame& f : *list) {
                f.station = station;
                if (several) {
                    f.block = QString::number(station) + QLatin1Char(':') + f.block;
                }
            }
        }
        p.frames += frames;
        p.bestFrames += bestFrames;
    }
    if (settings.info) {
        settings.info->stationNo = boundStation;
    }
    for (const PlanFrame& f : p.frames) {
        addCost(&p.merged, settings, f);
    }

    p.perItem.reserve(items.size());
    // What an item read on its own costs depends on its station, type,
    // address and units only: a screen that shows one item in several
    // places has it read through the driver once (unless the trace shows
    // every cycle).
    {
        std::map<std::tuple<int, int, int, int>, PlanCost> costOf;
        for (int i = 0; i < items.size(); ++i) {
            const ScreenItem& item = items[i];
            const int station = item.stationOr(settings.station);
            const int type = item.typeIndex();
            const std::tuple<int, int, int, int> key{station, type, item.address, item.units()};
            ItemCost ic;
            ic.item = names[i];
            const auto known = trace || type < 0 ? costOf.end() : costOf.find(key);
            if (known != costOf.end()) {
                ic.cost = known->second;
            } else {
                if (settings.info) {
                    settings.info->stationNo = station;
                }
                QList<ComReadItem> one{toReadItem(item)};
                const int n = api.ReCreatReadVarList(one);
                if (trace) {
                    trace(QStringLiteral("-- %1 on its own: %2 frame%3")
                              .arg(item.canonical())
                              .arg(n)
                              .arg(n == 1 ? QString() : QStringLiteral("s")));
                }
                QVector<PlanFrame> frames;
                if (!runCycle(api, replies, n, &frames, error, trace, false)) {
                    return false;
                }
                for (const PlanFrame& f : frames) {
                    addCost(&ic.cost, settings, f);
                }
                if (type >= 0) {
                    costOf.emplace(key, ic.cost);
                }
            }
            p.separate.frames += ic.cost.frames;
            p.separate.bytesSent += ic.cost.bytesSent;
            p.separate.bytesReceived += ic.cost.bytesReceived;
            p.separate.cycleUs += ic.cost.cycleUs;
            p.perItem.append(ic);
        }
    }
    names.clear();
    names.squeeze();
    if (settings.info) {
        settings.info->stationNo = boundStation;
    }
    // Leave the driver with the screen's read list, as a host would.
    QList<ComReadItem> all = toReadItems(items);
    api.ReCreatReadVarList(all);

    for (const PlanFrame& f : p.bestFrames) {
        addCost(&p.best, settings, f);
    }
    if (p.best.cycleUs > 0) {
        p.gapPercent = 100.0 * static_cast<double>(p.merged.cycleUs - p.best.cycleUs) /
                       static_cast<double>(p.best.cycleUs);
    }
    *plan = p;
    return true;
}

} // namespace talmo::host
