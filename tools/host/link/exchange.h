// One exchange on the link: the optional quiet time before the request, the
// request, the optional local echo, and the collection of the reply. What came
// is returned as it is; judging it is the driver's business (DataCom).
#ifndef TALMO_HOST_EXCHANGE_H
#define TALMO_HOST_EXCHANGE_H

#include "transport.h"

#include <QByteArray>

namespace talmo::host {

struct ExchangeTiming {
    int replyTimeoutMs = 0; // for the whole reply, from the end of the write
    int charGapMs = 0;      // longest silence inside a reply once it has begun
    int writeTimeoutMs = 0; // for handing the request to the port
    int frameGapMs = 0;     // quiet line required before the request (0: none)
    // Quiet line required before the request because the last exchange gave
    // up on its reply, or was the good one right after that (0: none): what
    // is still on its way then answers the frame given up on (or its retry),
    // never the next one. The longer of this and frameGapMs applies.
    int guardMs = 0;
    bool localEcho = false; // the adapter echoes what it sends: read it first
    int echoTimeoutMs = 0;  // for the echo of the request
    // Wire time of one character in microseconds. When set, once a reply has
    // begun the exchange holds (Transport::hold) for the wire time of the
    // characters still to come before it reads again, so a reply paced by
    // the line costs a few wake-ups instead of one per character.
    int characterUs = 0;
    // The earliest a reply can begin, in ms after the request was handed to
    // the port (ReplyFloor; <= 0: no floor). A reply whose first byte comes
    // sooner answers some other request: it is dropped as stray.
    int earliestReplyMs = 0;
};

struct ExchangeResult {
    QByteArray reply;             // at most replyLength bytes, possibly none
    QByteArray echo;              // the echo read with localEcho
    int strayBytes = 0;           // bytes dropped before the request (a late reply, noise)
    qint64 firstStrayMs = -1;     // clock time the first of them was seen (-1: none)
    qint64 firstReplyByteMs = -1; // clock time the first reply byte was seen (-1: none)
    bool sent = false;            // the request was handed to the link
    bool lost = false;            // the link went away during the exchange
    bool replyTimedOut = false;
    // The reply began before earliestReplyMs: `reply` holds the stray bytes,
    // which answer no request of this exchange and must not be judged.
    bool earlyReply = false;
    qint64 startedMs = 0;  // clock time when the request was written
    qint64 finishedMs = 0; // clock time when the reply was complete or given up
};

// Told of an exchange's steps as they happen (the trace).
class ExchangeSteps {
public:
    // A quiet wait of `ms` (ExchangeTiming::guardMs) begins.
    virtual void quietLine(int ms) = 0;
    // The request is about to be handed to the port, after any quiet wait.
    virtual void sending() = 0;

protected:
    ~ExchangeSteps() = default;
};

// Runs one exchange. `lastTrafficMs` is the clock time of the end of the
// previous exchange; the frame gap counts from there.
// `replyBuffer`, when given, becomes the result's reply (emptied first): a
// caller that hands back the last reply saves an allocation an exchange.
ExchangeResult runExchange(Transport& link, const Clock& clock, const QByteArray& request,
                           int replyLength, const ExchangeTiming& timing, qint64 lastTrafficMs,
                           QByteArray replyBuffer = QByteArray(), ExchangeSteps* steps = nullptr);

// Reads until `out` holds `wanted` bytes, the time-out since `startMs` runs
// out, or the inter-character gap is exceeded once bytes have come. Returns
// Lost if the link went away, TimedOut if fewer bytes came, else Ok.
// `startMs` is the clock's time at the call (the caller has just read it).
// *firstByteMs (when given) receives the clock time the first byte was seen,
// *endMs the clock time collecting ended.
// characterUs > 0: after bytes have come, holds for the wire time of the
// characters still missing before the next read (never past the time-out).
IoStatus collectBytes(Transport& link, const Clock& clock, QByteArray& out, int wanted,
                      qint64 startMs, int timeoutMs, int charGapMs, qint64* firstByteMs = nullptr,
                      int characterUs = 0, qint64* endMs = nullptr);

} // namespace talmo::host

#endif
