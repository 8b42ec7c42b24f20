// A link as the tools use it: a byte pipe with time-outs. The serial port
// (serial_link.h) implements it for real use; tests put in their own.
#ifndef TALMO_TOOLS_LINK_IO_H
#define TALMO_TOOLS_LINK_IO_H

#include <QByteArray>
#include <QString>

#include <chrono>
#include <thread>

namespace talmo::tools {

enum class IoStatus {
    Ok,       // bytes moved (a read may still have returned fewer than asked)
    TimedOut, // nothing moved within the time-out
    Lost,     // the link is gone (adapter unplugged, pseudo-terminal closed)
};

class Transport {
public:
    virtual ~Transport() = default;

    virtual bool open(QString* error) = 0;
    virtual void close() = 0;
    virtual bool isOpen() const = 0;

    // Hands all bytes to the link, waiting at most timeoutMs for them to leave
    // the host's buffers; on TimedOut, what had not left by then is dropped.
    virtual IoStatus write(const QByteArray& bytes, int timeoutMs) = 0;
    // Appends at most maxBytes received bytes to out. Returns at once when
    // bytes are waiting; otherwise waits at most timeoutMs (0: does not wait)
    // for the next ones.
    virtual IoStatus read(QByteArray& out, int maxBytes, int timeoutMs) = 0;
    // Drops the bytes received so far; returns how many there were.
    virtual int discardInput() = 0;
    // Lets `us` microseconds pass without looking at the line: the rest of a
    // reply that has begun cannot come sooner than its time on the wire, and
    // every look before then is a wake-up for a byte or two. Links whose
    // time is not the system's (tests) pass their own time.
    virtual void hold(long long us) {
        if (us > 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(us));
        }
    }

    // The last error in words, for messages.
    virtual QString errorText() const = 0;
    // Something the user should know about the last open (a setting the
    // adapter did not take); empty when there is nothing to say.
    virtual QString openNote() const { return {}; }
    // After a failed open: why a device that was there was refused (another
    // program has it, or it is not the device the first open found); empty
    // when the open failed for want of a device. A host waiting for its port
    // tells a refusal; a missing device it waits for quietly.
    virtual QString refusal() const { return {}; }
};

} // namespace talmo::tools

#endif
