/*
 * Keeps a bounded run of timed samples for each screen item and answers queries for them as JSON.
 * The constructor shares one byte budget among the items; the loop's thread then asks due and
 * calls record, which fills the rings, while json reads them for sendHistory on behalf of a web
 * request. One mutex covers the rings and the last sample time, so the two threads may overlap.
 * The item texts and the capacity stay fixed after construction and are read without it.
 */
#include "item_history.h"

#include "web_server.h"

#include <QMutexLocker>
#include <QUrlQuery>

#include <algorithm>
#include <cmath>
#include <limits>

namespace talmo::host {

ItemHistory::ItemHistory(const QStringList& items, const std::vector<int>& elements)
    : items_(items) {
    std::size_t perPoint = 0; // bytes one sample of every item takes
    rings_.resize(static_cast<std::size_t>(items.size()));
    for (std::size_t i = 0; i < rings_.size(); ++i) {
        const int n = i < elements.size() ? elements[i] : 1;
        rings_[i].elements = std::clamp(n, 1, kMaxElements);
        perPoint +=
            sizeof(qint64) + 1 + sizeof(double) * static_cast<std::size_t>(rings_[i].elements);
    }
    // An hour is 3600000 / 50 = 72000 points. An item of one element takes 8 + 1 + 8 = 17 bytes a
    // point, so 54 such items (918 bytes) still keep the full hour, while 55 (935 bytes) get
    // 67108864 / 935 = 71774 points each.
    const auto hour = static_cast<std::size_t>(kKeptMs / kSampleMs);
    capacity_ = perPoint == 0 ? hour : std::clamp<std::size_t>(kBudgetBytes / perPoint, 1, hour);
    for (Ring& r : rings_) {
        // Grown as samples come, so a short run holds little.
        r.t.reserve(std::min<std::size_t>(capacity_, 1024));
    }
}

// The second test catches a wall clock that was set back: without it no sample would be due until
// the clock had passed the old time again.
bool ItemHistory::due(qint64 wallMs) const {
    QMutexLocker lock(&mutex_);
    return wallMs - lastMs_ >= kSampleMs || wallMs < lastMs_;
}

void ItemHistory::record(qint64 wallMs, const QJsonArray& readings) {
    QMutexLocker lock(&mutex_);
    lastMs_ = wallMs;
    const std::size_t n = std::min(rings_.size(), static_cast<std::size_t>(readings.size()));
    for (std::size_t i = 0; i < n; ++i) {
        Ring& r = rings_[i];
        const QJsonObject o = readings.at(static_cast<qsizetype>(i)).toObject();
        const bool ok = o.value(QStringLiteral("status")).toString() == QLatin1String("ok");
        const QJsonArray values = o.value(QStringLiteral("values")).toArray();
        const auto e = static_cast<std::size_t>(r.elements);
        // A ring grows by appending, with start at 0, until it holds capacity_ points; after that
        // the oldest slot is overwritten and start moves on. With a capacity of 3, the fourth
        // sample lands in slot 0 and start becomes 1.
        std::size_t slot = 0;
        if (r.t.size() < capacity_) {
            slot = r.t.size();
            r.t.push_back(0);
            r.gap.push_back(0);
            r.v.resize(r.v.size() + e);
            ++r.size;
        } else {
            slot = r.start;
            r.start = (r.start + 1) % capacity_;
        }
        r.t[slot] = wallMs;
        r.gap[slot] = ok ? 0 : 1;
        for (std::size_t k = 0; k < e; ++k) {
            double x = std::numeric_limits<double>::quiet_NaN();
            if (ok && k < static_cast<std::size_t>(values.size())) {
                const QJsonValue v = values.at(static_cast<qsizetype>(k));
                if (v.isDouble()) {
                    x = v.toDouble();
                } else if (v.isBool()) {
                    x = v.toBool() ? 1.0 : 0.0;
                }
            }
            r.v[slot * e + k] = x;
        }
    }
}

bool ItemHistory::json(const QString& item, qint64 sinceMs, QJsonObject* out) const {
    const qsizetype index = items_.indexOf(item);
    if (index < 0) {
        return false;
    }
    QMutexLocker lock(&mutex_);
    const Ring& r = rings_[static_cast<std::size_t>(index)];
    const auto e = static_cast<std::size_t>(r.elements);
    QJsonArray points;
    for (std::size_t k = 0; k < r.size; ++k) {
        // Until the ring is full, start is 0 and the slots run in order; after that the index
        // wraps. An empty ring never gets here, so the divisor is not zero.
        const std::size_t slot = (r.start + k) % r.t.size();
        if (r.t[slot] <= sinceMs) {
            continue;
        }
        QJsonArray p{static_cast<double>(r.t[slot])};
        if (r.gap[slot] != 0) {
            p.append(QJsonValue::Null);
        } else {
            for (std::size_t j = 0; j < e; ++j) {
                const double x = r.v[slot * e + j];
                p.append(std::isfinite(x) ? QJsonValue(x) : QJsonValue(QJsonValue::Null));
            }
        }
        points.append(p);
    }
    *out = QJsonObject{{QStringLiteral("item"), item},
                       {QStringLiteral("elements"), r.elements},
                       {QStringLiteral("capacity"), static_cast<double>(capacity_)},
                       {QStringLiteral("sampleMs"), static_cast<double>(kSampleMs)},
                       {QStringLiteral("points"), points}};
    return true;
}

void sendHistory(const ItemHistory& history, const QHttpServerRequest& request,
                 QHttpServerResponder& responder) {
    using Status = QHttpServerResponder::StatusCode;
    const QUrlQuery query(request.url());
    const QString item = query.queryItemValue(QStringLiteral("item"), QUrl::FullyDecoded);
    if (item.isEmpty()) {
        sendError(responder, Status::BadRequest,
                  QStringLiteral("history needs ?item=ITEM (an item of the screen)"));
        return;
    }
    // Left out, since stays 0, and json then passes every point dated after 1970.
    qint64 since = 0;
    if (query.hasQueryItem(QStringLiteral("since"))) {
        bool ok = false;
        since = query.queryItemValue(QStringLiteral("since")).toLongLong(&ok);
        if (!ok) {
            sendError(responder, Status::BadRequest,
                      QStringLiteral("since must be milliseconds since 1970 (UTC)"));
            return;
        }
    }
    QJsonObject out;
    if (!history.json(item, since, &out)) {
        sendError(responder, Status::NotFound,
                  QStringLiteral("no item '%1' on the screen").arg(item.left(200)));
        return;
    }
    sendJson(responder, out);
}

} // namespace talmo::host
