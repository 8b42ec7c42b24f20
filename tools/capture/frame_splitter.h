// Listening in on a line: the byte stream cut into frames by their framing
// (STX, ACK or NAK, characters, ETX, two checksum characters) and by the gap
// between characters, then paired into exchanges with statistics per
// station. Bytes that form no frame are handed on as such, never dropped.
#ifndef TALMO_CAPTURE_FRAME_SPLITTER_H
#define TALMO_CAPTURE_FRAME_SPLITTER_H

#include <QByteArray>

#include <cstdint>
#include <deque>
#include <map>

namespace talmo::capture {

enum class FrameKind { Request, Ack, Nak, Unframed };

struct SplitFrame {
    FrameKind kind = FrameKind::Unframed;
    QByteArray bytes;
    int64_t startUs = 0; // when its first byte was seen
    int64_t endUs = 0;   // when its last byte was seen
};

// The checksum of a whole frame holds: ETX three from the end, then the two
// upper-case digits of the low 8 bits of the sum of bytes 1 to the ETX.
bool checksumHolds(const QByteArray& frame);

class FrameSplitter {
public:
    // gapUs: a longer silence inside a frame ends it (cut short, unframed).
    // Bytes that form no frame are handed on in pieces of at most
    // maxUnframedBytes, so a line that sends nothing else (a flood of ETX, a
    // wrong baud rate) is held in pieces, never whole.
    explicit FrameSplitter(int64_t gapUs, int maxFrameBytes = 600, int maxUnframedBytes = 1024)
        : gapUs_(gapUs), maxBytes_(maxFrameBytes), maxUnframedBytes_(maxUnframedBytes) {}

    // Bytes read at nowUs (all of them are taken to have come then).
    void feed(const QByteArray& bytes, int64_t nowUs);
    // Nothing came until nowUs: a frame begun more than the gap ago ends.
    void idle(int64_t nowUs);
    // The end of the stream: what is pending is handed on.
    void finish();
    // The oldest frame found, if any.
    bool next(SplitFrame* out);

private:
    enum class State { Hunting, Body, Checksum };
    void startFrame(FrameKind kind, char lead, int64_t nowUs);
    void endCurrent(FrameKind kind); // hands on the frame being collected
    void flushGarbage();
    void takeByte(char b, int64_t nowUs);

    int64_t gapUs_;
    int maxBytes_;
    int maxUnframedBytes_;
    State state_ = State::Hunting;
    SplitFrame current_;
    int checksumChars_ = 0;
    SplitFrame garbage_;
    int64_t lastByteUs_ = 0;
    std::deque<SplitFrame> ready_;
};

struct StationStats {
    int64_t requests = 0;
    int64_t replies = 0; // ACK and NAK
    int64_t naks = 0;
    int64_t noReplies = 0;
    int64_t badChecksums = 0; // requests and replies
    int64_t replyUsTotal = 0; // from the request's last byte to the reply's first
    int64_t replyUsMax = 0;
};

// Pairs each reply with the request before it.
class ExchangePairer {
public:
    enum class Role { Request, Reply, OrphanReply, Unframed };
    struct Seen {
        Role role = Role::Unframed;
        int station = -1; // the request's (for a reply: its request's), -1 if unreadable
        bool checksumOk = false;
        int64_t replyUs = -1;            // a reply's time after its request
        int expectedLength = 0;          // a reply's length by its request (0: not known)
        bool previousUnanswered = false; // a request came while the one before waited
        int previousStation = -1;
    };
    Seen add(const SplitFrame& frame);
    // The end: a request still waiting had no reply.
    void finish();

    const std::map<int, StationStats>& stations() const { return stations_; }
    int64_t orphanReplies() const { return orphans_; }
    int64_t unframedBytes() const { return unframedBytes_; }
    int64_t unframedChunks() const { return unframedChunks_; }

private:
    bool waiting_ = false;
    SplitFrame request_;
    int requestStation_ = -1;
    std::map<int, StationStats> stations_;
    int64_t orphans_ = 0;
    int64_t unframedBytes_ = 0;
    int64_t unframedChunks_ = 0;
};

// The station digits of a frame (bytes 1 and 2), or -1.
int stationOf(const QByteArray& frame);

} // namespace talmo::capture

#endif
