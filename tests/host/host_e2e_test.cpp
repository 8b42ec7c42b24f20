// talmo-host as a user runs it: the executable, the driver library it loads
// and the simulated PLC (talmo-plcsim) on a pseudo-terminal, each its own
// process. Every process is waited for with a time-out that only a hang
// reaches.
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <ostream>

// Readable QString values in failure messages.
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}

#include <csignal>

namespace {

const QString kHost = QStringLiteral(TALMO_HOST_EXE);
const QString kSim = QStringLiteral(TALMO_PLCSIM_EXE);
const QString kDriver = QStringLiteral(TALMO_DRIVER_LIB);

constexpr int kHangMs = 30000;

struct Result {
    int exitCode = -1;
    bool finished = false;
    QString out;
    QString err;
};

Result finish(QProcess& p) {
    Result r;
    r.finished = p.waitForFinished(kHangMs);
    if (!r.finished) {
        p.kill();
        p.waitForFinished(5000);
    }
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromLocal8Bit(p.readAllStandardOutput());
    r.err = QString::fromLocal8Bit(p.readAllStandardError());
    return r;
}

Result runHost(const QStringList& args, bool withDriver = true) {
    QProcess p;
    p.start(kHost, withDriver ? QStringList{QStringLiteral("--driver"), kDriver} + args : args);
    return finish(p);
}

// Waits until the process has written a line matching `pattern` to the given
// channel; the text read so far is kept in *seen.
bool waitForOutput(QProcess& p, QProcess::ProcessChannel channel, const QRegularExpression& pattern,
                   QString* seen, int timeoutMs = 15000) {
    const QDeadlineTimer deadline(timeoutMs);
    p.setReadChannel(channel);
    while (!pattern.match(*seen).hasMatch()) {
        if (deadline.hasExpired() || p.state() == QProcess::NotRunning) {
            *seen += QString::fromLocal8Bit(p.readAll());
            return pattern.match(*seen).hasMatch();
        }
        p.waitForReadyRead(static_cast<int>(std::max<qint64>(deadline.remainingTime(), 1)));
        *seen += QString::fromLocal8Bit(p.readAll());
    }
    return true;
}

// talmo-plcsim on a new pseudo-terminal, with its memory preloaded.
class Simulator {
public:
    explicit Simulator(const QString& memory = {}, const QStringList& extra = {}) {
        QStringList args = extra;
        if (!memory.isEmpty()) {
            QFile f(dir_.filePath(QStringLiteral("memory.txt")));
            if (f.open(QIODevice::WriteOnly)) {
                f.write(memory.toUtf8());
            }
            args << QStringLiteral("--memory") << f.fileName();
        }
        process_.start(kSim, args);
        QString seen;
        if (waitForOutput(process_, QProcess::StandardOutput,
                          QRegularExpression(QStringLiteral("\n")), &seen)) {
            path_ = seen.section(QLatin1Char('\n'), 0, 0).trimmed();
        }
    }
    ~Simulator() { stop(); }
    void stop() {
        if (process_.state() != QProcess::NotRunning) {
            process_.terminate();
            if (!process_.waitForFinished(5000)) {
                process_.kill();
                process_.waitForFinished(5000);
            }
        }
    }
    QString path() const { return path_; }
    // What the simulator printed on standard error (its summary once stopped).
    QString errors() {
        errors_ += QString::fromLocal8Bit(process_.readAllStandardError());
        return errors_;
    }

private:
    QString errors_;
    QTemporaryDir dir_;
    QProcess process_;
    QString path_;
};

QJsonObject parseJson(const QString& text) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << qPrintable(text);
    return doc.object();
}

QJsonArray valuesOf(const QJsonObject& read, const QString& item) {
    for (const QJsonValue& v : read.value(QStringLiteral("items")).toArray()) {
        if (v.toObject().value(QStringLiteral("item")).toString() == item) {
            return v.toObject().value(QStringLiteral("values")).toArray();
        }
    }
    ADD_FAILURE() << "no item " << qPrintable(item);
    return {};
}

QJsonArray numbers(std::initializer_list<double> values) {
    QJsonArray a;
    for (double v : values) {
        a.append(v);
    }
    return a;
}

// ---- reads ------------------------------------------------------------------------

