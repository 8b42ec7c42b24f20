#include "serial_transport.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#if defined(Q_OS_LINUX)
#include <linux/serial.h>
#include <sys/ioctl.h>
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

// One read takes at most this much; a read that brings less has emptied the
// port's input.
constexpr size_t kReadChunk = 4096;

using Steady = std::chrono::steady_clock;

// Milliseconds from now to `deadline`, rounded up, at least 0.
int msUntil(Steady::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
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
    : portName_(std::move(portName)), settings_(settings), rs485_(rs485) {
    characterTime_ = std::chrono::microseconds(std::max<long long>(1, wireTimeUs(settings_, 1)));
}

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
    lastError_.clear();
    fd_ = static_cast<int>(port_->handle());
    // QSerialPort opens the port non-blocking; the loop relies on it.
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) == 0) {
        ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    }
    extra_.clear();
    extraFrom_ = 0;
    emptySeen_ = false;
    return true;
}

void SerialTransport::close() {
    fd_ = -1;
    extra_.clear();
    extraFrom_ = 0;
    emptySeen_ = false;
    if (port_) {
        port_->close();
        port_.reset();
    }
}

bool SerialTransport::isOpen() const {
    return fd_ >= 0;
}

IoStatus SerialTransport::lost(int err) {
    lastError_ = err != 0 ? QString::fromLocal8Bit(std::strerror(err))
                          : QStringLiteral("the device hung up");
    return IoStatus::Lost;
}

IoStatus SerialTransport::write(const QByteArray& bytes, int timeoutMs) {
    if (!isOpen()) {
        return IoStatus::Lost;
    }
    const Steady::time_point deadline = Steady::now() + std::chrono::milliseconds(timeoutMs);
    const char* next = bytes.constData();
    size_t left = static_cast<size_t>(bytes.size());
    while (left > 0) {
        // Usually one call: the port's output buffer takes a whole request.
        const ssize_t n = ::write(fd_, next, left);
        if (n > 0) {
            next += n;
            left -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            return lost(errno);
        }
        // The output buffer is full: wait until it takes more.
        pollfd p{fd_, POLLOUT, 0};
        const int ready = ::poll(&p, 1, msUntil(deadline));
        if (ready == 0) {
            return IoStatus::TimedOut;
        }
        if (ready < 0 && errno != EINTR) {
            return lost(errno);
        }
        if (ready > 0 && (p.revents & POLLOUT) == 0) {
            return lost(0); // POLLHUP, POLLERR or POLLNVAL
        }
    }
    return IoStatus::Ok;
}

IoStatus SerialTransport::waitReadable(int timeoutMs) {
    const Steady::time_point deadline = Steady::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        pollfd p{fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, msUntil(deadline));
        if (ready > 0) {
            // A hang-up with input left still reads the input first.
            return (p.revents & POLLIN) != 0 ? IoStatus::Ok : lost(0);
        }
        if (ready == 0) {
            return IoStatus::TimedOut;
        }
        if (errno != EINTR) {
            return lost(errno);
        }
    }
}

SerialTransport::Fill SerialTransport::fill() {
    char buffer[kReadChunk];
    for (;;) {
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n > 0) {
            if (extraFrom_ >= extra_.size()) {
                extra_.resize(0);
                extraFrom_ = 0;
            }
            extra_.append(buffer, static_cast<qsizetype>(n));
            emptySeen_ = static_cast<size_t>(n) < sizeof buffer;
            emptyAt_ = Steady::now();
            return Fill::Bytes;
        }
        // With the VMIN 0 and VTIME 0 that QSerialPort sets, an empty port
        // reads 0 bytes; without them, EAGAIN.
        if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
            emptySeen_ = true;
            emptyAt_ = Steady::now();
            return Fill::Empty;
        }
        if (errno != EINTR) {
            lost(errno);
            return Fill::Lost;
        }
    }
}

bool SerialTransport::takeExtra(QByteArray& out, int maxBytes) {
    const qsizetype held = extra_.size() - extraFrom_;
    if (held <= 0) {
        return false;
    }
    const qsizetype n = std::min<qsizetype>(held, maxBytes);
    out.append(extra_.constData() + extraFrom_, n);
    extraFrom_ += n;
    return true;
}

IoStatus SerialTransport::read(QByteArray& out, int maxBytes, int timeoutMs) {
    if (!isOpen()) {
        return IoStatus::Lost;
    }
    if (takeExtra(out, maxBytes)) {
        return IoStatus::Ok;
    }
    // Wait first: the reply to a request just written is not there yet, and
    // a read of an empty port would be a call for nothing.
    if (timeoutMs > 0) {
        const IoStatus waited = waitReadable(timeoutMs);
        if (waited != IoStatus::Ok) {
            return waited;
        }
    }
    switch (fill()) {
    case Fill::Bytes:
        takeExtra(out, maxBytes);
        return IoStatus::Ok;
    case Fill::Empty:
        // Readable, yet nothing to read: the other end hung up.
        return timeoutMs > 0 ? lost(0) : IoStatus::TimedOut;
    case Fill::Lost:
        break;
    }
    return IoStatus::Lost;
}

int SerialTransport::discardInput() {
    if (!isOpen()) {
        return 0;
    }
    // What the last read brought past the reply answers nothing to come.
    int dropped = static_cast<int>(extra_.size() - extraFrom_);
    extra_.resize(0);
    extraFrom_ = 0;
    // A read that came back short emptied the port. If that was less than one
    // character time ago, only the driver's own work (microseconds) has run
    // since, and the port is not asked again: a character arriving in that
    // window would have been on its way already, like one arriving between a
    // last check and the write, which no host can tell from the reply. After
    // a reply that timed out, an idle wait or a slow trace line, whatever came
    // meanwhile is read and dropped.
    if (emptySeen_ && Steady::now() - emptyAt_ < characterTime_) {
        return dropped;
    }
    while (fill() == Fill::Bytes) {
        dropped += static_cast<int>(extra_.size());
        extra_.resize(0);
        if (emptySeen_) {
            break;
        }
    }
    return dropped;
}

QString SerialTransport::errorText() const {
    return lastError_.isEmpty() && port_ ? port_->errorString() : lastError_;
}

} // namespace talmo::host
