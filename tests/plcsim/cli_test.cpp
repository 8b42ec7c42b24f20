// talmo-plcsim as a program: bad command lines fail cleanly, line settings
// the port does not keep are refused, a serving run answers on the printed
// path and on a port given with --port (through either back end), traces
// (damaged requests too), sums up its counts at the end, and ends with
// status 0 on SIGTERM and SIGINT.
#include "pty.h"
#include "pty_client.h"
#include "test_bytes.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>

using talmo::test::PtyClient;

namespace {

// Runs the simulator as a child process and judges it by its exit status, its two output streams
// and the frames it exchanges over a pseudo-terminal. Command lines that should end by themselves
// go through runToEnd(), and tables of arguments, status and message are checked against the
// ProgramRun it returns. Runs that keep serving use the Serving fixture: the program is started, a
// request is sent once it is ready, and endWith() stops it by signal and checks the exit. Standard
// output carries the path first and the trace after it, while errors, the start message and the
// final counts go to standard error.
const QString kProgram = QStringLiteral(TALMO_PLCSIM_EXE);
constexpr int kWaitMs = 10000; // only a hang runs this out

using talmo::test::hex;

// Returns the full path of the new file. The QFile closes as the function returns, so the text is
// on disk before a program is started on it. The file lives only as long as dir, which must
// therefore outlive the run that reads it.
QString writeFile(const QTemporaryDir& dir, const char* name, const char* text) {
    QString path = dir.filePath(QLatin1String(name));
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(text);
    return path;
}

// An exitCode below zero is not a status of the program: -1 means it never finished (or never
// started), -2 that it ended abnormally, for example by a crash. Neither can match the 0, 1 or 2
// the tests expect.
struct ProgramRun {
    int exitCode = -1;
    QString out;
    QString err;
};

ProgramRun runToEnd(const QStringList& arguments) {
    QProcess process;
    process.start(kProgram, arguments);
    ProgramRun run;
    // This is also false when the program could not be started, so a wrong path shows up as "did
    // not finish" too. The second wait after kill() lets the child be gone before the QProcess is
    // destroyed.
    if (!process.waitForFinished(kWaitMs)) {
        process.kill();
        process.waitForFinished(kWaitMs);
        run.err = QStringLiteral("did not finish");
        return run;
    }
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
    run.out = QString::fromLocal8Bit(process.readAllStandardOutput());
    run.err = QString::fromLocal8Bit(process.readAllStandardError());
    return run;
}

TEST(Cli, BadCommandLinesFailWithAMessage) {
    QTemporaryDir dir;
    const QString badMemory = writeFile(dir, "bad.txt", "D0=1\n\nM9=3\n");
    // A line for a station --stations does not name: the two disagree.
    const QString otherStation = writeFile(dir, "other.txt", "D0=1\n# two\n2:D5=3\n");
    struct Row {
        QStringList arguments;
        int exitCode;
        QString message;
    };
    // Status 2 marks arguments that are wrong in themselves or contradict each other; status 1
    // marks a port or file that cannot be used. Hence a memory file with a bad value gives 1, but
    // one naming a station that is not served gives 2. /dev/null exists and opens, but is no
    // terminal, so it gets a message other than that for a missing path.
    const Row rows[] = {
        {{QStringLiteral("--baud"), QStringLiteral("1234")},
         2,
         QStringLiteral("bad baud rate '1234'")},
        {{QStringLiteral("--baud"), QStringLiteral("fast")}, 2, QStringLiteral("bad baud rate")},
        {{QStringLiteral("--data-bits"), QStringLiteral("9")}, 2, QStringLiteral("bad data bits")},
        {{QStringLiteral("--parity"), QStringLiteral("purple")},
         2,
         QStringLiteral("bad parity 'purple'")},
        {{QStringLiteral("--stop-bits"), QStringLiteral("3")}, 2, QStringLiteral("bad stop bits")},
        {{QStringLiteral("--stop-bits"), QStringLiteral("1.5")},
         2,
         QStringLiteral("1.5 stop bits go only with 5 data bits")},
        {{QStringLiteral("--io"), QStringLiteral("serial")},
         2,
         QStringLiteral("bad --io 'serial' (posix or qt)")},
        {{QStringLiteral("--stations"), QStringLiteral("1,,2")},
         2,
         QStringLiteral("bad station list")},
        {{QStringLiteral("--stations"), QStringLiteral("256")},
         2,
         QStringLiteral("bad station list")},
        {{QStringLiteral("--drop"), QStringLiteral("1.5")},
         2,
         QStringLiteral("bad probability '1.5' for --drop")},
        {{QStringLiteral("--corrupt"), QStringLiteral("-0.1")}, 2, QStringLiteral("for --corrupt")},
        {{QStringLiteral("--damage-requests"), QStringLiteral("2")},
         2,
         QStringLiteral("bad probability '2' for --damage-requests")},
        {{QStringLiteral("--seed"), QStringLiteral("x")}, 2, QStringLiteral("bad seed")},
        {{QStringLiteral("--late-ms"), QStringLiteral("-5")}, 2, QStringLiteral("bad --late-ms")},
        {{QStringLiteral("--no-such-option")}, 2, QStringLiteral("Unknown option")},
        {{QStringLiteral("extra")}, 2, QStringLiteral("unexpected argument 'extra'")},
        {{QStringLiteral("--port"), QStringLiteral("/nonexistent/tty")},
         1,
         QStringLiteral("cannot open /nonexistent/tty")},
        {{QStringLiteral("--port"), QStringLiteral("/dev/null")},
         1,
         QStringLiteral("is not a serial port")},
        {{QStringLiteral("--memory"), badMemory},
         1,
         badMemory + QStringLiteral(":3: value 3 outside 0..1 for M")},
        {{QStringLiteral("--memory"), otherStation},
         2,
         otherStation + QStringLiteral(":3: station 2 is not served (serving 1; name it in "
                                       "--stations to serve it)")},
        {{QStringLiteral("--memory"), dir.filePath(QStringLiteral("none.txt"))},
         1,
         QStringLiteral("cannot read memory file")},
    };
    for (const Row& row : rows) {
        const ProgramRun run = runToEnd(row.arguments);
        const std::string what = row.arguments.join(QLatin1Char(' ')).toStdString();
        EXPECT_EQ(run.exitCode, row.exitCode) << what << ": " << run.err.toStdString();
        // Only part of the text is compared, so a row may give just the words that matter to it.
        EXPECT_TRUE(run.err.contains(row.message)) << what << ": " << run.err.toStdString();
        // A caller takes the first line of standard output as the path to open, so a failed start
        // must print nothing there.
        EXPECT_TRUE(run.out.isEmpty()) << what;
    }
}

TEST(Cli, HelpListsTheOptions) {
    const ProgramRun run = runToEnd({QStringLiteral("--help")});
    EXPECT_EQ(run.exitCode, 0);
    for (const char* option :
         {"--port", "--baud", "--data-bits", "--parity", "--stop-bits", "--io", "--stations",
          "--memory", "--trace", "--wire-time", "--live", "--drop", "--corrupt", "--short",
          "--long", "--late", "--lower-case", "--damage-requests", "--seed"}) {
        EXPECT_TRUE(run.out.contains(QLatin1String(option))) << option;
    }
}

// Starts the program; the first line of its output is the path to open.
class Serving : public ::testing::Test {
protected:
    // Returns an empty string when the program does not start, ends early or stays quiet; the
    // callers' check for a leading '/' then fails the test. Output after the first line stays
    // buffered in process for the test to read later.
    QString startProgram(const QStringList& arguments) {
        process.start(kProgram, arguments);
        if (!process.waitForStarted(kWaitMs)) {
            return QString();
        }
        // Output can arrive in pieces, so one ready signal does not mean a whole line. The time
        // limit applies to each wait, not to the loop.
        while (!process.canReadLine()) {
            if (!process.waitForReadyRead(kWaitMs)) {
                return QString();
            }
        }
        return QString::fromLocal8Bit(process.readLine()).trimmed();
    }
    // Needs a program that is still running. An unhandled SIGTERM or SIGINT would kill it and be
    // reported as CrashExit, so NormalExit with code 0 shows that it caught the signal and shut
    // down itself. Its remaining output can still be read afterwards.
    void endWith(int signal) {
        ::kill(static_cast<pid_t>(process.processId()), signal);
        ASSERT_TRUE(process.waitForFinished(kWaitMs));
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(process.exitCode(), 0);
    }
    // A failed ASSERT leaves the test body before endWith(), so the program may still be running
    // here.
    void TearDown() override {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(kWaitMs);
        }
    }
    // One object serves the whole test; it may be started again once endWith() has seen the
    // previous run finish.
    QProcess process;
};

