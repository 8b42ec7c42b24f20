// Inside the serial layer: how bytes move once the port is open (the
// back ends), and what depends on the system (reading the settings back,
// the RS-485 switch). serial_platform_posix.cpp holds the POSIX side of the
// latter; serial_platform_portable.cpp stands in for it elsewhere.
#ifndef TALMO_TOOLS_SERIAL_BACKEND_H
#define TALMO_TOOLS_SERIAL_BACKEND_H

#include "line_options.h"
#include "link_io.h"
#include "serial_link.h"

#include <QSerialPort>

#include <memory>

namespace talmo::tools {

class SerialBackend {
public:
    virtual ~SerialBackend() = default;
    // The port has been opened and configured; from now on its bytes move
    // through this back end until detach().
    virtual void attach(QSerialPort& port) = 0;
    virtual void detach() = 0;
    virtual IoStatus write(const QByteArray& bytes, int timeoutMs) = 0;
    virtual IoStatus read(QByteArray& out, int maxBytes, int timeoutMs) = 0;
    virtual int discardInput() = 0;
    // Why the link was lost; empty when no I/O failed.
    virtual QString lastError() const = 0;
    virtual int descriptor() const { return -1; }
};

// QSerialPort's own reads and writes (serial_io_qt.cpp).
std::unique_ptr<SerialBackend> makeQtBackend();
// write, poll and read on the descriptor (serial_io_posix.cpp, POSIX only).
std::unique_ptr<SerialBackend> makePosixBackend(const SerialSettings& settings);
// The chosen back end for a line of these settings; io must be available
// (ioBackendAvailable).
std::unique_ptr<SerialBackend> makeBackend(IoBackend io, const SerialSettings& settings);

// Parity in QSerialPort's terms and back (serial_link.cpp).
QSerialPort::Parity qtParity(Parity parity);
Parity parityFromQt(QSerialPort::Parity parity);

// The stop bits to ask QSerialPort for. termios has no 1.5 stop bits: on
// POSIX systems 1.5 is asked as two, which a UART sends as 1.5 with 5 data
// bits.
QSerialPort::StopBits qtStopBits(StopBits stopBits);
// What the port shows when it kept `stopBits`.
StopBits stopBitsAsKept(StopBits stopBits);

// Reads the settings in force from the open port's driver (termios on POSIX
// systems, the rate as the kernel holds it on Linux). False with *error set
// when they cannot be read.
bool readBackSettings(QSerialPort& port, SerialSettings* kept, QString* error);

// Why the port could not be opened, in more words than QSerialPort's where
// the system can tell: "it is not a serial port" for a file or another
// device. `qtReason` is QSerialPort's error text.
QString openFailureReason(const QString& portName, const QString& qtReason);

// The device a port name stands for, as QSerialPort opens it: a path as it
// is, a bare name such as ttyUSB0 under /dev.
QString devicePathOf(const QString& portName);

// The port taken for this program alone, before QSerialPort opens it: the
// device opened once more and an advisory lock (flock) held on that
// descriptor while the port is in use. The lock is on the device, so it holds
// whatever path leads there (/dev/ttyUSB0 and its /dev/serial/by-id/ link),
// and it holds for root too, which the kernel's exclusive mode (TIOCEXCL)
// lets through.
// (PortClaim is declared in serial_link.h, which holds one.)
PortClaim claimPort(const QString& portName);
// True when QSerialPort's descriptor is the device the claim holds (the path
// may have been pointed elsewhere between the two opens); true where there
// is no claim.
bool claimHoldsPort(const PortClaim& claim, QSerialPort& port);
// Once QSerialPort has the port open: no further open of the device but by
// root (TIOCEXCL; QSerialPort asks for it too, this does not rely on it).
void keepExclusive(const PortClaim& claim);
// Lets the port go: exclusive mode off, lock released.
void releasePort(PortClaim* claim);

// Switches the open port into RS-485 mode (RTS high while sending), through
// TIOCSRS485 on Linux. Returns empty on success, else why it did not work.
QString enableRs485(QSerialPort& port);

} // namespace talmo::tools

#endif
