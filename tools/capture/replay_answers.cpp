/*
 * Groups a link's captured replies by request bytes, then hands them out in rotation, one cursor
 * per request, while counting answered, silent and unmatched requests.
 */
#include "replay_answers.h"

namespace talmo::capture {

ReplayAnswers::ReplayAnswers(const CapturedLink& link) {
    for (const CapturedExchange& e : link.exchanges) {
        if (!e.local) {
            replies_[e.request].inOrder.append(e.reply);
        }
    }
}

QByteArray ReplayAnswers::answer(const QByteArray& request, bool* known) {
    const auto it = replies_.find(request);
    *known = it != replies_.end();
    if (!*known) {
        ++unmatched_;
        return {};
    }
    Replies& r = it.value();
    QByteArray reply = r.inOrder.at(r.next);
    // With three replies next runs 0, 1, 2, 0.
    r.next = (r.next + 1) % static_cast<int>(r.inOrder.size());
    ++(reply.isEmpty() ? silent_ : answered_);
    return reply;
}

} // namespace talmo::capture
