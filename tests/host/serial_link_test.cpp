// The serial port over a pseudo-terminal, through each back end (posix and
// qt): stale input and what came past the reply are dropped, a closed other
// end is a lost link, and the line settings are read back after opening, so
// that a port that did not keep them is refused with the setting named. A
// port is held alone (by whatever path) and known by its device: a reopen
// that finds another device is refused.
#include "exchange.h"
#include "link_timing.h"
#include "port_identity.h"
#include "serial_transport.h"
#include "test_bytes.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <thread>

using namespace talmo::host;
using talmo::tools::IoBackend;
using talmo::tools::PortIdentity;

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
    int fd() const { return fd_; }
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
    // Any program may have /dev/null open and locked (here: this test, as a
    // second test running at the same time would): it is still no port,
    // not one in use. A shared lock, which the other back end's run of this
    // test, in parallel, takes too.
    const int held = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_SH | LOCK_NB), 0);
    for (const Row& row : rows) {
        SerialTransport link(QLatin1String(row.port), SerialSettings{}, false, GetParam());
        QString error;
        EXPECT_FALSE(link.open(&error)) << row.port;
        EXPECT_TRUE(error.startsWith(QLatin1String(row.message))) << qPrintable(error);
        EXPECT_TRUE(link.deviceOpenFailed()) << row.port;
        EXPECT_TRUE(error.endsWith(link.errorText())) << qPrintable(link.errorText());
        EXPECT_FALSE(link.inUse()) << row.port;
    }
    ::close(held);
}

TEST_P(SerialTransportTest, APortHeldByOneIsInUseForAnotherByAnyPathTillItIsLetGo) {
    PtyPlc plc;
    ASSERT_FALSE(plc.path().isEmpty());
    QTemporaryDir dir;
    const QString byId = dir.filePath(QStringLiteral("usb-FTDI_FT232R_A50285BI-if00-port0"));
    ASSERT_TRUE(QFile::link(plc.path(), byId));
    SerialTransport first(plc.path(), SerialSettings{}, false, GetParam());
    QString error;
    ASSERT_TRUE(first.open(&error)) << qPrintable(error);
    // The same path and a link to it: QSerialPort's lock file goes by the
    // name, so only a lock on the device itself turns the link away.
    for (const QString& path : {plc.path(), byId}) {
        SerialTransport second(path, SerialSettings{}, false, GetParam());
        EXPECT_FALSE(second.open(&error));
        EXPECT_EQ(error, QStringLiteral("the port %1 is in use by another program").arg(path));
        EXPECT_TRUE(second.inUse());
        EXPECT_EQ(second.refusal(), error);
        EXPECT_FALSE(second.isOpen());
    }
    first.close();
    SerialTransport later(byId, SerialSettings{}, false, GetParam());
    EXPECT_TRUE(later.open(&error)) << qPrintable(error);
    EXPECT_FALSE(later.inUse());
}

TEST_P(SerialTransportTest, APortUnderAnotherProgramsLockFileIsInUse) {
    // A program that takes no flock but a lock file in /var/lock, as
    // QtSerialPort and the uucp tools write them: the process id, its name,
    // the host.
    PtyPlc plc;
    ASSERT_FALSE(plc.path().isEmpty());
    QProcess other;
    other.start(QStringLiteral("sleep"), {QStringLiteral("60")});
    ASSERT_TRUE(other.waitForStarted(10000));
    const QFileInfo lockDir(QStringLiteral("/var/lock"));
    ASSERT_TRUE(lockDir.isDir() && lockDir.isWritable()) << "/var/lock is not writable here";
    QFile lock(QStringLiteral("/var/lock/LCK..") +
               plc.path().mid(5).replace(QLatin1Char('/'), QLatin1Char('_')));
    ASSERT_TRUE(lock.open(QIODevice::NewOnly | QIODevice::WriteOnly))
        << qPrintable(lock.fileName());
    lock.write(QStringLiteral("%1\nsleep\n%2\n")
                   .arg(other.processId())
                   .arg(QSysInfo::machineHostName())
                   .toUtf8());
    lock.close();
    SerialTransport link(plc.path(), SerialSettings{}, false, GetParam());
    QString error;
    EXPECT_FALSE(link.open(&error));
    EXPECT_EQ(error, QStringLiteral("the port %1 is in use by another program").arg(plc.path()));
    EXPECT_TRUE(link.inUse());
    lock.remove();
    other.kill();
    other.waitForFinished(10000);
}

