// The serial port behind the Transport interface. QtSerialPort opens, locks,
// configures and closes the port; the bytes move through its descriptor with
// plain write, poll and read, so an exchange costs the request's write, the
// wait for the reply and its read(s), and nothing else: QSerialPort's own
// input and output go through its buffers and socket notifiers, which would
// add a poll before every write and a poll to drain input.
//
// The object must be created, used and destroyed on one thread, a QThread
// (QSerialPort makes a read notifier when it opens the port; on a thread
// without a Qt event dispatcher Qt warns "QSocketNotifier: Can only be used
// with threads started with QThread"). It needs no event loop.
#ifndef TALMO_HOST_SERIAL_TRANSPORT_H
#define TALMO_HOST_SERIAL_TRANSPORT_H

#include "link_timing.h"
#include "transport.h"

#include <QSerialPort>

#include <chrono>
#include <memory>

namespace talmo::host {

class SerialTransport : public Transport {
public:
    // rs485: switch the port into the kernel's RS-485 mode after opening it.
    SerialTransport(QString portName, SerialSettings settings, bool rs485);
    ~SerialTransport() override;

    bool open(QString* error) override;
    void close() override;
    bool isOpen() const override;
    IoStatus write(const QByteArray& bytes, int timeoutMs) override;
    IoStatus read(QByteArray& out, int maxBytes, int timeoutMs) override;
    // Drops what was read past the last reply and, unless the port was seen
    // empty less than one character time ago, what the port holds now.
    int discardInput() override;
    QString errorText() const override;

    // The outcome of the RS-485 switch at the last open: empty when it was not
    // asked for or worked, else a message for the user.
    QString openNote() const override { return rs485Note_; }

private:
    using SteadyTime = std::chrono::steady_clock::time_point;
    enum class Fill { Bytes, Empty, Lost };
    // One read of what the port holds into extra_ (never blocks).
    Fill fill();
    // Waits until the port has input or `timeoutMs` have passed.
    IoStatus waitReadable(int timeoutMs);
    // Moves at most maxBytes of extra_ to out; false when extra_ is empty.
    bool takeExtra(QByteArray& out, int maxBytes);
    IoStatus lost(int err);

    QString portName_;
    SerialSettings settings_;
    bool rs485_;
    QString rs485Note_;
    QString lastError_;
    std::unique_ptr<QSerialPort> port_;
    int fd_ = -1;
    // Bytes read from the port and not handed out yet: the rest of a read
    // that brought more than was asked for.
    QByteArray extra_;
    qsizetype extraFrom_ = 0;
    // When a read last found the port's input empty (it returned fewer bytes
    // than it asked for); valid while emptySeen_.
    SteadyTime emptyAt_{};
    bool emptySeen_ = false;
    std::chrono::microseconds characterTime_{0};
};

// Switches the open terminal `fd` into RS-485 mode (RTS high while sending),
// through TIOCSRS485. Returns empty on success, else why it did not work.
QString enableRs485(int fd);

} // namespace talmo::host

#endif
