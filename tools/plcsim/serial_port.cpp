/*
 * Opens a serial device and sets its line parameters through termios. The rate and data bits are
 * checked before the device is touched; after that, a failed step closes the descriptor and
 * returns -1. The settings are read, changed in a local termios and applied with a single
 * tcsetattr, so the order of the edits in between matters only where flags are cleared before
 * being set.
 */
#include "serial_port.h"

#include <QByteArray>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace talmo::sim {

namespace {

// The termios constant of a rate, or B0 when the system has none.
speed_t speedOf(int baud) {
    // Rates above 38400 are compiled in only where the system defines their constant.
    switch (baud) {
    case 50:
        return B50;
    case 75:
        return B75;
    case 110:
        return B110;
    case 134:
        return B134;
    case 150:
        return B150;
    case 200:
        return B200;
    case 300:
        return B300;
    case 600:
        return B600;
    case 1200:
        return B1200;
    case 1800:
        return B1800;
    case 2400:
        return B2400;
    case 4800:
        return B4800;
    case 9600:
        return B9600;
    case 19200:
        return B19200;
    case 38400:
        return B38400;
#ifdef B57600
    case 57600:
        return B57600;
#endif
#ifdef B115200
    case 115200:
        return B115200;
#endif
#ifdef B230400
    case 230400:
        return B230400;
#endif
#ifdef B460800
    case 460800:
        return B460800;
#endif
#ifdef B500000
    case 500000:
        return B500000;
#endif
#ifdef B576000
    case 576000:
        return B576000;
#endif
#ifdef B921600
    case 921600:
        return B921600;
#endif
#ifdef B1000000
    case 1000000:
        return B1000000;
#endif
#ifdef B1152000
    case 1152000:
        return B1152000;
#endif
#ifdef B1500000
    case 1500000:
        return B1500000;
#endif
#ifdef B2000000
    case 2000000:
        return B2000000;
#endif
#ifdef B2500000
    case 2500000:
        return B2500000;
#endif
#ifdef B3000000
    case 3000000:
        return B3000000;
#endif
#ifdef B3500000
    case 3500000:
        return B3500000;
#endif
#ifdef B4000000
    case 4000000:
        return B4000000;
#endif
    // B0 asks termios to hang up rather than naming a usable rate, so it can stand for "none";
    // openSerialPort refuses it before opening.
    default:
        return B0;
    }
}

// The caller has already limited dataBits to 5..8, so the default case stands for 8 alone.
tcflag_t sizeFlag(int dataBits) {
    switch (dataBits) {
    case 5:
        return CS5;
    case 6:
        return CS6;
    case 7:
        return CS7;
    default:
        return CS8;
    }
}

QString systemError(const QString& what) {
    return QStringLiteral("%1: %2").arg(what, QString::fromLocal8Bit(std::strerror(errno)));
}

} // namespace

int openSerialPort(const QString& path, const tools::SerialSettings& line, QString* error) {
    const speed_t speed = speedOf(line.baud);
    if (speed == B0) {
        *error = QStringLiteral("baud rate %1 is not supported by this system").arg(line.baud);
        return -1;
    }
    if (line.dataBits < 5 || line.dataBits > 8) {
        *error = QStringLiteral("unsupported framing %1").arg(line.framing());
        return -1;
    }
    const QByteArray name = path.toLocal8Bit();
    // O_NOCTTY keeps the port from becoming the process's controlling terminal, and O_CLOEXEC
    // keeps it from programs started later. The descriptor stays non-blocking after the return.
    const int fd = open(name.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = systemError(QStringLiteral("cannot open %1").arg(path));
        return -1;
    }
    // The message comes first, since close may change errno.
    const auto fail = [&](const QString& what) {
        *error = systemError(what);
        close(fd);
        return -1;
    };
    if (!isatty(fd)) {
        // Set by hand so that the message ends with the text for "not a terminal", whatever isatty
        // left in errno.
        errno = ENOTTY;
        return fail(QStringLiteral("%1 is not a serial port").arg(path));
    }
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) {
        return fail(QStringLiteral("cannot read the settings of %1").arg(path));
    }
    cfmakeraw(&tio);
    // The settings start from what the device had, so old size, parity and stop bits must go
    // first. CSIZE is a mask of several bits: or-ing CS7 onto a leftover CS8 would not give seven
    // bits.
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB);
#ifdef CMSPAR
    tio.c_cflag &= ~static_cast<tcflag_t>(CMSPAR);
#endif
    // CLOCAL ignores the modem control lines, so a missing carrier does not matter; CREAD enables
    // the receiver.
    tio.c_cflag |= sizeFlag(line.dataBits) | CREAD | CLOCAL;
    using tools::Parity;
    // With CMSPAR available, mark gives PARENB, PARODD and CMSPAR, space the same without PARODD;
    // even parity is PARENB alone.
    if (line.parity != Parity::None) {
        tio.c_cflag |= PARENB;
        // Mark and space: the parity bit is fixed, odd for mark.
        if (line.parity == Parity::Odd || line.parity == Parity::Mark) {
            tio.c_cflag |= PARODD;
        }
#ifdef CMSPAR
        if (line.parity == Parity::Mark || line.parity == Parity::Space) {
            tio.c_cflag |= CMSPAR;
        }
#endif
    }
    // termios has no 1.5 stop bits: with 5 data bits, two stop bits are sent
    // as 1.5 by the UART.
    if (line.stopBits != tools::StopBits::One) {
        tio.c_cflag |= CSTOPB;
    }
#ifdef CRTSCTS
    // Hardware flow control left on by an earlier user could hold back output until the other end
    // raises CTS.
    tio.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
#endif
    // With both at 0, a read never waits for input, whatever amount is there.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    // These only fill in tio; the device changes at tcsetattr.
    if (cfsetispeed(&tio, speed) != 0 || cfsetospeed(&tio, speed) != 0) {
        return fail(QStringLiteral("cannot set %1 baud on %2").arg(line.baud).arg(path));
    }
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        return fail(QStringLiteral("cannot configure %1").arg(path));
    }
    // Drops bytes received or still queued under the earlier settings, so the caller does not read
    // them as input at the new rate.
    tcflush(fd, TCIOFLUSH);
    return fd;
}

} // namespace talmo::sim
