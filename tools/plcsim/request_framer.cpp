/*
 * Splits a byte stream into frames with a three-state machine and renders bytes for traces. State
 * and partial frame survive between feed calls, so a frame may arrive in pieces; finished ones
 * queue until next takes them, oldest first.
 */
#include "request_framer.h"

#include "plc_model.h"

namespace talmo::sim {

void RequestFramer::feed(const char* data, int size) {
    for (int i = 0; i < size; ++i) {
        const char c = data[i];
        // Tested before the state, so an STX restarts the frame even where a checksum character is
        // due.
        if (c == kStx) {
            // A new frame begins; whatever was collected is lost.
            discarded_ += current_.size();
            current_.clear();
            current_.append(c);
            state_ = State::Body;
            continue;
        }
        switch (state_) {
        case State::Hunting:
            ++discarded_;
            break;
        case State::Body:
            current_.append(c);
            if (c == kEtx) {
                state_ = State::Checksum;
                checksumChars_ = 0;
            } else if (current_.size() > kMaxFrameBytes) {
                // Reached at the 601st byte if it is not ETX: all 601 count as discarded, and the
                // rest is skipped up to the next STX.
                discarded_ += current_.size();
                current_.clear();
                state_ = State::Hunting;
            }
            break;
        case State::Checksum:
            // Both characters are taken unchecked; the checksum is not verified here.
            current_.append(c);
            if (++checksumChars_ == 2) {
                frames_.push_back(current_);
                current_.clear();
                state_ = State::Hunting;
            }
            break;
        }
    }
}

bool RequestFramer::next(QByteArray* frame) {
    if (frames_.empty()) {
        return false;
    }
    *frame = frames_.front();
    frames_.pop_front();
    return true;
}

QString describeBytes(const QByteArray& bytes) {
    QString out;
    for (const char ch : bytes) {
        // Unsigned, so that 0xFF prints as <ff> rather than as a negative number.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case 0x02:
            out += QLatin1String("<STX>");
            break;
        case 0x03:
            out += QLatin1String("<ETX>");
            break;
        case 0x06:
            out += QLatin1String("<ACK>");
            break;
        case 0x15:
            out += QLatin1String("<NAK>");
            break;
        default:
            if (c >= 0x20 && c < 0x7F) {
                out += QLatin1Char(static_cast<char>(c));
            } else {
                out += QStringLiteral("<%1>").arg(c, 2, 16, QLatin1Char('0'));
            }
        }
    }
    return out;
}

} // namespace talmo::sim