TEST_P(SerialTransportTest, AReopenThatFindsAnotherDeviceRefusesItAndTakesTheFirstBack) {
    PtyPlc plc;
    ASSERT_FALSE(plc.path().isEmpty());
    PortIdentity adapter;
    adapter.kind = PortIdentity::Kind::Usb;
    adapter.vendorId = QStringLiteral("0403");
    adapter.productId = QStringLiteral("6001");
    adapter.serialNumber = QStringLiteral("A50285BI");
    adapter.usbInterface = QStringLiteral("1.0");
    PortIdentity other = adapter;
    other.serialNumber = QStringLiteral("FT9ZZ");
    PortIdentity behind = adapter; // what the path leads to now
    int asked = 0;
    SerialTransport link(plc.path(), SerialSettings{}, false, GetParam());
    link.setIdentifier([&](int fd, const QString& path) {
        EXPECT_GE(fd, 0); // the device opened for the lock is asked
        EXPECT_EQ(path, plc.path());
        ++asked;
        return behind;
    });
    QString error;
    ASSERT_TRUE(link.open(&error)) << qPrintable(error);
    link.close();
    behind = other;
    EXPECT_FALSE(link.open(&error));
    EXPECT_EQ(error, QStringLiteral("the port %1 now leads to another device (serial number "
                                    "A50285BI (now FT9ZZ)); it is not used: waiting for USB "
                                    "0403:6001 serial A50285BI interface 1.0")
                         .arg(plc.path()));
    EXPECT_EQ(link.refusal(), error);
    EXPECT_FALSE(link.isOpen());
    EXPECT_FALSE(link.inUse());
    // Refused, it holds nothing: another program may have the port.
    SerialTransport bystander(plc.path(), SerialSettings{}, false, GetParam());
    EXPECT_TRUE(bystander.open(&error)) << qPrintable(error);
    bystander.close();
    behind = adapter; // the adapter is back, in another socket
    behind.usbPort = QStringLiteral("1-4");
    EXPECT_TRUE(link.open(&error)) << qPrintable(error);
    EXPECT_TRUE(link.refusal().isEmpty());
    EXPECT_EQ(link.identity().serialNumber, QStringLiteral("A50285BI"));
    EXPECT_EQ(asked, 3);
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

// ---- which device is behind a port ------------------------------------------------------

PortIdentity usb(const char* serial, const char* port, const char* interface = "1.0",
                 const char* product = "6001") {
    PortIdentity id;
    id.kind = PortIdentity::Kind::Usb;
    id.vendorId = QStringLiteral("0403");
    id.productId = QLatin1String(product);
    id.serialNumber = QLatin1String(serial);
    id.usbPort = QLatin1String(port);
    id.usbInterface = QLatin1String(interface);
    return id;
}

PortIdentity pty(long long owner, QStringList otherSide) {
    PortIdentity id;
    id.kind = PortIdentity::Kind::PseudoTerminal;
    id.owner = owner;
    id.otherSide = std::move(otherSide);
    return id;
}

PortIdentity device(const char* number) {
    PortIdentity id;
    id.kind = PortIdentity::Kind::Device;
    id.deviceNumber = QLatin1String(number);
    return id;
}

TEST(PortIdentityTest, TellsAnotherDeviceFromTheSameOneComingBack) {
    const QString sim = QStringLiteral("/usr/bin/talmo-plcsim");
    const QString socat = QStringLiteral("/usr/bin/socat");
    struct Row {
        const char* what;
        PortIdentity first;
        PortIdentity now;
        const char* differ; // empty: the same device
    };
    // clang-format off
    const Row rows[] = {
        {"same adapter, another socket",        usb("A502", "1-1"), usb("A502", "1-4"),              ""},
        {"another adapter of the same kind",    usb("A502", "1-1"), usb("FT9Z", "1-1"),              "serial number A502 (now FT9Z)"},
        {"the other port of a dual adapter",    usb("A502", "1-1"), usb("A502", "1-1", "1.1"),       "interface 1.0 (now 1.1)"},
        {"another product",                     usb("A502", "1-1"), usb("A502", "1-1", "1.0", "6010"), "vendor:product 0403:6001 (now 0403:6010)"},
        {"no serial, same socket",              usb("", "1-2"),     usb("", "1-2"),                  ""},
        {"no serial, another socket",           usb("", "1-2"),     usb("", "1-3"),                  "USB port 1-2 (now 1-3)"},
        {"a serial where there was none",       usb("", "1-2"),     usb("A502", "1-2"),              "serial number none (now A502)"},
        {"an adapter, now a pseudo-terminal",   usb("A502", "1-1"), pty(0, {sim}),                   "a USB adapter (now a pseudo-terminal)"},
        {"the simulator restarted",             pty(0, {sim}),      pty(0, {sim}),                   ""},
        {"another program took the number",     pty(0, {sim}),      pty(0, {socat}),                 "held by /usr/bin/talmo-plcsim (now /usr/bin/socat)"},
        {"a shared other side",                 pty(0, {sim}),      pty(0, {socat, sim}),            ""},
        {"another user's pseudo-terminal",      pty(0, {sim}),      pty(1000, {}),                   "owner uid 0 (now 1000)"},
        {"the other side out of sight",         pty(1000, {sim}),   pty(1000, {}),                   ""},
        {"the same built-in UART",              device("4:64"),     device("4:64"),                  ""},
        {"another device under the name",       device("4:64"),     device("4:65"),                  "device number 4:64 (now 4:65)"},
        {"nothing seen at first",               PortIdentity{},     device("4:65"),                  ""},
        {"nothing seen now",                    device("4:64"),     PortIdentity{},                  ""},
    };
    // clang-format on
    for (const Row& row : rows) {
        EXPECT_EQ(talmo::tools::identityDifference(row.first, row.now).toStdString(), row.differ)
            << row.what;
    }
}

// A sysfs tree as the kernel lays it out, under a directory of the test's:
// /sys/dev/char/MAJOR:MINOR leads to the tty's directory.
class FakeSysfs {
public:
    // Links the device number of `fd` to devices/`ttyDir`, and writes the
    // attributes given (path below devices/, text).
    void add(int fd, const QString& ttyDir,
             std::initializer_list<std::pair<const char*, const char*>> attributes) {
        struct stat st {};
        ASSERT_EQ(::fstat(fd, &st), 0);
        const QString devices = dir_.filePath(QStringLiteral("devices/"));
        ASSERT_TRUE(QDir().mkpath(devices + ttyDir));
        ASSERT_TRUE(QDir().mkpath(dir_.filePath(QStringLiteral("dev/char"))));
        const QString number =
            QStringLiteral("dev/char/%1:%2").arg(major(st.st_rdev)).arg(minor(st.st_rdev));
        QFile::remove(dir_.filePath(number));
        ASSERT_TRUE(QFile::link(devices + ttyDir, dir_.filePath(number)));
        for (const auto& [path, text] : attributes) {
            QFile f(devices + QLatin1String(path));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path;
            f.write(QByteArray(text) + '\n');
        }
    }
    talmo::tools::SystemRoots roots() const {
        talmo::tools::SystemRoots r;
        r.sys = dir_.path();
        return r;
    }

private:
    QTemporaryDir dir_;
};

TEST(PortIdentityTest, ReadsAUsbAdaptersIdsFromSysfsByTheDescriptorsDeviceNumber) {
    // /dev/null stands in for the adapter's node: only its number is used.
    const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct Row {
        const char* what;
        const char* ttyDir;
        std::initializer_list<std::pair<const char*, const char*>> attributes;
        const char* identity; // describe()
    };
    const char* ftdi = "pci0000:00/0000:00:14.0/usb1/1-1/1-1.2";
    const QByteArray ftdiTty = QByteArray(ftdi) + "/1-1.2:1.0/ttyUSB0/tty/ttyUSB0";
    const QByteArray ftdiVendor = QByteArray(ftdi) + "/idVendor";
    const QByteArray ftdiProduct = QByteArray(ftdi) + "/idProduct";
    const QByteArray ftdiSerial = QByteArray(ftdi) + "/serial";
    // clang-format off
    const Row rows[] = {
        {"an FTDI adapter", ftdiTty.constData(),
         {{ftdiVendor.constData(), "0403"}, {ftdiProduct.constData(), "6001"}, {ftdiSerial.constData(), "A50285BI"}},
         "USB 0403:6001 serial A50285BI interface 1.0"},
        {"a CDC-ACM adapter without a serial number", "pci0000:00/0000:00:14.0/usb3/3-2/3-2:1.1/tty/ttyACM0",
         {{"pci0000:00/0000:00:14.0/usb3/3-2/idVendor", "1a86"}, {"pci0000:00/0000:00:14.0/usb3/3-2/idProduct", "7523"}},
         "USB 1a86:7523 without a serial number, at USB port 3-2 interface 1.1"},
        {"a built-in UART", "platform/serial8250/tty/ttyS0", {}, "device 1:3"},
    };
    // clang-format on
    for (const Row& row : rows) {
        FakeSysfs sys;
        sys.add(fd, QLatin1String(row.ttyDir), row.attributes);
        const PortIdentity id =
            talmo::tools::identifyPort(fd, QStringLiteral("/dev/x"), sys.roots());
        EXPECT_EQ(id.describe().toStdString(), row.identity) << row.what;
    }
    // No sysfs entry at all: still the device number.
    FakeSysfs empty;
    EXPECT_EQ(talmo::tools::identifyPort(fd, QString(), empty.roots()).describe(),
              QStringLiteral("device 1:3"));
    ::close(fd);
    // Not a device, or no descriptor: nothing to tell.
    EXPECT_EQ(talmo::tools::identifyPort(-1, QString()).kind, PortIdentity::Kind::Unknown);
}

QString ownExecutable() {
    return QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));
}

