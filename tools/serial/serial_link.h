// The serial port behind the Transport interface, one implementation for
// both tools. QtSerialPort opens, locks, configures and closes the port; after
// configuring it the settings are read back from the port, and a port that
// did not keep them is refused (a Linux pseudo-terminal, for one, keeps only
// 8 data bits and no parity). The bytes then move through one of two back
// ends (line_options.h, IoBackend):
//   posix: plain write, poll and read on the port's descriptor, so an
//     exchange costs the request's write, the wait for the reply and its
//     read(s), and nothing else (QSerialPort's own I/O would add a poll
//     before every write and a poll to drain input);
//   qt: QSerialPort's write/waitForBytesWritten and waitForReadyRead/read,
//     no descriptor, wherever QtSerialPort runs.
//
// A port is this program's alone while it is open (serial_backend.h,
// PortClaim): another program that has it, or opens it meanwhile, is told
// "in use by another program". The device behind the port at the first open
// is remembered (port_identity.h); a later open that finds another device
// behind the same path refuses it, and the port stays closed.
//
// The object must be created, used and destroyed on one thread, a QThread
// (QSerialPort makes a read notifier when it opens the port; on a thread
// without a Qt event dispatcher Qt warns "QSocketNotifier: Can only be used
// with threads started with QThread"). It needs no event loop.
#ifndef TALMO_TOOLS_SERIAL_LINK_H
#define TALMO_TOOLS_SERIAL_LINK_H

#include "line_options.h"
#include "link_io.h"
#include "port_identity.h"

#include <memory>

class QSerialPort;

namespace talmo::tools {

class SerialBackend;

// The port held for this program alone (serial_backend.h).
struct PortClaim {
    // The descriptor holding the lock; -1 when the device did not open here
    // (QSerialPort then says why) or the system has no such locks.
    int fd = -1;
    // Another program has the port (its lock, or its exclusive mode).
    bool inUse = false;
    // The device is a terminal. Only a terminal is locked: a file or another
    // device (/dev/null) is no port, and any program may have it open.
    bool terminal = false;
};

class SerialTransport : public Transport {
public:
    // rs485: switch the port into the kernel's RS-485 mode after opening it.
    SerialTransport(QString portName, SerialSettings settings, bool rs485,
                    IoBackend io = defaultIoBackend());
    ~SerialTransport() override;
    SerialTransport(const SerialTransport&) = delete;
    SerialTransport& operator=(const SerialTransport&) = delete;

    // Opens and configures the port and reads its settings back. On failure
    // *error is a whole sentence: "cannot open the port P: why", "the port P
    // is in use by another program", "the port P now leads to another device
    // (...)", "cannot set 7 data bits on the port P: why" or "the port P does
    // not keep 7 data bits (it has 8)"; errorText() then gives the why alone.
    bool open(QString* error) override;
    void close() override;
    bool isOpen() const override;
    IoStatus write(const QByteArray& bytes, int timeoutMs) override;
    IoStatus read(QByteArray& out, int maxBytes, int timeoutMs) override;
    // Drops what was read past the last reply and what the port holds now
    // (the posix back end skips asking the port when it was seen empty less
    // than one character time ago).
    int discardInput() override;
    QString errorText() const override;

    // The outcome of the RS-485 switch at the last open: empty when it was not
    // asked for or worked, else a message for the user.
    QString openNote() const override { return rs485Note_; }
    // After a failed open: why a device that is there was refused (in use by
    // another program, or another device than the first open's); empty
    // otherwise.
    QString refusal() const override { return refusal_; }

    IoBackend backend() const { return io_; }
    // True when the last open failed at the device itself (missing, busy,
    // not a serial port), not at its settings.
    bool deviceOpenFailed() const { return deviceOpenFailed_; }
    // True when the last open failed because another program has the port.
    bool inUse() const { return inUse_; }
    // The device found at the first open (Unknown before it).
    const PortIdentity& identity() const { return identity_; }
    // How the device's identity is found (identifyPort unless tests say).
    void setIdentifier(PortIdentifier identifier) { identifier_ = std::move(identifier); }
    // The posix back end's descriptor while the port is open, for a caller
    // that waits on it with other descriptors; -1 otherwise.
    int descriptor() const;

private:
    // Sets the line; empty when the port took and kept it, else why not.
    QString configure();
    // Reads the settings back: empty when the port kept them, else what it
    // did not keep.
    QString notKept();
    // Fails the open in progress with `sentence`, releasing the port.
    bool refuse(QString* error, const QString& sentence);

    QString portName_;
    SerialSettings settings_;
    bool rs485_;
    IoBackend io_;
    QString rs485Note_;
    QString lastError_;
    bool deviceOpenFailed_ = false;
    bool inUse_ = false;
    QString refusal_;
    PortIdentifier identifier_;
    PortIdentity identity_;
    bool identified_ = false;
    // The device node last refused as another device, and why: while the
    // path still leads to that same node, a reopen refuses it again at the
    // cost of one fstat, without looking through the system for its holder.
    QString refusedInstance_;
    QString refusedSentence_;
    QString refusedReason_;
    PortClaim claim_;
    std::unique_ptr<QSerialPort> port_;
    std::unique_ptr<SerialBackend> backend_;
};

// What differs between the settings asked for and those the port kept, e.g.
// "7 data bits (it has 8), even parity (it has none)"; empty when it kept
// them all. 1.5 stop bits are asked of termios as two (see serial_backend.h).
QString settingsNotKept(const SerialSettings& wanted, const SerialSettings& kept);

} // namespace talmo::tools

#endif
