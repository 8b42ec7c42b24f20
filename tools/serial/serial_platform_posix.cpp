// The serial layer's POSIX side: the settings read back from the terminal
// driver, what a failed open was, and the RS-485 switch.
#include "serial_backend.h"

#include <QFile>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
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
#include <sys/ioctl.h>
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
    const QByteArray name = QFile::encodeName(devicePathOf(portName));
    const int fd = ::open(name.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return QString::fromLocal8Bit(std::strerror(errno));
    }
    const bool terminal = ::isatty(fd) == 1;
    ::close(fd);
    return terminal ? qtReason : QStringLiteral("it is not a serial port (%1)").arg(qtReason);
}

QString devicePathOf(const QString& portName) {
    const bool path = portName.startsWith(QLatin1Char('/')) ||
                      portName.startsWith(QLatin1String("./")) ||
                      portName.startsWith(QLatin1String("../"));
    return path ? portName : QStringLiteral("/dev/") + portName;
}

PortClaim claimPort(const QString& portName) {
    PortClaim claim;
    const QByteArray name = QFile::encodeName(devicePathOf(portName));
    // Opening a terminal raises its modem lines as QSerialPort's open does
    // right after; nothing is read, written or set here.
    const int fd = ::open(name.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        claim.inUse = errno == EBUSY; // held in exclusive mode
        return claim;
    }
    claim.terminal = ::isatty(fd) == 1;
    if (!claim.terminal) {
        claim.fd = fd; // QSerialPort's open says that it is no serial port
        return claim;
    }
    int locked = 0;
    do {
        locked = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0 && errno == EWOULDBLOCK) {
        ::close(fd);
        claim.inUse = true;
        return claim;
    }
    claim.fd = fd; // a file system without locks (ENOLCK) still opens
    return claim;
}

bool claimHoldsPort(const PortClaim& claim, QSerialPort& port) {
    struct stat held {};
    struct stat opened {};
    if (claim.fd < 0) {
        return true;
    }
    return ::fstat(claim.fd, &held) == 0 &&
           ::fstat(static_cast<int>(port.handle()), &opened) == 0 && held.st_dev == opened.st_dev &&
           held.st_ino == opened.st_ino && held.st_rdev == opened.st_rdev;
}

void keepExclusive(const PortClaim& claim) {
#if defined(TIOCEXCL)
    if (claim.fd >= 0 && ::isatty(claim.fd) == 1) {
        ::ioctl(claim.fd, TIOCEXCL);
    }
#else
    Q_UNUSED(claim);
#endif
}

void releasePort(PortClaim* claim) {
    if (claim->fd < 0) {
        return;
    }
#if defined(TIOCNXCL)
    // A pseudo-terminal outlives this open: its next user must get in.
    if (::isatty(claim->fd) == 1) {
        ::ioctl(claim->fd, TIOCNXCL);
    }
#endif
    ::close(claim->fd); // and with it the lock
    claim->fd = -1;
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
