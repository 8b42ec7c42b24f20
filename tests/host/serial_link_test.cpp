// The serial port over a pseudo-terminal, through each back end (posix and
// qt): stale input and what came past the reply are dropped, a closed other
// end is a lost link, and the line settings are read back after opening, so
// that a port that did not keep them is refused with the setting named.
#include "exchange.h"
#include "link_timing.h"
#include "serial_transport.h"
#include "test_bytes.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QThread>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <thread>

using namespace talmo::host;
using talmo::tools::IoBackend;

namespace {

// The PLC's side of a pseudo-terminal; the host's side is its path.
class PtyPlc {
public:
    PtyPlc() {
        fd_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (fd_ >= 0 && ::grantpt(fd_) == 0 && ::unlockpt(fd_) == 0) {
            path_ = QString::fromLocal8Bit(::ptsname(fd_));
        }
    }
    ~PtyPlc() { hangUp(); }
    QString path() const { return path_; }
    void send(const QByteArray& b) {
        ASSERT_EQ(::write(fd_, b.constData(), static_cast<size_t>(b.size())), b.size());
    }
    // Reads until `n` bytes have come (or 10 s, which only a hang reaches).
    QByteArray receive(int n) {
        QByteArray got;
        const QDeadlineTimer deadline(10000);
        while (got.size() < n && !deadline.hasExpired()) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) > 0) {
                char buf[256];
                const ssize_t r = ::read(fd_, buf, sizeof buf);
                if (r > 0) {
                    got.append(buf, static_cast<int>(r));
                }
            }
        }
        return got;
    }
    void hangUp() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    int fd_ = -1;
    QString path_;
};

class SerialTransportTest : public ::testing::TestWithParam<IoBackend> {};

TEST_P(SerialTransportTest, DropsStaleInputAndWhatCamePastTheReply) {
    PtyPlc plc;
    ASSERT_FALSE(plc.path().isEmpty());
    SerialTransport link(plc.path(), SerialSettings{115200, 8, Parity::None, StopBits::One}, false,
                         GetParam());
    QString error;
    ASSERT_TRUE(link.open(&error)) << qPrintable(error);
    const QByteArray request = talmo::test::hex("0230313531314343383034033144");
    const QByteArray reply = talmo::test::hex("06303135313030034345");
    SteadyClock clock;
    ExchangeTiming timing;
    timing.replyTimeoutMs = 10000; // only a hang reaches it
    timing.charGapMs = 10000;
    timing.writeTimeoutMs = 10000;

    plc.send("late"); // a reply that came after its time-out
    std::thread answer([&] {
        if (plc.receive(static_cast<int>(request.size())) == request) {
            plc.send(reply + "XYZ"); // three bytes too many
        }
    });
    const ExchangeResult r =
        runExchange(link, clock, request, static_cast<int>(reply.size()), timing, clock.nowMs());
    answer.join();
    EXPECT_EQ(r.strayBytes, 4);
    EXPECT_EQ(r.reply, reply);
    EXPECT_FALSE(r.replyTimedOut);
    // The bytes past the reply came with it and are dropped before the next
    // request.
    EXPECT_EQ(link.discardInput(), 3);

    // Bytes that come later, once more than a character time (87 us) has
    // passed since the port was seen empty, are read and dropped too.
    plc.send("noise");
    QThread::msleep(20);
    EXPECT_EQ(link.discardInput(), 5);
    EXPECT_EQ(link.discardInput(), 0);
}

TEST_P(SerialTransportTest, AClosedOtherEndIsALostLink) {
    PtyPlc plc;
    ASSERT_FALSE(plc.path().isEmpty());
    SerialTransport link(plc.path(), SerialSettings{}, false, GetParam());
    QString error;
    ASSERT_TRUE(link.open(&error)) << qPrintable(error);
    plc.send("ab");
    plc.hangUp();
    QByteArray got;
    // What came before the hang-up is read; then the link is gone, at once.
    QElapsedTimer waited;
    waited.start();
    IoStatus status = link.read(got, 10, 10000);
    if (status == IoStatus::Ok) {
        status = link.read(got, 10, 10000);
    }
    EXPECT_EQ(status, IoStatus::Lost);
    EXPECT_LT(waited.elapsed(), 5000);
    EXPECT_EQ(link.write(QByteArray("x"), 1000), IoStatus::Lost);
    EXPECT_FALSE(link.errorText().isEmpty());
}

