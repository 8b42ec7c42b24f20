// The files talmo-host writes and the captures both tools read, as a user
// meets them: a log, trace file or capture on a full disk (a tiny tmpfs,
// /dev/full), read-only, or in a directory removed while it runs holds whole
// rows only and says once that it stopped, on stderr, in the summary and in
// serve's /api/stats, and the run exits 1; a capture to replay that is no
// regular file of bounded size is refused at once (exit 2), and SIGTERM ends
// a replay while the capture is being read.
#include "host_process.h"

#include <QThread>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QStringList kItems{QStringLiteral("D0:10"), QStringLiteral("M0:16")};

QByteArray contentOf(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A tmpfs of 16 KiB mounted on a new directory, for as long as this lives:
// a disk that fills within a few hundred rows. Only root can mount one; then
// mounted() is false and the test says why it skips.
class TinyDisk {
public:
    TinyDisk() {
        if (::geteuid() != 0) {
            why_ = "not running as root: no tmpfs can be mounted";
            return;
        }
        const Result r = run(QStringLiteral("mount"),
                             {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                              QStringLiteral("size=16k"), QStringLiteral("tmpfs"), dir_.path()});
        mounted_ = r.exitCode == 0;
        if (!mounted_) {
            why_ = "mount -t tmpfs failed: " + r.err.toStdString();
        }
    }
    ~TinyDisk() {
        if (mounted_) {
            run(QStringLiteral("umount"), {dir_.path()});
        }
    }
    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }
    QString path(const char* name) const { return dir_.filePath(QLatin1String(name)); }
    // The mount again, read-only: its files can then be opened for reading only.
    bool makeReadOnly() const {
        return run(QStringLiteral("mount"),
                   {QStringLiteral("-o"), QStringLiteral("remount,ro"), dir_.path()})
                   .exitCode == 0;
    }

private:
    QTemporaryDir dir_;
    bool mounted_ = false;
    std::string why_;
};

// The summary --summary-json prints last.
QJsonObject summaryOf(const Result& r) {
    return parseJson(r.out.trimmed().section(QLatin1Char('\n'), -1));
}

// What each file kind is called in messages and in the JSON.
struct FileKind {
    const char* option; // --log, --trace-file, --capture
    const char* what;   // in the message
    const char* key;    // the JSON's logStopped, ...
};
const FileKind kLog{"--log", "log", "log"};
const FileKind kTrace{"--trace-file", "trace file", "traceFile"};
const FileKind kCapture{"--capture", "capture", "capture"};

QString stopMessage(const FileKind& kind, const QString& path, const QString& reason) {
    return QStringLiteral("cannot write the %1 %2: %3; the %1 stops here")
        .arg(QLatin1String(kind.what), path, reason);
}

// The file holds whole rows only, and at least one: CSV rows of the
// header's cells, JSON lines that parse, trace lines of the trace's shapes,
// a capture that reads back uncut with each request's reply.
void expectWholeRows(const QString& format, const QString& path) {
    SCOPED_TRACE(path.toStdString());
    if (format == QLatin1String("pcapng")) {
        const QString tshark = tool("tshark");
        ASSERT_FALSE(tshark.isEmpty());
        const Result t =
            run(tshark, {QStringLiteral("-r"), path, QStringLiteral("-T"), QStringLiteral("fields"),
                         QStringLiteral("-e"), QStringLiteral("frame.packet_flags_direction")});
        EXPECT_EQ(t.exitCode, 0) << qPrintable(t.err);
        EXPECT_FALSE(t.err.contains(QStringLiteral("cut short"))) << qPrintable(t.err);
        const QStringList directions = t.out.trimmed().split(QLatin1Char('\n'));
        ASSERT_GE(directions.size(), 2);
        ASSERT_EQ(directions.size() % 2, 0) << "a request without its reply";
        for (int i = 0; i < directions.size(); i += 2) {
            EXPECT_EQ(directions[i], QStringLiteral("0x00000002")) << i;
            EXPECT_EQ(directions[i + 1], QStringLiteral("0x00000001")) << i;
        }
        return;
    }
    const QByteArray bytes = contentOf(path);
    ASSERT_FALSE(bytes.isEmpty());
    ASSERT_TRUE(bytes.endsWith('\n')) << "the last row is cut: " << bytes.right(80).toStdString();
    const QStringList lines = QString::fromUtf8(bytes).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_GE(lines.size(), 2);
    const QRegularExpression traceLine(QStringLiteral(R"(^( *\d+ ms #\d+ (TX|RX) |-- ))"));
    for (const QString& line : lines) {
        if (format == QLatin1String("csv")) {
            EXPECT_EQ(line.count(QLatin1Char(',')), lines.first().count(QLatin1Char(',')))
                << qPrintable(line);
        } else if (format == QLatin1String("jsonl")) {
            EXPECT_TRUE(parseJson(line).contains(QStringLiteral("time"))) << qPrintable(line);
        } else {
            EXPECT_TRUE(traceLine.match(line).hasMatch()) << qPrintable(line);
        }
    }
}

