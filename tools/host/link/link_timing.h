// Serial line settings and the time arithmetic built on them: how long a
// character takes on the wire, how long the host waits for a reply, and what
// one read cycle costs.
#ifndef TALMO_HOST_LINK_TIMING_H
#define TALMO_HOST_LINK_TIMING_H

#include "line_options.h"

namespace talmo::host {

// The line settings and their wire time, shared with the simulated PLC.
using tools::halfBitsPerCharacter;
using tools::Parity;
using tools::SerialSettings;
using tools::StopBits;
using tools::wireTimeUs;

// Allowance added to a reply time-out for the PLC's turnaround (the time
// between the end of the request and the first reply character) and for the
// latency of USB adapters, which hand received bytes on in chunks, as long as
// neither has been measured (ReplyMargin).
inline constexpr int kReplyMarginMs = 100;
// Once measured, the margin is the turnaround seen plus this many character
// times (a reply's characters may come with gaps) plus kWakeSlackMs: the time
// the host's own thread may take to be woken by the last byte.
inline constexpr int kMarginCharacters = 4;
inline constexpr int kWakeSlackMs = 5;
// The inter-character time-out never goes below this: USB adapters deliver
// bytes in bursts up to 16 ms apart.
inline constexpr int kMinCharGapMs = 50;

// How long to wait for the complete reply to a request of `requestLength`
// bytes that expects `replyLength` bytes, counted from the moment the request
// has been handed to the port:
//   wire time of request + reply, rounded up to whole ms, + kReplyMarginMs.
// The request is counted because the port may still be sending it. At 9600
// baud 8N1 a character is 10 bits = 1.0417 ms, so a 14-byte read of 32 words
// (reply 10 + 4 x 32 = 138 bytes) waits 152 x 1.0417 = 158.4 -> 159 ms + 100
// = 259 ms.
int replyTimeoutMs(const SerialSettings& s, int requestLength, int replyLength);

// Longest silence accepted between two characters of one reply once it has
// begun: ten character times, at least kMinCharGapMs. At 9600 8N1 that is
// 10.4 ms, so 50 ms; at 1200 8N1, 83.4 -> 84 ms.
int charGapMs(const SerialSettings& s);

// The quiet line after a reply given up on, before late replies are seen:
// the line's own character time-out, kQuietCharacters character times,
// rounded up to whole ms. A reply already on its way when the host gave up
// shows its first character within that. The inter-character floor of
// kMinCharGapMs does not apply: it covers pauses inside a reply a USB
// adapter makes, and the line had been silent for the whole time-out (or the
// character time-out) before the host gave up. At 9600 8N1: 4 x 1.0417 =
// 4.17 -> 5 ms; at 115200: 4 x 0.0868 = 0.35 -> 1 ms; at 1200: 33.4 -> 34 ms.
inline constexpr int kQuietCharacters = 4;
int lineQuietMs(const SerialSettings& s);

// Time to send a request and receive its reply on the wire, in microseconds.
long long exchangeWireTimeUs(const SerialSettings& s, int requestLength, int replyLength);

// The margin of the reply time-outs over the wire time of request and reply,
// from what good replies show: the longest recent excess of a good reply's
// time (request written to reply complete) over its wire time, which holds
// the PLC's turnaround and the adapter's latency, forgotten slowly (a sixteenth,
// at least 1 ms, per good reply) so one slow reply after a quiet spell keeps counting for a
// while. Until the first good reply: kReplyMarginMs, or with a minimum
// time-out given (--timeout) only the characters and the slack, the minimum
// covering the rest.
class ReplyMargin {
public:
    explicit ReplyMargin(const SerialSettings& s, int minTimeoutMs = -1);

    bool measured() const { return measured_; }
    int turnaroundMs() const { return turnaroundMs_; }
    int marginMs() const {
        if (!measured_ && minTimeoutMs_ < 0) {
            return kReplyMarginMs;
        }
        return turnaroundMs_ + charactersMs_ + kWakeSlackMs;
    }
    // The reply time-out of a request of `requestLength` bytes expecting
    // `replyLength`: the wire time rounded up to ms plus marginMs(), at least
    // the minimum time-out.
    int timeoutMs(int requestLength, int replyLength) const;
    // A good reply came whole `elapsedMs` after its request was written.
    void noteGood(qint64 elapsedMs, int requestLength, int replyLength);

private:
    tools::WireTimes wire_;
    int minTimeoutMs_;
    int charactersMs_; // kMarginCharacters character times, rounded up
    bool measured_ = false;
    int turnaroundMs_ = 0;
};

} // namespace talmo::host

#endif
