// talmo-host as a user runs it: the executable, the driver library it loads
// and the simulated PLC (talmo-plcsim) on a pseudo-terminal, each its own
// process. Every process is waited for with a time-out that only a hang
// reaches.
#include "host_process.h"

#include <QSet>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// The expected version is not written down in the test: it is taken from the file name of the
// driver library, so a new version number needs no change here. The first run must name the host's
// version, the Qt it was built against and the driver it loaded; the second points --driver at a
// path that does not exist.
TEST(HostEndToEnd, VersionNamesTheHostTheQtAndTheDriverItLoads) {
    const Result r = runHost({QStringLiteral("--version")});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    // The driver path may be a symbolic link whose name lacks the full version. canonicalFilePath
    // follows the links to the real file, and its result is also the path that the host is
    // expected to print.
    const QString driverFile = QFileInfo(kDriver).canonicalFilePath();
    // Everything behind the first ".so." is taken as the version: libx.so.1.2.3 gives 1.2.3. The
    // test relies on the build giving the library file such a name.
    const QString version = driverFile.section(QStringLiteral(".so."), 1);
    EXPECT_TRUE(r.out.startsWith(QStringLiteral("talmo-host %1, built against Qt %2")
                                     .arg(version, QStringLiteral(QT_VERSION_STR))))
        << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("driver %1 (%2)").arg(version, driverFile)))
        << r.out.toStdString();

    // The second argument false keeps runHost from naming the tests' own driver, so the --driver
    // in the list is the one that counts. No library can be loaded, which gives exit code 3, yet
    // the host's own version must still come out on standard output, with the path that failed on
    // standard error.
    const Result missing = runHost(
        {QStringLiteral("--version"), QStringLiteral("--driver"), QStringLiteral("/nonexistent")},
        false);
    EXPECT_EQ(missing.exitCode, 3);
    EXPECT_TRUE(missing.out.startsWith(QStringLiteral("talmo-host "))) << "its own version still";
    EXPECT_TRUE(missing.err.contains(QStringLiteral("/nonexistent")));
}

// D7 stands right after -t, so it must be taken as the item to read and not as a value of -t.
// Reading 4321 back shows that -p led to this simulator, and the TX text on standard error that
// the trace was switched on.
TEST(HostEndToEnd, ShortAliasesWorkLikeTheLongOptionsAndHelpListsTheExitCodes) {
    Simulator sim(QStringLiteral("D7=4321\n"));
    ASSERT_FALSE(sim.path().isEmpty());
    const Result r =
        runHost({QStringLiteral("read"), QStringLiteral("-j"), QStringLiteral("-p"), sim.path(),
                 QStringLiteral("-s"), QStringLiteral("1"), QStringLiteral("-b"),
                 QStringLiteral("9600"), QStringLiteral("-t"), QStringLiteral("D7")});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("4321"))) << r.out.toStdString();
    EXPECT_TRUE(r.err.contains(QStringLiteral(" TX "))) << "-t traces";

    const Result help = runHost({QStringLiteral("--help")});
    ASSERT_EQ(help.exitCode, 0);
    // Each entry is the start of a help phrase, the code and its first words, so the rest of the
    // wording may change without breaking the test, while renumbering an exit code or dropping one
    // from the help does break it.
    for (const char* code : {"0 ok", "1 a read block abandoned", "2 a bad command line",
                             "3 the driver library", "4 the port"}) {
        EXPECT_TRUE(help.out.contains(QLatin1String(code))) << code;
    }
}

TEST(HostEndToEnd, TraceFileHoldsOneStampedLinePerRequestAndReply) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("link.trace"));
    {
        // The block closes the file before the host is started. QFile buffers what is written, so
        // with the file still open the line might reach the disk after the host's own lines, and
        // the startsWith check below would fail.
        QFile existing(path);
        ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
        existing.write("kept\n"); // appended to, never truncated
    }
    // No --port is given, so the read goes to the built-in simulated PLC. D0:2 asks for two words,
    // which is why the request line below names D0..D1.
    const Result r =
        runHost({QStringLiteral("read"), QStringLiteral("D0:2"), QStringLiteral("--trace-file"),
                 path, QStringLiteral("--trace-time"), QStringLiteral("iso")});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_FALSE(r.err.contains(QStringLiteral(" TX "))) << "the trace goes to the file only";
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    EXPECT_TRUE(text.startsWith(QStringLiteral("kept\n")));
    const QString stamp = QStringLiteral("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z");
    // A busy machine may make the first reply come after its time-out: the
    // request is then sent again under the next number. Every request and
    // every reply has its stamped line, and the last reply is good.
    const QRegularExpression numbered(QStringLiteral("#(\\d+) (TX|RX) "));
    // The request is known in full, so the frame is matched character by character. The 02 behind
    // <ETX> equals the low byte of the sum of the ten characters and the ETX itself, 0x202. The
    // captured group is the frame's number, used below to pair requests with replies.
    const QRegularExpression tx(
        QStringLiteral("^%1 #(\\d+) TX <STX>01511C0004<ETX>02  \\[read D0..D1\\]").arg(stamp));
    // Any reply line has this form, good or not; a request that got no answer in time has its RX
    // line as well. The stricter pattern that follows is for the last reply, which must begin with
    // <ACK> and be reported as DataCom 1, good.
    const QRegularExpression rx(QStringLiteral("^%1 #(\\d+) RX .* -> DataCom \\d ").arg(stamp));
    const QRegularExpression good(
        QStringLiteral(
            "^%1 #\\d+ RX <ACK>0151\\S+<ETX>\\S\\S .* -> DataCom 1 \\(good, reply in \\d+ ms\\)$")
            .arg(stamp));
    QStringList sent;
    QStringList answered;
    QString lastReply;
    // The kept line and anything else without a frame number are passed over; the rest are sorted
    // by direction. A line that has a number but not the full form is reported with its own text,
    // and the loop goes on to the next.
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        const QRegularExpressionMatch n = numbered.match(line);
        if (!n.hasMatch()) {
            continue;
        }
        const bool request = n.captured(2) == QLatin1String("TX");
        const QRegularExpressionMatch m = (request ? tx : rx).match(line);
        EXPECT_TRUE(m.hasMatch()) << line.toStdString();
        (request ? sent : answered) << m.captured(1);
        if (!request) {
            lastReply = line;
        }
    }
    ASSERT_FALSE(sent.isEmpty()) << text.toStdString();
    EXPECT_EQ(sent.first(), QStringLiteral("1")) << text.toStdString();
    // The numbers must pair up in order. With one reply late, the request goes out again as number
    // 2 and both lists are 1, 2; without a retry both hold just 1. Comparing lists rather than
    // counts also catches a reply logged under another request's number.
    EXPECT_EQ(sent, answered) << text.toStdString();
    EXPECT_TRUE(good.match(lastReply).hasMatch()) << text.toStdString();
}

// One read over many device kinds, with chosen cells set and their neighbours left alone. Cells
// that the simulator's start-up text does not set read 0, so a value that lands one place off
// shows up in the lists. M0:8 with M5 and M7 set must be 0 0 0 0 0 1 0 1.
TEST(HostEndToEnd, ReadJsonReturnsTheSimulatorsValues) {
    Simulator sim(QStringLiteral("D100=1234\nD101=0xBEEF\nM5=1\nM7=1\nX17=1\nY0=1\n"
                                 "32CV200=70000\n32CV201=-2\nSD9001=0x00FF\nTV3=42\nCV199=7\n"
                                 "S999=1\nT1=1\nC255=1\n"));
    ASSERT_FALSE(sim.path().isEmpty());
    const Result r =
        runHost({QStringLiteral("read"), QStringLiteral("--json"), QStringLiteral("--port"),
                 sim.path(), QStringLiteral("D100:2"), QStringLiteral("M0:8"),
                 QStringLiteral("X10:8"), QStringLiteral("Y0"), QStringLiteral("32CV200:2"),
                 QStringLiteral("SD9000:2"), QStringLiteral("TV3"), QStringLiteral("CV199"),
                 QStringLiteral("S999"), QStringLiteral("T0:2"), QStringLiteral("C255")});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << qPrintable(r.err);
    EXPECT_TRUE(r.err.isEmpty()) << qPrintable(r.err); // no stray warnings either
    const QJsonObject o = parseJson(r.out);
    EXPECT_TRUE(o.value(QStringLiteral("ok")).toBool());
    EXPECT_EQ(valuesOf(o, QStringLiteral("D100:2")), numbers({1234, 0xBEEF}));
    EXPECT_EQ(valuesOf(o, QStringLiteral("M0:8")), numbers({0, 0, 0, 0, 0, 1, 0, 1}));
    EXPECT_EQ(valuesOf(o, QStringLiteral("X10:8")), numbers({0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(valuesOf(o, QStringLiteral("Y0")), numbers({1}));
    // A 32-bit counter without a format is read unsigned: -2 comes back as 2^32 - 2 = 4294967294.
    // The literal is a double because the value does not fit a 32-bit int. The 70000 before it
    // needs more than 16 bits, so a read that took half a counter would show.
    EXPECT_EQ(valuesOf(o, QStringLiteral("32CV200:2")), numbers({70000, 4294967294.0}));
    EXPECT_EQ(valuesOf(o, QStringLiteral("SD9000:2")), numbers({0, 255}));
    EXPECT_EQ(valuesOf(o, QStringLiteral("TV3")), numbers({42}));
    EXPECT_EQ(valuesOf(o, QStringLiteral("CV199")), numbers({7}));
    EXPECT_EQ(valuesOf(o, QStringLiteral("S999")), numbers({1}));
    EXPECT_EQ(valuesOf(o, QStringLiteral("T0:2")), numbers({0, 1}));
    EXPECT_EQ(valuesOf(o, QStringLiteral("C255")), numbers({1}));
}

// Both back ends move the same frames: the values read are the same, and
// so is the write that lands in the simulator's memory.
TEST(HostEndToEnd, ReadsAndWritesThroughEitherBackEnd) {
    // Both passes start a simulator of their own. A shared one would still hold D101=77 from the
    // first pass, and a write that failed to arrive through the second back end could then go
    // unnoticed.
    for (const char* io : {"posix", "qt"}) {
        SCOPED_TRACE(io);
        Simulator sim(QStringLiteral("D100=1234\nM5=1\n"));
        ASSERT_FALSE(sim.path().isEmpty());
        const QStringList line{QStringLiteral("--io"), QLatin1String(io), QStringLiteral("--port"),
                               sim.path()};
        const Result write = runHost(QStringList{QStringLiteral("write")} + line +
                                     QStringList{QStringLiteral("D101=77")});
        ASSERT_TRUE(write.finished);
        EXPECT_EQ(write.exitCode, 0) << qPrintable(write.err);
        // The read is a separate process, so 77 has to come from the simulator's memory and not
        // from anything the writing host remembered. D100 and M5 show that the write left other
        // devices alone.
        const Result r =
            runHost(QStringList{QStringLiteral("read"), QStringLiteral("--json")} + line +
                    QStringList{QStringLiteral("D100:2"), QStringLiteral("M5")});
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.exitCode, 0) << qPrintable(r.err);
        const QJsonObject o = parseJson(r.out);
        EXPECT_EQ(valuesOf(o, QStringLiteral("D100:2")), numbers({1234, 77}));
        EXPECT_EQ(valuesOf(o, QStringLiteral("M5")), numbers({1}));
    }
}

// A pseudo-terminal keeps only 8 data bits and no parity: the host reads the
// settings back after opening it and stops (exit 4) naming the setting,
// rather than polling on settings that are not in force. Two stop bits it
// keeps.
TEST(HostEndToEnd, RefusesLineSettingsThePortDidNotKeep) {
    // One row is one setting with the exit code and the words expected on standard error. The four
    // rows run once for each back end, eight runs in all, because both back ends must notice a
    // setting that was not kept.
    struct Row {
        QStringList line;
        int exitCode;
        const char* message;
    };
    // clang-format off
    const Row rows[] = {
        {{QStringLiteral("--data-bits"), QStringLiteral("7")},  4, "does not keep 7 data bits (it has 8)"},
        {{QStringLiteral("--parity"), QStringLiteral("even")},  4, "does not keep even parity (it has none)"},
        {{QStringLiteral("--parity"), QStringLiteral("space")}, 4, "does not keep space parity (it has none)"},
        {{QStringLiteral("--stop-bits"), QStringLiteral("2")},  0, ""},
    };
    // clang-format on
    for (const char* io : {"posix", "qt"}) {
        for (const Row& row : rows) {
            const QStringList args = QStringList{QStringLiteral("read"), QStringLiteral("D0"),
                                                 QStringLiteral("--io"), QLatin1String(io)} +
                                     row.line;
            // The whole command line goes into the trace of a failed check; without it a failure
            // would not tell which setting on which back end it belongs to.
            SCOPED_TRACE(qPrintable(args.join(QLatin1Char(' '))));
            const Result r = runHost(args); // the built-in simulated PLC's pseudo-terminal
            ASSERT_TRUE(r.finished);
            EXPECT_EQ(r.exitCode, row.exitCode) << qPrintable(r.err);
            EXPECT_TRUE(r.err.contains(QLatin1String(row.message))) << qPrintable(r.err);
        }
    }
}

TEST(HostEndToEnd, ReadFailsWhenEveryReplyIsDropped) {
    // A drop probability of 1 leaves no reply at all. One retry at a time-out of 50 ms means two
    // tries per block, so the run ends soon. D0 and M0, a word and a bit, are read as blocks of
    // their own, which is why at least two failures are expected below.
    Simulator sim({}, {QStringLiteral("--drop"), QStringLiteral("1")});
    ASSERT_FALSE(sim.path().isEmpty());
    const Result r = runHost({QStringLiteral("read"), QStringLiteral("--json"),
                              QStringLiteral("--port"), sim.path(), QStringLiteral("--retries"),
                              QStringLiteral("1"), QStringLiteral("--timeout"),
                              QStringLiteral("50"), QStringLiteral("D0"), QStringLiteral("M0")});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 1);
    // Even a failed read prints its JSON object: a script can tell the failure from the ok field
    // and the list of failures as well as from exit code 1, while the reason is also given in
    // words on standard error.
    const QJsonObject o = parseJson(r.out);
    EXPECT_FALSE(o.value(QStringLiteral("ok")).toBool());
    // Both blocks abandoned (the loop may start on a third before it stops).
    EXPECT_GE(o.value(QStringLiteral("failures")).toArray().size(), 2);
    EXPECT_TRUE(r.err.contains(QStringLiteral("no reply"))) << qPrintable(r.err);
}

// ---- a lost reply in the trace --------------------------------------------------------

struct LostReplyCase {
    // It becomes the last part of the test's name and is what PrintTo shows, so it may hold
    // letters, digits and underscores, and it must differ between the cases.
    const char* name;
    // Kept as text since it is passed on unchanged to both programs. Simulator and host must be
    // given the same rate: the simulator's replies are timed by it, and the host's quiet wait is
    // measured against the same character time.
    const char* baud;
    const char* pacing; // talmo-plcsim --reply-pacing
    // Counted with ten bits to a character: 40 bits take 4.17 ms at 9600 baud and 0.35 ms at
    // 115200 baud.
    int quietMs;        // 4 character times rounded up: 9600 -> 4.17 -> 5, 115200 -> 0.35 -> 1
};

// GoogleTest finds this overload by the argument's type, so it has to stay in the namespace of the
// struct. Without it a failing case would be printed as the raw bytes of its fields.
void PrintTo(const LostReplyCase& c, std::ostream* os) {
    *os << c.name;
}

// The fixture adds nothing of its own; TEST_P needs a class that carries the parameter, and
// GetParam gives the test the case it runs with.
class HostLostReply : public ::testing::TestWithParam<LostReplyCase> {};

// After a reply given up on the trace shows the quiet wait as a line of its
// own, of the line's character time-out (no late reply has come), and the
// retry's TX line after it, stamped no sooner than the reply given up on.
TEST_P(HostLostReply, TheQuietLineIsALineOfItsOwnBeforeTheRetry) {
    const LostReplyCase& c = GetParam();
    const QString baud = QLatin1String(c.baud);
    // About half of the replies are dropped, in an order fixed by the seed. The host may retry
    // eight times, so a request fails for good when nine tries in a row are lost, 1 in 512 for
    // independent drops. That is why exit code 0 can be demanded although losses are wanted.
    Simulator sim({}, {QStringLiteral("--baud"), baud, QStringLiteral("--wire-time"),
                       QStringLiteral("--reply-pacing"), QLatin1String(c.pacing),
                       QStringLiteral("--drop"), QStringLiteral("0.5"), QStringLiteral("--seed"),
                       QStringLiteral("4")});
    ASSERT_FALSE(sim.path().isEmpty());
    const Result r =
        runHost({QStringLiteral("read"), QStringLiteral("--trace"), QStringLiteral("--port"),
                 sim.path(), QStringLiteral("--baud"), baud, QStringLiteral("--timeout"),
                 QStringLiteral("15"), QStringLiteral("--retries"), QStringLiteral("8"),
                 QStringLiteral("D0:8"), QStringLiteral("M0:16"), QStringLiteral("D100:4")});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << qPrintable(r.err);

    // A frame line looks like "   12 ms #3 TX ...": the groups are the time, the frame number, the
    // direction and the rest of the line. Quiet lines begin with two dashes and carry no frame
    // number, so the two patterns cannot match the same text.
    const QRegularExpression stamped(QStringLiteral("^\\s*(\\d+) ms #(\\d+) (TX|RX) (.*)$"));
    const QRegularExpression quiet(QStringLiteral("^-- quiet line (\\d+) ms$"));
    struct Line {
        // What the loop keeps of one frame line. The defaults describe no frame at all: with
        // gaveUp false, the first TX of the trace is not mistaken for a retry.
        qint64 ms = -1;
        qint64 number = 0;
        bool tx = false;
        bool gaveUp = false;
    };
    Line last;
    int quietLines = 0;
    int retries = 0;
    // -1 stands for none, so that even a wait of 0 ms would count as seen.
    int pendingQuiet = -1; // the quiet line just seen, waiting for its TX
    bool seenGood = false;
    for (const QString& text : r.err.split(QLatin1Char('\n'))) {
        const QRegularExpressionMatch q = quiet.match(text);
        if (q.hasMatch()) {
            ++quietLines;
            // A wait belongs straight after a reply given up on: behind a request the reply is
            // still due, and behind a good reply there is nothing left to let pass.
            EXPECT_TRUE(!last.tx && last.gaveUp) << "a quiet line after no reply given up on";
            // Before a first good reply, as long as a pause inside a reply:
            // 10 characters, at least 50 ms. Lateness seen on a busy machine
            // (a late reply) lengthens it, never shortens it.
            EXPECT_GE(q.captured(1).toInt(), seenGood ? c.quietMs : 50) << qPrintable(text);
            // The wait is held until the next TX line. The continue that follows leaves last on
            // the reply given up on, so the retry is compared with that reply and not with the
            // quiet line.
            pendingQuiet = q.captured(1).toInt();
            continue;
        }
        const QRegularExpressionMatch m = stamped.match(text);
        if (!m.hasMatch()) {
            continue;
        }
        Line line;
        line.ms = m.captured(1).toLongLong();
        line.number = m.captured(2).toLongLong();
        line.tx = m.captured(3) == QLatin1String("TX");
        // Given up on: no reply in time, or (a busy machine pausing the
        // simulator inside a reply) a reply cut short; either is followed by
        // the quiet line and a retry.
        line.gaveUp = !line.tx && !m.captured(4).contains(QStringLiteral("(good"));
        // Once set it stays set: from the first good reply on, the shorter minimum from the case
        // table applies, 5 ms instead of 50 ms at 9600 baud.
        seenGood = seenGood || (!line.tx && m.captured(4).contains(QStringLiteral("(good")));
        // A TX line after a reply given up on is its retry. It needs a quiet line in between, the
        // next frame number and a time no earlier than the reply's: reply 3 given up on at 40 ms
        // must be followed by a wait and then by TX 4 at 40 ms or later.
        if (line.tx && last.gaveUp) {
            ++retries;
            EXPECT_GE(pendingQuiet, 0) << "no quiet line before #" << line.number;
            EXPECT_EQ(line.number, last.number + 1);
            EXPECT_GE(line.ms, last.ms) << "#" << line.number << " stamped before the reply "
                                        << "given up on";
        }
        // A wait counts for one request. Were it not cleared here, a later retry without a quiet
        // line of its own would pass on the strength of this one.
        if (line.tx) {
            pendingQuiet = -1;
        }
        last = line;
    }
    // Guards against a run that proves nothing: with no reply lost, the checks on retries inside
    // the loop would not have run at all. The comparison after it demands that no quiet line
    // stands without its retry.
    EXPECT_GT(retries, 0) << "no reply was lost: " << qPrintable(r.err);
    EXPECT_EQ(quietLines, retries);
}

INSTANTIATE_TEST_SUITE_P(Lines, HostLostReply,
                         ::testing::Values(LostReplyCase{"at_9600_whole", "9600", "whole", 5},
                                           LostReplyCase{"at_9600_bytes", "9600", "bytes", 5},
                                           LostReplyCase{"at_115200_whole", "115200", "whole", 1},
                                           LostReplyCase{"at_115200_bytes", "115200", "bytes", 1}),
                         [](const ::testing::TestParamInfo<LostReplyCase>& p) {
                             return std::string(p.param.name);
                         });

// ---- writes -------------------------------------------------------------------------

TEST(HostEndToEnd, WriteChangesTheSimulatorsMemory) {
    // D201 and M11 are set beforehand as the neighbours of what is written. D200=4321 must leave
    // D201 at 5, while the list M10=1,0 covers M11 as well and must turn its 1 into 0.
    Simulator sim(QStringLiteral("D201=5\nM11=1\n"));
    ASSERT_FALSE(sim.path().isEmpty());
    const Result w = runHost({QStringLiteral("write"), QStringLiteral("--port"), sim.path(),
                              QStringLiteral("D200=4321"), QStringLiteral("M10=1,0"),
                              QStringLiteral("32CV210=123456"), QStringLiteral("Y17=1"),
                              QStringLiteral("D300=1,2,3")});
    ASSERT_TRUE(w.finished);
    EXPECT_EQ(w.exitCode, 0) << qPrintable(w.err);
    // One line for each of the five arguments, not for each device: D300=1,2,3 writes three words
    // and still counts once.
    EXPECT_EQ(w.out.count(QStringLiteral(": written")), 5) << qPrintable(w.out);

    // A second host, with an empty image, reads the simulator's memory back.
    const Result r =
        runHost({QStringLiteral("read"), QStringLiteral("--json"), QStringLiteral("--port"),
                 sim.path(), QStringLiteral("D200:2"), QStringLiteral("M10:2"),
                 QStringLiteral("32CV210"), QStringLiteral("Y17"), QStringLiteral("D300:3")});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << qPrintable(r.err);
    const QJsonObject o = parseJson(r.out);
    EXPECT_EQ(valuesOf(o, QStringLiteral("D200:2")), numbers({4321, 5}));
    EXPECT_EQ(valuesOf(o, QStringLiteral("M10:2")), numbers({1, 0}));
    EXPECT_EQ(valuesOf(o, QStringLiteral("32CV210")), numbers({123456}));
    EXPECT_EQ(valuesOf(o, QStringLiteral("Y17")), numbers({1}));
    EXPECT_EQ(valuesOf(o, QStringLiteral("D300:3")), numbers({1, 2, 3}));
}

// The second write is tried even though the first one fails, and each message names the write as
// it was typed. Standard output must not contain the word "written" at all, so a script that looks
// for it there cannot take a failure for a success.
TEST(HostEndToEnd, WriteReportsFailureWhenEveryReplyIsDropped) {
    Simulator sim({}, {QStringLiteral("--drop"), QStringLiteral("1")});
    ASSERT_FALSE(sim.path().isEmpty());
    const Result r =
        runHost({QStringLiteral("write"), QStringLiteral("--port"), sim.path(),
                 QStringLiteral("--retries"), QStringLiteral("1"), QStringLiteral("--timeout"),
                 QStringLiteral("50"), QStringLiteral("D200=1"), QStringLiteral("M10=1")});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.contains(QStringLiteral("write D200=1 failed"))) << qPrintable(r.err);
    EXPECT_TRUE(r.err.contains(QStringLiteral("write M10=1 failed"))) << qPrintable(r.err);
    EXPECT_TRUE(r.err.contains(QStringLiteral("no reply"))) << qPrintable(r.err);
    EXPECT_FALSE(r.out.contains(QStringLiteral("written")));
}

