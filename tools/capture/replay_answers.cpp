/*
 * Keeps each distinct reply once and gives every request a ring of indexes into that store, which
 * answer() walks one step per call.
 */
#include "replay_answers.h"

namespace talmo::capture {

ReplayAnswers::ReplayAnswers(const CapturedLink& link) {
    for (const CapturedExchange& e : link.exchanges) {
        add(e);
    }
}

void ReplayAnswers::add(const CapturedExchange& e) {
    if (e.local) {
        return;
    }
    int index = indexOf_.value(e.reply, -1);
    if (index < 0) {
        index = static_cast<int>(distinct_.size());
        indexOf_.insert(e.reply, index);
        distinct_.append(e.reply);
    }
    // The append follows the entry's creation at once, so inOrder is never empty and answer() can
    // index and divide by its size.
    replies_[e.request].inOrder.append(index);
}

QByteArray ReplayAnswers::answer(const QByteArray& request, bool* known) {
    const auto it = replies_.find(request);
    *known = it != replies_.end();
    if (!*known) {
        ++unmatched_;
        return {};
    }
    Replies& r = it.value();
    QByteArray reply = distinct_.at(r.inOrder.at(r.next));
    r.next = (r.next + 1) % static_cast<int>(r.inOrder.size());
    ++(reply.isEmpty() ? silent_ : answered_);
    return reply;
}

} // namespace talmo::capture
