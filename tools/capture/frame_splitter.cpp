/*
 * Cuts a timed byte stream into frames and matches each request with the reply that follows it.
 * The splitter opens a frame at a lead byte and closes it two characters after ETX; what does not
 * fit becomes an unframed chunk, queued in stream order with the frames. The pairer takes them one
 * by one and keeps counts per station. Both hold state between calls, so each needs its finish()
 * once the input ends, the splitter's first.
 */
#include "frame_splitter.h"

#include <algorithm>

namespace talmo::capture {

namespace {

constexpr char kStx = 0x02;
constexpr char kEtx = 0x03;
constexpr char kAck = 0x06;
constexpr char kNak = 0x15;

// An upper-case hexadecimal digit's value, else -1.
int hexValue(char c) {
    static const QByteArray digits("0123456789ABCDEF");
    return c == '\0' ? -1 : static_cast<int>(digits.indexOf(c));
}

bool isLead(char b) {
    return b == kStx || b == kAck || b == kNak;
}

// Takes anything but STX and ACK for a NAK, so the byte must have passed isLead().
FrameKind kindOf(char lead) {
    return lead == kStx ? FrameKind::Request : (lead == kAck ? FrameKind::Ack : FrameKind::Nak);
}

} // namespace

// Sums byte 1 through ETX, without the lead byte, and compares the low 8 bits with two upper-case
// digits. ACK, "010000" and ETX add up to 0x124, so that frame must end in "24".
bool checksumHolds(const QByteArray& f) {
    const int n = static_cast<int>(f.size());
    if (n < 4 || f.at(n - 3) != kEtx) {
        return false;
    }
    unsigned sum = 0;
    for (int i = 1; i <= n - 3; ++i) {
        sum += static_cast<unsigned char>(f.at(i));
    }
    sum &= 0xFFu;
    return hexValue(f.at(n - 2)) == static_cast<int>(sum >> 4) &&
           hexValue(f.at(n - 1)) == static_cast<int>(sum & 0xF);
}

int stationOf(const QByteArray& f) {
    if (f.size() < 3) {
        return -1;
    }
    const int hi = hexValue(f.at(1));
    const int lo = hexValue(f.at(2));
    return hi < 0 || lo < 0 ? -1 : 16 * hi + lo;
}

// ---- FrameSplitter ------------------------------------------------------------------------

void FrameSplitter::feed(const QByteArray& bytes, int64_t nowUs) {
    if (bytes.isEmpty()) {
        idle(nowUs);
        return;
    }
    // Must run while lastByteUs_ still holds the previous chunk's time, or a frame cut off by a
    // long silence would run on into these bytes.
    idle(nowUs);
    for (const char b : bytes) {
        takeByte(b, nowUs);
    }
    lastByteUs_ = nowUs;
}

void FrameSplitter::idle(int64_t nowUs) {
    if (nowUs - lastByteUs_ <= gapUs_) {
        return;
    }
    if (state_ != State::Hunting) {
        endCurrent(FrameKind::Unframed); // cut short by the silence
    }
    flushGarbage();
}

void FrameSplitter::finish() {
    if (state_ != State::Hunting) {
        endCurrent(FrameKind::Unframed);
    }
    flushGarbage();
}

bool FrameSplitter::next(SplitFrame* out) {
    if (ready_.empty()) {
        return false;
    }
    *out = ready_.front();
    ready_.pop_front();
    return true;
}

void FrameSplitter::startFrame(FrameKind kind, char lead, int64_t nowUs) {
    // Stray bytes go out ahead of the frame, which keeps ready_ in stream order.
    flushGarbage();
    current_ = SplitFrame{kind, QByteArray(1, lead), nowUs, nowUs};
    checksumChars_ = 0;
    state_ = State::Body;
}

void FrameSplitter::endCurrent(FrameKind kind) {
    current_.kind = kind;
    if (kind == FrameKind::Unframed && !garbage_.bytes.isEmpty() &&
        garbage_.bytes.size() + current_.bytes.size() <= maxUnframedBytes_) {
        // Joins the bytes outside frames just before it.
        garbage_.bytes += current_.bytes;
        garbage_.endUs = current_.endUs;
    } else if (kind == FrameKind::Unframed) {
        flushGarbage();
        // Held, not queued: stray bytes that follow extend this chunk until something flushes it.
        garbage_ = current_;
    } else {
        ready_.push_back(current_);
    }
    current_ = SplitFrame();
    state_ = State::Hunting;
}

void FrameSplitter::flushGarbage() {
    if (!garbage_.bytes.isEmpty()) {
        garbage_.kind = FrameKind::Unframed;
        ready_.push_back(garbage_);
    }
    garbage_ = SplitFrame();
}

void FrameSplitter::takeByte(char b, int64_t nowUs) {
    if (state_ != State::Hunting && isLead(b)) {
        // A new frame begins before this one ended: this one was cut short.
        endCurrent(FrameKind::Unframed);
    }
    // Not an else: a lead byte that has just cut a frame short also opens the next. In STX 0 1
    // STX, three bytes go unframed and the fourth starts a request.
    if (state_ == State::Hunting) {
        if (isLead(b)) {
            startFrame(kindOf(b), b, nowUs);
            return;
        }
        if (garbage_.bytes.isEmpty()) {
            garbage_.startUs = nowUs;
        }
        garbage_.bytes.append(b);
        garbage_.endUs = nowUs;
        if (garbage_.bytes.size() >= maxUnframedBytes_) {
            flushGarbage();
        }
        return;
    }
    current_.bytes.append(b);
    current_.endUs = nowUs;
    // ETX itself is not counted. The checksum characters are not verified here;
    // ExchangePairer::add() does that.
    if (state_ == State::Body && b == kEtx) {
        state_ = State::Checksum;
    } else if (state_ == State::Checksum && ++checksumChars_ == 2) {
        endCurrent(current_.kind);
        return;
    }
    if (current_.bytes.size() > maxBytes_) {
        endCurrent(FrameKind::Unframed);
    }
}

// ---- ExchangePairer -----------------------------------------------------------------------

ExchangePairer::Seen ExchangePairer::add(const SplitFrame& f) {
    Seen seen;
    if (f.kind == FrameKind::Unframed) {
        ++unframedChunks_;
        unframedBytes_ += f.bytes.size();
        seen.role = Role::Unframed;
        return seen;
    }
    seen.checksumOk = checksumHolds(f.bytes);
    if (f.kind == FrameKind::Request) {
        // Counted before requestStation_ is overwritten, since the missing reply belongs to the
        // earlier request.
        if (waiting_) {
            ++stations_[requestStation_].noReplies;
            seen.previousUnanswered = true;
            seen.previousStation = requestStation_;
        }
        request_ = f;
        requestStation_ = stationOf(f.bytes);
        waiting_ = true;
        StationStats& st = stations_[requestStation_];
        ++st.requests;
        st.badChecksums += seen.checksumOk ? 0 : 1;
        seen.role = Role::Request;
        seen.station = requestStation_;
        return seen;
    }
    if (!waiting_) {
        ++orphans_;
        seen.role = Role::OrphanReply;
        seen.station = stationOf(f.bytes);
        return seen;
    }
    // One reply settles a request, so a further one counts as an orphan. It is booked under the
    // request's station, whatever station the reply names.
    waiting_ = false;
    StationStats& st = stations_[requestStation_];
    ++st.replies;
    st.naks += f.kind == FrameKind::Nak ? 1 : 0;
    st.badChecksums += seen.checksumOk ? 0 : 1;
    seen.role = Role::Reply;
    seen.station = requestStation_;
    // Bytes fed in one call share one time, so a request and reply from the same chunk give 0.
    seen.replyUs = std::max<int64_t>(f.startUs - request_.endUs, 0);
    st.replyUsTotal += seen.replyUs;
    st.replyUsMax = std::max(st.replyUsMax, seen.replyUs);
    const QByteArray& r = request_.bytes;
    // Characters 9 and 10 hold a hexadecimal count, at two reply characters each: "0A" gives 10 +
    // 2 * 10 = 30 bytes. An unreadable digit counts as 0.
    if (r.size() == 14 && r.mid(3, 2) == "51") {
        seen.expectedLength =
            10 + 2 * (16 * std::max(hexValue(r.at(9)), 0) + std::max(hexValue(r.at(10)), 0));
    } else {
        seen.expectedLength = 10;
    }
    return seen;
}

void ExchangePairer::finish() {
    // Clearing waiting_ keeps a second call from counting the same request again.
    if (waiting_) {
        ++stations_[requestStation_].noReplies;
        waiting_ = false;
    }
}

} // namespace talmo::capture
