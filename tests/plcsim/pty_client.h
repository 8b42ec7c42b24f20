// The host's end of a simulator's line, for tests: opens a terminal raw,
// sends a frame and reads a reply of a known length with a poll() time-out.
// Header-only; POSIX.
#ifndef TALMO_TESTS_PTY_CLIENT_H
#define TALMO_TESTS_PTY_CLIENT_H

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace talmo::test {

// Writes all of `bytes` to fd; false when the line stays blocked for a second.
inline bool writeAll(int fd, const QByteArray& bytes) {
    int done = 0;
    while (done < bytes.size()) {
        const ssize_t n =
            ::write(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
        if (n > 0) {
            done += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            return false;
        }
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, 1000) <= 0) {
            return false;
        }
    }
    return true;
}

// Reads until `length` bytes have come or `timeoutMs` has passed since the
// call; returns what came (possibly fewer bytes).
inline QByteArray readFor(int fd, int length, int timeoutMs) {
    QByteArray out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (out.size() < length) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            break;
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) {
            continue;
        }
        char buffer[600];
        const int want =
            std::min<int>(static_cast<int>(sizeof buffer), length - static_cast<int>(out.size()));
        const ssize_t n = ::read(fd, buffer, static_cast<size_t>(want));
        if (n > 0) {
            out.append(buffer, static_cast<int>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            break; // the other side is gone
        }
    }
    return out;
}

class PtyClient {
public:
    PtyClient() = default;
    ~PtyClient() { close(); }
    PtyClient(const PtyClient&) = delete;
    PtyClient& operator=(const PtyClient&) = delete;

    bool open(const QString& path) {
        close();
        fd_ = ::open(path.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd_ < 0) {
            return false;
        }
        termios tio{};
        if (tcgetattr(fd_, &tio) != 0) {
            return false;
        }
        cfmakeraw(&tio);
        return tcsetattr(fd_, TCSANOW, &tio) == 0;
    }

    void close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

    // Throws away whatever has arrived and not been read (late or extra bytes).
    void flushInput() { tcflush(fd_, TCIFLUSH); }
    bool send(const QByteArray& bytes) { return writeAll(fd_, bytes); }
    // Whether something has arrived and not been read, without waiting.
    bool hasInput() const {
        pollfd p{fd_, POLLIN, 0};
        return poll(&p, 1, 0) > 0;
    }
    QByteArray read(int length, int timeoutMs) { return readFor(fd_, length, timeoutMs); }

    // Flushes stale input, sends the request and reads the reply.
    QByteArray exchange(const QByteArray& request, int replyLength, int timeoutMs) {
        flushInput();
        if (!send(request)) {
            return QByteArray();
        }
        return read(replyLength, timeoutMs);
    }

    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

} // namespace talmo::test

#endif
