// The port end to end, as users meet it: a port one program has is turned
// away for every other (talmo-host's commands, its monitor, talmo-plcsim,
// root's or another user's), by its path or a link to it, with exit 4, until
// the holder exits, however it ends; and a port whose path comes back leading to another program's
// pseudo-terminal is refused, told once, never written to, and polled again
// only when the simulator is back.
#include "host_process.h"
#include "tool_run.h"

#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>
#include <iterator>
#include <vector>

#include <unistd.h>

namespace {

const QString kPort = QStringLiteral("--port");

QStringList driverArgs(const QStringList& args) {
    return QStringList{QStringLiteral("--driver"), kDriver} + args;
}

// Starts talmo-host watching D0 on `port`, and waits for its first value.
bool startWatching(QProcess& host, const QString& port, const QString& value, QString* out) {
    host.start(kHost, driverArgs({QStringLiteral("watch"), QStringLiteral("D0"), kPort, port,
                                  QStringLiteral("--reopen-interval"), QStringLiteral("100"),
                                  QStringLiteral("--refresh"), QStringLiteral("50"),
                                  QStringLiteral("--duration"), QStringLiteral("60")}));
    return waitForOutput(host, QProcess::StandardOutput,
                         QRegularExpression(QStringLiteral("D0 = %1\n").arg(value)), out);
}

TEST(PortEndToEnd, AHeldPortIsInUseForEveryOtherProgramByAnyPathUntilItsHolderEnds) {
    Simulator sim(QStringLiteral("D0=7\n"));
    ASSERT_FALSE(sim.path().isEmpty());
    QTemporaryDir dir;
    const QString byId = dir.filePath(QStringLiteral("usb-FTDI_FT232R_A50285BI-if00-port0"));
    ASSERT_TRUE(QFile::link(sim.path(), byId));

    // The holder ends by SIGTERM (its own cleanup) and by SIGKILL (none): the
    // lock goes with the process either way.
    for (const int signal : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGKILL");
        QProcess holder;
        QString out;
        ASSERT_TRUE(startWatching(holder, sim.path(), QStringLiteral("7"), &out))
            << qPrintable(out);
        struct Row {
            QString program;
            QStringList args;
            QString port;
        };
        const Row rows[] = {
            {kHost, driverArgs({QStringLiteral("read"), QStringLiteral("D0"), kPort, byId}), byId},
            {kHost, driverArgs({QStringLiteral("read"), QStringLiteral("D0"), kPort, sim.path()}),
             sim.path()},
            {kHost, driverArgs({QStringLiteral("write"), QStringLiteral("D0=9"), kPort, byId}),
             byId},
            // A monitor on the host's own port would take the replies from it.
            {kHost,
             {QStringLiteral("monitor"), kPort, byId, QStringLiteral("--duration"),
              QStringLiteral("10")},
             byId},
            {kSim, {kPort, byId}, byId},
        };
        std::vector<Row> all(std::begin(rows), std::end(rows));
        // Root gets through the kernel's exclusive mode and meets the lock;
        // another user meets the exclusive mode (EBUSY) first.
        if (::geteuid() == 0) {
            ASSERT_TRUE(QFile::setPermissions(
                sim.path(), QFileDevice::ReadOther | QFileDevice::WriteOther |
                                QFileDevice::ReadOwner | QFileDevice::WriteOwner));
            const QString setpriv = talmo::test::findTool(QStringLiteral("setpriv"));
            ASSERT_FALSE(setpriv.isEmpty()) << "setpriv (util-linux) is not on PATH";
            all.push_back(
                {setpriv,
                 QStringList{QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                             QStringLiteral("--clear-groups"), kHost} +
                     driverArgs({QStringLiteral("read"), QStringLiteral("D0"), kPort, sim.path()}),
                 sim.path()});
        }
        for (const Row& row : all) {
            const Result r = run(row.program, row.args);
            const QString what = row.args.join(QLatin1Char(' '));
            ASSERT_TRUE(r.finished) << qPrintable(what);
            EXPECT_EQ(r.exitCode, 4) << qPrintable(what) << qPrintable(r.err);
            EXPECT_TRUE(r.err.contains(
                QStringLiteral("the port %1 is in use by another program").arg(row.port)))
                << qPrintable(what) << qPrintable(r.err);
            EXPECT_TRUE(r.out.isEmpty()) << qPrintable(what) << qPrintable(r.out);
        }
        // The holder polled on undisturbed: no retries, nothing abandoned.
        ::kill(static_cast<pid_t>(holder.processId()), signal);
        const Result held = finish(holder);
        if (signal == SIGTERM) {
            EXPECT_EQ(held.exitCode, 0) << qPrintable(held.err);
            EXPECT_TRUE(held.out.contains(QStringLiteral("retried 0  abandoned 0")))
                << qPrintable(held.out);
        }
        // By either path (QSerialPort's lock file, by name, is stale after
        // SIGKILL and taken over).
        const QString port = signal == SIGTERM ? byId : sim.path();
        const Result after = runHost(
            {QStringLiteral("read"), QStringLiteral("--json"), kPort, port, QStringLiteral("D0")});
        EXPECT_EQ(after.exitCode, 0) << qPrintable(after.err);
        EXPECT_EQ(valuesOf(parseJson(after.out), QStringLiteral("D0")), numbers({7}));
    }
}

TEST(PortEndToEnd, AnotherProgramsPseudoTerminalUnderThePortsNameIsRefusedAndNeverPolled) {
    const QString socat = talmo::test::findTool(QStringLiteral("socat"));
    ASSERT_FALSE(socat.isEmpty()) << "socat is not on PATH: scripts/setup test installs it";
    QTemporaryDir dir;
    const QString link = dir.filePath(QStringLiteral("ttyPLC"));
    const QString received = dir.filePath(QStringLiteral("received"));
    auto sim = std::make_unique<Simulator>(QStringLiteral("D0=11\n"));
    ASSERT_FALSE(sim->path().isEmpty());
    ASSERT_TRUE(QFile::link(sim->path(), link));
    QProcess host;
    QString out;
    ASSERT_TRUE(startWatching(host, link, QStringLiteral("11"), &out)) << qPrintable(out);

    sim.reset(); // the simulator goes away
    QFile::remove(link);
    QString err;
    ASSERT_TRUE(waitForOutput(host, QProcess::StandardError,
                              QRegularExpression(QStringLiteral("the port is gone")), &err))
        << qPrintable(err);

    // Another program's pseudo-terminal under the port's name; what the host
    // would send it lands in a file.
    QProcess other;
    other.start(socat, {QStringLiteral("-u"), QStringLiteral("PTY,link=%1,raw,echo=0").arg(link),
                        QStringLiteral("CREATE:%1").arg(received)});
    ASSERT_TRUE(waitForOutput(
        host, QProcess::StandardError,
        QRegularExpression(QStringLiteral("the port .* now leads to another device \\(held by "
                                          ".*talmo-plcsim \\(now .*socat\\)\\); it is not used")),
        &err))
        << qPrintable(err);
    // A few reopen attempts (100 ms apart) find it still there.
    QThread::msleep(500);
    other.terminate();
    ASSERT_TRUE(other.waitForFinished(kHangMs));
    QFile::remove(link);

    sim = std::make_unique<Simulator>(QStringLiteral("D0=22\n")); // the simulator is back
    ASSERT_FALSE(sim->path().isEmpty());
    ASSERT_TRUE(QFile::link(sim->path(), link));
    ASSERT_TRUE(waitForOutput(host, QProcess::StandardError,
                              QRegularExpression(QStringLiteral("the port is back")), &err))
        << qPrintable(err);
    ASSERT_TRUE(waitForOutput(host, QProcess::StandardOutput,
                              QRegularExpression(QStringLiteral("D0 = 22\n")), &out))
        << qPrintable(out);
    ::kill(static_cast<pid_t>(host.processId()), SIGTERM);
    const Result r = finish(host);
    EXPECT_EQ(r.exitCode, 0) << qPrintable(r.err);
    err += r.err;
    EXPECT_EQ(err.count(QStringLiteral("now leads to another device")), 1) << qPrintable(err);
    QFile file(received);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << qPrintable(received);
    EXPECT_EQ(file.size(), 0) << "the host wrote to the other program's terminal";
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
