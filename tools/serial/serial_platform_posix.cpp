// The serial layer's POSIX side: the settings read back from the terminal
// driver, what a failed open was, and the RS-485 switch.
#include "serial_backend.h"

#include <QSerialPortInfo>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#if defined(__linux__)
// termios2 holds the rate as a number, custom rates included; glibc's
// <termios.h> would clash with these kernel definitions.
#include <asm/termbits.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#else
#include <termios.h>
#endif

namespace talmo::tools {

namespace {

struct LineFlags {
    unsigned long cflag = 0;
    long long baud = 0;
};

bool readFlags(int fd, LineFlags* flags) {
#if defined(__linux__)
    struct termios2 tio {};
    if (::ioctl(fd, TCGETS2, &tio) != 0) {
        return false;
    }
    flags->cflag = tio.c_cflag;
    flags->baud = tio.c_ospeed;
#else
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) {
        return false;
    }
    flags->cflag = tio.c_cflag;
    // The BSDs and macOS keep the rate itself in speed_t.
    flags->baud = static_cast<long long>(::cfgetospeed(&tio));
#endif
    return true;
}

int dataBitsOf(unsigned long cflag) {
    switch (cflag & CSIZE) {
    case CS5:
        return 5;
    case CS6:
        return 6;
    case CS7:
        return 7;
    default:
        return 8;
    }
}

Parity parityOf(unsigned long cflag) {
    if ((cflag & PARENB) == 0) {
        return Parity::None;
    }
    const bool odd = (cflag & PARODD) != 0;
#if defined(CMSPAR)
    if ((cflag & CMSPAR) != 0) {
        return odd ? Parity::Mark : Parity::Space;
    }
#endif
    return odd ? Parity::Odd : Parity::Even;
}

} // namespace

std::unique_ptr<SerialBackend> makeBackend(IoBackend io, const SerialSettings& settings) {
    if (io == IoBackend::Posix) {
        return makePosixBackend(settings);
    }
    return makeQtBackend();
}

QSerialPort::StopBits qtStopBits(StopBits stopBits) {
    return stopBits == StopBits::One ? QSerialPort::OneStop : QSerialPort::TwoStop;
}

StopBits stopBitsAsKept(StopBits stopBits) {
    return stopBits == StopBits::One ? StopBits::One : StopBits::Two;
}

bool readBackSettings(QSerialPort& port, SerialSettings* kept, QString* error) {
    LineFlags flags;
    if (!readFlags(static_cast<int>(port.handle()), &flags)) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    kept->baud = static_cast<int>(flags.baud);
    kept->dataBits = dataBitsOf(flags.cflag);
    kept->parity = parityOf(flags.cflag);
    kept->stopBits = (flags.cflag & CSTOPB) != 0 ? StopBits::Two : StopBits::One;
    return true;
}

QString openFailureReason(const QString& portName, const QString& qtReason) {
    // QSerialPort's reasons for a file or another device are the ioctl's
    // ("Inappropriate ioctl for device"): say what that means. Only a device
    // that did not open is opened here, so no line of a real port moves.
    const QString path = QSerialPortInfo(portName).systemLocation();
    const QByteArray name = (path.isEmpty() ? portName : path).toLocal8Bit();
    const int fd = ::open(name.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return QString::fromLocal8Bit(std::strerror(errno));
    }
    const bool terminal = ::isatty(fd) == 1;
    ::close(fd);
    return terminal ? qtReason : QStringLiteral("it is not a serial port (%1)").arg(qtReason);
}

QString enableRs485(QSerialPort& port) {
#if defined(__linux__) && defined(TIOCSRS485)
    const int fd = static_cast<int>(port.handle());
    struct serial_rs485 conf;
    std::memset(&conf, 0, sizeof conf);
    if (::ioctl(fd, TIOCGRS485, &conf) < 0) {
        std::memset(&conf, 0, sizeof conf);
    }
    conf.flags |= SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
    conf.flags &= ~static_cast<__u32>(SER_RS485_RTS_AFTER_SEND);
    if (::ioctl(fd, TIOCSRS485, &conf) < 0) {
        const int err = errno;
        return QStringLiteral("this adapter has no kernel RS-485 mode (TIOCSRS485: %1); the port "
                              "is used as it is. Adapters that switch direction by themselves "
                              "need no --rs485")
            .arg(QString::fromLocal8Bit(std::strerror(err)));
    }
    return {};
#else
    Q_UNUSED(port);
    return QStringLiteral("the kernel RS-485 mode (TIOCSRS485) is not available on this system; "
                          "the port is used as it is");
#endif
}

} // namespace talmo::tools
