// Status numbers of a judged reply. Internal.
#ifndef TALMO_DRIVER_STATUS_H
#define TALMO_DRIVER_STATUS_H

#include "Talmo_Vudivoru.h"

namespace talmo {

enum OutcomeKind : int {
    kOutcomeGood = 0,
    kOutcomeBadReply = 1,
    kOutcomeNoReply = 2,
    kOutcomeWrongLength = 3
};

// The offsets 0..11 a variable's id1 adds to a failure's base; any other id1
// adds 0.
constexpr int kMaxStatusOffset = 11;

// TalmoGood for a good reply; the failure's base plus the offset otherwise.
constexpr int StatusCode(int kind, int offset) {
    const int o = (offset >= 0 && offset <= kMaxStatusOffset) ? offset : 0;
    switch (kind) {
    case kOutcomeGood:
        return TalmoGood;
    case kOutcomeBadReply:
        return TalmoBadReplyBase + o;
    case kOutcomeNoReply:
        return TalmoNoReplyBase + o;
    default:
        return TalmoWrongLengthBase + o;
    }
}

} // namespace talmo

#endif