TEST(HostEndToEnd, VersionNamesTheHostTheQtAndTheDriverItLoads) {
    const Result r = runHost({QStringLiteral("--version")});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QString driverFile = QFileInfo(kDriver).canonicalFilePath();
    const QString version = driverFile.section(QStringLiteral(".so."), 1);
    EXPECT_TRUE(r.out.startsWith(QStringLiteral("talmo-host %1, built against Qt %2")
                                     .arg(version, QStringLiteral(QT_VERSION_STR))))
        << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("driver %1 (%2)").arg(version, driverFile)))
        << r.out.toStdString();

    const Result missing = runHost(
        {QStringLiteral("--version"), QStringLiteral("--driver"), QStringLiteral("/nonexistent")},
        false);
    EXPECT_EQ(missing.exitCode, 3);
    EXPECT_TRUE(missing.out.startsWith(QStringLiteral("talmo-host "))) << "its own version still";
    EXPECT_TRUE(missing.err.contains(QStringLiteral("/nonexistent")));
}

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
        QFile existing(path);
        ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
        existing.write("kept\n"); // appended to, never truncated
    }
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
    const QRegularExpression tx(
        QStringLiteral("^%1 #1 TX <STX>01511C0004<ETX>02  \\[read D0..D1\\]").arg(stamp),
        QRegularExpression::MultilineOption);
    const QRegularExpression rx(
        QStringLiteral(
            "^%1 #1 RX <ACK>0151\\S+<ETX>\\S\\S .* -> DataCom 1 \\(good, reply in \\d+ ms\\)$")
            .arg(stamp),
        QRegularExpression::MultilineOption);
    EXPECT_TRUE(tx.match(text).hasMatch()) << text.toStdString();
    EXPECT_TRUE(rx.match(text).hasMatch()) << text.toStdString();
}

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
            SCOPED_TRACE(qPrintable(args.join(QLatin1Char(' '))));
            const Result r = runHost(args); // the built-in simulated PLC's pseudo-terminal
            ASSERT_TRUE(r.finished);
            EXPECT_EQ(r.exitCode, row.exitCode) << qPrintable(r.err);
            EXPECT_TRUE(r.err.contains(QLatin1String(row.message))) << qPrintable(r.err);
        }
    }
}

TEST(HostEndToEnd, ReadFailsWhenEveryReplyIsDropped) {
    Simulator sim({}, {QStringLiteral("--drop"), QStringLiteral("1")});
    ASSERT_FALSE(sim.path().isEmpty());
    const Result r = runHost({QStringLiteral("read"), QStringLiteral("--json"),
                              QStringLiteral("--port"), sim.path(), QStringLiteral("--retries"),
                              QStringLiteral("1"), QStringLiteral("--timeout"),
                              QStringLiteral("50"), QStringLiteral("D0"), QStringLiteral("M0")});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 1);
    const QJsonObject o = parseJson(r.out);
    EXPECT_FALSE(o.value(QStringLiteral("ok")).toBool());
    // Both blocks abandoned (the loop may start on a third before it stops).
    EXPECT_GE(o.value(QStringLiteral("failures")).toArray().size(), 2);
    EXPECT_TRUE(r.err.contains(QStringLiteral("no reply"))) << qPrintable(r.err);
}

// ---- writes -------------------------------------------------------------------------

TEST(HostEndToEnd, WriteChangesTheSimulatorsMemory) {
    Simulator sim(QStringLiteral("D201=5\nM11=1\n"));
    ASSERT_FALSE(sim.path().isEmpty());
    const Result w = runHost({QStringLiteral("write"), QStringLiteral("--port"), sim.path(),
                              QStringLiteral("D200=4321"), QStringLiteral("M10=1,0"),
                              QStringLiteral("32CV210=123456"), QStringLiteral("Y17=1"),
                              QStringLiteral("D300=1,2,3")});
    ASSERT_TRUE(w.finished);
    EXPECT_EQ(w.exitCode, 0) << qPrintable(w.err);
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
    f.write("# boiler 2\nD100:10\n\nM0:32   # lamps\nD8995:10\nX17\n");
    f.close();
    // The port does not exist: the item must be refused first.
    const Result r = runHost({QStringLiteral("read"), QStringLiteral("--items"), path,
                              QStringLiteral("--port"), QStringLiteral("/nonexistent/ttyUSB7")});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(r.err.contains(path + QStringLiteral(":5: bad item 'D8995:10': Address "
                                                     "Format:dddd, range:0~8999")))
        << qPrintable(r.err);
    EXPECT_FALSE(r.err.contains(QStringLiteral("port"))) << qPrintable(r.err);
}

