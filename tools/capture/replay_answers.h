// The answers of a captured link, for a simulated PLC that replays it: each
// request is answered with the reply captured for the same request bytes,
// the captured replies of one request in the order they occurred, starting
// over after the last; silence where the capture had no reply. Exchanges the
// host answered itself were never on the line and are left out.
#ifndef TALMO_CAPTURE_REPLAY_ANSWERS_H
#define TALMO_CAPTURE_REPLAY_ANSWERS_H

#include "link_capture.h"

#include <QByteArray>
#include <QHash>
#include <QVector>

#include <cstdint>

namespace talmo::capture {

class ReplayAnswers {
public:
    ReplayAnswers() = default;
    explicit ReplayAnswers(const CapturedLink& link);
    // One exchange more, in the capture's order.
    void add(const CapturedExchange& exchange);

    // The reply to send; empty for silence. *known is false when the capture
    // holds no such request.
    QByteArray answer(const QByteArray& request, bool* known);

    int distinctRequests() const { return static_cast<int>(replies_.size()); }
    int64_t answered() const { return answered_; }
    int64_t silent() const { return silent_; }
    int64_t unmatched() const { return unmatched_; }

private:
    struct Replies {
        QVector<int> inOrder; // indexes into distinct_; the empty reply: no reply came
        int next = 0;
    };
    QHash<QByteArray, Replies> replies_;
    // Each reply's bytes once: a long capture repeats the same few replies.
    QVector<QByteArray> distinct_;
    QHash<QByteArray, int> indexOf_;
    int64_t answered_ = 0;
    int64_t silent_ = 0;
    int64_t unmatched_ = 0;
};

} // namespace talmo::capture

#endif
