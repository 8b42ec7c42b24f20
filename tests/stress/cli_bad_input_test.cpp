// Bad input to the two command-line tools: a table of bad command lines,
// items and memory files, ports and baud rates. Each must end the tool with
// its documented exit status and a message on standard error; never a crash
// (exit by a signal) and never a hang (the process is killed after a time-out
// that only a hang reaches).
//
// Placeholders in the arguments: @driver is the driver library, @dir a
// directory, @missing a path that does not exist, @fifo a FIFO nobody writes
// to, @big a (sparse) file of 17 MiB, @<name> a file of the fixture's own
// (written to a temporary directory at start).
#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#if defined(Q_OS_UNIX)
#include <sys/stat.h>
#endif

namespace {

// Long enough for a sanitizer build on a loaded machine; a tool that is not
// waiting for anything ends in well under a second.
constexpr int kHangMs = 20000;

// One row of either table. Google Test copies rows into its parameters, so the name and arguments
// are string literals, which outlive each copy.
struct Case {
    // Ends up in the full test name through caseName(), so it must be unique within its table and
    // hold only letters, digits and underscores. BaudZero may stand in both tables because the
    // suites differ.
    const char* name;
    // One entry per argument, with no shell between, so "" arrives as an empty argument and " D5"
    // keeps its leading space.
    std::vector<const char*> args;
    int exitCode;        // the tool's documented status for this failure
    const char* message; // a word the message must contain (case-insensitive)
};

// Google Test finds this by the namespace of Case and prints the row's name with a failure;
// without it the report would show the raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const Case& c) {
    return os << c.name;
}

// Files the cases refer to as @<name>.
struct FixtureFile {
    const char* name;
    // A byte array and not a C string, because some files hold NUL bytes. Those rows give their
    // length: "D0\nD1\x00x\n" is 8 bytes, where a plain literal would be cut to 5 at the NUL.
    QByteArray content;
};

// Built on the first call and kept until the process ends, so the returned reference stays good.
const std::vector<FixtureFile>& fixtureFiles() {
    static const std::vector<FixtureFile> files = {
        {"bad_type.items", "# a screen\nD100:10\nQ7\n"},
        {"bad_count.items", "M0:32\nD100:0\n"},
        {"out_of_range.items", "D8990:20\n"},
        {"not_octal.items", "X8\n"},
        {"binary.items", QByteArray("\x00\xff\xfe\x01\x02:\x80\n\x00", 9)},
        {"empty.items", ""},
        {"comments.items", "# a screen to come\n\n   # nothing yet\n"},
        {"nul.items", QByteArray("D0\nD1\x00x\n", 8)},
        {"bad_value.memory", "D100=1234\nD101=abc\n"},
        {"out_of_range.memory", "D9000=1\n"},
        {"binary.memory", QByteArray("\xff\xfe\x00\x01=\x80\n", 7)},
        {"nul_first.memory", QByteArray("\x00\nD9000=1\n", 11)},
        {"nul.memory", QByteArray("D0=1\nD1\x00x=5\n", 12)},
        {"text_file", "not a library\n"},
    };
    return files;
}

// What both suites share, all of it static. writeFixtures() has to run before expectRefused(),
// because argumentsOf() only builds paths and does not look whether the files are there.
class ToolRun {
public:
    // One directory for the whole process, made on the first call and removed with its contents
    // when the static object is destroyed at exit.
    static QTemporaryDir& dir() {
        static QTemporaryDir d;
        return d;
    }

    // Runs once for each suite, so twice in a process that runs both. Every step must therefore
    // bear repeating on a directory that is already filled. The ASSERT macros return from the
    // function, which is why it is void.
    static void writeFixtures() {
        ASSERT_TRUE(dir().isValid());
        // Also succeeds when the directory exists. argumentsOf() uses the same name for @dir, and
        // talmo-plcsim rows look for it in the message.
        QDir(dir().path()).mkpath(QStringLiteral("a_directory"));
        for (const FixtureFile& f : fixtureFiles()) {
            QFile file(dir().filePath(QString::fromLatin1(f.name)));
            // WriteOnly truncates, so a second call writes the same content afresh instead of
            // adding to it.
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            // Compares byte counts, embedded NULs included, so a short write stops the set-up here
            // and is not mistaken later for a fault of the tool.
            ASSERT_EQ(file.write(f.content), f.content.size());
        }
        QFile big(dir().filePath(QStringLiteral("big")));
        ASSERT_TRUE(big.open(QIODevice::WriteOnly));
        // 17 MiB is 17825792 bytes, just above the 16 MiB (16777216) named in the messages the
        // @big rows expect. Growing the file by resize() writes no data, so it costs next to no
        // disk space where sparse files are supported.
        ASSERT_TRUE(big.resize(17 * 1024 * 1024));
#if defined(Q_OS_UNIX)
        // mkfifo() takes a path in the encoding of the file system; the named array keeps the
        // bytes alive during the call.
        const QByteArray fifo = QFile::encodeName(dir().filePath(QStringLiteral("fifo")));
        // EEXIST is the normal result of the second suite's call. The owner may read and write, so
        // a refusal comes from the kind of file and not from its permissions. A tool that opened
        // the FIFO for blocking reading would wait for a writer and run into the time-out.
        ASSERT_TRUE(::mkfifo(fifo.constData(), 0600) == 0 || errno == EEXIST)
            << std::strerror(errno);
#endif
    }

