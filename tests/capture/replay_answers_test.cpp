// The answers of a replayed capture: per request bytes, the captured replies
// in their order, over again after the last; silence where none came;
// requests the capture does not hold are counted; local answers left out.
#include "link_capture.h"
#include "replay_answers.h"

#include <gtest/gtest.h>

namespace {

using namespace talmo::capture;

CapturedExchange exchange(const char* request, const char* reply, bool local = false) {
    CapturedExchange e;
    e.request = QByteArray(request);
    e.reply = QByteArray(reply);
    e.hasReply = true;
    e.local = local;
    return e;
}

TEST(ReplayAnswers, AnswersEachRequestWithItsCapturedRepliesInTurn) {
    CapturedLink link;
    link.exchanges = {exchange("A", "a1"), exchange("B", "b1"), exchange("A", ""),
                      exchange("A", "a3"), exchange("C", "c-local", true)};
    ReplayAnswers answers(link);
    EXPECT_EQ(answers.distinctRequests(), 2);
    const struct {
        const char* request;
        const char* reply;
        bool known;
    } steps[] = {
        {"A", "a1", true}, {"A", "", true},   {"B", "b1", true}, {"A", "a3", true},
        {"A", "a1", true}, {"B", "b1", true}, {"Z", "", false},  {"C", "", false},
    };
    for (const auto& s : steps) {
        bool known = false;
        EXPECT_EQ(answers.answer(QByteArray(s.request), &known), QByteArray(s.reply)) << s.request;
        EXPECT_EQ(known, s.known) << s.request;
    }
    EXPECT_EQ(answers.answered(), 5);
    EXPECT_EQ(answers.silent(), 1);
    EXPECT_EQ(answers.unmatched(), 2);
}

} // namespace
