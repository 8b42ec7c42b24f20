// The serial layer where the system is not a POSIX one (Windows): QSerialPort
// alone. The settings read back are what QSerialPort holds; there the
// driver refuses a setting it cannot carry out when it is set, and the
// refusal is reported as such.
#include "port_identity.h"
#include "serial_backend.h"

#include <QSerialPortInfo>

namespace talmo::tools {

std::unique_ptr<SerialBackend> makeBackend(IoBackend /*io*/, const SerialSettings& /*settings*/) {
    return makeQtBackend();
}

QSerialPort::StopBits qtStopBits(StopBits stopBits) {
    switch (stopBits) {
    case StopBits::OneAndHalf:
        return QSerialPort::OneAndHalfStop;
    case StopBits::Two:
        return QSerialPort::TwoStop;
    case StopBits::One:
        break;
    }
    return QSerialPort::OneStop;
}

StopBits stopBitsAsKept(StopBits stopBits) {
    return stopBits;
}

bool readBackSettings(QSerialPort& port, SerialSettings* kept, QString* /*error*/) {
    kept->baud = static_cast<int>(port.baudRate());
    kept->dataBits = static_cast<int>(port.dataBits());
    kept->parity = parityFromQt(port.parity());
    kept->stopBits = port.stopBits() == QSerialPort::TwoStop
                         ? StopBits::Two
                         : (port.stopBits() == QSerialPort::OneAndHalfStop ? StopBits::OneAndHalf
                                                                           : StopBits::One);
    return true;
}

QString openFailureReason(const QString& /*portName*/, const QString& qtReason) {
    return qtReason;
}

QString devicePathOf(const QString& portName) {
    return portName;
}

// QSerialPort opens the port exclusively here (the system allows one open).
PortClaim claimPort(const QString& /*portName*/) {
    return {};
}

bool claimHoldsPort(const PortClaim& /*claim*/, QSerialPort& /*port*/) {
    return true;
}

void keepExclusive(const PortClaim& /*claim*/) {}

void releasePort(PortClaim* /*claim*/) {}

QString deviceInstance(int /*fd*/) {
    return {};
}

PortIdentity identifyPort(int /*fd*/, const QString& path, const SystemRoots& /*roots*/) {
    // No descriptor to ask: QSerialPortInfo's ids for the name.
    PortIdentity id;
    const QSerialPortInfo info(path);
    if (info.hasVendorIdentifier() && info.hasProductIdentifier()) {
        id.kind = PortIdentity::Kind::Usb;
        id.vendorId = QStringLiteral("%1").arg(info.vendorIdentifier(), 4, 16, QLatin1Char('0'));
        id.productId = QStringLiteral("%1").arg(info.productIdentifier(), 4, 16, QLatin1Char('0'));
        id.serialNumber = info.serialNumber();
    }
    return id;
}

QString enableRs485(QSerialPort& /*port*/) {
    return QStringLiteral("the kernel RS-485 mode (TIOCSRS485) is not available on this system; "
                          "the port is used as it is");
}

} // namespace talmo::tools