// ---- a full disk ------------------------------------------------------------------------------

struct FullDiskCase {
    const char* name;
    FileKind kind;
    const char* file;
    const char* format; // csv, jsonl, trace, pcapng
};

void PrintTo(const FullDiskCase& c, std::ostream* os) {
    *os << c.name;
}

class HostFilesOnAFullDisk : public ::testing::TestWithParam<FullDiskCase> {};

// The disk fills within the first few hundred of 2,000 cycles: the file
// stops there with whole rows, says so once, and the link goes on.
TEST_P(HostFilesOnAFullDisk, StopWithWholeRowsSayItOnceAndExitOne) {
    const FullDiskCase& c = GetParam();
    const TinyDisk disk;
    if (!disk.mounted()) {
        GTEST_SKIP() << disk.why() << "; /dev/full and the other cases still run";
    }
    Simulator sim;
    ASSERT_FALSE(sim.path().isEmpty());
    const QString path = disk.path(c.file);
    const Result r =
        runHost(QStringList{QStringLiteral("watch"), QStringLiteral("--cycles"),
                            QStringLiteral("2000"), QStringLiteral("--summary-json"),
                            QLatin1String(c.kind.option), path, QStringLiteral("-p"), sim.path()} +
                kItems);
    EXPECT_EQ(r.exitCode, 1) << qPrintable(r.err);
    const QString message = stopMessage(c.kind, path, QStringLiteral("No space left on device"));
    EXPECT_EQ(r.err.count(message), 1) << qPrintable(r.err);
    const QJsonObject summary = summaryOf(r);
    const QString key = QLatin1String(c.kind.key);
    EXPECT_TRUE(summary.value(key + QStringLiteral("Stopped")).toBool()) << qPrintable(r.out);
    EXPECT_EQ(summary.value(key + QStringLiteral("StopReason")).toString(),
              QStringLiteral("No space left on device"));
    EXPECT_GE(summary.value(QStringLiteral("cycles")).toInt(), 2000) << "the link went on";
    expectWholeRows(QLatin1String(c.format), path);
}

INSTANTIATE_TEST_SUITE_P(
    Files, HostFilesOnAFullDisk,
    ::testing::Values(FullDiskCase{"LogCsv", kLog, "values.csv", "csv"},
                      FullDiskCase{"LogJsonl", kLog, "values.jsonl", "jsonl"},
                      FullDiskCase{"TraceFile", kTrace, "link.trace", "trace"},
                      FullDiskCase{"Capture", kCapture, "link.pcapng", "pcapng"}),
    [](const ::testing::TestParamInfo<FullDiskCase>& info) { return info.param.name; });

// /dev/full refuses every write: a file that cannot take its first bytes
// when it is opened (the CSV header, the capture's section header) is
// refused at start (exit 2); one whose first row fails stops at once (exit 1).
TEST(HostFiles, DevFullIsRefusedAtStartOrStopsAtTheFirstRow) {
    Simulator sim;
    ASSERT_FALSE(sim.path().isEmpty());
    const QString full = QStringLiteral("/dev/full");
    const QString reason = QStringLiteral("No space left on device");
    const struct {
        const char* name;
        QStringList args;
        int exitCode;
        QString message;
    } cases[] = {
        {"a JSONL log: its first row",
         {QStringLiteral("watch"), QStringLiteral("--cycles"), QStringLiteral("3"),
          QStringLiteral("--log-format"), QStringLiteral("jsonl"), QStringLiteral("--log"), full},
         1,
         stopMessage(kLog, full, reason)},
        {"a CSV log: its header",
         {QStringLiteral("watch"), QStringLiteral("--cycles"), QStringLiteral("3"),
          QStringLiteral("--log-format"), QStringLiteral("csv"), QStringLiteral("--log"), full},
         2,
         QStringLiteral("cannot write the log /dev/full: ") + reason},
        {"a trace file: its first line",
         {QStringLiteral("read"), QStringLiteral("--trace-file"), full},
         1,
         stopMessage(kTrace, full, reason)},
        {"a capture: its section header",
         {QStringLiteral("read"), QStringLiteral("--capture"), full},
         2,
         QStringLiteral("cannot create the capture /dev/full: ") + reason},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = runHost(c.args + QStringList{QStringLiteral("-p"), sim.path()} + kItems);
        EXPECT_EQ(r.exitCode, c.exitCode) << qPrintable(r.err);
        EXPECT_EQ(r.err.count(c.message), 1) << qPrintable(r.err);
    }
}

