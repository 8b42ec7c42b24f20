// Cutting the byte stream of the line into request frames: STX, printable
// characters, ETX and two checksum characters. Bytes outside a frame are
// discarded; an STX inside a frame starts the frame afresh, so the reader
// resynchronises on the next STX after any garbage or a frame cut short.
#ifndef TALMO_PLCSIM_REQUEST_FRAMER_H
#define TALMO_PLCSIM_REQUEST_FRAMER_H

#include <QByteArray>
#include <QString>

#include <deque>

namespace talmo::sim {

class RequestFramer {
public:
    // Longest request taken: a "61" frame for 255 bytes is 14 + 510 = 524
    // bytes; anything longer without ETX is discarded.
    static constexpr int kMaxFrameBytes = 600;

    void feed(const char* data, int size);
    void feed(const QByteArray& bytes) { feed(bytes.constData(), static_cast<int>(bytes.size())); }
    // The oldest complete frame, if any.
    bool next(QByteArray* frame);
    // Bytes thrown away so far (outside frames, restarted or overlong frames).
    long discarded() const { return discarded_; }

private:
    enum class State { Hunting, Body, Checksum };
    State state_ = State::Hunting;
    QByteArray current_;
    int checksumChars_ = 0;
    std::deque<QByteArray> frames_;
    long discarded_ = 0;
};

// A frame for a trace line: control characters by name (<STX>, <ETX>,
// <ACK>, <NAK>), other non-printable bytes as <xx>.
QString describeBytes(const QByteArray& bytes);

} // namespace talmo::sim

#endif
