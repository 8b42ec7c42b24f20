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

// Allowance added to every reply time-out for the PLC's turnaround (the time
// between the end of the request and the first reply character) and for the
// latency of USB adapters, which hand received bytes on in chunks.
inline constexpr int kReplyMarginMs = 100;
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

// Time to send a request and receive its reply on the wire, in microseconds.
long long exchangeWireTimeUs(const SerialSettings& s, int requestLength, int replyLength);

} // namespace talmo::host

#endif