TEST_F(Serving, AnswersOnThePrintedPathTracesAndStopsOnSigterm) {
    QTemporaryDir dir;
    // D100 = 0x1234, D101 = 0x5678 on station 2 only.
    const QString memory = writeFile(dir, "mem.txt", "2:D100=0x1234\n2:D101=22136\n");
    const QString path =
        startProgram({QStringLiteral("--stations"), QStringLiteral("1,2"),
                      QStringLiteral("--memory"), memory, QStringLiteral("--trace")});
    ASSERT_TRUE(path.startsWith(QLatin1Char('/'))) << path.toStdString();
    PtyClient host;
    ASSERT_TRUE(host.open(path));
    // Station 2, read 4 bytes at 0x1CC8.
    const QByteArray reply =
        host.exchange(hex("02 30 32 35 31 31 43 43 38 30 34 03 31 45"), 18, kWaitMs);
    // The reply is ACK, station "02", "51", "00", eight data digits, ETX and two checksum digits:
    // 1+2+2+2+8+1+2 = 18 bytes, with data from index 7. Each word comes low byte first, so 0x1234
    // reads "3412", and 22136, which is 0x5678, reads "7856".
    EXPECT_EQ(reply.mid(7, 8), QByteArray("34127856")) << reply.toHex(' ').toStdString();
    // The literal is split after \x06 because a hex escape takes every hex digit that follows and
    // would swallow "025100".
    EXPECT_EQ(reply.left(7), QByteArray("\x06"
                                        "025100"));
    endWith(SIGTERM);
    // Read only after the program has ended, so that the trace is complete. The path line was
    // already taken by startProgram().
    const QString out = QString::fromLocal8Bit(process.readAllStandardOutput());
    EXPECT_TRUE(out.contains(QStringLiteral("-> <STX>02511CC804<ETX>1E"))) << out.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("<- <ACK>02510034127856<ETX>"))) << out.toStdString();
}