TEST(PortIdentityTest, APseudoTerminalIsKnownByItsOwnerAndTheProgramOnItsOtherSide) {
    PtyPlc plc; // this test holds the other side
    ASSERT_FALSE(plc.path().isEmpty());
    const int fd = ::open(plc.path().toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const PortIdentity id = talmo::tools::identifyPort(fd, plc.path());
    EXPECT_EQ(id.kind, PortIdentity::Kind::PseudoTerminal);
    EXPECT_EQ(id.owner, static_cast<long long>(::getuid()));
    EXPECT_EQ(id.otherSide, QStringList{ownExecutable()});

    // In a /proc of the test's: the process whose ptmx descriptor has this
    // terminal's index holds it; another index, a pipe and a name that is no
    // process do not.
    const int index = plc.path().section(QLatin1Char('/'), -1).toInt();
    QTemporaryDir proc;
    const auto process = [&proc](const char* pid, const char* exe, const char* fd,
                                 const QString& target, const QString& info) {
        const QString base = proc.filePath(QLatin1String(pid));
        ASSERT_TRUE(QDir().mkpath(base + QStringLiteral("/fd")));
        ASSERT_TRUE(QDir().mkpath(base + QStringLiteral("/fdinfo")));
        ASSERT_TRUE(QFile::link(QLatin1String(exe), base + QStringLiteral("/exe")));
        ASSERT_TRUE(QFile::link(target, QStringLiteral("%1/fd/%2").arg(base, QLatin1String(fd))));
        QFile f(QStringLiteral("%1/fdinfo/%2").arg(base, QLatin1String(fd)));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(info.toUtf8());
    };
    const QString ptmx = QStringLiteral("/dev/ptmx");
    const QString ours = QStringLiteral("pos:\t0\nflags:\t02\ntty-index:\t%1\n").arg(index);
    process("412", "/usr/bin/screen", "5", ptmx, ours);
    process("77", "/usr/bin/talmo-plcsim (deleted)", "3", QStringLiteral("/dev/pts/ptmx"), ours);
    process("900", "/usr/bin/socat", "4", ptmx, QStringLiteral("tty-index:\t%1\n").arg(index + 1));
    process("901", "/usr/bin/cat", "1", QStringLiteral("pipe:[4242]"), ours);
    process("self", "/usr/bin/env", "6", ptmx, ours);
    talmo::tools::SystemRoots roots;
    roots.proc = proc.path();
    EXPECT_EQ(
        talmo::tools::identifyPort(fd, plc.path(), roots).otherSide,
        (QStringList{QStringLiteral("/usr/bin/screen"), QStringLiteral("/usr/bin/talmo-plcsim")}));
    ::close(fd);
}

} // namespace
