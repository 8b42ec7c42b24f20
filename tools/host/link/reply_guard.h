// The host's guards against a reply answering the wrong frame.
//
// The link has no sequence numbers: a reply answers whatever frame is pending
// when it arrives. A PLC that answers after the host has given up on a frame
// would have its reply taken as the answer to the next one whenever the
// lengths match: an acknowledgement of a bit set taken for that of a word
// write the PLC never got, a read of D0..D31 stored as D32..D63. Three
// guards keep that from happening:
//
//   * Quiet line. After a reply was given up on (time-out, partial or bad
//     reply), the next request waits until the line has been silent for a
//     guard time, and what arrived meanwhile is dropped. The guard is the
//     line's character time-out and grows only with the lateness seen: a
//     lost reply costs its time-out and a few character times. A late
//     reply that comes after it answers the retry (the same request); the
//     retry's own reply is then still to come, so the good reply after one
//     given up on is followed by a quiet line of its own, as long as the
//     PLC's turnaround, in which that reply shows itself.
//   * Late replies raise the reply time-out. Bytes that arrive after a
//     time-out are counted as a late reply; the time-out then grows to cover
//     that lateness (bounded, never below the configured or derived value), so
//     later replies that slow are taken as the answers they are.
//   * Echo check. Where the PLC repeats the request's station and command in
//     the reply's characters 1 to 4, a reply whose echo differs answers some
//     other request and is handed to the driver as a bad reply.
//   * Reply floor. A reply cannot begin before its request has reached the
//     PLC and the PLC has turned round: bytes that begin earlier (a second
//     copy of the reply before, a reply held back by a relay) answer some
//     other request and are dropped as stray, whatever they look like; the
//     exchange then counts as a reply given up on, so the quiet line applies.
//
// Pure logic on the clock times the loop measures; no I/O.
#ifndef TALMO_HOST_REPLY_GUARD_H
#define TALMO_HOST_REPLY_GUARD_H

#include <QByteArray>
#include <QString>

#include <array>

namespace talmo::host {

// True when the reply's characters 1 to 4 repeat the request's station and
// command (characters 1 to 4 of both).
bool echoMatches(const QByteArray& request, const QByteArray& reply);

// A reply the driver judges bad whatever else it holds: the same bytes with
// NAK in place of the leading ACK.
QByteArray asBadReply(QByteArray reply);

enum class EchoMode { Auto, On, Off };

// Whether replies are checked for the echo. Auto learns it from the good
// replies: on at the first that shows the echo (a reply answering the wrong
// request is most likely early on, so the check must not wait), off after
// kMissesForOff good replies in a row that did not.
class EchoCheck {
public:
    static constexpr int kMissesForOff = 2;

    explicit EchoCheck(EchoMode mode = EchoMode::Auto);

    bool active() const { return state_ == State::On; }
    bool deciding() const { return state_ == State::Learning; }
    // "on", "off", "auto (learning)".
    QString describe() const;
    // Notes a reply the driver took as good. Returns a line to tell the user
    // when this decided the auto mode, else empty.
    QString noteGood(const QByteArray& request, const QByteArray& reply);

private:
    enum class State { Learning, On, Off };
    State state_;
    int missedInARow_ = 0;
};

// The earliest moment a reply can begin, learned from the replies seen.
//
// On a line paced at its baud rate a request's last byte leaves the port its
// wire time after its first, and the PLC answers no sooner than its least
// turnaround after that. So the first reply byte comes at least
//     wire time of the request + least turnaround seen - kToleranceMs
// after the request was handed to the port (the turnaround of a reply: its
// first byte's delay less its request's wire time; the tolerance covers the
// clock's whole milliseconds and the wake-up of the loop).
//
// What is learned comes from the last kWindow replies, good or dropped as
// early, so that it follows the line:
// - the least turnaround is the least of those that began after their
//   request's wire time (a reply read late by a busy host shows a turnaround
//   longer than the PLC's, so a floor learned from one slow reply is lowered
//   by the first faster one, at the cost of that one reply);
// - the line counts as not paced (a pseudo-terminal, a USB device that
//   ignores the rate), with no floor at all, when more of those replies
//   began before their request could have been sent (a turnaround below
//   -1 ms) than after: on a paced line only a stray copy does that.
class ReplyFloor {
public:
    static constexpr int kToleranceMs = 3;
    static constexpr int kWindow = 8;
    // Early drops in a row, with no good reply between them, after which the
    // floor itself is taken as wrong and forgotten: a copy of an old reply
    // cannot come ahead of every retry.
    static constexpr int kEarlyToForget = 4;