// Stations are named as talmo-host names them: numbers and ranges.
TEST_F(Serving, TakesARangeOfStations) {
    const QString path = startProgram({QStringLiteral("--stations"), QStringLiteral("1-3")});
    ASSERT_TRUE(path.startsWith(QLatin1Char('/'))) << path.toStdString();
    PtyClient host;
    ASSERT_TRUE(host.open(path));
    // Station 3, read 4 bytes at 0x1CC8: answered (zeros), as station 3 is served.
    const QByteArray reply =
        host.exchange(hex("02 30 33 35 31 31 43 43 38 30 34 03 31 46"), 18, kWaitMs);
    EXPECT_EQ(reply.left(15), QByteArray("\x06"
                                         "03510000000000"))
        << reply.toHex(' ').toStdString();
    endWith(SIGTERM);
}

TEST_F(Serving, TracesDamagedRequestsAndCountsThemAtTheEnd) {
    const QString path =
        startProgram({QStringLiteral("--damage-requests"), QStringLiteral("1"),
                      QStringLiteral("--seed"), QStringLiteral("5"), QStringLiteral("--trace")});
    ASSERT_TRUE(path.startsWith(QLatin1Char('/'))) << path.toStdString();
    PtyClient host;
    ASSERT_TRUE(host.open(path));
    // Sent without waiting for an answer, since with probability 1 the request is damaged and no
    // reply comes back.
    ASSERT_TRUE(host.send(hex("02 30 31 35 31 30 30 30 30 30 31 03 45 42")));
    // The silence that follows the damaged request is traced last.
    QByteArray out;
    // Stopping the program sooner could cut off the trace. The pieces are collected in out because
    // the words may be split between two reads.
    while (!out.contains("no reply")) {
        ASSERT_TRUE(process.waitForReadyRead(kWaitMs)) << out.toStdString();
        out += process.readAllStandardOutput();
    }
    endWith(SIGTERM);
    EXPECT_TRUE(out.contains("  [damaged@")) << out.toStdString();
    const QString err = QString::fromLocal8Bit(process.readAllStandardError());
    // The one request must appear in exactly one of the three outcomes: 0 answered + 0 refused + 1
    // silent = 1.
    EXPECT_TRUE(err.contains(QStringLiteral("requests 1 (damaged 1), answered 0, refused 0, "
                                            "silent 1")))
        << err.toStdString();
    EXPECT_TRUE(err.contains(QStringLiteral("replies sent 0"))) << err.toStdString();
}

