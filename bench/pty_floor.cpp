// The floor of an exchange over a pseudo-terminal: the least any serial
// stack can do for a 16-word read on this machine. The client writes a
// request as long as talmo's 16-word read request and reads until it has a
// reply as long as its reply; the server reads a whole request and writes the
// reply in one call. One write and one read a side per exchange, no poll, no
// parsing. Commands as in bench/pty_peer.h:
//
//   talmo-bench-pty-floor serve
//   talmo-bench-pty-floor client /dev/pts/N --duration 3
//   talmo-bench-pty-floor pair 1000
#include "pty_peer.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace {

// talmo's read of D100:16 on station 1: STX, station "01", command "51",
// byte address "1CC8", byte count "20", ETX, checksum "1B" (1 + 2 + 2 + 4 +
// 2 + 1 + 2 = 14), and its reply: ACK, station and command "0151", "00", 16
// words of four characters, ETX, checksum (1 + 4 + 2 + 64 + 1 + 2 = 74).
constexpr char kRequest[] = "\x02"
                            "01511CC820\x03"
                            "1B";
constexpr std::size_t kRequestLength = sizeof kRequest - 1;
static_assert(kRequestLength == 14, "talmo's 16-word read request is 14 bytes");
constexpr std::size_t kReplyLength = 74;

const std::array<char, kReplyLength>& reply() {
    static const std::array<char, kReplyLength> bytes = [] {
        std::array<char, kReplyLength> r{};
        for (std::size_t i = 0; i < r.size(); ++i) {
            r[i] = "0123456789ABCDEF"[(i * 7 + 3) % 16];
        }
        r.front() = '\x06';
        r[kReplyLength - 3] = '\x03';
        return r;
    }();
    return bytes;
}

// Moves exactly length bytes, io(done) moving some of the rest; false at a
// hang-up, an error or (on the terminal side, VTIME) 5 s without a byte.
template <typename Io> bool whole(std::size_t length, Io io) {
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = io(done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n == 0) {
            errno = 0; // an end of file, or 5 s without a byte (VTIME)
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool writeAll(int fd, const char* data, std::size_t length) {
    return whole(length, [&](std::size_t done) { return write(fd, data + done, length - done); });
}

bool readAll(int fd, char* data, std::size_t length) {
    return whole(length, [&](std::size_t done) { return read(fd, data + done, length - done); });
}

int serveEcho(int fd) {
    std::array<char, kRequestLength> request{};
    for (;;) {
        errno = 0;
        if (!readAll(fd, request.data(), request.size())) {
            // EIO (or an end of file): the terminal side was closed, the end
            // of a pair.
            if (errno == EIO || errno == 0) {
                return 0;
            }
            std::fprintf(stderr, "talmo-bench-pty-floor: read: %s\n", std::strerror(errno));
            return 1;
        }
        if (!writeAll(fd, reply().data(), reply().size())) {
            std::fprintf(stderr, "talmo-bench-pty-floor: write: %s\n", std::strerror(errno));
            return 1;
        }
    }
}

class FloorClient : public talmo::bench::PeerClient {
public:
    explicit FloorClient(int fd) : fd_(fd) {}
    ~FloorClient() override { close(fd_); }
    FloorClient(const FloorClient&) = delete;
    FloorClient& operator=(const FloorClient&) = delete;

    bool exchange() override {
        return writeAll(fd_, kRequest, kRequestLength) && readAll(fd_, last_.data(), last_.size());
    }
    long measured(long n) override;
    bool lastReplyRight() const override { return last_ == reply(); }

private:
    int fd_;
    std::array<char, kReplyLength> last_{};
};

} // namespace

extern "C" __attribute__((noinline)) long talmo_bench_floor_measured(FloorClient* client, long n) {
    long good = 0;
    while (good < n && client->exchange()) {
        ++good;
    }
    return good;
}

long FloorClient::measured(long n) {
    return talmo_bench_floor_measured(this, n);
}

namespace {

std::unique_ptr<talmo::bench::PeerClient> connectFloor(const char* path) {
    const int fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios tio{};
    if (fd < 0 || tcgetattr(fd, &tio) != 0) {
        std::fprintf(stderr, "talmo-bench-pty-floor: %s: %s\n", path, std::strerror(errno));
        if (fd >= 0) {
            close(fd);
        }
        return nullptr;
    }
    cfmakeraw(&tio);
    cfsetispeed(&tio, B115200);
    cfsetospeed(&tio, B115200);
    // A read returns what has come, or nothing after 5 s of silence (far
    // above any exchange's time): the bound on a reply that never comes, at
    // no extra system call.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 50;
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        std::fprintf(stderr, "talmo-bench-pty-floor: %s: %s\n", path, std::strerror(errno));
        close(fd);
        return nullptr;
    }
    return std::make_unique<FloorClient>(fd);
}

} // namespace

int main(int argc, char** argv) {
    const talmo::bench::PeerProgram program{"talmo-bench-pty-floor", serveEcho, connectFloor};
    return talmo::bench::peerMain(program, argc, argv);
}
