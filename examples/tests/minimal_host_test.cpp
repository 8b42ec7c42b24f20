// The example hosts as a user runs them: examples/minimal_host, and
// guide_host, the host made of docs/writing-a-host.md's C++ blocks (with the
// driver's read list and with the planner's). talmo-plcsim serves a new
// pseudo-terminal with known memory, and the example polls it. What the
// example prints must be what the simulated PLC holds. Processes are waited
// for with a limit that only a hang reaches.
#include <QDir>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <ostream>
#include <string>

// Readable QString values in failure messages.
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}

namespace {

const QString kPlcSim = QStringLiteral(TALMO_PLCSIM_EXE);
constexpr int kHangMs = 60000;

// The simulator's memory, and the values of the example's screen (D100:4,
// M0:8, D200) it stands for.
const char kMemory[] = "D100=1234\nD101=0xBEEF\nD102=7\nD103=65535\nM5=1\nM7=1\nD200=5\n";
using Values = QMap<QString, int>;
const Values kScreen{
    {QStringLiteral("D100"), 1234},  {QStringLiteral("D101"), 0xBEEF}, {QStringLiteral("D102"), 7},
    {QStringLiteral("D103"), 65535}, {QStringLiteral("M0"), 0},        {QStringLiteral("M1"), 0},
    {QStringLiteral("M2"), 0},       {QStringLiteral("M3"), 0},        {QStringLiteral("M4"), 0},
    {QStringLiteral("M5"), 1},       {QStringLiteral("M6"), 0},        {QStringLiteral("M7"), 1},
    {QStringLiteral("D200"), 5}};

// talmo-plcsim on a pseudo-terminal of its own, stopped at the end of scope.
class SimulatedPlc {
public:
    explicit SimulatedPlc(QStringList options) {
        const QString memory = dir_.filePath(QStringLiteral("memory.txt"));
        QFile file(memory);
        if (file.open(QIODevice::WriteOnly)) {
            file.write(kMemory);
            file.close();
        }
        options << QStringLiteral("--memory") << memory;
        plc_.start(kPlcSim, options);
        // Its first line of output is the path of the terminal to open.
        while (!plc_.canReadLine() && plc_.waitForReadyRead(kHangMs)) {
        }
        port_ = QString::fromLocal8Bit(plc_.readLine()).trimmed();
    }
    ~SimulatedPlc() {
        plc_.terminate();
        if (!plc_.waitForFinished(5000)) {
            plc_.kill();
            plc_.waitForFinished(5000);
        }
    }
    const QString& port() const { return port_; }

private:
    QTemporaryDir dir_;
    QProcess plc_;
    QString port_;
};

struct ExampleRun {
    bool finished = false;
    int exitCode = -1;
    QString output;
    Values values; // the "D100 = 1234" lines
    int retried = -1;
    int abandoned = -1;
};

// One example host, and the options it runs with.
struct Example {
    const char* name;
    const char* program;
    QStringList options;
    // Lines only this host prints after a good first run.
    QStringList firstRunLines;
};

// The host's name in failure messages, not its bytes.
void PrintTo(const Example& host, std::ostream* os) {
    *os << host.name;
}

ExampleRun runExample(const Example& host, QStringList args) {
    QProcess example;
    example.setProcessChannelMode(QProcess::MergedChannels);
    args << host.options;
    example.start(QString::fromLocal8Bit(host.program), args);
    ExampleRun run;
    run.finished = example.waitForFinished(kHangMs);
    if (!run.finished) {
        example.kill();
        example.waitForFinished(5000);
    }
    run.exitCode = example.exitStatus() == QProcess::NormalExit ? example.exitCode() : -1;
    run.output = QString::fromLocal8Bit(example.readAll());
    const QRegularExpression value(QStringLiteral("^([A-Z]+[0-9]+) = ([0-9]+)$"),
                                   QRegularExpression::MultilineOption);
    for (auto it = value.globalMatch(run.output); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        run.values.insert(m.captured(1), m.captured(2).toInt());
    }
    const QRegularExpressionMatch counts =
        QRegularExpression(QStringLiteral("retried ([0-9]+), abandoned ([0-9]+)"))
            .match(run.output);
    if (counts.hasMatch()) {
        run.retried = counts.captured(1).toInt();
        run.abandoned = counts.captured(2).toInt();
    }
    return run;
}

class ExampleHost : public testing::TestWithParam<Example> {};

TEST_P(ExampleHost, PrintsThePlcsValuesAndItsWriteReachesThePlc) {
    SimulatedPlc plc({});
    ASSERT_FALSE(plc.port().isEmpty());
    const ExampleRun first = runExample(GetParam(), {plc.port()});
    ASSERT_TRUE(first.finished);
    EXPECT_EQ(first.exitCode, 0) << qPrintable(first.output);
    EXPECT_EQ(first.values, kScreen) << qPrintable(first.output);
    EXPECT_TRUE(first.output.contains(QStringLiteral("write D200 = 4321: done")))
        << qPrintable(first.output);
    EXPECT_EQ(first.abandoned, 0);
    // At 9600 baud: 1.0417 ms a character; 50 ms, the gap timer's least;
    // 152 characters, 158.4 -> 159 ms + 100 ms.
    EXPECT_TRUE(first.output.contains(
        QStringLiteral("9600 baud 8N1: a character takes 1.0417 ms, the gap timer 50 ms; a read of "
                       "32 words waits 259 ms for its reply")))
        << qPrintable(first.output);
    for (const QString& line : GetParam().firstRunLines) {
        EXPECT_TRUE(first.output.contains(line)) << qPrintable(line) << "\n"
                                                 << qPrintable(first.output);
    }

    // A new process starts with an empty register image: the D200 it reads
    // is the PLC's.
    const ExampleRun second = runExample(GetParam(), {plc.port()});
    ASSERT_TRUE(second.finished);
    EXPECT_EQ(second.exitCode, 0) << qPrintable(second.output);
    Values written = kScreen;
    written[QStringLiteral("D200")] = 4321;
    EXPECT_EQ(second.values, written) << qPrintable(second.output);
}

TEST_P(ExampleHost, TakesItsTimingFromTheBaudRate) {
    // The simulator holds every reply for the time it and its request take
    // on a 1200 baud line.
    SimulatedPlc plc(
        {QStringLiteral("--baud"), QStringLiteral("1200"), QStringLiteral("--wire-time")});
    ASSERT_FALSE(plc.port().isEmpty());
    const ExampleRun run = runExample(GetParam(), {plc.port(), QStringLiteral("1200")});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0) << qPrintable(run.output);
    EXPECT_EQ(run.values, kScreen) << qPrintable(run.output);
    // 10 bits at 1200 baud; the gap timer is ten characters, 83.4 -> 84 ms;
    // a read of 32 words, 14 + 138 characters, 1266.7 -> 1267 ms + 100 ms.
    EXPECT_TRUE(run.output.contains(QStringLiteral(
        "1200 baud 8N1: a character takes 8.3333 ms, the gap timer 84 ms; a read of 32 words "
        "waits 1367 ms for its reply")))
        << qPrintable(run.output);
}