TEST(HostEndToEnd, PlanFramesAreTheFramesOfOneTracedCycle) {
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
    for (const QJsonValue& b : merged.value(QStringLiteral("blocks")).toArray()) {
        planned << b.toObject().value(QStringLiteral("request")).toString();
    }
    EXPECT_EQ(merged.value(QStringLiteral("frames")).toInt(), planned.size());
    // D100..D114 merge; D150 is too far; M0..M24 merge: fewer frames than items.
    EXPECT_LT(planned.size(), items.size());

    Simulator sim;
    ASSERT_FALSE(sim.path().isEmpty());
    const Result read = runHost(QStringList{QStringLiteral("read"), QStringLiteral("--trace"),
                                            QStringLiteral("--port"), sim.path()} +
                                common + items);
    ASSERT_TRUE(read.finished);
    ASSERT_EQ(read.exitCode, 0) << qPrintable(read.err);
    const QString firstCycle =
        read.err.left(read.err.indexOf(QStringLiteral("-- read cycle 1 complete")));
    ASSERT_LT(firstCycle.size(), read.err.size()) << qPrintable(read.err);
    // "   12 ms #3 TX <STX>01511C0004<ETX>02  [read ...": the frame in readable
    // form, turned back into the plan's hex.
    QStringList traced;
    const QRegularExpression tx(QStringLiteral("^ *\\d+ ms #\\d+ TX (\\S+)  \\["),
                                QRegularExpression::MultilineOption);
    for (auto it = tx.globalMatch(firstCycle); it.hasNext();) {
        QString frame = it.next().captured(1);
        frame.replace(QStringLiteral("<STX>"), QStringLiteral("\x02"))
            .replace(QStringLiteral("<ETX>"), QStringLiteral("\x03"));
        traced << QString::fromLatin1(frame.toLatin1().toHex().toUpper());
    }
    EXPECT_EQ(traced, planned);
}

// ---- bad command lines -------------------------------------------------------------------

struct BadLine {
    const char* name;
    QStringList args;
    bool withDriver;
    int exitCode;
    QString message;
};

void PrintTo(const BadLine& c, std::ostream* os) {
    *os << c.name;
}

class HostBadCommandLine : public ::testing::TestWithParam<BadLine> {};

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
                QStringLiteral("value '2' is not a whole number from 0 to 1")},
        BadLine{"missing_items_file",
                {QStringLiteral("plan"), QStringLiteral("--items"),
                 QStringLiteral("/nonexistent/screen.items")},
                true,
                2,
                QStringLiteral("cannot read the items file /nonexistent/screen.items")}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the link coming and going, signals, the built-in simulator -----------------------------

TEST(HostEndToEnd, UnpluggedPortIsReopenedAndPollingGoesOn) {
    QTemporaryDir dir;
    const QString link = dir.filePath(QStringLiteral("ttyPLC"));
    auto sim = std::make_unique<Simulator>(QStringLiteral("D0=11\n"));
    ASSERT_FALSE(sim->path().isEmpty());
    ASSERT_TRUE(QFile::link(sim->path(), link));

    QProcess host;
    host.start(kHost,
               {QStringLiteral("--driver"), kDriver, QStringLiteral("watch"), QStringLiteral("D0"),
                QStringLiteral("--port"), link, QStringLiteral("--reopen-interval"),
                QStringLiteral("100"), QStringLiteral("--refresh"), QStringLiteral("50"),
                QStringLiteral("--duration"), QStringLiteral("20")});
    QString out;
    ASSERT_TRUE(waitForOutput(host, QProcess::StandardOutput,
                              QRegularExpression(QStringLiteral("D0 = 11\n")), &out))
        << qPrintable(out);

    sim.reset(); // the adapter is unplugged
    QFile::remove(link);
    QString err;
    ASSERT_TRUE(waitForOutput(host, QProcess::StandardError,
                              QRegularExpression(QStringLiteral("the port is gone")), &err))
        << qPrintable(err);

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
    const Result r = finish(host);
    EXPECT_EQ(r.exitCode, 0) << qPrintable(r.err);
    EXPECT_TRUE(r.err.contains(QStringLiteral("stopped by SIGTERM"))) << qPrintable(r.err);
}

TEST(HostEndToEnd, InterruptedWriteSaysHowManyQueuedWritesWereNotSent) {
    Simulator sim({}, {QStringLiteral("--drop"), QStringLiteral("1")});
    ASSERT_FALSE(sim.path().isEmpty());
    QProcess host;
    host.start(kHost, {QStringLiteral("--driver"), kDriver, QStringLiteral("write"),
                       QStringLiteral("--trace"), QStringLiteral("--port"), sim.path(),
                       QStringLiteral("--timeout"), QStringLiteral("1000"),
                       QStringLiteral("--retries"), QStringLiteral("20"), QStringLiteral("D0=1,2"),
                       QStringLiteral("M0=1"), QStringLiteral("M1=1")});
    QString err;
    ASSERT_TRUE(waitForOutput(host, QProcess::StandardError,
                              QRegularExpression(QStringLiteral("#1 TX")), &err))
        << qPrintable(err);
    ::kill(static_cast<pid_t>(host.processId()), SIGINT);
    const Result r = finish(host);
    ASSERT_TRUE(r.finished);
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
    const Result r = runHost({QStringLiteral("read"), QStringLiteral("--rs485"),
                              QStringLiteral("--port"), sim.path(), QStringLiteral("D0")});
    EXPECT_EQ(r.exitCode, 0) << qPrintable(r.err);
    EXPECT_TRUE(r.err.contains(QStringLiteral("no kernel RS-485 mode"))) << qPrintable(r.err);
    EXPECT_TRUE(r.out.contains(
        QRegularExpression(QStringLiteral("^D0 +3$"), QRegularExpression::MultilineOption)))
        << qPrintable(r.out);
}