    // Turns a row's arguments into real ones. The fixed placeholders are compared before the
    // general '@' branch, which would otherwise turn @dir into a file called "dir". A misspelt
    // fixture name is not noticed here: it becomes the path of a file that does not exist.
    static QStringList argumentsOf(const Case& c) {
        QStringList out;
        for (const char* a : c.args) {
            const QString arg = QString::fromUtf8(a);
            if (arg == QLatin1String("@driver")) {
#if defined(TALMO_DRIVER_LIB)
                // The macro must expand to a string literal, as QStringLiteral accepts nothing
                // else.
                out << QStringLiteral(TALMO_DRIVER_LIB);
#else
                // Still adds an argument, so that --driver is followed by a value.
                out << QString();
#endif
            } else if (arg == QLatin1String("@dir")) {
                out << dir().filePath(QStringLiteral("a_directory"));
            } else if (arg == QLatin1String("@missing")) {
                // The parent directories are missing as well. Rows for talmo-plcsim expect
                // "no/such/file" in the message, so the two must change together.
                out << dir().filePath(QStringLiteral("no/such/file"));
            } else if (arg.startsWith(QLatin1Char('@'))) {
                // Drops the '@' and looks in the temporary directory: @bad_type.items becomes
                // <dir>/bad_type.items. @fifo and @big come this way too.
                out << dir().filePath(arg.mid(1));
            } else {
                out << arg;
            }
        }
        return out;
    }

    // Runs the tool and checks the outcome against the case.
    static void expectRefused(const QString& program, const Case& c) {
        // The checks run from the coarsest to the finest: started, ended, not killed by a signal,
        // then status and message. The first three return on failure, since what follows would
        // mean nothing; the last ones are EXPECTs, so one run reports a wrong status and a wrong
        // message together.
        QProcess p;
        p.setProgram(program);
        p.setArguments(argumentsOf(c));
        p.start();
        ASSERT_TRUE(p.waitForStarted(kHangMs)) << "cannot start " << program.toStdString();
        // Gives the tool end-of-file on standard input, so one that reads it ends instead of
        // waiting for the time-out.
        p.closeWriteChannel();
        // QProcess goes on collecting output while it waits, so a tool with much to say does not
        // block on a full pipe.
        if (!p.waitForFinished(kHangMs)) {
            p.kill();
            // kill() only sends the signal; this wait lets the process really end before p is
            // destroyed.
            p.waitForFinished(kHangMs);
            FAIL() << "hang: still running after " << kHangMs << " ms";
        }
        // Read after the end of the process, so the text is complete. It is decoded from the
        // locale's encoding.
        const std::string err = QString::fromLocal8Bit(p.readAllStandardError()).toStdString();
        // Comes before the exit code, which has no meaning after a crash.
        ASSERT_EQ(p.exitStatus(), QProcess::NormalExit) << "crashed (signal); stderr:\n" << err;
        EXPECT_EQ(p.exitCode(), c.exitCode) << "stderr:\n" << err;
        EXPECT_FALSE(err.empty()) << "no message on standard error";
        // Searches the whole of standard error, and indexOf() gives -1 when nothing matches. Part
        // of a word is enough: "retr" is found in both "retry" and "Retries".
        EXPECT_NE(QString::fromStdString(err).indexOf(QString::fromUtf8(c.message), 0,
                                                      Qt::CaseInsensitive),
                  -1)
            << "the message does not mention '" << c.message << "':\n"
            << err;
    }
};