// A PLC program that changes a value at once: the simulator's D0 counts up
// every 100 ms, and with 150 ms of turnaround at least one count falls
// between the write and its read-back. Verified (the default), the write is
// not reported written; without verification the acknowledgement is all
// there is.
TEST(HostEndToEnd, WriteIsReportedWrittenOnlyWhenTheReadBackHoldsIt) {
    // The same simulator serves both runs and goes on counting in between. D5 is written along
    // with the counting D0 in the first run, as the value that stays where it was put.
    Simulator sim(
        {}, {QStringLiteral("--live"), QStringLiteral("--turnaround"), QStringLiteral("150")});
    ASSERT_FALSE(sim.path().isEmpty());
    const Result moved = runHost({QStringLiteral("write"), QStringLiteral("--port"), sim.path(),
                                  QStringLiteral("D0=1000"), QStringLiteral("D5=7")});
    ASSERT_TRUE(moved.finished);
    // One write that did not hold is enough for exit code 1, although D5 was written and read
    // back.
    EXPECT_EQ(moved.exitCode, 1) << qPrintable(moved.err);
    // The pattern takes 1001 to 1099 and leaves out 1000 itself. With a count every 100 ms and 150
    // ms of turnaround, the read-back finds D0 a few counts further on, and the wide upper end
    // allows for a slow machine.
    EXPECT_TRUE(moved.err.contains(QRegularExpression(
        QStringLiteral("write D0=1000: written, but read back 10(0[1-9]|[1-9][0-9])"))))
        << qPrintable(moved.err);
    EXPECT_FALSE(moved.out.contains(QStringLiteral("D0=1000: written"))) << qPrintable(moved.out);
    EXPECT_TRUE(moved.out.contains(QStringLiteral("D5=7: written and read back (1 frame)")))
        << qPrintable(moved.out);

    // The same write without the read-back: D0 moves on just as before, but nothing is compared,
    // so it is reported as written and the exit code is 0. The text lacks the words about reading
    // back, which tells the two kinds of success apart.
    const Result unverified =
        runHost({QStringLiteral("write"), QStringLiteral("--no-verify-writes"),
                 QStringLiteral("--port"), sim.path(), QStringLiteral("D0=1000")});
    ASSERT_TRUE(unverified.finished);
    EXPECT_EQ(unverified.exitCode, 0) << qPrintable(unverified.err);
    EXPECT_TRUE(unverified.out.contains(QStringLiteral("D0=1000: written (1 frame)")))
        << qPrintable(unverified.out);
}

// A write that stays in the host's image ends with exit code 0, and the output says "image only"
// so that it is not taken for a write to the PLC. A second process then reads D200 from the
// simulator, because the writer's own output could not show what the PLC holds.
TEST(HostEndToEnd, WriteModeOtherThanTwoSendsNothing) {
    Simulator sim;
    ASSERT_FALSE(sim.path().isEmpty());
    const Result w =
        runHost({QStringLiteral("write"), QStringLiteral("--port"), sim.path(),
                 QStringLiteral("--write-mode"), QStringLiteral("0"), QStringLiteral("D200=7")});
    EXPECT_EQ(w.exitCode, 0) << qPrintable(w.err);
    EXPECT_TRUE(w.out.contains(QStringLiteral("image only"))) << qPrintable(w.out);
    const Result r = runHost({QStringLiteral("read"), QStringLiteral("--json"),
                              QStringLiteral("--port"), sim.path(), QStringLiteral("D200")});
    EXPECT_EQ(valuesOf(parseJson(r.out), QStringLiteral("D200")), numbers({0}));
}

// ---- items and the plan ---------------------------------------------------------------

TEST(HostEndToEnd, BadItemsFileFailsWithItsLineBeforeThePortIsOpened) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("screen.items"));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // Blank lines and comments count as lines, which makes D8995:10 the fifth. It starts inside
    // the range, but its tenth word would be D9004, past D8999, so the check has to cover the
    // whole run of words and not just the first address.
    f.write("# boiler 2\nD100:10\n\nM0:32   # lamps\nD8995:10\nX17\n");
    // Closed so that the buffered text is in the file before the host reads it.
    f.close();
    // The port does not exist: the item must be refused first.
    const Result r = runHost({QStringLiteral("read"), QStringLiteral("--items"), path,
                              QStringLiteral("--port"), QStringLiteral("/nonexistent/ttyUSB7")});
    ASSERT_TRUE(r.finished);
    // Exit code 2 rather than 4 shows the order of the steps: the items are checked first, and the
    // missing port is not reached.
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(r.err.contains(path + QStringLiteral(":5: bad item 'D8995:10': Address "
                                                     "Format:dddd, range:0~8999")))
        << qPrintable(r.err);
    EXPECT_FALSE(r.err.contains(QStringLiteral("port"))) << qPrintable(r.err);
}

TEST(HostEndToEnd, PlanFramesAreTheFramesOfOneTracedCycle) {
    // The items give the planner something to merge, something to leave apart and several device
    // kinds. D100:10 and D105:10 overlap and join to D100..D114, 15 words, which still fits the
    // limit of 16 set below.
    const QStringList items{QStringLiteral("D100:10"),   QStringLiteral("D105:10"),
                            QStringLiteral("D150"),      QStringLiteral("M0:10"),
                            QStringLiteral("M5:20"),     QStringLiteral("X17"),
                            QStringLiteral("32CV200:2"), QStringLiteral("SD9000:4")};
    const QStringList common{QStringLiteral("--max-frame-words"), QStringLiteral("16")};
    const Result plan =
        runHost(QStringList{QStringLiteral("plan"), QStringLiteral("--json")} + common + items);
    ASSERT_TRUE(plan.finished);
    ASSERT_EQ(plan.exitCode, 0) << qPrintable(plan.err);
    const QJsonObject merged = parseJson(plan.out).value(QStringLiteral("merged")).toObject();
    QStringList planned;
    // The request field holds a frame as hex text. The blocks are taken in the order of the plan,
    // and that order is part of what is compared at the end.
    for (const QJsonValue& b : merged.value(QStringLiteral("blocks")).toArray()) {
        planned << b.toObject().value(QStringLiteral("request")).toString();
    }
    // The number of frames that the plan states is held against its own list of blocks, so a total
    // that does not follow from the blocks would be noticed.
    EXPECT_EQ(merged.value(QStringLiteral("frames")).toInt(), planned.size());
    // D100..D114 merge; D150 is too far; M0..M24 merge: fewer frames than items.
    EXPECT_LT(planned.size(), items.size());

    Simulator sim;
    ASSERT_FALSE(sim.path().isEmpty());
    // The limit on frame words is passed to both runs; with different limits the plan and the read
    // could cut the blocks differently and would not be comparable.
    const Result read = runHost(QStringList{QStringLiteral("read"), QStringLiteral("--trace"),
                                            QStringLiteral("--port"), sim.path()} +
                                common + items);
    ASSERT_TRUE(read.finished);
    ASSERT_EQ(read.exitCode, 0) << qPrintable(read.err);
    // read sends each planned block once.
    const QString firstCycle = read.err;
    // "   12 ms #3 TX <STX>01511C0004<ETX>02  [read ...": the frame in readable
    // form, turned back into the plan's hex.
    QStringList traced;
    // The multiline option lets ^ match at every line start, not just at the beginning of the
    // text. The group takes the frame as one word, which works because STX and ETX are printed as
    // names and the frame has no blank inside.
    const QRegularExpression tx(QStringLiteral("^ *\\d+ ms #\\d+ TX (\\S+)  \\["),
                                QRegularExpression::MultilineOption);
    for (auto it = tx.globalMatch(firstCycle); it.hasNext();) {
        // The names in angle brackets go back to the bytes 02 and 03 before the text is turned
        // into hex: <STX>01 becomes 023031. Upper case matches the plan's own hex.
        QString frame = it.next().captured(1);
        frame.replace(QStringLiteral("<STX>"), QStringLiteral("\x02"))
            .replace(QStringLiteral("<ETX>"), QStringLiteral("\x03"));
        traced << QString::fromLatin1(frame.toLatin1().toHex().toUpper());
    }
    // Equal lists mean the same frames in the same order with none extra; a retry would show up
    // here as a repeated frame.
    EXPECT_EQ(traced, planned);
}

