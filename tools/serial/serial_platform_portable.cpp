// The serial layer where the system is not a POSIX one (Windows): QSerialPort
// alone. The settings read back are what QSerialPort holds; there the
// driver refuses a setting it cannot carry out when it is set, and the
// refusal is reported as such.
#include "serial_backend.h"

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

QString enableRs485(QSerialPort& /*port*/) {
    return QStringLiteral("the kernel RS-485 mode (TIOCSRS485) is not available on this system; "
                          "the port is used as it is");
}

} // namespace talmo::tools