// Names each test after its row; without it Google Test would number them, and inserting a row
// would rename those behind it.
std::string caseName(const testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

// ---- talmo-host -------------------------------------------------------------------
// 2 bad command line, item or items file; 3 driver unusable; 4 port.
const std::vector<Case> kHostCases = {
    {"UnknownCommand", {"frobnicate"}, 2, "command"},
    {"UnknownOption", {"--no-such-option"}, 2, "option"},
    {"PortWithoutValue", {"read", "D0", "--port"}, 2, "port"},
    {"EmptyPort", {"read", "D0", "--port", ""}, 2, "port"},
    {"EmptyDriver", {"read", "D0", "--driver", ""}, 2, "driver"},
    {"BaudZero", {"read", "D0", "--baud", "0"}, 2, "baud"},
    {"BaudNegative", {"read", "D0", "--baud", "-9600"}, 2, "baud"},
    {"BaudText", {"read", "D0", "--baud", "fast"}, 2, "baud"},
    {"BaudFraction", {"read", "D0", "--baud", "9600.5"}, 2, "baud"},
    {"BaudHuge", {"read", "D0", "--baud", "99999999999"}, 2, "baud"},
    {"BaudEmpty", {"read", "D0", "--baud", ""}, 2, "baud"},
    {"DataBits", {"read", "D0", "--data-bits", "9"}, 2, "data bits"},
    {"Parity", {"read", "D0", "--parity", "purple"}, 2, "parity"},
    {"StopBits", {"read", "D0", "--stop-bits", "3"}, 2, "stop bits"},
    {"OneAndHalfStopBitsWithEightDataBits", {"read", "D0", "--stop-bits", "1.5"}, 2, "stop bits"},
    {"Station", {"read", "D0", "--station", "256"}, 2, "station"},
    {"StationNegative", {"read", "D0", "--station", "-1"}, 2, "station"},
    {"FrameWordsZero", {"read", "D0", "--max-frame-words", "0"}, 2, "frame"},
    {"FrameWordsTooMany", {"read", "D0", "--max-frame-words", "128"}, 2, "frame"},
    {"RetriesNegative", {"read", "D0", "--retries", "-1"}, 2, "retr"},
    {"Timeout", {"read", "D0", "--timeout", "0"}, 2, "time-out"},
    {"DurationNegative", {"read", "D0", "--duration", "-1"}, 2, "duration"},
    {"DurationNotANumber", {"read", "D0", "--duration", "nan"}, 2, "duration"},
    {"DurationInfinite", {"read", "D0", "--duration", "inf"}, 2, "duration"},
    {"CyclesWithRead", {"read", "D0", "--cycles", "5"}, 2, "cycles"},
    {"JsonWithServe", {"serve", "D0", "--json"}, 2, "json"},
    {"LogWithRead",
     {"read", "D0", "--log", "values.csv"},
     2,
     "--log does not apply to read; it applies to watch, serve"},
    {"BadListen", {"serve", "--listen", "8080"}, 2, "listen"},
    {"WriteWithoutAssignment", {"write"}, 2, "write"},
    {"AssignmentWithRead", {"read", "D100=5"}, 2, "write"},
    {"ItemOutOfRange", {"read", "D9000", "--driver", "@driver"}, 2, "D9000"},
    {"ItemUnknownType", {"read", "Q5", "--driver", "@driver"}, 2, "Q5"},
    {"ItemNotOctal", {"read", "X8", "--driver", "@driver"}, 2, "octal"},
    {"ItemAddressWithPlus", {"read", "D+5", "--driver", "@driver"}, 2, "'+5'"},
    {"ItemAddressNegative", {"read", "D-5", "--driver", "@driver"}, 2, "'-5'"},
    {"ItemLeadingSpace", {"read", " D5", "--driver", "@driver"}, 2, "' D5'"},
    {"ItemAddressTrailingSpace", {"read", "D5 ", "--driver", "@driver"}, 2, "'5 '"},
    {"ItemCountWithPlus", {"read", "D100:+3", "--driver", "@driver"}, 2, "D100:+3"},
    {"ItemCountWithSpace", {"read", "D100: 3", "--driver", "@driver"}, 2, "D100: 3"},
    {"ItemCountZero", {"read", "D100:0", "--driver", "@driver"}, 2, "D100:0"},
    {"ItemCountNegative", {"read", "D100:-1", "--driver", "@driver"}, 2, "D100:-1"},
    {"ItemCountText", {"read", "D100:ten", "--driver", "@driver"}, 2, "D100:ten"},
    {"ItemRunsPastArea", {"read", "D8990:20", "--driver", "@driver"}, 2, "D8990:20"},
    {"WriteToInput", {"write", "X0=1", "--driver", "@driver"}, 2, "X0"},
    {"WriteBitValue", {"write", "M5=2", "--driver", "@driver"}, 2, "M5=2"},
    {"WriteWordTooBig", {"write", "D0=70000", "--driver", "@driver"}, 2, "D0=70000"},
    {"WriteEmptyValue", {"write", "D0=", "--driver", "@driver"}, 2, "D0="},
    {"WriteAddressWithPlus", {"write", "D+5=1", "--driver", "@driver"}, 2, "'+5'"},
    {"WriteNotOctal", {"write", "Y8=1", "--driver", "@driver"}, 2, "octal"},
    {"ItemsFileMissing", {"read", "--items", "@missing", "--driver", "@driver"}, 2, "items"},
    {"ItemsFileIsDirectory", {"read", "--items", "@dir", "--driver", "@driver"}, 2, "items"},
    {"ItemsFileBadType", {"read", "--items", "@bad_type.items", "--driver", "@driver"}, 2, "Q7"},
    {"ItemsFileBadCount",
     {"read", "--items", "@bad_count.items", "--driver", "@driver"},
     2,
     "D100:0"},
    {"ItemsFileOutOfRange",
     {"read", "--items", "@out_of_range.items", "--driver", "@driver"},
     2,
     "D8990"},
    {"ItemsFileNotOctal", {"read", "--items", "@not_octal.items", "--driver", "@driver"}, 2, "X8"},
    {"ItemsFileBinary", {"read", "--items", "@binary.items", "--driver", "@driver"}, 2, "item"},
    {"ItemsFileNul", {"read", "--items", "@nul.items", "--driver", "@driver"}, 2, "nul.items:2"},
    {"ItemsFileZero", {"read", "--items", "/dev/zero", "--driver", "@driver"}, 2, "regular"},
    {"ItemsFileRandom", {"read", "--items", "/dev/urandom", "--driver", "@driver"}, 2, "regular"},
    {"ItemsFileFifo", {"read", "--items", "@fifo", "--driver", "@driver"}, 2, "regular"},
    {"ItemsFileTooLarge", {"read", "--items", "@big", "--driver", "@driver"}, 2, "16 MiB"},
    // No items at all: an error, never the demo screen in their place.
    {"ItemsFileEmpty",
     {"read", "--items", "@empty.items", "--port", "/dev/null", "--driver", "@driver"},
     2,
     "empty.items: no items"},
    {"ItemsFileOnlyComments",
     {"read", "--items", "@comments.items", "--port", "/dev/null", "--driver", "@driver"},
     2,
     "comments.items: no items"},
    {"ItemsFileEmptyBesideItems",
     {"plan", "D0", "--items", "@empty.items", "--driver", "@driver"},
     2,
     "no items"},
    {"NoItemsForAPort", {"read", "--port", "/dev/null", "--driver", "@driver"}, 2, "no items"},
    {"DriverMissing", {"read", "D0", "--driver", "@missing"}, 3, "driver"},
    {"DriverNotALibrary", {"read", "D0", "--driver", "@text_file"}, 3, "driver"},
    {"PortMissing", {"read", "D0", "--port", "@missing", "--driver", "@driver"}, 4, "port"},
    {"PortIsDirectory", {"read", "D0", "--port", "@dir", "--driver", "@driver"}, 4, "port"},
    {"PortIsNotATerminal", {"read", "D0", "--port", "/dev/null", "--driver", "@driver"}, 4, "port"},
    {"PortIsPlainFile", {"read", "D0", "--port", "@text_file", "--driver", "@driver"}, 4, "port"},
};

class HostBadInput : public testing::TestWithParam<Case> {
protected:
    // Once before the first row of the suite, not once per row. Each suite does this itself, so
    // either can be run alone with a filter.
    static void SetUpTestSuite() { ToolRun::writeFixtures(); }
};

TEST_P(HostBadInput, IsRefusedWithAMessage) {
#if defined(TALMO_HOST_EXE)
    // The path comes from the build as a string literal. Without it the rows are reported as
    // skipped, not as passed.
    ToolRun::expectRefused(QStringLiteral(TALMO_HOST_EXE), GetParam());
#else
    GTEST_SKIP() << "talmo-host is not built";
#endif
}

// Makes one test per row, so a new row needs no other code. BaudZero becomes
// Table/HostBadInput.IsRefusedWithAMessage/BaudZero.
INSTANTIATE_TEST_SUITE_P(Table, HostBadInput, testing::ValuesIn(kHostCases), caseName);

// ---- talmo-plcsim -----------------------------------------------------------------
// 2 bad command line; 1 the port or the memory file fails.
const std::vector<Case> kPlcsimCases = {
    {"UnknownOption", {"--bogus"}, 2, "bogus"},
    {"StrayArgument", {"extra"}, 2, "extra"},
    {"BaudZero", {"--baud", "0"}, 2, "baud"},
    {"BaudNegative", {"--baud", "-1"}, 2, "baud"},
    {"BaudNotStandard", {"--baud", "12345"}, 2, "baud"},
    {"BaudText", {"--baud", "fast"}, 2, "baud"},
    {"BaudHuge", {"--baud", "99999999999"}, 2, "baud"},
    {"BaudEmpty", {"--baud", ""}, 2, "baud"},
    {"DataBits", {"--data-bits", "9"}, 2, "data bits"},
    {"Parity", {"--parity", "x"}, 2, "parity"},
    {"StopBits", {"--stop-bits", "0"}, 2, "stop bits"},
    {"StationTooHigh", {"--stations", "256"}, 2, "station"},
    {"StationsEmpty", {"--stations", ""}, 2, "station"},
    {"StationsGap", {"--stations", "1,,2"}, 2, "station"},
    {"StationsText", {"--stations", "one"}, 2, "station"},
    {"ProbabilityAboveOne", {"--drop", "1.5"}, 2, "drop"},
    {"ProbabilityNegative", {"--corrupt", "-0.1"}, 2, "corrupt"},
    {"ProbabilityNotANumber", {"--short", "nan"}, 2, "short"},
    {"LateMsNegative", {"--late-ms", "-1"}, 2, "late-ms"},
    {"SeedText", {"--seed", "abc"}, 2, "seed"},
    {"EmptyPort", {"--port", ""}, 2, "port"},
    {"MemoryFileMissing", {"--memory", "@missing"}, 1, "no/such/file"},
    {"MemoryFileIsDirectory", {"--memory", "@dir"}, 1, "a_directory"},
    {"MemoryFileBadValue", {"--memory", "@bad_value.memory"}, 1, "bad_value.memory:2"},
    {"MemoryFileOutOfRange", {"--memory", "@out_of_range.memory"}, 1, "out_of_range.memory:1"},
    {"MemoryFileBinary", {"--memory", "@binary.memory"}, 1, "binary.memory:1"},
    {"MemoryFileNulBeforeBadLine", {"--memory", "@nul_first.memory"}, 1, "nul_first.memory:1"},
    {"MemoryFileNul", {"--memory", "@nul.memory"}, 1, "nul.memory:2"},
    {"MemoryFileZero", {"--memory", "/dev/zero"}, 1, "regular"},
    {"MemoryFileRandom", {"--memory", "/dev/urandom"}, 1, "regular"},
    {"MemoryFileFifo", {"--memory", "@fifo"}, 1, "regular"},
    {"MemoryFileTooLarge", {"--memory", "@big"}, 1, "16 MiB"},
    {"PortMissing", {"--port", "@missing"}, 1, "no/such/file"},
    {"PortIsDirectory", {"--port", "@dir"}, 1, "a_directory"},
    {"PortIsNotATerminal", {"--port", "/dev/null"}, 1, "/dev/null"},
    {"PortIsPlainFile", {"--port", "@text_file"}, 1, "text_file"},
};

// A suite apart from HostBadInput, so that each tool has its own table and is skipped on its own
// when it is not built.
class PlcsimBadInput : public testing::TestWithParam<Case> {
protected:
    static void SetUpTestSuite() { ToolRun::writeFixtures(); }
};

// Should the simulator accept a bad row, the test fails either way: by the time-out if it goes on
// running, by the exit status if it ends with 0.
TEST_P(PlcsimBadInput, IsRefusedWithAMessage) {
#if defined(TALMO_PLCSIM_EXE)
    ToolRun::expectRefused(QStringLiteral(TALMO_PLCSIM_EXE), GetParam());
#else
    GTEST_SKIP() << "talmo-plcsim is not built";
#endif
}

INSTANTIATE_TEST_SUITE_P(Table, PlcsimBadInput, testing::ValuesIn(kPlcsimCases), caseName);

} // namespace