// ---- retries per request and shared --------------------------------------------------------

// A count from a status or summary line: the number after `name`.
qint64 countAfter(const QString& text, const QString& name) {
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
    for (int block = 0; block < 8; ++block) {
        for (int w = 0; w < 16; ++w) {
            memory += QStringLiteral("D%1=%2\n").arg(block * 100 + w).arg(block * 1000 + w + 1);
        }
        items << QStringLiteral("D%1:16").arg(block * 100);
    }
    qint64 abandoned[2] = {-1, -1};
    const QString budgets[2] = {QStringLiteral("per-request"), QStringLiteral("shared")};
    for (int b = 0; b < 2; ++b) {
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
                                QStringLiteral("--cycles"), QStringLiteral("200")} +
                    items);
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.exitCode, 0) << qPrintable(r.err);
        sim.stop();
        const QString summary = sim.errors();
        const qint64 good = countAfter(r.out, QStringLiteral("good"));
        const qint64 retried = countAfter(r.out, QStringLiteral("retried"));
        abandoned[b] = countAfter(r.out, QStringLiteral("abandoned"));
        ASSERT_GE(good, 1500) << qPrintable(r.out);
        // Every failure the host saw is a reply the simulator dropped: the
        // host's last status line comes as it stops, and the one or two
        // exchanges after it are not in its counts.
        const qint64 requests = countAfter(summary, QStringLiteral("requests"));
        const qint64 dropped = countAfter(summary, QStringLiteral("dropped"));
        EXPECT_GE(requests, good + retried + abandoned[b]) << qPrintable(summary);
        EXPECT_LE(requests, good + retried + abandoned[b] + 2) << qPrintable(summary);
        EXPECT_GE(dropped, retried + abandoned[b]) << qPrintable(summary);
        EXPECT_LE(dropped, retried + abandoned[b] + 2) << qPrintable(summary);
        // Every value shown last is the simulator's.
        for (int block = 0; block < 8; ++block) {
            QStringList want;
            for (int w = 0; w < 16; ++w) {
                want << QString::number(block * 1000 + w + 1);
            }
            const QRegularExpression shown(QStringLiteral(" D%1:16 = (.*)$").arg(block * 100),
                                           QRegularExpression::MultilineOption);
            QString last;
            for (auto it = shown.globalMatch(r.out); it.hasNext();) {
                last = it.next().captured(1).trimmed();
            }
            EXPECT_EQ(last.split(QLatin1Char(' '), Qt::SkipEmptyParts), want)
                << "block " << block << " with " << qPrintable(budgets[b]);
        }
    }
    std::printf("abandoned requests with 12%% of replies dropped, --retries 2: per-request %lld, "
                "shared %lld\n",
                static_cast<long long>(abandoned[0]), static_cast<long long>(abandoned[1]));
    ::testing::Test::RecordProperty("abandonedPerRequest", static_cast<int>(abandoned[0]));
    ::testing::Test::RecordProperty("abandonedShared", static_cast<int>(abandoned[1]));
    // About 0.17 % of requests against about 5 %: a tenth is far.
    EXPECT_LT(abandoned[0] * 10, abandoned[1]);
    EXPECT_GT(abandoned[1], 0);
}

// ---- a station that does not answer -------------------------------------------------------

TEST(HostEndToEndDemotion, AStationNobodyServesIsDemotedAndItsFramesAnsweredLocally) {
    // No faults; the simulator serves stations 1 to 3, the items are read
    // from station 4: five blocks, each abandoned after three tries until
    // the third, the last two answered locally.
    Simulator sim({}, {QStringLiteral("--stations"), QStringLiteral("1,2,3")});
    ASSERT_FALSE(sim.path().isEmpty());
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
    EXPECT_EQ(cycle.count(QRegularExpression(QStringLiteral("#\\d+ TX "))), 9) << qPrintable(r.err);
    EXPECT_EQ(cycle.count(QStringLiteral("-- answered locally")), 2 * 3) << qPrintable(r.err);
    EXPECT_TRUE(r.err.contains(QStringLiteral("station 4 does not answer (3 requests abandoned "
                                              "in a row): demoted")))
        << qPrintable(r.err);
    const QJsonObject o = parseJson(r.out);
    EXPECT_FALSE(o.value(QStringLiteral("ok")).toBool());
    const QJsonArray failures = o.value(QStringLiteral("failures")).toArray();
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
    EXPECT_EQ(requests, r.err.count(QRegularExpression(QStringLiteral("#\\d+ TX "))));
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
