// What serve keeps of each item for the panel's trend: one point per sample
// (wall-clock time and the item's numbers, or a gap while it is not ok), in
// a ring per item, so a reloaded page or a second browser draws the same
// trend at once. Bounded: an hour at one sample per 50 ms per item, fewer
// when the screen's items and elements would take more than a fixed budget.
#ifndef TALMO_HOST_ITEM_HISTORY_H
#define TALMO_HOST_ITEM_HISTORY_H

#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QJsonArray>
#include <QJsonObject>
#include <QMutex>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <vector>

namespace talmo::host {

class ItemHistory {
public:
    // Samples at most this often; an hour of them is kept when the budget
    // allows.
    static constexpr qint64 kSampleMs = 50;
    static constexpr qint64 kKeptMs = 3600 * 1000;
    // Elements of one item that are kept (the first ones); the trend draws
    // these.
    static constexpr int kMaxElements = 16;
    // Bytes all rings may take together.
    static constexpr std::size_t kBudgetBytes = 64U * 1024U * 1024U;

    // `items`: the screen's item texts, in order; `elements`: the element
    // count of each.
    ItemHistory(const QStringList& items, const std::vector<int>& elements);

    // Whether a sample is due at `wallMs` (the loop's thread asks, then
    // records).
    bool due(qint64 wallMs) const;
    // One sample of every item: the readings as readingJson gives them.
    void record(qint64 wallMs, const QJsonArray& readings);

    // The points of `item` (its text) after `sinceMs`, oldest first:
    // {"item", "elements", "capacity", "points": [[ms, v...] | [ms, null]]};
    // false if there is no such item.
    bool json(const QString& item, qint64 sinceMs, QJsonObject* out) const;

    // Points kept per item at most.
    std::size_t capacity() const { return capacity_; }

private:
    struct Ring {
        int elements = 0;
        std::vector<qint64> t;
        std::vector<double> v; // elements per point; NaN: no number
        std::vector<char> gap; // the item was not ok
        std::size_t start = 0;
        std::size_t size = 0;
    };
    QStringList items_;
    std::size_t capacity_ = 0;
    mutable QMutex mutex_;
    std::vector<Ring> rings_;
    qint64 lastMs_ = 0;
};

// GET /api/history?item=ITEM&since=MS: the item's points after MS
// (milliseconds since 1970, UTC; all kept when left out). 400 for a bad
// since, 404 for an item not on the screen.
void sendHistory(const ItemHistory& history, const QHttpServerRequest& request,
                 QHttpServerResponder& responder);

} // namespace talmo::host

#endif