TEST_F(Serving, ServesAPortGivenWithPortAndStopsOnSigint) {
    // A pseudo-terminal stands in for the serial device: the program opens
    // and configures its terminal side, the test talks on the master side.
    // Each back end in turn.
    for (const char* io : {"posix", "qt"}) {
        SCOPED_TRACE(io);
        talmo::sim::PtyPair pair;
        QString error;
        ASSERT_TRUE(talmo::sim::openPtyPair(&pair, &error)) << error.toStdString();
        const QString path = pair.path;
        // Unlike 7 data bits or parity, this speed and 2 stop bits are accepted on a
        // pseudo-terminal, so the run gets as far as serving.
        process.start(kProgram, {QStringLiteral("--port"), path, QStringLiteral("--baud"),
                                 QStringLiteral("19200"), QStringLiteral("--stop-bits"),
                                 QStringLiteral("2"), QStringLiteral("--io"), QLatin1String(io)});
        // startProgram() is not used here, as the path is already known and the sign of readiness
        // comes on standard error. waitForReadyRead() watches only the current read channel, hence
        // the switch below.
        ASSERT_TRUE(process.waitForStarted(kWaitMs));
        // It announces itself on stderr once the port is configured (and its
        // input flushed): only then is the request sent.
        process.setReadChannel(QProcess::StandardError);
        QByteArray announced;
        while (!announced.contains("serving")) {
            ASSERT_TRUE(process.waitForReadyRead(kWaitMs)) << "no start message";
            announced += process.readAllStandardError();
        }
        ASSERT_TRUE(
            talmo::test::writeAll(pair.master, hex("02 30 31 35 31 30 30 30 30 30 31 03 45 42")));
        // No memory file is given, so the byte at address 0 reads "00". The checksum adds the
        // bytes after ACK up to and including ETX: 0x18A, of which the low byte is sent as "8A".
        EXPECT_EQ(talmo::test::readFor(pair.master, 12, kWaitMs),
                  hex("06 30 31 35 31 30 30 30 30 03 38 41"));
        // The program is stopped before the pair is closed, so its port does not vanish while it
        // is serving.
        endWith(SIGINT);
        talmo::sim::closePtyPair(&pair);
    }
}

// The line settings are set on the port (or the new pseudo-terminal's
// terminal side) and read back before anything is served: a pseudo-terminal
// keeps neither 7 data bits nor parity, and the program stops naming the
// setting instead of announcing settings that are not in force.
TEST(Cli, RefusesLineSettingsThePortDoesNotKeep) {
    // The pair stays open for the whole table, as two rows pass its path to --port. The rows
    // without --port make the program create a pseudo-terminal of its own, which must be refused
    // in the same way.
    talmo::sim::PtyPair pair;
    QString error;
    ASSERT_TRUE(talmo::sim::openPtyPair(&pair, &error)) << error.toStdString();
    const QString port = QStringLiteral("--port");
    struct Row {
        QStringList arguments;
        int exitCode;
        QString message;
    };
    // clang-format off
    const Row rows[] = {
        {{QStringLiteral("--data-bits"), QStringLiteral("7")},                                    1, QStringLiteral("does not keep 7 data bits (it has 8)")},
        {{QStringLiteral("--parity"), QStringLiteral("even")},                                    1, QStringLiteral("does not keep even parity (it has none)")},
        {{port, pair.path, QStringLiteral("--parity"), QStringLiteral("mark")},                   1, QStringLiteral("does not keep mark parity (it has none)")},
        {{port, pair.path, QStringLiteral("--io"), QStringLiteral("qt"), QStringLiteral("--data-bits"), QStringLiteral("6")}, 1, QStringLiteral("does not keep 6 data bits (it has 8)")},
        {{QStringLiteral("--io"), QStringLiteral("qt")},                                          2, QStringLiteral("--io qt serves a port given with --port")},
    };
    // clang-format on
    for (const Row& row : rows) {
        const ProgramRun run = runToEnd(row.arguments);
        const std::string what = row.arguments.join(QLatin1Char(' ')).toStdString();
        EXPECT_EQ(run.exitCode, row.exitCode) << what << ": " << run.err.toStdString();
        EXPECT_TRUE(run.err.contains(row.message)) << what << ": " << run.err.toStdString();
        // Neither the start message nor a path may appear: the refusal has to come before both.
        EXPECT_FALSE(run.err.contains(QStringLiteral("serving"))) << what;
        EXPECT_TRUE(run.out.isEmpty()) << what;
    }
    talmo::sim::closePtyPair(&pair);
}

} // namespace
