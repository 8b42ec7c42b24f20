#include "serial_transport.h"

#if defined(Q_OS_LINUX)
#include <linux/serial.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>
#endif

namespace talmo::host {

namespace {

QSerialPort::Parity toQt(Parity p) {
    switch (p) {
    case Parity::Even:
        return QSerialPort::EvenParity;
    case Parity::Odd:
        return QSerialPort::OddParity;
    case Parity::Mark:
        return QSerialPort::MarkParity;
    case Parity::Space:
        return QSerialPort::SpaceParity;
    case Parity::None:
        break;
    }
    return QSerialPort::NoParity;
}

QSerialPort::StopBits toQt(StopBits s) {
    switch (s) {
    case StopBits::Two:
        return QSerialPort::TwoStop;
    case StopBits::OneAndHalf:
        return QSerialPort::OneAndHalfStop;
    case StopBits::One:
        break;
    }
    return QSerialPort::OneStop;
}

// Errors after which the port is closed and reopened. A read or write error
// counts: an unplugged adapter or a closed pseudo-terminal shows as one, and
// waiting on such a port returns at once, so carrying on would spin. A port
// that is still there comes back at the next reopen.
bool isLinkGone(QSerialPort::SerialPortError e) {
    return e == QSerialPort::ResourceError || e == QSerialPort::DeviceNotFoundError ||
           e == QSerialPort::PermissionError || e == QSerialPort::NotOpenError ||
           e == QSerialPort::ReadError || e == QSerialPort::WriteError;
}

} // namespace

QString enableRs485(int fd) {
#if defined(Q_OS_LINUX) && defined(TIOCSRS485)
    struct serial_rs485 conf;
    std::memset(&conf, 0, sizeof conf);
    if (ioctl(fd, TIOCGRS485, &conf) < 0) {
        std::memset(&conf, 0, sizeof conf);
    }
    conf.flags |= SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
    conf.flags &= ~static_cast<__u32>(SER_RS485_RTS_AFTER_SEND);
    if (ioctl(fd, TIOCSRS485, &conf) < 0) {
        const int err = errno;
        return QStringLiteral("this adapter has no kernel RS-485 mode (TIOCSRS485: %1); the port "
                              "is used as it is. Adapters that switch direction by themselves "
                              "need no --rs485")
            .arg(QString::fromLocal8Bit(std::strerror(err)));
    }
    return {};
#else
    Q_UNUSED(fd);
    return QStringLiteral("the kernel RS-485 mode (TIOCSRS485) is not available on this system; "
                          "the port is used as it is");
#endif
}

SerialTransport::SerialTransport(QString portName, SerialSettings settings, bool rs485)
    : portName_(std::move(portName)), settings_(settings), rs485_(rs485) {}

SerialTransport::~SerialTransport() {
    SerialTransport::close(); // no dispatch during destruction
}

bool SerialTransport::open(QString* error) {
    close();
    port_ = std::make_unique<QSerialPort>();
    // A path is taken as it is (symbolic links such as /dev/serial/by-id/...
    // included); QSerialPort resolves bare names such as ttyUSB0 itself.
    port_->setPortName(portName_);
    if (!port_->open(QIODevice::ReadWrite)) {
        lastError_ = port_->errorString();
        *error = QStringLiteral("cannot open the port %1: %2").arg(portName_, lastError_);
        port_.reset();
        return false;
    }
    const bool configured =
        port_->setBaudRate(settings_.baud) &&
        port_->setDataBits(static_cast<QSerialPort::DataBits>(settings_.dataBits)) &&
        port_->setParity(toQt(settings_.parity)) && port_->setStopBits(toQt(settings_.stopBits)) &&
        port_->setFlowControl(QSerialPort::NoFlowControl);
    if (!configured) {
        lastError_ = port_->errorString();
        *error = QStringLiteral("cannot set %1 on the port %2: %3")
                     .arg(settings_.describe(), portName_, lastError_);
        port_.reset();
        return false;
    }
    rs485Note_.clear();
    if (rs485_) {
        rs485Note_ = enableRs485(static_cast<int>(port_->handle()));
    }
    port_->clear(QSerialPort::AllDirections);
    port_->clearError();
    return true;
}

void SerialTransport::close() {
    if (port_) {
        port_->close();
        port_.reset();
    }
}

bool SerialTransport::isOpen() const {
    return port_ && port_->isOpen();
}

bool SerialTransport::lostNow() {
    if (!port_) {
        return true;
    }
    const QSerialPort::SerialPortError e = port_->error();
    if (isLinkGone(e)) {
        lastError_ = port_->errorString();
        return true;
    }
    if (e != QSerialPort::NoError) {
        port_->clearError();
    }
    return false;
}

IoStatus SerialTransport::write(const QByteArray& bytes, int timeoutMs) {
    if (!isOpen()) {
        return IoStatus::Lost;
    }
    if (port_->write(bytes) != bytes.size()) {
        return lostNow() ? IoStatus::Lost : IoStatus::TimedOut;
    }
    while (port_->bytesToWrite() > 0) {
        if (!port_->waitForBytesWritten(timeoutMs)) {
            return lostNow() ? IoStatus::Lost : IoStatus::TimedOut;
        }
    }
    return IoStatus::Ok;
}

IoStatus SerialTransport::read(QByteArray& out, int maxBytes, int timeoutMs) {
    if (!isOpen()) {
        return IoStatus::Lost;
    }
    if (port_->bytesAvailable() == 0 && timeoutMs > 0) {
        if (!port_->waitForReadyRead(timeoutMs)) {
            if (lostNow()) {
                return IoStatus::Lost;
            }
            if (port_->bytesAvailable() == 0) {
                return IoStatus::TimedOut;
            }
        }
    }
    if (port_->bytesAvailable() == 0) {
        // Without waiting, an unplugged adapter shows only as an error.
        return lostNow() ? IoStatus::Lost : IoStatus::TimedOut;
    }
    out.append(port_->read(maxBytes));
    return IoStatus::Ok;
}

int SerialTransport::discardInput() {
    if (!isOpen()) {
        return 0;
    }
    // What the port has already taken in, and what the kernel still holds.
    int dropped = static_cast<int>(port_->bytesAvailable());
    port_->readAll();
    if (port_->waitForReadyRead(0)) {
        dropped += static_cast<int>(port_->bytesAvailable());
        port_->readAll();
    }
    lostNow();
    return dropped;
}

QString SerialTransport::errorText() const {
    return lastError_.isEmpty() && port_ ? port_->errorString() : lastError_;
}

} // namespace talmo::host
