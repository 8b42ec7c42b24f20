// Status numbers of a judged reply. Internal.
#ifndef TALMO_DRIVER_STATUS_H
#define TALMO_DRIVER_STATUS_H

namespace talmo {

enum OutcomeKind : int {
    kOutcomeGood = 0,
    kOutcomeBadReply = 1,
    kOutcomeNoReply = 2,
    kOutcomeWrongLength = 3
};

// 1 for a good reply; 11, 41 or 71 plus the offset for the failures. An
// offset outside 0..11 counts as 0.
constexpr int StatusCode(int kind, int offset) {
    const int o = (offset >= 0 && offset <= 11) ? offset : 0;
    switch (kind) {
    case kOutcomeGood:
        return 1;
    case kOutcomeBadReply:
        return 11 + o;
    case kOutcomeNoReply:
        return 41 + o;
    default:
        return 71 + o;
    }
}

} // namespace talmo

#endif