// ---- bad command lines -------------------------------------------------------------------

struct BadLine {
    // Becomes part of the test's name and is what PrintTo shows. The scan rows further down use
    // the same struct and the same test under another prefix, so a name has to be unique within
    // its own table.
    const char* name;
    QStringList args;
    // False for the two rows that bring their own --driver, so that runHost does not put the
    // tests' library on the command line.
    bool withDriver;
    int exitCode;
    // A part of the text expected on standard error and not the whole of it, so the words around
    // it may change.
    QString message;
};

void PrintTo(const BadLine& c, std::ostream* os) {
    *os << c.name;
}

class HostBadCommandLine : public ::testing::TestWithParam<BadLine> {};

// The code tells the stage that failed: 2 for the command line and the items, 3 for the driver
// library, 4 for the port. A refused command prints nothing on standard output, so a script that
// reads it does not find half a result.
TEST_P(HostBadCommandLine, SaysWhatIsWrongAndExitsNonZero) {
    const BadLine& c = GetParam();
    const Result r = runHost(c.args, c.withDriver);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, c.exitCode) << qPrintable(r.err);
    EXPECT_TRUE(r.err.contains(c.message)) << qPrintable(r.err);
    EXPECT_TRUE(r.out.isEmpty()) << qPrintable(r.out);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostBadCommandLine,
    ::testing::Values(
        BadLine{"unknown_option",
                {QStringLiteral("--frobnicate")},
                true,
                2,
                QStringLiteral("Unknown option 'frobnicate'")},
        BadLine{"bad_trace_time",
                {QStringLiteral("read"), QStringLiteral("D0"), QStringLiteral("--trace-time"),
                 QStringLiteral("utc")},
                true,
                2,
                QStringLiteral("bad --trace-time 'utc' (ms or iso)")},
        BadLine{"trace_file_in_no_folder",
                {QStringLiteral("read"), QStringLiteral("D0"), QStringLiteral("--trace-file"),
                 QStringLiteral("/nonexistent/dir/t.trace")},
                true,
                2,
                QStringLiteral("cannot open the trace file /nonexistent/dir/t.trace")},
        BadLine{"bad_baud",
                {QStringLiteral("read"), QStringLiteral("D0"), QStringLiteral("--baud"),
                 QStringLiteral("96OO")},
                true,
                2,
                QStringLiteral("bad baud rate '96OO' for --baud")},
        BadLine{"bad_port",
                {QStringLiteral("read"), QStringLiteral("D0"), QStringLiteral("--port"),
                 QStringLiteral("/nonexistent/ttyUSB9")},
                true,
                4,
                QStringLiteral("cannot open the port /nonexistent/ttyUSB9")},
        BadLine{"missing_driver",
                {QStringLiteral("--driver"), QStringLiteral("/nonexistent/libTalmo_Vudivoru.so"),
                 QStringLiteral("plan"), QStringLiteral("D0")},
                false,
                3,
                QStringLiteral("driver library not found: /nonexistent/libTalmo_Vudivoru.so")},
        BadLine{"not_a_library",
                {QStringLiteral("--driver"), QStringLiteral(TALMO_HOST_TEST_SOURCE),
                 QStringLiteral("plan"), QStringLiteral("D0")},
                false,
                3,
                QStringLiteral("cannot load the driver library")},
        BadLine{
            "bad_item",
            {QStringLiteral("read"), QStringLiteral("D0"), QStringLiteral("D9000:2")},
            true,
            2,
            QStringLiteral("argument 2: bad item 'D9000:2': Address Format:dddd, range:0~8999")},
        BadLine{"unknown_register",
                {QStringLiteral("plan"), QStringLiteral("Q5")},
                true,
                2,
                QStringLiteral("bad item 'Q5': Didn't have this register!")},
        BadLine{"unknown_command",
                {QStringLiteral("raed"), QStringLiteral("D0")},
                true,
                2,
                QStringLiteral("unknown command 'raed'")},
        BadLine{"write_to_an_input",
                {QStringLiteral("write"), QStringLiteral("X0=1")},
                true,
                2,
                QStringLiteral("X devices are inputs")},
        BadLine{"bad_value",
                {QStringLiteral("write"), QStringLiteral("M3=2")},
                true,
                2,
                QStringLiteral("bad write 'M3=2': '2': a bit takes 0 or 1")},
        BadLine{"format_that_does_not_fit",
                {QStringLiteral("read"), QStringLiteral("M0@f32")},
                true,
                2,
                QStringLiteral("argument 1: bad item 'M0@f32': format f32 does not fit M")},
        BadLine{"unknown_format",
                {QStringLiteral("read"), QStringLiteral("D0@f64")},
                true,
                2,
                QStringLiteral("bad item 'D0@f64'")},
        BadLine{"range_outside_the_device",
                {QStringLiteral("read"), QStringLiteral("D8998:2@f32")},
                true,
                2,
                QStringLiteral("bad item 'D8998:2@f32': Address Format:dddd, range:0~8999")},
        BadLine{"station_outside",
                {QStringLiteral("read"), QStringLiteral("256:D0")},
                true,
                2,
                QStringLiteral("station 256 is outside 0 to 255")},
        BadLine{"value_the_format_cannot_carry",
                {QStringLiteral("write"), QStringLiteral("D10@s16=40000")},
                true,
                2,
                QStringLiteral("bad write 'D10@s16=40000'")},
        BadLine{"float_on_a_bit",
                {QStringLiteral("write"), QStringLiteral("M5@f32=1")},
                true,
                2,
                QStringLiteral("format f32 does not fit M")},
        BadLine{"text_too_long",
                {QStringLiteral("write"), QStringLiteral("D0:4@str=ABCDE")},
                true,
                2,
                QStringLiteral("5 characters, more than the count of 4")},
        BadLine{"bad_word_order",
                {QStringLiteral("read"), QStringLiteral("D0"), QStringLiteral("--word-order"),
                 QStringLiteral("middle")},
                true,
                2,
                QStringLiteral("bad --word-order 'middle'")},
        BadLine{"log_without_a_format",
                {QStringLiteral("watch"), QStringLiteral("D0"), QStringLiteral("--log"),
                 QStringLiteral("values.txt")},
                true,
                2,
                QStringLiteral("cannot tell the log's format")},
        BadLine{"bad_items_file_line",
                {QStringLiteral("read"), QStringLiteral("--items"),
                 QStringLiteral(TALMO_HOST_TEST_SOURCE)},
                true,
                2,
                QStringLiteral("host_e2e_test.cpp:1: bad item")},
        BadLine{"bad_plan_choice",
                {QStringLiteral("read"), QStringLiteral("D0"), QStringLiteral("--plan"),
                 QStringLiteral("fast")},
                true,
                2,
                QStringLiteral("bad --plan 'fast' (driver or best)")},
        BadLine{"measure_with_read",
                {QStringLiteral("read"), QStringLiteral("D0"), QStringLiteral("--measure")},
                true,
                2,
                QStringLiteral("--measure does not apply to read; it applies to plan")},
        BadLine{"summary_with_read",
                {QStringLiteral("read"), QStringLiteral("D0"), QStringLiteral("--summary-json")},
                true,
                2,
                QStringLiteral("--summary-json does not apply to read; it applies to watch")},
        BadLine{"missing_items_file",
                {QStringLiteral("plan"), QStringLiteral("--items"),
                 QStringLiteral("/nonexistent/screen.items")},
                true,
                2,
                QStringLiteral("cannot read the items file /nonexistent/screen.items")}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- typed items, stations, honest values, logs ------------------------------------------

QJsonObject itemOf(const QJsonObject& read, const QString& item) {
    // An item is looked up by the text it was asked for with, compared exactly: D100 does not find
    // 2:D100. The first match wins.
    for (const QJsonValue& v : read.value(QStringLiteral("items")).toArray()) {
        if (v.toObject().value(QStringLiteral("item")).toString() == item) {
            return v.toObject();
        }
    }
    // A missing item is recorded as a failure here and an empty object is returned, so the caller
    // goes on with its checks instead of the test breaking off.
    ADD_FAILURE() << "no item " << qPrintable(item);
    return {};
}

// Request lines of a trace.
int txLines(const QString& trace) {
    // Retries count too, since they are sent as TX lines under numbers of their own.
    return static_cast<int>(trace.count(QRegularExpression(QStringLiteral("#\\d+ TX "))));
}

TEST(HostTypedItems, EachFormatReadsWhatThePlcHolds) {
    // -2; 1.5 as a float low word first (0x3FC00000) and high word first;
    // BCD 1234 and a word that is not BCD; "HELLO"; 70000 over two words;
    // a 32-bit counter holding -2.
    Simulator sim(QStringLiteral("D100=0xFFFE\nD200=0x0000\nD201=0x3FC0\nD210=0x3FC0\n"
                                 "D211=0x0000\nD220=0x1234\nD221=0x12AB\nD300=0x4548\n"
                                 "D301=0x4C4C\nD302=0x004F\nD400=0x1170\nD401=0x0001\n"
                                 "D230=0x001F\nD240=0x0005\n32CV200=-2\n"));
    ASSERT_FALSE(sim.path().isEmpty());
    // The same device is read in several formats at once, D100 signed and unsigned, D400 in two
    // ways and 32CV200 in three, so the format must belong to the item and not to the device.
    const QStringList items{
        QStringLiteral("D100@s16"),    QStringLiteral("D100"),       QStringLiteral("D200@f32"),
        QStringLiteral("D220:2@bcd"),  QStringLiteral("D300:6@str"), QStringLiteral("D400@u32"),
        QStringLiteral("D400@s32"),    QStringLiteral("D230@hex"),   QStringLiteral("D240@bin"),
        QStringLiteral("32CV200@s32"), QStringLiteral("32CV200"),    QStringLiteral("32CV200@hex")};
    const Result r = runHost(QStringList{QStringLiteral("read"), QStringLiteral("--json"),
                                         QStringLiteral("-p"), sim.path()} +
                             items);
    ASSERT_TRUE(r.finished);
    // A word that cannot be shown in its format does not make the command fail: the replies were
    // good, hence exit code 0, and it is the ok field and the item's status that tell of it.
    EXPECT_EQ(r.exitCode, 0) << qPrintable(r.err);
    const QJsonObject o = parseJson(r.out);
    EXPECT_FALSE(o.value(QStringLiteral("ok")).toBool()); // the word that is not BCD
    const auto values = [&](const char* item) {
        return itemOf(o, QString::fromLatin1(item)).value(QStringLiteral("values")).toArray();
    };
    // 0xFFFE is -2 as a signed word and 65534 as a plain one.
    EXPECT_EQ(values("D100@s16"), numbers({-2}));
    EXPECT_EQ(values("D100"), numbers({65534}));
    EXPECT_EQ(values("D200@f32"), numbers({1.5}));
    // 0x1234 read digit by digit is 1234. 0x12AB holds the digits A and B, which BCD does not
    // have, so its place is null while the good value beside it stays; the status of the item as a
    // whole becomes invalid.
    EXPECT_EQ(values("D220:2@bcd"), QJsonArray({1234, QJsonValue(QJsonValue::Null)}));
    EXPECT_EQ(itemOf(o, QStringLiteral("D220:2@bcd")).value(QStringLiteral("status")).toString(),
              QStringLiteral("invalid"));
    // The low byte of a word holds the first of its two characters: 0x4548 is H (48) then E (45),
    // 0x4C4C is LL, and 0x004F is O followed by a NUL, which ends the text after five of the six
    // characters asked for.
    EXPECT_EQ(values("D300:6@str"), QJsonArray({QStringLiteral("HELLO")}));
    // The low word comes first by default: 0x0001 * 65536 + 0x1170 = 65536 + 4464 = 70000. Signed
    // and unsigned agree because the top bit is clear.
    EXPECT_EQ(values("D400@u32"), numbers({70000}));
    EXPECT_EQ(values("D400@s32"), numbers({70000}));
    EXPECT_EQ(values("D230@hex"), QJsonArray({QStringLiteral("0x001F")}));
    EXPECT_EQ(values("D240@bin"), QJsonArray({QStringLiteral("0b0000000000000101")}));
    EXPECT_EQ(values("32CV200@s32"), numbers({-2}));
    // The counter's 32 bits are 0xFFFFFFFE: -2 signed, 4294967294 unsigned, and eight hex digits
    // where a single word has four.
    EXPECT_EQ(values("32CV200"), numbers({4294967294.0}));
    EXPECT_EQ(values("32CV200@hex"), QJsonArray({QStringLiteral("0xFFFFFFFE")}));
    const QJsonObject f = itemOf(o, QStringLiteral("D200@f32"));
    // The raw field lists the words as they stand in D200 and D201, so 1.5, which is 0x3FC00000,
    // shows as 0 and then 0x3FC0.
    EXPECT_EQ(f.value(QStringLiteral("raw")).toArray(), numbers({0, 0x3FC0}));
    EXPECT_EQ(f.value(QStringLiteral("status")).toString(), QStringLiteral("ok"));
    EXPECT_EQ(f.value(QStringLiteral("format")).toString(), QStringLiteral("f32"));
    EXPECT_EQ(f.value(QStringLiteral("station")).toInt(), 1);
    EXPECT_GE(f.value(QStringLiteral("age_ms")).toDouble(), 0);

    // The other word order swaps the words of every 32-bit format on D.
    const Result high = runHost({QStringLiteral("read"), QStringLiteral("-j"),
                                 QStringLiteral("--word-order"), QStringLiteral("high-first"),
                                 QStringLiteral("-p"), sim.path(), QStringLiteral("D210@f32"),
                                 QStringLiteral("D400@u32"), QStringLiteral("32CV200@s32")});
    ASSERT_EQ(high.exitCode, 0) << qPrintable(high.err);
    const QJsonObject h = parseJson(high.out);
    // D210 holds 0x3FC0 and D211 zero, the mirror image of D200 and D201, so 1.5 comes out here
    // when the first word is taken as the high one.
    EXPECT_EQ(itemOf(h, QStringLiteral("D210@f32")).value(QStringLiteral("values")).toArray(),
              numbers({1.5}));
    // D400 still holds 0x1170 and D401 0x0001; with the high word first they make 0x11700001
    // instead of 70000.
    EXPECT_EQ(itemOf(h, QStringLiteral("D400@u32")).value(QStringLiteral("values")).toArray(),
              numbers({0x11700001}));
    // Counters come whole: no word order.
    EXPECT_EQ(itemOf(h, QStringLiteral("32CV200@s32")).value(QStringLiteral("values")).toArray(),
              numbers({-2}));
}

TEST(HostTypedItems, WhatIsWrittenInAFormatReadsBackInIt) {
    // Two stations are served so that the write to 2:D100 can be told from D100 of station 1.
    // Nothing is set beforehand, so the values read back come from the writes.
    Simulator sim({}, {QStringLiteral("--stations"), QStringLiteral("1,2")});
    ASSERT_FALSE(sim.path().isEmpty());
    const QStringList writes{QStringLiteral("D200@f32=1.5"),  QStringLiteral("D210@s16=-5"),
                             QStringLiteral("D220@str=AB"),   QStringLiteral("D230@hex=0x1F"),
                             QStringLiteral("M5=1"),          QStringLiteral("2:D100=7"),
                             QStringLiteral("D240@bcd=9876"), QStringLiteral("D250@u32=70000")};
    // Both orders run against the same simulator, and the second pass writes everything again. 1.5
    // and 70000 fill two words each; if just the write or just the read followed --word-order, the
    // second pass would read the halves swapped.
    for (const char* order : {"low-first", "high-first"}) {
        SCOPED_TRACE(order);
        const Result w =
            runHost(QStringList{QStringLiteral("write"), QStringLiteral("-p"), sim.path(),
                                QStringLiteral("--word-order"), QString::fromLatin1(order)} +
                    writes);
        ASSERT_EQ(w.exitCode, 0) << qPrintable(w.err);
        for (const QString& a : writes) {
            // The report repeats the argument as it was typed, with station and format, so an
            // outcome can be matched to its write.
            EXPECT_TRUE(w.out.contains(a + QStringLiteral(": written"))) << qPrintable(w.out);
        }
        // The text is read with a count of 2, for two characters; it was written without a count,
        // which stands for one word and so for the same two characters.
        const Result r = runHost(
            {QStringLiteral("read"), QStringLiteral("-j"), QStringLiteral("-p"), sim.path(),
             QStringLiteral("--word-order"), QString::fromLatin1(order), QStringLiteral("D200@f32"),
             QStringLiteral("D210@s16"), QStringLiteral("D220:2@str"), QStringLiteral("D230@hex"),
             QStringLiteral("M5"), QStringLiteral("2:D100"), QStringLiteral("D100"),
             QStringLiteral("D240@bcd"), QStringLiteral("D250@u32")});
        ASSERT_EQ(r.exitCode, 0) << qPrintable(r.err);
        const QJsonObject o = parseJson(r.out);
        const auto values = [&](const char* item) {
            return itemOf(o, QString::fromLatin1(item)).value(QStringLiteral("values")).toArray();
        };
        EXPECT_EQ(values("D200@f32"), numbers({1.5}));
        EXPECT_EQ(values("D210@s16"), numbers({-5}));
        EXPECT_EQ(values("D220:2@str"), QJsonArray({QStringLiteral("AB")}));
        EXPECT_EQ(values("D230@hex"), QJsonArray({QStringLiteral("0x001F")}));
        EXPECT_EQ(values("M5"), numbers({1}));
        EXPECT_EQ(values("2:D100"), numbers({7}));
        EXPECT_EQ(values("D100"), numbers({0})); // station 1 kept apart
        EXPECT_EQ(values("D240@bcd"), numbers({9876}));
        EXPECT_EQ(values("D250@u32"), numbers({70000}));
    }
}

TEST(HostTypedItems, TwoStationsInOneListKeepTheirValuesApart) {
    // Both stations have a D100 with different values, and M0 is set on station 1 alone. Values
    // filed under the device without the station would mix up 11 and 22 or show a 1 for 2:M0.
    Simulator sim(QStringLiteral("1:D100=11\n2:D100=22\n1:M0=1\n"),
                  {QStringLiteral("--stations"), QStringLiteral("1,2")});
    ASSERT_FALSE(sim.path().isEmpty());
    const Result r =
        runHost({QStringLiteral("read"), QStringLiteral("-j"), QStringLiteral("-t"),
                 QStringLiteral("-p"), sim.path(), QStringLiteral("D100"), QStringLiteral("2:D100"),
                 QStringLiteral("M0"), QStringLiteral("2:M0")});
    ASSERT_EQ(r.exitCode, 0) << qPrintable(r.err);
    const QJsonObject o = parseJson(r.out);
    EXPECT_TRUE(o.value(QStringLiteral("multiStation")).toBool());
    EXPECT_EQ(valuesOf(o, QStringLiteral("D100")), numbers({11}));
    EXPECT_EQ(valuesOf(o, QStringLiteral("2:D100")), numbers({22}));
    EXPECT_EQ(valuesOf(o, QStringLiteral("M0")), numbers({1}));
    EXPECT_EQ(valuesOf(o, QStringLiteral("2:M0")), numbers({0}));
    EXPECT_EQ(itemOf(o, QStringLiteral("2:D100")).value(QStringLiteral("station")).toInt(), 2);
    // Words and bits go in separate frames and so do the stations, 2 x 2 = 4 with no retry. The
    // station is the first thing behind STX, so two of the four frames begin with 02.
    EXPECT_EQ(txLines(r.err), 4); // D and M blocks of each station
    EXPECT_EQ(r.err.count(QStringLiteral("TX <STX>02")), 2) << qPrintable(r.err);

    // plan makes each station's blocks, and says whose they are.
    const Result plan =
        runHost({QStringLiteral("plan"), QStringLiteral("-j"), QStringLiteral("D100"),
                 QStringLiteral("2:D100"), QStringLiteral("M0"), QStringLiteral("2:M0")});
    ASSERT_EQ(plan.exitCode, 0) << qPrintable(plan.err);
    QStringList blocks;
    // Each entry is made up of the station field and the name of the block. The blocks come by
    // station, bits before words, although the items were given with D first, and the single bit
    // M0 is widened to the eight bits M0..M7.
    for (const QJsonValue& b : parseJson(plan.out)
                                   .value(QStringLiteral("merged"))
                                   .toObject()
                                   .value(QStringLiteral("blocks"))
                                   .toArray()) {
        blocks << QStringLiteral("%1 %2")
                      .arg(b.toObject().value(QStringLiteral("station")).toInt())
                      .arg(b.toObject().value(QStringLiteral("block")).toString());
    }
    EXPECT_EQ(blocks, (QStringList{QStringLiteral("1 1:M0..M7"), QStringLiteral("1 1:D100"),
                                   QStringLiteral("2 2:M0..M7"), QStringLiteral("2 2:D100")}));

    // watch polls both stations' blocks from the read list.
    const Result w = runHost({QStringLiteral("watch"), QStringLiteral("-j"),
                              QStringLiteral("--cycles"), QStringLiteral("2"), QStringLiteral("-p"),
                              sim.path(), QStringLiteral("D100"), QStringLiteral("2:D100")});
    ASSERT_EQ(w.exitCode, 0) << qPrintable(w.err);
    // With -j, watch prints one object per cycle on a line of its own, so two cycles give two
    // rows, and the last one is checked.
    const QStringList rows = w.out.trimmed().split(QLatin1Char('\n'));
    ASSERT_EQ(rows.size(), 2) << qPrintable(w.out);
    const QJsonObject last = parseJson(rows.last());
    EXPECT_EQ(valuesOf(last, QStringLiteral("D100")), numbers({11}));
    EXPECT_EQ(valuesOf(last, QStringLiteral("2:D100")), numbers({22}));
}

TEST(HostTypedItems, ReadSendsOneFramePerPlannedBlock) {
    Simulator sim(QStringLiteral("D100=5\n"));
    ASSERT_FALSE(sim.path().isEmpty());
    // A single item gives a single frame: read asks once and ends when the reply is good. Without
    // --json the output is the item, two blanks and the value.
    const Result r = runHost({QStringLiteral("read"), QStringLiteral("--trace"),
                              QStringLiteral("-p"), sim.path(), QStringLiteral("D100")});
    ASSERT_EQ(r.exitCode, 0) << qPrintable(r.err);
    EXPECT_EQ(txLines(r.err), 1) << qPrintable(r.err);
    EXPECT_EQ(r.out.trimmed(), QStringLiteral("D100  5"));
}

TEST(HostHonestValues, AStationThatNeverAnswersShowsNoValue) {
    Simulator sim(QStringLiteral("D0=9\n"));
    ASSERT_FALSE(sim.path().isEmpty());
    // Retries for the served station: on a busy machine a pseudo-terminal's
    // first replies may be read late, and the reply floor learned from them
    // then drops a good reply as early, once or twice (it costs a retry, and
    // is what keeps a copy of an old reply from answering a request).
    const QStringList common{QStringLiteral("-p"),        sim.path(),
                             QStringLiteral("--timeout"), QStringLiteral("100"),
                             QStringLiteral("--retries"), QStringLiteral("3"),
                             QStringLiteral("D0"),        QStringLiteral("5:D0:2")};
    const Result j = runHost(QStringList{QStringLiteral("read"), QStringLiteral("-j")} + common);
    // One station without an answer makes the whole read end with exit code 1, yet the value of
    // the station that did answer is still reported.
    EXPECT_EQ(j.exitCode, 1) << qPrintable(j.err);
    const QJsonObject o = parseJson(j.out);
    EXPECT_FALSE(o.value(QStringLiteral("ok")).toBool());
    EXPECT_EQ(valuesOf(o, QStringLiteral("D0")), numbers({9}));
    const QJsonObject dead = itemOf(o, QStringLiteral("5:D0:2"));
    // A null stands for each word and not a 0, which could be a real value. The status "never",
    // the null age and the empty raw list say the same: no good reply has come yet.
    EXPECT_EQ(dead.value(QStringLiteral("values")).toArray(),
              QJsonArray({QJsonValue(QJsonValue::Null), QJsonValue(QJsonValue::Null)}));
    EXPECT_EQ(dead.value(QStringLiteral("status")).toString(), QStringLiteral("never"));
    EXPECT_TRUE(dead.value(QStringLiteral("age_ms")).isNull());
    EXPECT_TRUE(dead.value(QStringLiteral("raw")).toArray().isEmpty());

    const Result t = runHost(QStringList{QStringLiteral("read")} + common);
    EXPECT_EQ(t.exitCode, 1);
    // In the plain table a dash takes the place of each of the two missing values.
    EXPECT_TRUE(t.out.contains(QRegularExpression(QStringLiteral("5:D0:2 +- -\\n"))))
        << qPrintable(t.out);

    // Plain watch lines say nothing of an item before its first good reply.
    const Result w = runHost(
        QStringList{QStringLiteral("watch"), QStringLiteral("--cycles"), QStringLiteral("2")} +
        common);
    EXPECT_TRUE(w.out.contains(QStringLiteral(" D0 = 9"))) << qPrintable(w.out);
    EXPECT_FALSE(w.out.contains(QStringLiteral("5:D0"))) << qPrintable(w.out);
}

// With a third of the replies dropped and no retries, blocks are abandoned
// after good cycles: every row must show either the PLC's value (ok or
// stale, never anything else) or no value at all (never).
TEST(HostHonestValues, AnAbandonedBlockKeepsItsLastValueMarkedStale) {
    // The seed fixes the sequence of drops. D1 is 0xFFFF so that the signed format gives -1, a
    // value that neither an empty image nor a lost sign would produce.
    Simulator sim(QStringLiteral("D0=1234\nD1=0xFFFF\n"),
                  {QStringLiteral("--drop"), QStringLiteral("0.35"), QStringLiteral("--seed"),
                   QStringLiteral("7")});
    ASSERT_FALSE(sim.path().isEmpty());
    // Without retries a single lost reply abandons the block for that cycle. At 35 percent about
    // 14 of the 40 cycles fail, enough for both statuses to turn up.
    const Result w =
        runHost({QStringLiteral("watch"), QStringLiteral("-j"), QStringLiteral("--cycles"),
                 QStringLiteral("40"), QStringLiteral("--retries"), QStringLiteral("0"),
                 QStringLiteral("--timeout"), QStringLiteral("30"), QStringLiteral("-p"),
                 sim.path(), QStringLiteral("D0:2@s16")});
    ASSERT_TRUE(w.finished);
    int stale = 0;
    int ok = 0;
    for (const QString& line : w.out.trimmed().split(QLatin1Char('\n'))) {
        const QJsonObject row = parseJson(line);
        const QJsonObject item = itemOf(row, QStringLiteral("D0:2@s16"));
        const QString status = item.value(QStringLiteral("status")).toString();
        // The status as long as no reply has been good yet. The row then has nulls for both words,
        // and the checks on a real value do not apply, hence the continue.
        if (status == QLatin1String("never")) {
            EXPECT_EQ(item.value(QStringLiteral("values")).toArray(),
                      QJsonArray({QJsonValue(QJsonValue::Null), QJsonValue(QJsonValue::Null)}));
            continue;
        }
        stale += status == QLatin1String("stale") ? 1 : 0;
        ok += status == QLatin1String("ok") ? 1 : 0;
        EXPECT_TRUE(status == QLatin1String("ok") || status == QLatin1String("stale"))
            << status.toStdString();
        // Stale or not, the numbers must be the PLC's own: a block given up on may keep its old
        // values but not fall back to 0. The row's ok field follows the status, so a reader can
        // skip stale rows without looking at the items.
        EXPECT_EQ(item.value(QStringLiteral("values")).toArray(), numbers({1234, -1}));
        EXPECT_EQ(row.value(QStringLiteral("ok")).toBool(), status == QLatin1String("ok"));
    }
    // Both counts have to be above zero, otherwise one of the two statuses was not tested at all.
    EXPECT_GT(stale, 0) << qPrintable(w.out);
    EXPECT_GT(ok, 0);
}

TEST(HostLogs, IntervalHoldsTheCycleAndCsvAndJsonlParseBack) {
    // Station 1 is served, station 9 nobody serves. The time-out is far
    // longer than any reply of a busy machine, and the retries cover the good
    // replies the reply floor may drop as early after slow first ones on a
    // busy machine, so that only station 9's block fails; after its first
    // abandoned request station 9 is demoted and costs no line time (its
    // cells stay empty, its status "never").
    Simulator sim(QStringLiteral("D0=3\nD1=4\n"));
    ASSERT_FALSE(sim.path().isEmpty());
    QTemporaryDir dir;
    const QString csv = dir.filePath(QStringLiteral("values.csv"));
    const QString jsonl = dir.filePath(QStringLiteral("values.jsonl"));
    const QStringList items{QStringLiteral("D0"), QStringLiteral("D1:2@s16"),
                            QStringLiteral("9:D0")};
    // Shared by four runs: two that log to the same CSV file, one that logs to JSONL and one that
    // must be refused.
    const QStringList common{QStringLiteral("watch"),
                             QStringLiteral("--cycles"),
                             QStringLiteral("3"),
                             QStringLiteral("-i"),
                             QStringLiteral("200"),
                             QStringLiteral("--timeout"),
                             QStringLiteral("500"),
                             QStringLiteral("--retries"),
                             QStringLiteral("3"),
                             QStringLiteral("--demote-after"),
                             QStringLiteral("1"),
                             QStringLiteral("-p"),
                             sim.path()};
    // Each run's trace, shown when a row is not what it should be.
    QString traces;
    // The second run finds the file of the first and has to append to it: 1 header + 2 x 3 rows =
    // 7 lines. A file started anew would have 4, and a header written twice would make 8.
    for (int run = 0; run < 2; ++run) {
        const QString trace = dir.filePath(QStringLiteral("trace%1.txt").arg(run));
        const Result r = runHost(
            common +
            QStringList{QStringLiteral("--log"), csv, QStringLiteral("--trace-file"), trace} +
            items);
        ASSERT_EQ(r.exitCode, 0) << qPrintable(r.err);
        QFile t(trace);
        if (t.open(QIODevice::ReadOnly)) {
            traces += QStringLiteral("---- run %1\n").arg(run) + QString::fromUtf8(t.readAll());
        }
    }
    QFile f(csv);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(f.readAll()).trimmed().split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 7) << "one header, appended to, never truncated";
    // D1:2@s16 takes two columns, numbered from 0, and keeps its format in the heading; an item of
    // one value takes one column without a number.
    EXPECT_EQ(lines.at(0), QStringLiteral("time,D0,D1@s16[0],D1@s16[1],9:D0"));
    const QRegularExpression stamp(QStringLiteral(
        "^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}(Z|[+-]\\d\\d:\\d\\d)$"));
    QVector<QDateTime> times;
    for (int i = 1; i < lines.size(); ++i) {
        // A plain split is enough because no cell here holds a comma. The five cells are the time
        // and four values, and an item without a value still keeps its cell, so the columns stay
        // in place.
        const QStringList cells = lines.at(i).split(QLatin1Char(','));
        ASSERT_EQ(cells.size(), 5) << qPrintable(lines.at(i));
        EXPECT_TRUE(stamp.match(cells.at(0)).hasMatch()) << qPrintable(cells.at(0));
        times.append(QDateTime::fromString(cells.at(0), Qt::ISODateWithMs));
        // D0 is 3 and D1 is 4; D2 was not set and reads 0; the cell of station 9 is empty and not
        // 0.
        EXPECT_EQ(cells.mid(1), (QStringList{QStringLiteral("3"), QStringLiteral("4"),
                                             QStringLiteral("0"), QString()}))
            << "row " << i << "\n"
            << qPrintable(lines.join(QLatin1Char('\n'))) << "\n"
            << qPrintable(traces);
    }
    // One row per cycle, in order. A row is stamped as its cycle ends, so
    // the rows' spacing also holds how long each cycle took (the first one
    // waits out station 9's time-out); that the interval holds from one
    // cycle's start to the next is checked on the host's own measure, the
    // link's periodMs of the JSONL rows below.
    for (int i = 1; i < 3; ++i) {
        // Covers the three rows of the first run, that is, two distances. The second run is a
        // process of its own, so the gap before its first row says nothing about cycles.
        EXPECT_GT(times.at(i - 1).msecsTo(times.at(i)), 0) << i;
    }

    // The ending of the file name chooses the form: .jsonl gives one object per line and no
    // header, hence three rows for three cycles.
    const Result r = runHost(common + QStringList{QStringLiteral("--log"), jsonl} + items);
    ASSERT_EQ(r.exitCode, 0) << qPrintable(r.err);
    QFile j(jsonl);
    ASSERT_TRUE(j.open(QIODevice::ReadOnly));
    const QStringList rows = QString::fromUtf8(j.readAll()).trimmed().split(QLatin1Char('\n'));
    ASSERT_EQ(rows.size(), 3);
    for (const QString& row : rows) {
        const QJsonObject o = parseJson(row);
        EXPECT_TRUE(stamp.match(o.value(QStringLiteral("time")).toString()).hasMatch());
        EXPECT_FALSE(o.value(QStringLiteral("ok")).toBool()); // station 9 never answers
        EXPECT_EQ(valuesOf(o, QStringLiteral("D1:2@s16")), numbers({4, 0}));
        EXPECT_EQ(itemOf(o, QStringLiteral("9:D0")).value(QStringLiteral("status")).toString(),
                  QStringLiteral("never"));
        const QJsonObject link = o.value(QStringLiteral("link")).toObject();
        EXPECT_GE(link.value(QStringLiteral("periodMs")).toDouble(), 200);
        EXPECT_GT(link.value(QStringLiteral("frames")).toDouble(), 0);
    }

    // Rows under another header would be wrong: refused.
    const Result other =
        runHost(common + QStringList{QStringLiteral("--log"), csv, QStringLiteral("D5")});
    EXPECT_EQ(other.exitCode, 2);
    EXPECT_TRUE(other.err.contains(QStringLiteral("has other columns"))) << qPrintable(other.err);
}