TEST_P(ExampleHost, RetriesThroughDroppedAndCorruptedReplies) {
    // Seeded faults: the same replies are lost or damaged on every run.
    SimulatedPlc plc({QStringLiteral("--drop"), QStringLiteral("0.25"), QStringLiteral("--corrupt"),
                      QStringLiteral("0.25"), QStringLiteral("--seed"), QStringLiteral("3")});
    ASSERT_FALSE(plc.port().isEmpty());
    const ExampleRun run = runExample(GetParam(), {plc.port()});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0) << qPrintable(run.output);
    EXPECT_EQ(run.values, kScreen) << qPrintable(run.output);
    EXPECT_GT(run.retried, 0) << qPrintable(run.output);
    EXPECT_EQ(run.abandoned, 0) << qPrintable(run.output);
    EXPECT_TRUE(run.output.contains(QStringLiteral("write D200 = 4321: done")))
        << qPrintable(run.output);
}

TEST_P(ExampleHost, NamesEveryBlockASilentPlcLeavesUnanswered) {
    SimulatedPlc plc({QStringLiteral("--drop"), QStringLiteral("1")});
    ASSERT_FALSE(plc.port().isEmpty());
    const ExampleRun run = runExample(GetParam(), {plc.port()});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 1) << qPrintable(run.output);
    for (const char* block : {"D100 (count 4)", "M0 (count 1)", "D200 (count 1)"}) {
        EXPECT_TRUE(run.output.contains(QStringLiteral("read block %1: abandoned, no reply "
                                                       "(status 41)")
                                            .arg(QLatin1String(block))))
            << block << "\n"
            << qPrintable(run.output);
    }
    EXPECT_TRUE(run.values.isEmpty()) << qPrintable(run.output); // no value it did not get
    EXPECT_FALSE(run.output.contains(QStringLiteral("write"))) << qPrintable(run.output);
    EXPECT_EQ(run.abandoned, 3);
}

// guide_host writes M7 (already 1 in the PLC's memory, so the second run
// reads the same screen) and reads D200 once after its write.
const QStringList kGuideLines{QStringLiteral("write M7 = 1: done"),
                              QStringLiteral("once-read D200: done, 4321")};

INSTANTIATE_TEST_SUITE_P(
    Examples, ExampleHost,
    testing::Values(Example{"minimal_host", TALMO_MINIMAL_HOST_EXE, {}, {}},
                    Example{"guide_host", TALMO_GUIDE_HOST_EXE, {}, kGuideLines},
                    Example{"guide_host_best_plan",
                            TALMO_GUIDE_HOST_EXE,
                            {QStringLiteral("--best-plan")},
                            kGuideLines}),
    [](const testing::TestParamInfo<Example>& info) { return std::string(info.param.name); });

} // namespace

// --help (or -h) is a request for the usage, not a port named "--help".
TEST(MinimalHost, HelpPrintsTheUsageAndExitsZero) {
    for (const char* flag : {"--help", "-h"}) {
        const ExampleRun run = runExample(Example{"minimal_host", TALMO_MINIMAL_HOST_EXE, {}, {}},
                                          {QString::fromLatin1(flag)});
        ASSERT_TRUE(run.finished) << flag;
        EXPECT_EQ(run.exitCode, 0) << flag << ": " << qPrintable(run.output);
        EXPECT_TRUE(run.output.startsWith(QStringLiteral("usage: minimal_host PORT [BAUD]")))
            << qPrintable(run.output);
        EXPECT_FALSE(run.output.contains(QStringLiteral("No such file"))) << qPrintable(run.output);
    }
}