// On a terminal (script(1) gives watch one) the table shows the stopped log
// for as long as it runs; standard error, which shares the terminal, says it
// once at the end, and the run exits 1.
TEST(HostFiles, TheWatchTableShowsTheStoppedLog) {
    const QString script = tool("script");
    ASSERT_FALSE(script.isEmpty());
    Simulator sim;
    ASSERT_FALSE(sim.path().isEmpty());
    QStringList command{kHost,
                        QStringLiteral("--driver"),
                        kDriver,
                        QStringLiteral("watch"),
                        QStringLiteral("--cycles"),
                        QStringLiteral("50"),
                        QStringLiteral("--log-format"),
                        QStringLiteral("jsonl"),
                        QStringLiteral("--log"),
                        QStringLiteral("/dev/full"),
                        QStringLiteral("-p"),
                        sim.path()};
    command += kItems;
    const Result r = run(script, {QStringLiteral("-qec"), command.join(QLatin1Char(' ')),
                                  QStringLiteral("/dev/null")});
    EXPECT_EQ(r.exitCode, 1) << qPrintable(r.out);
    const QString message =
        stopMessage(kLog, QStringLiteral("/dev/full"), QStringLiteral("No space left on device"));
    EXPECT_TRUE(r.out.contains(QStringLiteral("\x1b[2K") + message)) << "not in the table";
    EXPECT_EQ(r.out.count(QStringLiteral("talmo-host: ") + message), 1) << qPrintable(r.out);
}