// ---- the link coming and going, signals, the built-in simulator -----------------------------

TEST(HostEndToEnd, UnpluggedPortIsReopenedAndPollingGoesOn) {
    QTemporaryDir dir;
    // The host is given a symbolic link as its port. The second simulator's pseudo-terminal may
    // get another path, and the link can be made to lead to it while the host goes on using the
    // same name.
    const QString link = dir.filePath(QStringLiteral("ttyPLC"));
    // Held by a pointer so that it can be ended in the middle of the test and replaced by another.
    auto sim = std::make_unique<Simulator>(QStringLiteral("D0=11\n"));
    ASSERT_FALSE(sim->path().isEmpty());
    ASSERT_TRUE(QFile::link(sim->path(), link));

    QProcess host;
    // Started directly and not through runHost, which returns the result of a finished run, while
    // this test has to act as the host runs. --duration limits the run to 20 s.
    host.start(kHost,
               {QStringLiteral("--driver"), kDriver, QStringLiteral("watch"), QStringLiteral("D0"),
                QStringLiteral("--port"), link, QStringLiteral("--reopen-interval"),
                QStringLiteral("100"), QStringLiteral("--refresh"), QStringLiteral("50"),
                QStringLiteral("--duration"), QStringLiteral("20")});
    QString out;
    ASSERT_TRUE(waitForOutput(host, QProcess::StandardOutput,
                              QRegularExpression(QStringLiteral("D0 = 11\n")), &out))
        << qPrintable(out);

    // The simulator goes and then the link, so the name vanishes as that of a real adapter does.
    // QFile::link does not replace an existing name, so the old link has to be gone before the new
    // one is made.
    sim.reset(); // the adapter is unplugged
    QFile::remove(link);
    QString err;
    ASSERT_TRUE(waitForOutput(host, QProcess::StandardError,
                              QRegularExpression(QStringLiteral("the port is gone")), &err))
        << qPrintable(err);

    // Another value than before: D0 = 22 has to come from the new simulator, while 11 could be the
    // old value still held.
    sim = std::make_unique<Simulator>(QStringLiteral("D0=22\n")); // and plugged in again
    ASSERT_FALSE(sim->path().isEmpty());
    ASSERT_TRUE(QFile::link(sim->path(), link));
    ASSERT_TRUE(waitForOutput(host, QProcess::StandardError,
                              QRegularExpression(QStringLiteral("the port is back")), &err))
        << qPrintable(err);
    ASSERT_TRUE(waitForOutput(host, QProcess::StandardOutput,
                              QRegularExpression(QStringLiteral("D0 = 22\n")), &out))
        << qPrintable(out);
    ::kill(static_cast<pid_t>(host.processId()), SIGTERM);
    // For a watch, SIGTERM is an ordinary way to end: exit code 0, with the reason on standard
    // error.
    const Result r = finish(host);
    EXPECT_EQ(r.exitCode, 0) << qPrintable(r.err);
    EXPECT_TRUE(r.err.contains(QStringLiteral("stopped by SIGTERM"))) << qPrintable(r.err);
}