TEST_P(SerialTransportTest, ReadsTheSettingsBackAndRefusesWhatThePortDidNotKeep) {
    // A Linux pseudo-terminal keeps the rate (custom ones too) and the stop
    // bits, but only 8 data bits and no parity.
    struct Row {
        SerialSettings settings;
        bool opens;
        const char* named; // in the refusal
    };
    // clang-format off
    const Row rows[] = {
        {{9600, 8, Parity::None, StopBits::One},        true,  ""},
        {{115200, 8, Parity::None, StopBits::Two},      true,  ""},
        {{12345, 8, Parity::None, StopBits::One},       true,  ""},
        {{9600, 7, Parity::None, StopBits::One},        false, "7 data bits"},
        {{19200, 8, Parity::Even, StopBits::One},       false, "even parity"},
        {{9600, 8, Parity::Odd, StopBits::Two},         false, "odd parity"},
        {{9600, 8, Parity::Mark, StopBits::One},        false, "mark parity"},
        {{9600, 8, Parity::Space, StopBits::One},       false, "space parity"},
        {{300, 5, Parity::None, StopBits::OneAndHalf},  false, "5 data bits"},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.settings.describe().toStdString());
        PtyPlc plc;
        ASSERT_FALSE(plc.path().isEmpty());
        SerialTransport link(plc.path(), row.settings, false, GetParam());
        QString error;
        EXPECT_EQ(link.open(&error), row.opens) << qPrintable(error);
        EXPECT_EQ(link.isOpen(), row.opens);
        if (!row.opens) {
            EXPECT_TRUE(error.contains(QLatin1String(row.named))) << qPrintable(error);
            EXPECT_TRUE(error.contains(plc.path())) << qPrintable(error);
            EXPECT_FALSE(link.deviceOpenFailed());
        }
    }
}

TEST_P(SerialTransportTest, SaysWhyADeviceDidNotOpen) {
    struct Row {
        const char* port;
        const char* message;
    };
    // clang-format off
    const Row rows[] = {
        {"/nonexistent/ttyUSB9", "cannot open the port /nonexistent/ttyUSB9: No such file or directory"},
        {"/dev/null",            "cannot open the port /dev/null: it is not a serial port"},
    };
    // clang-format on
    for (const Row& row : rows) {
        SerialTransport link(QLatin1String(row.port), SerialSettings{}, false, GetParam());
        QString error;
        EXPECT_FALSE(link.open(&error)) << row.port;
        EXPECT_TRUE(error.startsWith(QLatin1String(row.message))) << qPrintable(error);
        EXPECT_TRUE(link.deviceOpenFailed()) << row.port;
        EXPECT_TRUE(error.endsWith(link.errorText())) << qPrintable(link.errorText());
    }
}

INSTANTIATE_TEST_SUITE_P(BackEnds, SerialTransportTest,
                         ::testing::Values(IoBackend::Posix, IoBackend::Qt),
                         [](const ::testing::TestParamInfo<IoBackend>& info) {
                             return talmo::tools::ioBackendName(info.param).toStdString();
                         });

TEST(SettingsNotKeptTest, NamesEverySettingThatDiffers) {
    struct Row {
        SerialSettings wanted;
        SerialSettings kept;
        const char* text;
    };
    // clang-format off
    const Row rows[] = {
        {{9600, 8, Parity::None, StopBits::One},       {9600, 8, Parity::None, StopBits::One},   ""},
        {{9600, 7, Parity::Even, StopBits::One},       {9600, 8, Parity::None, StopBits::One},   "7 data bits (it has 8), even parity (it has none)"},
        {{19200, 8, Parity::None, StopBits::Two},      {9600, 8, Parity::None, StopBits::One},   "19200 baud (it runs at 9600), 2 stop bits (it has 1)"},
        {{9600, 8, Parity::None, StopBits::One},       {9600, 8, Parity::Space, StopBits::Two},  "none parity (it has space), 1 stop bit (it has 2)"},
        // termios asks 1.5 stop bits as two; the port shows two.
        {{300, 5, Parity::None, StopBits::OneAndHalf}, {300, 5, Parity::None, StopBits::Two},    ""},
        {{300, 5, Parity::None, StopBits::OneAndHalf}, {300, 5, Parity::None, StopBits::One},    "1.5 stop bits (it has 1)"},
    };
    // clang-format on
    for (const Row& row : rows) {
        EXPECT_EQ(talmo::tools::settingsNotKept(row.wanted, row.kept).toStdString(), row.text)
            << row.wanted.describe().toStdString();
    }
}

} // namespace