    // The floor for a request of `requestWireUs` on the wire, in ms after the
    // request was handed to the port; -1 while none is known.
    int earliestMs(long long requestWireUs) const;
    // A good reply whose first byte came `delayMs` after its request.
    void noteGood(qint64 delayMs, long long requestWireUs);
    // A reply dropped as early. True when this lowered the floor.
    bool noteEarly(qint64 delayMs, long long requestWireUs);
    // A new link (the port reopened): what was learned may not hold.
    void reset() { *this = ReplyFloor(); }

    // Fewer than two replies seen, or no more of them before their request's
    // wire time than after it.
    bool paced() const;

private:
    struct Seen {
        double turnaroundMs = 0;
        bool afterWire = false; // began no sooner than -1 ms before the wire time was over
    };
    void add(double turnaroundMs);

    std::array<Seen, kWindow> seen_{};
    int count_ = 0; // replies in seen_, at most kWindow
    int next_ = 0;  // where the next one goes
    // Of the replies in seen_: how many began after their wire time, and the
    // least turnaround of those (valid while afterCount_ > 0).
    int afterCount_ = 0;
    double leastMs_ = 0;
    int droppedInARow_ = 0;
};

class LateReplyGuard {
public:
    // quietMs: the quiet line while no late reply has been seen (the line's
    // character time-out, lineQuietMs, or --char-timeout).
    // maxRaiseMs: how far late replies may raise the reply time-out.
    // firstContactQuietMs: the quiet line until a first good reply (< 0:
    // quietMs). Until then the time-out is a guess that a slow PLC outlasts
    // (its margin not measured yet, kReplyMarginMs), so the loop waits as long
    // as a pause inside a reply may last (charGapMs), for the late reply to
    // show itself as one and raise the time-out.
    LateReplyGuard(int quietMs, int maxRaiseMs, int firstContactQuietMs = -1);

    // The reply time-out of a frame whose configured or derived time-out is
    // baseMs.
    int timeoutFor(int baseMs) const { return baseMs + raiseMs_; }
    int raiseMs() const { return raiseMs_; }

    // Quiet line required before the next request. After a reply given up
    // on:
    //     quietMs (firstContactQuietMs before a first good reply)
    //       + the longest lateness seen past the raised time-out
    // (late replies the raise could not cover, at its bound), at most
    // kMaxQuietMs. A PLC's turnaround does not count: the time-out already
    // covers it, and a reply later than that is a late reply, seen as such.
    // After the good reply that followed one given up on (settling()):
    //     quietMs + the PLC's turnaround + kWakeSlackMs
    // for that reply may have been the late one of the request given up on,
    // and the PLC's answer to the request after it then comes within its
    // turnaround: caught here, it is dropped as the late reply it shows the
    // other to be, not taken for the next request's. Else 0.
    int quietBeforeNextMs() const;
    // The last exchange was the good one right after a reply given up on.
    bool settling() const { return settling_; }

    struct Exchange {
        qint64 startedMs = 0;         // the request handed to the port
        qint64 firstReplyByteMs = -1; // clock time of the reply's first byte (-1: none)
        int baseTimeoutMs = 0;        // the frame's time-out before any raise
        int replyWireMs = 0;          // wire time of a complete reply
        // The PLC's turnaround as measured so far: from the end of a request
        // (its last byte on the wire) to the first byte of its reply.
        int turnaroundMs = 0;
        bool good = false; // the driver took the reply as good
    };
    // Notes how the last exchange ended.
    void noteExchange(const Exchange& e);

    // Bytes dropped before the next request, the first seen at firstMs.
    // Returns true when they were a late reply: the last exchange had given
    // up on its reply (*raisedBy then tells by how much the time-out grew),
    // or was settling (the reply it took answered the one given up on, and
    // these bytes its own request; no lateness is learned from that).
    bool noteStray(qint64 firstMs, int* raisedBy);

    // The quiet line never grows past this, whatever lateness was seen.
    static constexpr int kMaxQuietMs = 5000;

private:
    int quietMs_;
    int maxRaiseMs_;
    int firstContactQuietMs_;
    bool seenGood_ = false; // a first good reply has come
    int raiseMs_ = 0;
    int lateBeyondMs_ = 0;  // lateness past the raised time-out (raise at its bound)
    bool gaveUp_ = false;   // the last exchange ended without a good reply
    bool settling_ = false; // the last exchange was good, the one before it not
    Exchange last_;
    Exchange givenUp_; // the last exchange that ended without a good reply
};

} // namespace talmo::host

#endif