TEST(HostEndToEnd, InterruptedWriteSaysHowManyQueuedWritesWereNotSent) {
    Simulator sim({}, {QStringLiteral("--drop"), QStringLiteral("1")});
    ASSERT_FALSE(sim.path().isEmpty());
    QProcess host;
    // No reply ever comes, and with a time-out of 1 s and 20 retries the first write keeps the
    // host busy for about 21 s. The signal therefore meets it in the middle of that write even on
    // a slow machine.
    host.start(kHost, {QStringLiteral("--driver"), kDriver, QStringLiteral("write"),
                       QStringLiteral("--trace"), QStringLiteral("--port"), sim.path(),
                       QStringLiteral("--timeout"), QStringLiteral("1000"),
                       QStringLiteral("--retries"), QStringLiteral("20"), QStringLiteral("D0=1,2"),
                       QStringLiteral("M0=1"), QStringLiteral("M1=1")});
    QString err;
    // The signal is sent after the first frame has shown up in the trace; sent earlier, it could
    // reach the process before the host is ready for it or has queued anything.
    ASSERT_TRUE(waitForOutput(host, QProcess::StandardError,
                              QRegularExpression(QStringLiteral("#1 TX")), &err))
        << qPrintable(err);
    ::kill(static_cast<pid_t>(host.processId()), SIGINT);
    const Result r = finish(host);
    ASSERT_TRUE(r.finished);
    // Unlike a watch, a write cut short has not done what was asked, so the code is 1. The 1 and
    // the 2 in the message add up to the three writes on the command line; D0=1,2 counts as one.
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.contains(QStringLiteral("stopped by SIGINT: 1 queued write was not sent, "
                                              "2 more not queued")))
        << qPrintable(r.err);
}

TEST(HostEndToEnd, WithoutAPortItWatchesTheDemoScreenOnTheBuiltInSimulator) {
    // No --driver either: the library is found from the executable's place.
    const Result w = runHost({QStringLiteral("--duration"), QStringLiteral("1.5"),
                              QStringLiteral("--refresh"), QStringLiteral("100")},
                             false);
    ASSERT_TRUE(w.finished);
    EXPECT_EQ(w.exitCode, 0) << qPrintable(w.err);
    EXPECT_TRUE(w.out.contains(QStringLiteral("(simulated PLC)"))) << qPrintable(w.out);
    EXPECT_TRUE(w.out.contains(QStringLiteral("(demo screen)")));
    // The demo counter moves: D0 is printed with more than one value.
    EXPECT_GE(w.out.count(QRegularExpression(QStringLiteral(" D0:4 = "))), 2) << qPrintable(w.out);
    EXPECT_TRUE(w.out.contains(QStringLiteral("abandoned 0")));

    // Without items, read falls back to a list of its own as well, so the JSON has several items
    // although none was named. The simulated field tells a script that the values do not come from
    // a real PLC.
    const Result r = runHost({QStringLiteral("read"), QStringLiteral("--json")}, false);
    EXPECT_EQ(r.exitCode, 0) << qPrintable(r.err);
    EXPECT_TRUE(r.err.isEmpty()) << qPrintable(r.err); // no Qt warnings either
    const QJsonObject o = parseJson(r.out);
    EXPECT_TRUE(o.value(QStringLiteral("simulated")).toBool());
    EXPECT_GE(o.value(QStringLiteral("items")).toArray().size(), 4);
}

TEST(HostEndToEnd, Rs485OnAPortWithoutItSaysSoAndGoesOn) {
    Simulator sim(QStringLiteral("D0=3\n"));
    ASSERT_FALSE(sim.path().isEmpty());
    // A pseudo-terminal has no RS-485 mode to switch on. The host says so on standard error and
    // reads all the same, which exit code 0 and the value 3 show.
    const Result r = runHost({QStringLiteral("read"), QStringLiteral("--rs485"),
                              QStringLiteral("--port"), sim.path(), QStringLiteral("D0")});
    EXPECT_EQ(r.exitCode, 0) << qPrintable(r.err);
    EXPECT_TRUE(r.err.contains(QStringLiteral("no kernel RS-485 mode"))) << qPrintable(r.err);
    EXPECT_TRUE(r.out.contains(
        QRegularExpression(QStringLiteral("^D0 +3$"), QRegularExpression::MultilineOption)))
        << qPrintable(r.out);
}

// ---- scan ------------------------------------------------------------------------------

// The probes' short time-out keeps a silent station cheap: 2 x (50 ms + the
// quiet line) each.
const QStringList kQuickScan{QStringLiteral("scan"), QStringLiteral("--timeout"),
                             QStringLiteral("50"), QStringLiteral("--stations"),
                             QStringLiteral("0-7")};

TEST(HostScan, FindsExactlyTheStationsTheSimulatorServes) {
    // The two stations are neither the first of the range nor next to each other, so a scan that
    // is off by one or that stops at the first answer would show.
    Simulator sim({}, {QStringLiteral("--stations"), QStringLiteral("2,5")});
    ASSERT_FALSE(sim.path().isEmpty());
    const QStringList port{QStringLiteral("--port"), sim.path()};

    const Result json = runHost(kQuickScan + port + QStringList{QStringLiteral("--json")});
    ASSERT_TRUE(json.finished);
    EXPECT_EQ(json.exitCode, 0) << qPrintable(json.err);
    // The estimate can be worked out: 8 stations x 2 tries x (50 ms time-out + 50 ms quiet wait,
    // the least before a first good reply) = 1600 ms.
    EXPECT_TRUE(json.err.contains(
        QStringLiteral("scanning 8 stations (0-7) with a one-word read "
                       "of D0, 1 retry, reply time-out 50 ms: about 1.6 s if none answers")))
        << qPrintable(json.err);
    const QJsonArray stations = parseJson(json.out).value(QStringLiteral("stations")).toArray();
    ASSERT_EQ(stations.size(), 8) << qPrintable(json.out);
    for (int i = 0; i < stations.size(); ++i) {
        const QJsonObject st = stations.at(i).toObject();
        const bool served = i == 2 || i == 5;
        SCOPED_TRACE(i);
        // The defaults given to toInt and toBool are wrong answers on purpose: -1 is no station,
        // and !served is the opposite of what is expected. A missing field therefore fails the
        // check instead of passing as 0 or false.
        EXPECT_EQ(st.value(QStringLiteral("station")).toInt(-1), i);
        EXPECT_EQ(st.value(QStringLiteral("answered")).toBool(!served), served);
        // A missing key is undefined in Qt's JSON, which is neither a number nor null. For a
        // silent station the field must therefore be there and be null.
        EXPECT_EQ(st.value(QStringLiteral("replyMs")).isDouble(), served);
        EXPECT_EQ(st.value(QStringLiteral("replyMs")).isNull(), !served);
    }

    const Result text = runHost(kQuickScan + port);
    ASSERT_TRUE(text.finished);
    EXPECT_EQ(text.exitCode, 0) << qPrintable(text.err);
    // Station numbers are padded to three places. The pattern covers the whole output from ^ to $,
    // so the silent stations must not be mentioned in it, whereas the JSON form lists all eight.
    const QRegularExpression lines(
        QStringLiteral("^station   2  reply in \\d+ ms\nstation   5  reply in \\d+ ms\n$"));
    EXPECT_TRUE(lines.match(text.out).hasMatch()) << qPrintable(text.out);
    EXPECT_TRUE(text.err.contains(QStringLiteral("2 of 8 stations answered: 2,5")))
        << qPrintable(text.err);
}

TEST(HostScan, NoStationAnsweringExitsOneAfterOneRetryEach) {
    Simulator sim({}, {QStringLiteral("--stations"), QStringLiteral("9")});
    ASSERT_FALSE(sim.path().isEmpty());
    // The list 0,3-4 mixes a single number with a range and comes out as 0, 3, 4. Station 9 is
    // served but not probed, so an answer would mean that a probe went to the wrong station.
    const Result r =
        runHost({QStringLiteral("scan"), QStringLiteral("--json"), QStringLiteral("--trace"),
                 QStringLiteral("--timeout"), QStringLiteral("50"), QStringLiteral("--stations"),
                 QStringLiteral("0,3-4"), QStringLiteral("--port"), sim.path()});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 1) << qPrintable(r.err);
    EXPECT_TRUE(r.err.contains(QStringLiteral("no station answered (3 probed")))
        << qPrintable(r.err);
    // Despite its name the list takes the number of each station in the result, none of which
    // answered. It checks that all three are reported, in the order of the command line.
    QList<int> answered;
    for (const QJsonValue& v : parseJson(r.out).value(QStringLiteral("stations")).toArray()) {
        EXPECT_FALSE(v.toObject().value(QStringLiteral("answered")).toBool(true));
        answered << v.toObject().value(QStringLiteral("station")).toInt(-1);
    }
    EXPECT_EQ(answered, (QList<int>{0, 3, 4}));
    // Each station: the probe and its one retry, both to that station.
    for (const char* station : {"00", "03", "04"}) {
        const QRegularExpression tx(
            QStringLiteral("TX <STX>%1\\S+<ETX>").arg(QLatin1String(station)));
        EXPECT_EQ(r.err.count(tx), 2) << station << qPrintable(r.err);
    }
    // 3 stations x 2 tries = 6. Together with the two per station counted above, this rules out a
    // probe to any other station.
    EXPECT_EQ(r.err.count(QStringLiteral(" TX ")), 6) << qPrintable(r.err);
}

// Refused before the port (which does not exist) is opened.
INSTANTIATE_TEST_SUITE_P(
    ScanStations, HostBadCommandLine, ::testing::ValuesIn([] {
        // Opening this path would end in exit code 4, so the 2 that the rows expect also shows
        // that the check came first.
        const QStringList noPort{QStringLiteral("--port"), QStringLiteral("/nonexistent/ttyS9")};
        // Builds the command line for one station list, so most rows differ just in that text and
        // in the message. It is called while noPort, which it holds by reference, is still there.
        const auto scan = [&](const char* stations) {
            return QStringList{QStringLiteral("scan"), QStringLiteral("--stations"),
                               QLatin1String(stations)} +
                   noPort;
        };
        // The hint about the accepted form is checked with the first row; the other rows give the
        // part of the message that names what is wrong.
        const QString range = QStringLiteral(" (numbers and ranges from 0 to 255");
        // ValuesIn takes a container, so the rows can be put together by code with the helpers
        // above instead of being spelled out in full one by one.
        return std::vector<BadLine>{
            {"above_255", scan("0,256"), true, 2,
             QStringLiteral("bad --stations '0,256': station 256 is outside 0 to 255") + range},
            {"range_end_above_255", scan("250-300"), true, 2,
             QStringLiteral("station 300 is outside 0 to 255")},
            {"huge_number", scan("99999999999"), true, 2,
             QStringLiteral("station 99999999999 is outside 0 to 255")},
            {"negative", scan("-1"), true, 2,
             QStringLiteral("'-1' is not a station number or a range FIRST-LAST")},
            {"backwards_range", scan("9-3"), true, 2,
             QStringLiteral("the range 9-3 ends below its start")},
            {"empty_entry", scan("1,,2"), true, 2, QStringLiteral("'1,,2': an empty entry")},
            {"empty_list", scan(""), true, 2, QStringLiteral("'': an empty entry")},
            {"open_range", scan("5-"), true, 2,
             QStringLiteral("'5-' is not a station number or a range")},
            {"words", scan("all"), true, 2,
             QStringLiteral("'all' is not a station number or a range")},
            {"other_separator", scan("1;2"), true, 2,
             QStringLiteral("'1;2' is not a station number or a range")},
            {"stations_without_scan",
             QStringList{QStringLiteral("read"), QStringLiteral("D0"), QStringLiteral("--stations"),
                         QStringLiteral("1")} +
                 noPort,
             true, 2, QStringLiteral("--stations does not apply to read; it applies to scan")},
            {"scan_with_items", QStringList{QStringLiteral("scan"), QStringLiteral("D0")} + noPort,
             true, 2, QStringLiteral("scan takes no items ('D0')")},
        };
    }()),
    [](const auto& info) { return std::string(info.param.name); });