// A file that cannot be opened for writing is refused before the link
// opens, with the system's reason, and is left as it was.
TEST(HostFiles, AReadOnlyFileIsRefusedAtStartAndLeftAsItWas) {
    // Root may write any file whose mode says read-only; a read-only mount
    // holds even for root.
    TinyDisk disk;
    QTemporaryDir plain;
    const bool root = ::geteuid() == 0;
    if (root && !disk.mounted()) {
        GTEST_SKIP() << disk.why();
    }
    const auto pathOf = [&](const char* name) {
        return root ? disk.path(name) : plain.filePath(QLatin1String(name));
    };
    const QStringList names{QStringLiteral("values.csv"), QStringLiteral("link.trace"),
                            QStringLiteral("link.pcapng")};
    for (const QString& name : names) {
        QFile f(pathOf(name.toLatin1().constData()));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("kept\n");
    }
    if (root) {
        ASSERT_TRUE(disk.makeReadOnly());
    } else {
        for (const QString& name : names) {
            ::chmod(QFile::encodeName(pathOf(name.toLatin1().constData())).constData(), 0444);
        }
    }
    const QString reason =
        root ? QStringLiteral("Read-only file system") : QStringLiteral("Permission denied");
    Simulator sim;
    ASSERT_FALSE(sim.path().isEmpty());
    const struct {
        const char* option;
        const char* file;
        const char* opening; // the message's start
    } cases[] = {
        {"--log", "values.csv", "cannot open the log"},
        {"--trace-file", "link.trace", "cannot open the trace file"},
        {"--capture", "link.pcapng", "cannot create the capture"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        const QString path = pathOf(c.file);
        const Result r = runHost(QStringList{QStringLiteral("watch"), QStringLiteral("--cycles"),
                                             QStringLiteral("3"), QLatin1String(c.option), path,
                                             QStringLiteral("-p"), sim.path()} +
                                 kItems);
        EXPECT_EQ(r.exitCode, 2) << qPrintable(r.err);
        EXPECT_TRUE(
            r.err.contains(QStringLiteral("%1 %2: %3").arg(QLatin1String(c.opening), path, reason)))
            << qPrintable(r.err);
        EXPECT_EQ(contentOf(path), QByteArray("kept\n"));
    }
}

// A directory that is gone at start: refused. One removed while the files
// in it are written: each file says it was removed, once, and the run exits 1.
TEST(HostFiles, ARemovedDirectoryIsRefusedAtStartAndStopsTheFilesWhileRunning) {
    Simulator sim;
    ASSERT_FALSE(sim.path().isEmpty());
    QTemporaryDir dir;
    const QString gone = dir.filePath(QStringLiteral("gone/values.csv"));
    const Result atStart = runHost(QStringList{QStringLiteral("watch"), QStringLiteral("--cycles"),
                                               QStringLiteral("3"), QStringLiteral("--log"), gone,
                                               QStringLiteral("-p"), sim.path()} +
                                   kItems);
    EXPECT_EQ(atStart.exitCode, 2) << qPrintable(atStart.err);
    EXPECT_TRUE(atStart.err.contains(
        QStringLiteral("cannot open the log %1: No such file or directory").arg(gone)))
        << qPrintable(atStart.err);

    const QString sub = dir.filePath(QStringLiteral("run"));
    ASSERT_TRUE(QDir().mkpath(sub));
    const QString log = sub + QStringLiteral("/values.csv");
    const QString trace = sub + QStringLiteral("/link.trace");
    const QString capture = sub + QStringLiteral("/link.pcapng");
    QProcess host;
    host.start(kHost,
               QStringList{QStringLiteral("--driver"), kDriver, QStringLiteral("watch"),
                           QStringLiteral("--interval"), QStringLiteral("20"),
                           QStringLiteral("--summary-json"), QStringLiteral("--log"), log,
                           QStringLiteral("--trace-file"), trace, QStringLiteral("--capture"),
                           capture, QStringLiteral("-p"), sim.path()} +
                   kItems);
    // Rows in every file first (the CSV holds its header from the start).
    const QDeadlineTimer rows(kHangMs);
    while (!rows.hasExpired() && (contentOf(log).count('\n') < 3 || contentOf(trace).isEmpty() ||
                                  QFileInfo(capture).size() < 512)) {
        QThread::msleep(20);
    }
    ASSERT_FALSE(rows.hasExpired()) << "the files never got rows";
    ASSERT_TRUE(QDir(sub).removeRecursively());
    const QString why = QStringLiteral("No such file or directory (the file was removed)");
    QString err;
    const QRegularExpression allThree(
        QStringLiteral("(the (log|trace file|capture) stops here[\\s\\S]*){3}"));
    EXPECT_TRUE(waitForOutput(host, QProcess::StandardError, allThree, &err, kHangMs))
        << qPrintable(err);
    host.terminate();
    Result r = finish(host);
    r.err = err + r.err;
    EXPECT_EQ(r.exitCode, 1) << qPrintable(r.err);
    const QJsonObject summary = summaryOf(r);
    const std::pair<FileKind, QString> files[] = {
        {kLog, log}, {kTrace, trace}, {kCapture, capture}};
    for (const auto& [kind, path] : files) {
        SCOPED_TRACE(kind.what);
        EXPECT_EQ(r.err.count(stopMessage(kind, path, why)), 1) << qPrintable(r.err);
        EXPECT_TRUE(summary.value(QLatin1String(kind.key) + QStringLiteral("Stopped")).toBool());
        EXPECT_EQ(summary.value(QLatin1String(kind.key) + QStringLiteral("StopReason")).toString(),
                  why);
    }
}

#if defined(TALMO_HOST_HAVE_SERVE)
// serve on a full disk: /api/stats shows the log and the capture stopped,
// with the reason, while the link goes on polling.
TEST(HostFiles, ServeShowsTheStoppedLogAndCaptureInItsStatsAndPollsOn) {
    const TinyDisk disk;
    if (!disk.mounted()) {
        GTEST_SKIP() << disk.why();
    }
    const QString curl = tool("curl");
    ASSERT_FALSE(curl.isEmpty());
    Simulator sim;
    ASSERT_FALSE(sim.path().isEmpty());
    const QString log = disk.path("values.csv");
    const QString capture = disk.path("link.pcapng");
    QProcess host;
    host.start(kHost, QStringList{QStringLiteral("--driver"), kDriver, QStringLiteral("serve"),
                                  QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"),
                                  QStringLiteral("--log"), log, QStringLiteral("--capture"),
                                  capture, QStringLiteral("-p"), sim.path()} +
                          kItems);
    QString out;
    ASSERT_TRUE(waitForOutput(host, QProcess::StandardOutput,
                              QRegularExpression(QStringLiteral("serving (http://\\S+/)")), &out))
        << qPrintable(out);
    const QString url =
        QRegularExpression(QStringLiteral("serving (http://\\S+/)")).match(out).captured(1) +
        QStringLiteral("api/stats");
    const auto stats = [&] {
        const Result r = run(curl, {QStringLiteral("-s"), QStringLiteral("-f"), url});
        EXPECT_EQ(r.exitCode, 0) << qPrintable(r.err);
        return parseJson(r.out);
    };
    QJsonObject st = stats();
    const QDeadlineTimer deadline(kHangMs);
    while (!deadline.hasExpired() && !(st.value(QStringLiteral("logStopped")).toBool() &&
                                       st.value(QStringLiteral("captureStopped")).toBool())) {
        QThread::msleep(50);
        st = stats();
    }
    const QString reason = QStringLiteral("No space left on device");
    EXPECT_TRUE(st.value(QStringLiteral("logStopped")).toBool())
        << QJsonDocument(st).toJson().toStdString();
    EXPECT_TRUE(st.value(QStringLiteral("captureStopped")).toBool());
    EXPECT_EQ(st.value(QStringLiteral("logStopReason")).toString(), reason);
    EXPECT_EQ(st.value(QStringLiteral("captureStopReason")).toString(), reason);
    EXPECT_FALSE(st.value(QStringLiteral("log")).toBool()) << "no longer written";
    EXPECT_FALSE(st.value(QStringLiteral("capture")).toBool()) << "no longer written";
    // The link goes on.
    const double cycles = st.value(QStringLiteral("cycles")).toDouble();
    const QDeadlineTimer more(kHangMs);
    while (!more.hasExpired() && stats().value(QStringLiteral("cycles")).toDouble() <= cycles) {
        QThread::msleep(20);
    }
    EXPECT_FALSE(more.hasExpired()) << "polling stopped with the files";
    host.terminate();
    const Result r = finish(host);
    EXPECT_EQ(r.exitCode, 1) << qPrintable(r.err);
    EXPECT_EQ(r.err.count(stopMessage(kLog, log, reason)), 1) << qPrintable(r.err);
    EXPECT_EQ(r.err.count(stopMessage(kCapture, capture, reason)), 1) << qPrintable(r.err);
    expectWholeRows(QStringLiteral("csv"), log);
    expectWholeRows(QStringLiteral("pcapng"), capture);
}
#endif

// ---- captures to replay -----------------------------------------------------------------------

// A short capture of the simulator's link, made as a user makes one.
QByteArray smallCapture(const QTemporaryDir& dir) {
    Simulator sim(QStringLiteral("D0=7\n"));
    const QString path = dir.filePath(QStringLiteral("small.pcapng"));
    const Result r = runHost(QStringList{QStringLiteral("watch"), QStringLiteral("--cycles"),
                                         QStringLiteral("20"), QStringLiteral("--capture"), path,
                                         QStringLiteral("-p"), sim.path()} +
                             kItems);
    EXPECT_EQ(r.exitCode, 0) << qPrintable(r.err);
    return contentOf(path);
}

// The capture's section and interface, then its packet blocks `copies`
// times over: a long run of the same exchanges.
QString longCapture(const QTemporaryDir& dir, int copies, qint64* exchanges) {
    const QByteArray small = smallCapture(dir);
    const auto lengthAt = [&small](qsizetype at) {
        qint64 v = 0;
        for (int i = 3; i >= 0; --i) {
            v = (v << 8) | static_cast<uint8_t>(small.at(at + 4 + i));
        }
        return v;
    };
    qsizetype headerEnd = 0;
    for (int block = 0; block < 2 && headerEnd + 8 <= small.size(); ++block) {
        headerEnd += lengthAt(headerEnd);
    }
    const QByteArray packets = small.mid(headerEnd);
    EXPECT_FALSE(packets.isEmpty());
    QString path = dir.filePath(QStringLiteral("long.pcapng"));
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(small.left(headerEnd));
    for (int i = 0; i < copies; ++i) {
        f.write(packets);
    }
    qint64 packetCount = 0;
    for (qsizetype at = 0; at + 8 <= packets.size(); at += lengthAt(headerEnd + at)) {
        ++packetCount;
    }
    *exchanges = packetCount / 2 * copies;
    return path;
}

struct Refusal {
    const char* name;
    QString path;
    QString reason;
};

// Neither tool takes a capture that is no regular file or is over its
// bound: each is refused at once, before any of it is read or served.
TEST(CaptureInput, WhatIsNoRegularFileOfBoundedSizeIsRefusedAtOnceByBothTools) {
    QTemporaryDir dir;
    const QString fifo = dir.filePath(QStringLiteral("capture.fifo"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // A real capture grown to 64 GiB by a hole: refused by its size alone.
    const QString huge = dir.filePath(QStringLiteral("huge.pcapng"));
    {
        QFile f(huge);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(smallCapture(dir));
        ASSERT_TRUE(f.resize(qint64(64) << 30));
    }
    // 1 GiB of nothing: no capture at all, found at its first bytes.
    const QString zeros = dir.filePath(QStringLiteral("zeros.pcapng"));
    {
        QFile f(zeros);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.resize(qint64(1) << 30));
    }
    const QString notRegular = QStringLiteral("not a regular file");
    const Refusal cases[] = {
        {"DevZero", QStringLiteral("/dev/zero"), notRegular},
        {"DevUrandom", QStringLiteral("/dev/urandom"), notRegular},
        {"Fifo", fifo, notRegular},
        {"Directory", dir.path(), notRegular},
        {"HugeSparseCapture", huge, QStringLiteral("larger than 1 GiB")},
        {"SparseZeros", zeros, QStringLiteral("not a pcapng file")},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        const Result host = runHost({QStringLiteral("replay"), c.path});
        EXPECT_TRUE(host.finished);
        EXPECT_EQ(host.exitCode, 2) << qPrintable(host.err);
        EXPECT_TRUE(host.err.contains(c.path) && host.err.contains(c.reason))
            << qPrintable(host.err);
        const Result sim = run(kSim, {QStringLiteral("--replay"), c.path});
        EXPECT_TRUE(sim.finished);
        EXPECT_EQ(sim.exitCode, 2) << qPrintable(sim.err);
        EXPECT_TRUE(sim.err.contains(c.path) && sim.err.contains(c.reason)) << qPrintable(sim.err);
        EXPECT_FALSE(sim.err.contains(QStringLiteral("serving"))) << qPrintable(sim.err);
    }
}

// The bytes the process has read so far (Linux: /proc/PID/io).
qint64 bytesRead(const QProcess& p) {
    QFile io(QStringLiteral("/proc/%1/io").arg(p.processId()));
    if (!io.open(QIODevice::ReadOnly)) {
        return -1;
    }
    const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("rchar: (\\d+)"))
                                          .match(QString::fromLatin1(io.readAll()));
    return m.hasMatch() ? m.captured(1).toLongLong() : -1;
}

// Starts the program on the capture and sends SIGTERM once it has read
// `mark` bytes of it: well inside a capture of many times that.
Result terminatedWhileReading(const QString& program, const QStringList& args, qint64 mark) {
    QProcess p;
    p.start(program, args);
    EXPECT_TRUE(p.waitForStarted(kHangMs));
    const QDeadlineTimer deadline(kHangMs);
    while (p.state() == QProcess::Running && bytesRead(p) < mark && !deadline.hasExpired()) {
        QThread::usleep(200);
    }
    EXPECT_EQ(p.state(), QProcess::Running) << "it ended before the mark: make the capture longer";
    ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
    return finish(p);
}

TEST(CaptureInput, SigtermEndsBothToolsWhileTheyReadALongCapture) {
    QTemporaryDir dir;
    qint64 exchanges = 0;
    // Some 270 MiB: seconds of reading (a day of polling at 9600 baud).
    const QString path = longCapture(dir, 30000, &exchanges);
    ASSERT_GT(QFileInfo(path).size(), qint64(200) << 20);
    const qint64 mark = qint64(16) << 20;

    const Result host = terminatedWhileReading(
        kHost, {QStringLiteral("--driver"), kDriver, QStringLiteral("replay"), path}, mark);
    EXPECT_TRUE(host.finished);
    EXPECT_EQ(host.exitCode, 1) << qPrintable(host.err);
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("stopped by SIGTERM after (\\d+) exchanges of "))
            .match(host.err);
    ASSERT_TRUE(m.hasMatch()) << qPrintable(host.err);
    EXPECT_LT(m.captured(1).toLongLong(), exchanges);

    const Result sim = terminatedWhileReading(kSim, {QStringLiteral("--replay"), path}, mark);
    EXPECT_TRUE(sim.finished);
    EXPECT_EQ(sim.exitCode, 0) << qPrintable(sim.err);
    EXPECT_TRUE(sim.err.contains(QStringLiteral("stopped while reading ") + path))
        << qPrintable(sim.err);
    EXPECT_FALSE(sim.err.contains(QStringLiteral("serving"))) << qPrintable(sim.err);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