// ---- watch on a terminal ------------------------------------------------------------------

// talmo-host with its standard output on a pseudo-terminal of a set size, as
// a user's terminal; the test reads what the terminal is sent.
class TerminalHost {
public:
    // Opens the terminal, sets its size and the environment and then starts the host on it. The
    // order matters: the host lays out its first table by the size it finds, so the size has to be
    // there before the process is.
    TerminalHost(const QStringList& args, int columns, int rows, bool noColour) {
        // The test holds the master side, which receives what the host writes to the other side.
        // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test itself.
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
            return;
        }
        ::fcntl(master_, F_SETFL, O_NONBLOCK);
        setSize(columns, rows);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Taken out first, so that a NO_COLOR in the environment of whoever runs the tests cannot
        // turn the coloured run into a plain one.
        env.remove(QStringLiteral("NO_COLOR"));
        if (noColour) {
            env.insert(QStringLiteral("NO_COLOR"), QString()); // set, though empty
        }
        process_.setProcessEnvironment(env);
        // Standard output goes to the terminal by its device name, while standard error stays a
        // pipe to the test, which is why finish can read the messages apart from the screen.
        process_.setStandardOutputFile(QString::fromLocal8Bit(::ptsname(master_)));
        process_.start(kHost, QStringList{QStringLiteral("--driver"), kDriver} + args);
    }
    // Kills a host that still runs, as after a failed ASSERT, and waits for it so that it does not
    // outlive the test. The terminal is closed after that.
    ~TerminalHost() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(5000);
        }
        if (master_ >= 0) {
            ::close(master_);
        }
    }
    bool started() const { return master_ >= 0; }
    // The new size, and the signal a terminal sends with it.
    void resize(int columns, int rows) {
        // Size first, signal second: a host that looks up the size when the signal comes would
        // otherwise redraw for the old one.
        setSize(columns, rows);
        ::kill(static_cast<pid_t>(process_.processId()), SIGWINCH);
    }
    // Waits until the terminal has been sent `what` after offset `from`.
    bool waitFor(const QByteArray& what, qsizetype from = 0) {
        // Polls rather than blocks: it looks for the bytes in all that has been received, waits up
        // to 20 ms and takes in what is new. The search starts at "from", so a caller can ask for
        // something that comes after a given point.
        const QDeadlineTimer deadline(kHangMs);
        while (screen_.indexOf(what, from) < 0) {
            if (deadline.hasExpired() || process_.state() == QProcess::NotRunning) {
                // When the host has ended or the time is up, its last output may still be in the
                // terminal. It is taken in and searched once more before the answer is no.
                drain();
                return screen_.indexOf(what, from) >= 0;
            }
            process_.waitForFinished(20);
            drain();
        }
        return true;
    }
    // Waits for the end of the host and gathers what it left. The terminal is emptied inside the
    // loop as well: its buffer is limited, and a host blocked on a full one would not get to its
    // end.
    Result finish() {
        const QDeadlineTimer deadline(kHangMs);
        while (process_.state() != QProcess::NotRunning && !deadline.hasExpired()) {
            process_.waitForFinished(20);
            drain();
        }
        Result r;
        r.finished = process_.state() == QProcess::NotRunning;
        if (!r.finished) {
            process_.kill();
            process_.waitForFinished(5000);
        }
        // -1 marks a host that crashed or was killed, so it cannot pass for an ordinary exit code.
        r.exitCode = process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
        r.err = QString::fromLocal8Bit(process_.readAllStandardError());
        // Once more after the end, for what was written since the last round. The text in r.out is
        // the raw stream, with the escape sequences and all the earlier tables in it.
        drain();
        r.out = QString::fromUtf8(screen_);
        return r;
    }
    const QByteArray& screen() const { return screen_; }

private:
    void setSize(int columns, int rows) {
        // The braces set all fields to zero, so the pixel sizes, which are not known here, do not
        // reach the terminal as random numbers.
        struct winsize ws {};
        ws.ws_col = static_cast<unsigned short>(columns);
        ws.ws_row = static_cast<unsigned short>(rows);
        ::ioctl(master_, TIOCSWINSZ, &ws);
    }
    // Takes in whatever is there and returns. It needs the non-blocking mode set in the
    // constructor: read then gives -1 when nothing is waiting, which ends the loop, where a
    // blocking read would wait for output that may not come.
    void drain() {
        char buffer[4096];
        ssize_t n = 0;
        while ((n = ::read(master_, buffer, sizeof buffer)) > 0) {
            screen_.append(buffer, static_cast<int>(n));
        }
    }
    int master_ = -1;
    QProcess process_;
    // Grows for the whole run and is not cut, so an offset taken from its size earlier stays valid
    // for waitFor.
    QByteArray screen_;
};

// The lines of the last table drawn in `screen` (from the last cursor move up,
// or the start, to the clearing of what is below).
QStringList lastTable(const QString& screen) {
    // A table ends with the sequence that clears what is below it. The last such sequence marks a
    // table that was drawn to its end; anything behind it is left out.
    const qsizetype end = screen.lastIndexOf(QStringLiteral("\x1b[J"));
    // Three sequences can stand before a table: the cursor moved up over the previous one, the
    // cursor hidden, or the whole screen cleared. The loop below keeps the last one found before
    // the end, and the table starts right behind it.
    const QRegularExpression up(QStringLiteral("\x1b\\[(\\d+A|\\?25l|2J)"));
    qsizetype start = 0;
    for (auto it = up.globalMatch(screen.left(end)); it.hasNext();) {
        start = it.next().capturedEnd();
    }
    QStringList lines = screen.mid(start, end - start).split(QStringLiteral("\r\n"));
    lines.removeLast(); // after the last line's end
    for (QString& line : lines) {
        // Return and clear line, sent before a line is drawn over an old one. It is no part of the
        // text and would add to the width that the tests measure.
        line.remove(QStringLiteral("\r\x1b[2K"));
    }
    return lines;
}

// Eight items on a terminal of ten rows: the table keeps to nine lines and to
// the width, wraps D0:20, leaves "+N more" for the items it cannot show, and
// after a resize redraws at once for the new width. The built-in simulated
// PLC's D0 moves, so changed values are highlighted, but not with NO_COLOR.
TEST(HostWatchTerminal, TableFitsTheTerminalAndFollowsAResize) {
    const QStringList args{
        QStringLiteral("watch"),     QStringLiteral("--duration"), QStringLiteral("1.5"),
        QStringLiteral("--refresh"), QStringLiteral("50"),         QStringLiteral("D0:20"),
        QStringLiteral("D100"),      QStringLiteral("D101"),       QStringLiteral("D102"),
        QStringLiteral("D103"),      QStringLiteral("D104"),       QStringLiteral("D105"),
        QStringLiteral("D106")};
    // Switches reverse video on, the mark of a changed value; the 27m removed further down
    // switches it off.
    const QString highlight = QStringLiteral("\x1b[7m");
    for (const bool noColour : {false, true}) {
        SCOPED_TRACE(noColour ? "NO_COLOR set" : "colour");
        TerminalHost host(args, 60, 10, noColour);
        ASSERT_TRUE(host.started());
        ASSERT_TRUE(host.waitFor("\x1b[J")) << host.screen().toStdString(); // the first table
        // Remembers how much has been received, so that the wait below finds the redraw after the
        // resize and not something drawn earlier.
        const qsizetype before = host.screen().size();
        host.resize(30, 10);
        // Cursor home and clear screen: the redraw after a resize starts from an empty screen and
        // does not move up over a table drawn for the old width.
        ASSERT_TRUE(host.waitFor("\x1b[H\x1b[2J", before)) << host.screen().toStdString();
        const Result r = host.finish();
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.exitCode, 0) << qPrintable(r.err);
        EXPECT_EQ(r.out.contains(highlight), !noColour);

        const QStringList table = lastTable(r.out);
        EXPECT_LE(table.size(), 9) << qPrintable(table.join(QLatin1Char('\n')));
        int itemsShown = 0;
        int more = -1;
        const QRegularExpression moreLine(QStringLiteral("^\\+(\\d+) more$"));
        for (int i = 0; i < table.size(); ++i) {
            QString line = table.at(i);
            // Highlighting takes no columns on the screen, so it is removed before the width is
            // measured.
            line.remove(highlight).remove(QStringLiteral("\x1b[27m"));
            EXPECT_LT(line.size(), 30) << qPrintable(line);
            // Item lines begin with the address, and all eight addresses here begin with D. The
            // continuation lines of D0:20 begin with blanks and are not counted.
            if (line.startsWith(QLatin1Char('D'))) {
                ++itemsShown;
            }
            if (line.startsWith(QStringLiteral("D0:20  "))) {
                // Stops the test if the table ends here, since the next line is read right after.
                // Its seven blanks are the width of "D0:20" and the two blanks behind it, so the
                // wrapped values stand under the first one.
                ASSERT_LT(i + 1, table.size());
                EXPECT_TRUE(table.at(i + 1).startsWith(QStringLiteral("       0")))
                    << "20 values wrap under the first: " << qPrintable(table.at(i + 1));
            }
            const QRegularExpressionMatch m = moreLine.match(line);
            if (m.hasMatch()) {
                more = m.captured(1).toInt();
            }
        }
        EXPECT_GT(more, 0) << qPrintable(table.join(QLatin1Char('\n')));
        // Items shown and items left out add up to the eight on the command line, so none goes
        // missing without being counted.
        EXPECT_EQ(itemsShown + more, 8) << qPrintable(table.join(QLatin1Char('\n')));
        EXPECT_TRUE(table.value(0).startsWith(QStringLiteral("talmo-host watch")));
    }
}

// ---- retries per request and shared --------------------------------------------------------

// A count from a status or summary line: the number after `name`.
qint64 countAfter(const QString& text, const QString& name) {
    // The last match counts, because status lines repeat with growing numbers and the final one
    // holds the totals. The name is escaped so that it is taken literally. -1 says that the name
    // was not found, which 0 could not.
    const QRegularExpression re(QRegularExpression::escape(name) + QStringLiteral(" (\\d+)"));
    QRegularExpressionMatch last;
    for (auto it = re.globalMatch(text); it.hasNext();) {
        last = it.next();
    }
    return last.hasMatch() ? last.captured(1).toLongLong() : -1;
}

TEST(HostEndToEndRetries, PerRequestRetriesAbandonFarFewerRequestsThanASharedBudget) {
    // Faults on: replies dropped with probability 0.12 (seed 7), nothing
    // else. Eight blocks of 16 words of known values, 200 read cycles (about
    // 1,800 requests), two retries per request; demotion off, so that every
    // request is tried on the wire. Reply time-outs of at least 30 ms keep
    // a busy machine's slow replies from counting as lost; a short
    // inter-character time-out keeps the quiet time after each lost reply
    // short (the pseudo-terminal hands a reply over whole).
    QString memory;
    QStringList items;
    // Block 3, word 5 becomes D305=3006. The + 1 keeps the very first value from being 0, which a
    // word that was not set would show too. The blocks start 100 apart with 16 words each, so the
    // gaps keep them from being merged and a cycle reads eight blocks.
    for (int block = 0; block < 8; ++block) {
        for (int w = 0; w < 16; ++w) {
            memory += QStringLiteral("D%1=%2\n").arg(block * 100 + w).arg(block * 1000 + w + 1);
        }
        items << QStringLiteral("D%1:16").arg(block * 100);
    }
    // With two retries for each request, all three tries must be lost: 0.12 x 0.12 x 0.12 =
    // 0.0017, about 3 of the 1600 block reads. Retries shared between requests run out sooner, and
    // then a single loss can be enough. -1 stands for not measured yet.
    qint64 abandoned[2] = {-1, -1};
    const QString budgets[2] = {QStringLiteral("per-request"), QStringLiteral("shared")};
    for (int b = 0; b < 2; ++b) {
        // A fresh simulator with the same seed for each budget, so both runs start from the same
        // sequence of drops and from counters of their own.
        Simulator sim(memory, {QStringLiteral("--drop"), QStringLiteral("0.12"),
                               QStringLiteral("--seed"), QStringLiteral("7")});
        ASSERT_FALSE(sim.path().isEmpty());
        const Result r =
            runHost(QStringList{QStringLiteral("watch"), QStringLiteral("--port"), sim.path(),
                                QStringLiteral("--baud"), QStringLiteral("115200"),
                                QStringLiteral("--retries"), QStringLiteral("2"),
                                QStringLiteral("--retry-budget"), budgets[b],
                                QStringLiteral("--demote-after"), QStringLiteral("0"),
                                QStringLiteral("--timeout"), QStringLiteral("30"),
                                QStringLiteral("--char-timeout"), QStringLiteral("5"),
                                QStringLiteral("--cycles"), QStringLiteral("200"),
                                QStringLiteral("--summary-json")} +
                    items);
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.exitCode, 0) << qPrintable(r.err);
        // Stopped before its error output is read, so that the summary with its counts is there in
        // full.
        sim.stop();
        const QString summary = sim.errors();
        const qint64 good = countAfter(r.out, QStringLiteral("good"));
        const qint64 retried = countAfter(r.out, QStringLiteral("retried"));
        abandoned[b] = countAfter(r.out, QStringLiteral("abandoned"));
        // 8 blocks x 200 cycles = 1600 reads. The lower bound leaves room for the abandoned ones
        // and makes sure that enough was read for the comparison to mean something.
        ASSERT_GE(good, 1500) << qPrintable(r.out);
        // A reply the simulator sent fails its frame too when the host read
        // it after its time-out (late) or took it for a copy because it
        // began too soon (early): a busy machine makes a few of those.
        const QJsonObject hostSummary = parseJson(r.out.trimmed().section(QLatin1Char('\n'), -1));
        // Both fields are asked for by name first, since a missing one would read as 0 and go
        // unnoticed in the sums below.
        ASSERT_TRUE(hostSummary.contains(QStringLiteral("lateReplies"))) << qPrintable(r.out);
        ASSERT_TRUE(hostSummary.contains(QStringLiteral("earlyReplies"))) << qPrintable(r.out);
        const auto late =
            static_cast<qint64>(hostSummary.value(QStringLiteral("lateReplies")).toDouble());
        const auto early =
            static_cast<qint64>(hostSummary.value(QStringLiteral("earlyReplies")).toDouble());
        // Every failure the host saw is a reply the simulator dropped or one
        // the host read late or early: the host's last status line comes as
        // it stops, and the one or two exchanges after it are not in its
        // counts.
        const qint64 requests = countAfter(summary, QStringLiteral("requests"));
        // Requests and drops are counted by the simulator, the other figures by the host, so the
        // two programs check each other.
        const qint64 dropped = countAfter(summary, QStringLiteral("dropped"));
        const QString counts =
            summary + QStringLiteral("host: late %1, early %2").arg(late).arg(early);
        // Each request ends as good, retried or abandoned, so the host's three counts must add up
        // to what the simulator received, give or take the exchanges at the stop: at most 2 more,
        // and none fewer.
        EXPECT_GE(requests, good + retried + abandoned[b]) << qPrintable(counts);
        EXPECT_LE(requests, good + retried + abandoned[b] + 2) << qPrintable(counts);
        // A failure on the host's side needs a cause: a dropped reply, a late one or an early one.
        // In the other direction, a dropped reply must have cost the host a try, again with 2 to
        // spare for the stop.
        EXPECT_GE(dropped + late + early, retried + abandoned[b]) << qPrintable(counts);
        EXPECT_LE(dropped, retried + abandoned[b] + 2) << qPrintable(counts);
        // Every value shown last is the simulator's. Which requests fail
        // depends on the order of the drops and the host's own late or
        // early reads, so a block's last request may have been abandoned:
        // its values are then the last good ones, marked stale.
        for (int block = 0; block < 8; ++block) {
            QStringList want;
            for (int w = 0; w < 16; ++w) {
                want << QString::number(block * 1000 + w + 1);
            }
            const QRegularExpression shown(QStringLiteral(" D%1:16 = (.*)$").arg(block * 100),
                                           QRegularExpression::MultilineOption);
            QString last;
            // Goes through all lines shown for the block and keeps the last one, whose values are
            // compared.
            for (auto it = shown.globalMatch(r.out); it.hasNext();) {
                last = it.next().captured(1).trimmed();
            }
            if (last.endsWith(QLatin1String(" (stale)"))) {
                // The mark " (stale)", with the blank before it, is eight characters long.
                last.chop(8);
            }
            EXPECT_EQ(last.split(QLatin1Char(' '), Qt::SkipEmptyParts), want)
                << "block " << block << " with " << qPrintable(budgets[b]);
        }
    }
    // Printed, and recorded as test properties after that, so that the two figures can be seen
    // even when the test passes.
    std::printf("abandoned requests with 12%% of replies dropped, --retries 2: per-request %lld, "
                "shared %lld\n",
                static_cast<long long>(abandoned[0]), static_cast<long long>(abandoned[1]));
    ::testing::Test::RecordProperty("abandonedPerRequest", static_cast<int>(abandoned[0]));
    ::testing::Test::RecordProperty("abandonedShared", static_cast<int>(abandoned[1]));
    // About 0.17 % of requests against about 5 %: a tenth is far.
    EXPECT_LT(abandoned[0] * 10, abandoned[1]);
    EXPECT_GT(abandoned[1], 0);
}

// ---- the best read plan, the measured turnaround, the summary ----------------------------

// The blocks of the "[read D277..D307]" part of every request line.
QStringList tracedBlocks(const QString& trace) {
    QStringList blocks;
    // Requests that are not reads are passed over. A block that was sent twice appears twice, so a
    // retry is visible in the result.
    const QRegularExpression tx(QStringLiteral("#\\d+ TX \\S+  \\[read ([^\\]]+)\\]"));
    for (auto it = tx.globalMatch(trace); it.hasNext();) {
        blocks << it.next().captured(1);
    }
    return blocks;
}

TEST(HostBestPlan, SendsExactlyThePlannedBlocksAndReadsTheSameValues) {
    // Three overlapping pieces the driver reads as three frames; the best
    // plan needs two. Every word holds its own address.
    QString memory;
    for (int a = 277; a <= 322; ++a) {
        // One argument fills both places, so the line for address 277 is D277=277.
        memory += QStringLiteral("D%1=%1\n").arg(a);
    }
    Simulator sim(memory);
    ASSERT_FALSE(sim.path().isEmpty());
    // The three D items cover D277..D308, D283..D314 and D291..D322, 46 different words in all.
    // Two frames can carry them, which with the one for M0:8 stays below the driver's four.
    const QStringList items{QStringLiteral("D277:32"), QStringLiteral("D283:32"),
                            QStringLiteral("D291:32"), QStringLiteral("M0:8")};
    const Result plan = runHost(QStringList{QStringLiteral("plan"), QStringLiteral("-j")} + items);
    ASSERT_EQ(plan.exitCode, 0) << qPrintable(plan.err);
    QStringList planned;
    for (const QJsonValue& b : parseJson(plan.out)
                                   .value(QStringLiteral("best"))
                                   .toObject()
                                   .value(QStringLiteral("blocks"))
                                   .toArray()) {
        planned << b.toObject().value(QStringLiteral("block")).toString();
    }
    ASSERT_LT(planned.size(), 4) << "fewer frames than the driver's four";

    QJsonObject values[2];
    const char* choices[2] = {"driver", "best"};
    for (int c = 0; c < 2; ++c) {
        SCOPED_TRACE(choices[c]);
        const Result r =
            runHost(QStringList{QStringLiteral("read"), QStringLiteral("-j"), QStringLiteral("-t"),
                                QStringLiteral("-p"), sim.path(), QStringLiteral("--plan"),
                                QString::fromLatin1(choices[c])} +
                    items);
        ASSERT_EQ(r.exitCode, 0) << qPrintable(r.err);
        values[c] = parseJson(r.out);
        // With "best", the frames sent must be the planned ones in the same order; with "driver",
        // their number is enough.
        if (c == 1) {
            EXPECT_EQ(tracedBlocks(r.err), planned) << qPrintable(r.err);
        } else {
            EXPECT_EQ(tracedBlocks(r.err).size(), 4) << qPrintable(r.err);
        }
    }
    // Cutting the blocks in another way must not change a value: an item has to be put together
    // correctly from whatever frames carried its words.
    for (const QString& item : items) {
        EXPECT_EQ(valuesOf(values[1], item), valuesOf(values[0], item)) << qPrintable(item);
    }
    // The last word of this item is D291 + 31 = D322, and it holds its own address.
    EXPECT_EQ(valuesOf(values[1], QStringLiteral("D291:32")).at(31).toInt(), 322);

    // watch puts the same blocks on its read list.
    const Result w =
        runHost(QStringList{QStringLiteral("watch"), QStringLiteral("--cycles"),
                            QStringLiteral("1"), QStringLiteral("-t"), QStringLiteral("-p"),
                            sim.path(), QStringLiteral("--plan"), QStringLiteral("best")} +
                items);
    ASSERT_EQ(w.exitCode, 0) << qPrintable(w.err);
    // Cut off at the end of the first cycle, since watch may have begun another one before it
    // stops.
    const QString firstCycle =
        w.err.left(w.err.indexOf(QStringLiteral("-- read cycle 1 complete")));
    EXPECT_EQ(tracedBlocks(firstCycle), planned) << qPrintable(w.err);
}

TEST(HostBestPlan, MeasureTimesTheLinksTurnaroundAndCostsThePlanWithIt) {
    // With --wire-time the simulator's replies also take the time that their characters need on
    // the line, so the measurement has to tell that time from the 7 ms of turnaround.
    Simulator sim(
        {}, {QStringLiteral("--wire-time"), QStringLiteral("--turnaround"), QStringLiteral("7")});
    ASSERT_FALSE(sim.path().isEmpty());
    const Result r =
        runHost({QStringLiteral("plan"), QStringLiteral("--measure"), QStringLiteral("-j"),
                 QStringLiteral("-p"), sim.path(), QStringLiteral("D0:10")});
    ASSERT_EQ(r.exitCode, 0) << qPrintable(r.err);
    // A missing field would read as 0 and fail the lower bound below. The same figure must also
    // appear in the message on standard error.
    const int measured = parseJson(r.out).value(QStringLiteral("turnaroundMs")).toInt();
    // The simulator's 7 ms, give or take what a busy machine adds.
    EXPECT_GE(measured, 6) << qPrintable(r.err);
    EXPECT_LE(measured, 100) << qPrintable(r.err);
    EXPECT_TRUE(r.err.contains(QStringLiteral("measured turnaround %1 ms").arg(measured)))
        << qPrintable(r.err);
}

TEST(HostSummary, WatchEndsWithOneJsonLineOfCountersCyclesAndStations) {
    Simulator sim({}, {QStringLiteral("--stations"), QStringLiteral("1,2")});
    ASSERT_FALSE(sim.path().isEmpty());
    // Station 7 is not served. With no retries and --demote-after 2 its first two requests are
    // abandoned, then it is demoted and later requests to it are answered locally; six cycles
    // leave room for that.
    const Result r =
        runHost({QStringLiteral("watch"), QStringLiteral("--summary-json"),
                 QStringLiteral("--cycles"), QStringLiteral("6"), QStringLiteral("--timeout"),
                 QStringLiteral("30"), QStringLiteral("--retries"), QStringLiteral("0"),
                 QStringLiteral("--demote-after"), QStringLiteral("2"), QStringLiteral("-p"),
                 sim.path(), QStringLiteral("D0"), QStringLiteral("2:D0"), QStringLiteral("7:D0")});
    ASSERT_EQ(r.exitCode, 0) << qPrintable(r.err);
    const QStringList lines = r.out.trimmed().split(QLatin1Char('\n'));
    const QJsonObject o = parseJson(lines.last());
    EXPECT_GE(o.value(QStringLiteral("cycles")).toInt(), 6);
    const double frames = o.value(QStringLiteral("frames")).toDouble();
    // A request is either sent as a frame or answered locally, and it ends as good, retried or
    // abandoned, so the two sums must be equal.
    EXPECT_EQ(frames + o.value(QStringLiteral("local")).toDouble(),
              o.value(QStringLiteral("good")).toDouble() +
                  o.value(QStringLiteral("retried")).toDouble() +
                  o.value(QStringLiteral("abandoned")).toDouble());
    EXPECT_GT(o.value(QStringLiteral("local")).toDouble(), 0) << "station 7 demoted";
    const QJsonObject cycle = o.value(QStringLiteral("cycleMs")).toObject();
    // The median cannot lie above the 95th percentile. The times themselves depend on the machine,
    // so beyond this just a mean above zero is asked for.
    EXPECT_LE(cycle.value(QStringLiteral("p50")).toDouble(),
              cycle.value(QStringLiteral("p95")).toDouble());
    EXPECT_GT(cycle.value(QStringLiteral("mean")).toDouble(), 0);
    const QJsonArray stations = o.value(QStringLiteral("stations")).toArray();
    ASSERT_EQ(stations.size(), 3);
    for (const QJsonValue& st : stations) {
        const QJsonObject so = st.toObject();
        const int n = so.value(QStringLiteral("station")).toInt();
        // The station given up on stays in the list with its state, and the two stations that
        // answer on the same line are not affected by it.
        EXPECT_EQ(so.value(QStringLiteral("state")).toString(),
                  n == 7 ? QStringLiteral("demoted") : QStringLiteral("ok"))
            << n;
    }
}

// ---- a station that does not answer -------------------------------------------------------

TEST(HostEndToEndDemotion, AStationNobodyServesIsDemotedAndItsFramesAnsweredLocally) {
    // No faults; the simulator serves stations 1 to 3, the items are read
    // from station 4: five blocks, each abandoned after three tries until
    // the third, the last two answered locally.
    Simulator sim({}, {QStringLiteral("--stations"), QStringLiteral("1,2,3")});
    ASSERT_FALSE(sim.path().isEmpty());
    // The simulator answers for other stations on the same line, so the silence is that of station
    // 4 alone. No --retries is given; the default makes three tries for a request.
    const Result r = runHost(
        {QStringLiteral("read"), QStringLiteral("--json"), QStringLiteral("--trace"),
         QStringLiteral("--port"), sim.path(), QStringLiteral("--baud"), QStringLiteral("115200"),
         QStringLiteral("--station"), QStringLiteral("4"), QStringLiteral("--timeout"),
         QStringLiteral("20"), QStringLiteral("D0"), QStringLiteral("D1000"),
         QStringLiteral("D2000"), QStringLiteral("M0"), QStringLiteral("X0")});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 1) << qPrintable(r.err);
    // The first read cycle (the loop may go on a little before it stops).
    const QString cycle = r.err.left(r.err.indexOf(QStringLiteral("-- read cycle 1 complete")));
    // 3 blocks x 3 tries = 9 frames until the demotion. The two blocks left are asked for three
    // times each as well, but those six tries are answered without the line.
    EXPECT_EQ(cycle.count(QRegularExpression(QStringLiteral("#\\d+ TX "))), 9) << qPrintable(r.err);
    EXPECT_EQ(cycle.count(QStringLiteral("-- answered locally")), 2 * 3) << qPrintable(r.err);
    EXPECT_TRUE(r.err.contains(QStringLiteral("station 4 does not answer (3 requests abandoned "
                                              "in a row): demoted")))
        << qPrintable(r.err);
    const QJsonObject o = parseJson(r.out);
    EXPECT_FALSE(o.value(QStringLiteral("ok")).toBool());
    const QJsonArray failures = o.value(QStringLiteral("failures")).toArray();
    // All five blocks are reported, and with the same reason, whether the station was really asked
    // or the answer was made locally.
    ASSERT_EQ(failures.size(), 5) << qPrintable(r.out);
    for (const QJsonValue& f : failures) {
        EXPECT_TRUE(f.toString().contains(QStringLiteral("no reply"))) << qPrintable(f.toString());
    }
    sim.stop();
    // The simulator saw the frames that went on the wire, no more: the nine
    // of the first cycle and at most the probe that begins the next.
    const qint64 requests = countAfter(sim.errors(), QStringLiteral("requests"));
    EXPECT_GE(requests, 9) << qPrintable(sim.errors());
    EXPECT_LE(requests, 10) << qPrintable(sim.errors());
    // The trace and the simulator agree: no traced frame was lost on the way, and none went out
    // without a line in the trace.
    EXPECT_EQ(requests, r.err.count(QRegularExpression(QStringLiteral("#\\d+ TX "))));
}

} // namespace

// The application object comes first because the tests run Qt classes such as QProcess, and it
// lives until the last test is done. InitGoogleTest takes its own options out of argc and argv. It
// does not matter that more tests stand below, since they register themselves before main is
// entered.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// ---- one vocabulary -----------------------------------------------------------------------

// The rows of a README table between its markers: first column, without the
// backquotes, and the last column.
QList<QPair<QString, QString>> readmeRows(const QString& name) {
    // The macro is the path of the source tree as a string literal, which the compiler joins with
    // the file name, so the README is found whatever the working directory.
    QFile readme(QStringLiteral(TALMO_SOURCE_DIR "/README.md"));
    EXPECT_TRUE(readme.open(QIODevice::ReadOnly)) << "README.md";
    const QString text = QString::fromUtf8(readme.readAll());
    const QString begin = QStringLiteral("<!-- talmo-host %1: begin -->").arg(name);
    // The markers are comments that do not show in the rendered README. If a table is moved or
    // renamed without them, the two checks below report it.
    const qsizetype from = text.indexOf(begin);
    const qsizetype to = text.indexOf(QStringLiteral("<!-- talmo-host %1: end -->").arg(name));
    EXPECT_GE(from, 0) << "README.md has no " << begin.toStdString();
    EXPECT_GT(to, from);
    QList<QPair<QString, QString>> rows;
    const QStringList lines = text.mid(from, to - from).split(QLatin1Char('\n'));
    for (const QString& line : lines.mid(3)) { // the marker, the heading, the rule
        // A row such as | good | replies | all | falls into three cells, as the empty pieces
        // outside the bars are dropped; the first and the last cell are kept. Lines with fewer
        // than two cells, such as blank ones, are not rows.
        QStringList cells = line.split(QLatin1Char('|'), Qt::SkipEmptyParts);
        if (cells.size() < 2) {
            continue;
        }
        QString first = cells.first().trimmed();
        first.remove(QLatin1Char('`'));
        rows.append({first, cells.last().trimmed()});
    }
    return rows;
}

#if defined(TALMO_HOST_HAVE_SERVE) // serve is a Qt 6 part
// Every station field and state word the tools emit is the README's, and each
// README field is emitted where the README says: by the summary, read --json
// and serve's /api/stations, with a station demoted among them.
TEST(HostVocabulary, StationFieldsAndStatesAreTheReadmesEverywhere) {
    // For the fields a pair is the name and where it is emitted; for the states just the first
    // part, the word itself, is used. The two minimum sizes stop the test when the tables were not
    // read, as there would be nothing to compare with.
    const auto fields = readmeRows(QStringLiteral("station fields"));
    const auto states = readmeRows(QStringLiteral("station states"));
    ASSERT_GE(fields.size(), 5);
    ASSERT_GE(states.size(), 3);
    QSet<QString> allStates;
    for (const auto& s : states) {
        allStates.insert(s.first);
    }
    // Compares one list of stations with the README in both directions: nothing emitted that is
    // not listed, and nothing listed that is not emitted. The api flag adds the fields that are
    // marked for the API alone.
    const auto expectFields = [&](const QJsonArray& stations, bool api, const char* where) {
        SCOPED_TRACE(where);
        ASSERT_FALSE(stations.isEmpty());
        // Collected over all stations, so a field counts as emitted as soon as one station has it.
        QSet<QString> seen;
        for (const auto& v : stations) {
            const QJsonObject o = v.toObject();
            for (auto it = o.begin(); it != o.end(); ++it) {
                seen.insert(it.key());
            }
            EXPECT_TRUE(allStates.contains(o.value(QStringLiteral("state")).toString()))
                << qPrintable(o.value(QStringLiteral("state")).toString());
            // requests are the frames on the wire: never fewer than the good ones,
            // and those answered locally are apart from them.
            EXPECT_GE(o.value(QStringLiteral("requests")).toDouble(),
                      o.value(QStringLiteral("good")).toDouble());
        }
        QSet<QString> listed;
        for (const auto& f : fields) {
            // A field marked API is left out for the other two commands; if one of them emits it
            // anyway, the first check below names it.
            if (f.second == QLatin1String("all") || (api && f.second == QLatin1String("API"))) {
                listed.insert(f.first);
            }
        }
        for (const QString& key : seen) {
            EXPECT_TRUE(listed.contains(key)) << "not in the README: " << qPrintable(key);
        }
        for (const QString& key : listed) {
            EXPECT_TRUE(seen.contains(key)) << "not emitted: " << qPrintable(key);
        }
    };

    Simulator sim({}, {QStringLiteral("--stations"), QStringLiteral("1,2")});
    ASSERT_FALSE(sim.path().isEmpty());
    // The three commands get the same options and items. Station 7 is not served and is demoted
    // after one abandoned request, so that a demoted station can be among those compared.
    const QStringList link{QStringLiteral("--timeout"),
                           QStringLiteral("30"),
                           QStringLiteral("--retries"),
                           QStringLiteral("0"),
                           QStringLiteral("--demote-after"),
                           QStringLiteral("1"),
                           QStringLiteral("-p"),
                           sim.path(),
                           QStringLiteral("D0"),
                           QStringLiteral("7:D0")};
    const Result w = runHost(QStringList{QStringLiteral("watch"), QStringLiteral("--summary-json"),
                                         QStringLiteral("--cycles"), QStringLiteral("4")} +
                             link);
    ASSERT_EQ(w.exitCode, 0) << qPrintable(w.err);
    const QJsonObject summary = parseJson(w.out.trimmed().split(QLatin1Char('\n')).last());
    expectFields(summary.value(QStringLiteral("stations")).toArray(), false,
                 "watch --summary-json");

    // The exit code is not looked at: station 7 gives no answer, and the JSON is wanted all the
    // same.
    const Result r = runHost(QStringList{QStringLiteral("read"), QStringLiteral("--json")} + link);
    expectFields(parseJson(r.out).value(QStringLiteral("stations")).toArray(), false,
                 "read --json");

    const QString curl = tool("curl");
    ASSERT_FALSE(curl.isEmpty()) << "curl";
    QProcess host;
    // Port 0 lets the system choose a free one, so the test does not collide with another server;
    // the address to ask is then read from the line that serve prints.
    host.start(kHost, QStringList{QStringLiteral("--driver"), kDriver, QStringLiteral("serve"),
                                  QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0")} +
                          link);
    QString out;
    const QRegularExpression serving(QStringLiteral("serving (http://\\S+/)"));
    ASSERT_TRUE(waitForOutput(host, QProcess::StandardOutput, serving, &out)) << qPrintable(out);
    // The captured address ends in a slash, so the path is added without one in front.
    const QString url = serving.match(out).captured(1) + QStringLiteral("api/stations");
    QJsonArray api;
    const QDeadlineTimer deadline(kHangMs);
    // Asks again and again until the answer mentions a demoted station or the time is up. The
    // fields are compared on the last answer, after the host has been stopped, and the deadline
    // keeps a host that does not demote from hanging the test.
    do { // until station 7 has been demoted
        const Result got = run(curl, {QStringLiteral("-s"), QStringLiteral("-f"), url});
        api = parseJson(got.out).value(QStringLiteral("stations")).toArray();
    } while (!deadline.hasExpired() && !QJsonDocument(api).toJson().contains("\"demoted\""));
    host.terminate();
    finish(host);
    expectFields(api, true, "/api/stations");
}
#endif

// ---- one time form, write --json --------------------------------------------------------

// ISO 8601 with milliseconds and the UTC offset ("Z" or "+01:00").
const QRegularExpression kIsoTime(
    QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}(Z|[+-]\\d\\d:\\d\\d)$"));

// write --json: one object of the outcomes, each with its time, and what it
// says written is in the PLC's memory; a refused one says why.
TEST(HostWriteJson, OneObjectOfTheOutcomesWithTheirTimes) {
    Simulator sim;
    ASSERT_FALSE(sim.path().isEmpty());
    // Two writes that succeed and one to a station that nobody serves, in a single call. A
    // time-out of 30 ms and no retries keep the failing one short.
    const Result w = runHost(
        {QStringLiteral("write"), QStringLiteral("--json"), QStringLiteral("--port"), sim.path(),
         QStringLiteral("D200=4321"), QStringLiteral("D300:3@str=AB"), QStringLiteral("7:D0=1"),
         QStringLiteral("--multi-station"), QStringLiteral("--timeout"), QStringLiteral("30"),
         QStringLiteral("--retries"), QStringLiteral("0")});
    ASSERT_TRUE(w.finished);
    EXPECT_EQ(w.exitCode, 1) << "station 7 does not answer: " << qPrintable(w.err);
    const QStringList lines = w.out.trimmed().split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 1) << qPrintable(w.out);
    const QJsonObject o = parseJson(lines.first());
    EXPECT_FALSE(o.value(QStringLiteral("ok")).toBool());
    const QJsonArray writes = o.value(QStringLiteral("writes")).toArray();
    ASSERT_EQ(writes.size(), 3) << qPrintable(w.out);
    // The outcomes are expected in the order of the arguments. The outcome text is compared by its
    // beginning, so more detail may follow.
    const struct {
        const char* write;
        int station;
        bool ok;
        const char* outcome;
    } want[] = {{"D200=4321", 1, true, "written and read back (1 frame)"},
                {"D300:3@str=AB", 1, true, "written and read back (1 frame)"},
                {"7:D0=1", 7, false, "1 of 1 frame abandoned"}};
    for (int i = 0; i < 3; ++i) {
        const QJsonObject e = writes.at(i).toObject();
        SCOPED_TRACE(want[i].write);
        EXPECT_EQ(e.value(QStringLiteral("write")).toString(), QLatin1String(want[i].write));
        EXPECT_EQ(e.value(QStringLiteral("station")).toInt(), want[i].station);
        EXPECT_EQ(e.value(QStringLiteral("ok")).toBool(), want[i].ok);
        EXPECT_TRUE(e.value(QStringLiteral("outcome"))
                        .toString()
                        .startsWith(QLatin1String(want[i].outcome)))
            << qPrintable(e.value(QStringLiteral("outcome")).toString());
        // One frame each, for the failed write too. The three characters of D300:3@str fill two
        // words, and those still go together in one frame.
        EXPECT_EQ(e.value(QStringLiteral("frames")).toInt(), 1);
        EXPECT_TRUE(kIsoTime.match(e.value(QStringLiteral("time")).toString()).hasMatch())
            << qPrintable(e.value(QStringLiteral("time")).toString());
    }
    // The PLC holds what was reported written: "AB" then the NUL of the
    // third character and the spare byte.
    const Result r =
        runHost({QStringLiteral("read"), QStringLiteral("--json"), QStringLiteral("--port"),
                 sim.path(), QStringLiteral("D200"), QStringLiteral("D300:2@hex")});
    ASSERT_EQ(r.exitCode, 0) << qPrintable(r.err);
    const QJsonObject back = parseJson(r.out);
    EXPECT_EQ(valuesOf(back, QStringLiteral("D200")), numbers({4321}));
    // A is 0x41 and sits in the low byte, B is 0x42 in the high byte, so AB is 0x4241.
    EXPECT_EQ(valuesOf(back, QStringLiteral("D300:2@hex")),
              QJsonArray({QStringLiteral("0x4241"), QStringLiteral("0x0000")}));
}

// str COUNT counts characters in writes and reads alike; without a count it
// is one word, two characters.
TEST(HostStrCount, CountsCharactersInWritesAndReads) {
    // D300 holds AB and D301 holds CD, the first character of each in the low byte.
    Simulator sim(QStringLiteral("D300=0x4241\nD301=0x4443\n"));
    ASSERT_FALSE(sim.path().isEmpty());
    const struct {
        const char* write;
        int exitCode;
        const char* says;
    } writes[] = {{"D520:1@str=AB", 2, "2 characters, more than the count of 1"},
                  {"D520:2@str=ABC", 2, "3 characters, more than the count of 2"}};
    // Text longer than its count is refused with exit code 2 and both numbers in the message;
    // cutting it short would write something other than what was typed.
    for (const auto& c : writes) {
        SCOPED_TRACE(c.write);
        const Result w = runHost({QStringLiteral("write"), QStringLiteral("--port"), sim.path(),
                                  QString::fromLatin1(c.write)});
        EXPECT_EQ(w.exitCode, c.exitCode) << qPrintable(w.err);
        EXPECT_TRUE(w.err.contains(QLatin1String(c.says))) << qPrintable(w.err);
    }
    const Result r = runHost({QStringLiteral("read"), QStringLiteral("--json"),
                              QStringLiteral("--port"), sim.path(), QStringLiteral("D300@str"),
                              QStringLiteral("D300:3@str"), QStringLiteral("D300:1@str")});
    ASSERT_EQ(r.exitCode, 0) << qPrintable(r.err);
    const QJsonObject o = parseJson(r.out);
    EXPECT_EQ(valuesOf(o, QStringLiteral("D300@str")), QJsonArray({QStringLiteral("AB")}));
    // Three characters need two words; the D in the high byte of D301 comes with them but is not
    // shown. In the same way a count of 1 below leaves out the B of D300.
    EXPECT_EQ(valuesOf(o, QStringLiteral("D300:3@str")), QJsonArray({QStringLiteral("ABC")}));
    EXPECT_EQ(valuesOf(o, QStringLiteral("D300:1@str")), QJsonArray({QStringLiteral("A")}));
}

#if defined(TALMO_HOST_HAVE_SERVE) // serve is a Qt 6 part
// serve's write outcomes carry the same time form; watch's plain lines stamp
// local times of day and say the date once, in the header.
TEST(HostTimes, ServeWriteOutcomesAndTheWatchHeader) {
    const QString curl = tool("curl");
    ASSERT_FALSE(curl.isEmpty()) << "curl";
    Simulator sim;
    ASSERT_FALSE(sim.path().isEmpty());
    QProcess host;
    // The token is set together with --allow-writes, and the write request below carries the same
    // one in its header.
    host.start(kHost, {QStringLiteral("--driver"), kDriver, QStringLiteral("serve"),
                       QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"),
                       QStringLiteral("--allow-writes"), QStringLiteral("--token"),
                       QStringLiteral("t0ken-for-tests"), QStringLiteral("-p"), sim.path(),
                       QStringLiteral("D0")});
    QString out;
    const QRegularExpression serving(QStringLiteral("serving (http://\\S+/)"));
    ASSERT_TRUE(waitForOutput(host, QProcess::StandardOutput, serving, &out)) << qPrintable(out);
    const QString base = serving.match(out).captured(1);
    // With --data curl sends a POST. The body names one item and one value, and the answer already
    // carries the outcome of that write with its time.
    const Result posted =
        run(curl, {QStringLiteral("-s"), QStringLiteral("-H"),
                   QStringLiteral("Authorization: Bearer t0ken-for-tests"), QStringLiteral("-H"),
                   QStringLiteral("Content-Type: application/json"), QStringLiteral("--data"),
                   QStringLiteral("{\"item\": \"D10\", \"value\": 7}"),
                   base + QStringLiteral("api/write")});
    const Result listed = run(curl, {QStringLiteral("-s"), base + QStringLiteral("api/writes")});
    // The host is stopped before watch is started on the same port further down, so that two
    // processes do not share the line.
    host.terminate();
    finish(host);
    const QJsonObject answer = parseJson(posted.out);
    EXPECT_TRUE(answer.value(QStringLiteral("ok")).toBool()) << qPrintable(posted.out);
    EXPECT_TRUE(kIsoTime.match(answer.value(QStringLiteral("time")).toString()).hasMatch())
        << qPrintable(posted.out);
    // Compared by its ending, since the form with the read-back and the form without it both end
    // this way.
    EXPECT_TRUE(
        answer.value(QStringLiteral("outcome")).toString().endsWith(QLatin1String("(1 frame)")))
        << qPrintable(posted.out);
    const QJsonDocument writes = QJsonDocument::fromJson(listed.out.toUtf8());
    // Takes the list either as a bare array or as the writes field of an object; the test is about
    // the form of the time and not about the wrapping.
    const QJsonArray all = writes.isArray()
                               ? writes.array()
                               : writes.object().value(QStringLiteral("writes")).toArray();
    ASSERT_EQ(all.size(), 1) << qPrintable(listed.out);
    EXPECT_TRUE(
        kIsoTime.match(all.at(0).toObject().value(QStringLiteral("time")).toString()).hasMatch());

    const Result w =
        runHost({QStringLiteral("watch"), QStringLiteral("--cycles"), QStringLiteral("1"),
                 QStringLiteral("-p"), sim.path(), QStringLiteral("D0")});
    ASSERT_EQ(w.exitCode, 0) << qPrintable(w.err);
    // Without the multiline option ^ means the very start of the output, so the header with the
    // date has to come before any value line.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^# talmo-host watch  \\d{4}-\\d\\d-\\d\\d "))
                    .match(w.out)
                    .hasMatch())
        << qPrintable(w.out);
}
#endif

// At 80 columns with several stations the header keeps the port, the line
// and the stations; and no status line of the first second says "0.0
// frames/s" once replies have been counted.
TEST(HostWatchTerminal, TheHeaderKeepsTheLinkAndTheFirstSecondHasARate) {
    Simulator sim({}, {QStringLiteral("--stations"), QStringLiteral("1-3")});
    ASSERT_FALSE(sim.path().isEmpty());
    // The run lasts less than a second, so the status lines it prints belong to the first second.
    // NO_COLOR is set, so no highlighting adds to the length of the lines measured below.
    TerminalHost host({QStringLiteral("watch"), QStringLiteral("--duration"), QStringLiteral("0.9"),
                       QStringLiteral("--refresh"), QStringLiteral("50"), QStringLiteral("-p"),
                       sim.path(), QStringLiteral("1:D0"), QStringLiteral("2:D0"),
                       QStringLiteral("3:D0")},
                      80, 24, true);
    ASSERT_TRUE(host.started());
    const Result r = host.finish();
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0) << qPrintable(r.err);
    const QStringList table = lastTable(r.out);
    // The header is looked for in the first three lines taken together, whichever of them holds
    // what. 9600 is the default rate, as none is given on the command line.
    const QString head = table.mid(0, 3).join(QLatin1Char('\n'));
    EXPECT_TRUE(head.contains(sim.path())) << qPrintable(head);
    EXPECT_TRUE(head.contains(QStringLiteral("9600"))) << qPrintable(head);
    EXPECT_TRUE(head.contains(QStringLiteral("stations 1,2,3"))) << qPrintable(head);
    for (const QString& line : table) {
        EXPECT_LE(line.size(), 80) << qPrintable(line);
    }
    const QRegularExpression status(QStringLiteral("([0-9.]+) frames/s  good (\\d+)"));
    int counted = 0;
    for (auto it = status.globalMatch(r.out); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        // Before the first good reply a rate of 0.0 is right, so those lines are left out.
        if (m.captured(2).toLongLong() > 0) {
            ++counted;
            EXPECT_GT(m.captured(1).toDouble(), 0.0) << qPrintable(m.captured(0));
        }
    }
    // Without this check a run whose status lines show no good reply at all would pass with
    // nothing compared.
    EXPECT_GT(counted, 0) << "no status line with good replies";
}
