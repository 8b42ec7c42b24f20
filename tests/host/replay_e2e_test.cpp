// Every capture replays exactly what made it: each command that runs the
// link, with each option that changes what goes on the wire, captured against
// talmo-plcsim and replayed into the driver with nothing but the capture
// (talmo-host replay FILE): no request differs, and the values, the link's
// counters and the outcomes are the live run's. Then the simulator replaying
// a capture (talmo-plcsim --replay) serves the capture's stations.
//
// The simulator serves stations 1 and 2; station 3 never answers, which gives
// the abandoned requests, the retries and the demotions of the cases that
// name it.
#include "host_process.h"

#include <QTemporaryDir>

#include <cctype>

#include <vector>

namespace {

// Devices the simulator starts with. Lines with the prefix "2:" belong to station 2, so D100 reads
// 1 without a prefix and 7 with it: an answer taken from the wrong station shows up as a wrong
// value. The serve case compares against literals taken from here, [5] for D0 and [7,8] for
// 2:D100:2, so a change to those values has to be made in both places.
const QString kMemory = QStringLiteral("D0=5\nD30=9\nD100=1\nD101=2\nD102=3\nD103=4\nM3=1\n"
                                       "2:D100=7\n2:D101=8\n");

// The flags are filled by position, so a row that sets a later one must also spell out those
// before it, as the probes row does with three trues. They leave the command line alone and only
// switch on extra checks after the replay.
struct Case {
    const char* name;
    std::vector<const char*> args; // the command, its options and items
    bool silentStation = false;    // station 3 is asked: abandoned requests must show
    bool demotes = false;          // ...and demoted: frames answered locally must show
    bool probes = false;           // ...and probed: more than one of its frames on the line
};

// The first argument of each row must be the command, because the test picks its checks from it; a
// command without a branch of its own would be held to serve's expected values. The port, the
// capture path and the JSON options are added by the test. Names must still differ once every
// character that is not a letter or digit has become an underscore, since GoogleTest rejects
// duplicate test names.
const Case kCases[] = {
    {"read", {"read", "D0", "D100:4", "M0:16"}},
    {"read several stations", {"read", "D0", "2:D100:2"}},
    {"read --multi-station", {"read", "--multi-station", "D0", "D100:4"}},
    {"read --max-frame-words", {"read", "--max-frame-words", "2", "D0", "D100:4"}},
    {"read --plan best", {"read", "--plan", "best", "D0", "D30", "D100:4"}},
    {"read --plan best costed otherwise",
     {"read", "--plan", "best", "--turnaround", "200", "--baud", "1200", "D0", "D30", "D100:4"}},
    {"read --plan best several stations", {"read", "--plan", "best", "D0", "D30", "2:D100:2"}},
    {"read --retry-budget shared",
     {"read", "--retry-budget", "shared", "--retries", "1", "--timeout", "50", "3:D5", "D0",
      "D100:4"},
     true},
    {"watch", {"watch", "--cycles", "3", "D0", "D100:4"}},
    {"watch several stations", {"watch", "--cycles", "3", "D0", "2:D100:2"}},
    {"watch --plan best", {"watch", "--cycles", "3", "--plan", "best", "D0", "D30", "D100:4"}},
    {"watch demotion",
     {"watch", "--cycles", "4", "--retries", "0", "--timeout", "50", "--demote-after", "1", "D0",
      "3:D5"},
     true,
     true},
    // Eleven cycles at least 20 ms apart after the demotion outlast its 60 ms
    // however slow the machine: probes go out between the local answers.
    {"watch demotion with probes",
     {"watch", "--cycles", "12", "--interval", "20", "--retries", "0", "--timeout", "50",
      "--demote-after", "1", "--demote-for", "60", "D0", "3:D5"},
     true,
     true,
     true},
    {"watch --retry-budget shared",
     {"watch", "--cycles", "3", "--retry-budget", "shared", "--retries", "2", "--timeout", "50",
      "--demote-after", "0", "D0", "3:D5"},
     true},
    {"write", {"write", "D10=5", "D11=6,7"}},
    {"write several stations", {"write", "D10=5", "2:D20=6"}},
    {"write --no-verify-writes", {"write", "--no-verify-writes", "D10=5", "M5=1"}},
    {"write --word-order high-first", {"write", "--word-order", "high-first", "D200@u32=70000"}},
    {"write --max-frame-words", {"write", "--max-frame-words", "2", "D300=1,2,3,4,5"}},
    {"write to a silent station",
     {"write", "--retries", "1", "--timeout", "50", "D10=5", "3:D10=1"},
     true},
    {"scan", {"scan", "--stations", "1-3", "--timeout", "50"}, true},
#if defined(TALMO_HOST_HAVE_SERVE) // serve is a Qt 6 part
    {"serve", {"serve", "--duration", "1", "--listen", "127.0.0.1:0", "D0", "2:D100:2"}},
#endif
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it a failing parameter would be printed as raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

QStringList toList(const std::vector<const char*>& args) {
    QStringList out;
    for (const char* a : args) {
        out << QLatin1String(a);
    }
    return out;
}

// Dropping empty parts means the final newline adds no element: "a\nb\n" gives two lines. The
// watch check needs this, as it takes the last line as the summary.
QStringList lines(const QString& text) {
    return text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Each item's values and status, in order.
QStringList readings(const QJsonObject& o) {
    QStringList out;
    for (const auto& v : o.value(QStringLiteral("items")).toArray()) {
        const QJsonObject item = v.toObject();
        // The three-argument form of arg substitutes in a single pass, so a percent sign inside a
        // value is not taken for a placeholder. Compact JSON keeps the values on one line, giving
        // for example "2:D100:2 ok [7,8]".
        out << QStringLiteral("%1 %2 %3")
                   .arg(item.value(QStringLiteral("item")).toString(),
                        item.value(QStringLiteral("status")).toString(),
                        QString::fromUtf8(
                            QJsonDocument(item.value(QStringLiteral("values")).toArray())
                                .toJson(QJsonDocument::Compact)));
    }
    return out;
}

// Reduces an object to five counters in a fixed order, such as "frames=3 good=2 retried=0
// abandoned=1 local=0", so that objects which differ in their other fields can be compared. A key
// that is absent counts as 0.
QString counters(const QJsonObject& o) {
    QStringList out;
    for (const char* key : {"frames", "good", "retried", "abandoned", "local"}) {
        out << QStringLiteral("%1=%2")
                   .arg(QLatin1String(key))
                   .arg(o.value(QLatin1String(key)).toInt());
    }
    return out.join(QLatin1Char(' '));
}

class ReplayMatrix : public ::testing::TestWithParam<Case> {};

// Runs the command live with a capture, replays that capture, and checks first what holds for
// every command (all exchanges used, no differences, complete) and then what the command itself
// reported. Each parameter has its own simulator and directory, so cases share no state.
TEST_P(ReplayMatrix, TheReplayIsTheLiveRun) {
    const Case& c = GetParam();
    const QStringList args = toList(c.args);
    // Refers into args, which is const and outlives the reference; the options are appended to the
    // copy, liveArgs.
    const QString& command = args.first();
    Simulator sim(kMemory, {QStringLiteral("--stations"), QStringLiteral("1,2")});
    ASSERT_FALSE(sim.path().isEmpty()) << sim.errors().toStdString();
    QTemporaryDir dir;
    const QString capture = dir.filePath(QStringLiteral("live.pcapng"));
    QStringList liveArgs = args;
    liveArgs << QStringLiteral("--port") << sim.path() << QStringLiteral("--capture") << capture;
    // Only these commands are asked for JSON. What write said is compared as text, and serve is
    // checked against fixed values.
    if (command == QLatin1String("read") || command == QLatin1String("scan")) {
        liveArgs << QStringLiteral("--json");
    } else if (command == QLatin1String("watch")) {
        liveArgs << QStringLiteral("--summary-json");
    }
    const Result live = runHost(liveArgs);
    // The live exit code is not required to be 0, since a case that asks station 3 may rightly
    // fail. For read, write and scan it is compared with the replay's code further down.
    ASSERT_TRUE(live.finished) << live.err.toStdString();
    ASSERT_TRUE(QFile::exists(capture)) << live.err.toStdString();

    // Nothing but the capture: its header says the rest.
    const Result replayed = runHost({QStringLiteral("replay"), capture, QStringLiteral("--json")});
    ASSERT_TRUE(replayed.finished);
    const QJsonObject again = parseJson(replayed.out);
    const QJsonObject link = again.value(QStringLiteral("link")).toObject();
    EXPECT_EQ(again.value(QStringLiteral("command")).toString(), command);
    // Without this, an empty capture would pass the next check as 0 equal to 0.
    EXPECT_GT(again.value(QStringLiteral("capturedExchanges")).toInt(), 0) << "an empty capture";
    EXPECT_EQ(again.value(QStringLiteral("exchanges")).toInt(),
              again.value(QStringLiteral("capturedExchanges")).toInt())
        << replayed.err.toStdString();
    EXPECT_EQ(again.value(QStringLiteral("requestDifferences")).toInt(), 0)
        << replayed.err.toStdString();
    EXPECT_EQ(again.value(QStringLiteral("resultDifferences")).toInt(), 0)
        << replayed.err.toStdString();
    EXPECT_TRUE(again.value(QStringLiteral("complete")).toBool()) << replayed.err.toStdString();
    // The faults the case is for did happen.
    if (c.silentStation) {
        // If station 3 had somehow caused no abandoned request, the live run and the replay could
        // still agree, and the case would pass without testing its fault.
        EXPECT_GT(link.value(QStringLiteral("abandoned")).toInt(), 0);
    }
    if (c.demotes) {
        EXPECT_GT(link.value(QStringLiteral("local")).toInt(), 0);
    }

    if (command == QLatin1String("read")) {
        const QJsonObject was = parseJson(live.out);
        EXPECT_EQ(readings(again), readings(was));
        EXPECT_EQ(again.value(QStringLiteral("failures")), was.value(QStringLiteral("failures")));
        // The replay keeps its counters under "link", the live read at the top level of its
        // output.
        EXPECT_EQ(counters(link), counters(was));
        EXPECT_EQ(replayed.exitCode, live.exitCode);
    } else if (command == QLatin1String("watch")) {
        const QJsonObject summary = parseJson(lines(live.out).constLast());
        EXPECT_EQ(counters(link), counters(summary));
        if (c.probes) {
            const QJsonArray stations = summary.value(QStringLiteral("stations")).toArray();
            ASSERT_FALSE(stations.isEmpty());
            const QJsonObject silent = stations.last().toObject();
            EXPECT_EQ(silent.value(QStringLiteral("station")).toInt(), 3);
            // With no retries and demotion after one failure, the first request already demotes
            // the station. A second one on the line must therefore be a probe.
            EXPECT_GE(silent.value(QStringLiteral("requests")).toInt(), 2) << "no probe went out";
        }
    } else if (command == QLatin1String("write")) {
        // What write said of each write, on either stream, in its order.
        QStringList said = lines(live.out);
        // Lines from standard error go after all those from standard output, and the comparison
        // below depends on that order. Other messages on standard error are left out.
        for (const QString& l : lines(live.err)) {
            if (l.startsWith(QLatin1String("talmo-host: write "))) {
                // "talmo-host: " is 12 characters long, so what remains begins with "write ".
                said << l.mid(12);
            }
        }
        QStringList told;
        for (const auto& v : again.value(QStringLiteral("writes")).toArray()) {
            told << v.toString();
        }
        EXPECT_EQ(told, said);
        EXPECT_EQ(replayed.exitCode, live.exitCode);
    } else if (command == QLatin1String("scan")) {
        QJsonArray answered;
        // The live scan lists each station with a flag, while the replay gives just the numbers
        // that answered, so the live list is reduced to that form. Of stations 1 to 3 the
        // simulator serves 1 and 2.
        for (const auto& v : parseJson(live.out).value(QStringLiteral("stations")).toArray()) {
            if (v.toObject().value(QStringLiteral("answered")).toBool()) {
                answered.append(v.toObject().value(QStringLiteral("station")));
            }
        }
        EXPECT_EQ(answered, (QJsonArray{1, 2}));
        EXPECT_EQ(again.value(QStringLiteral("answered")).toArray(), answered);
        EXPECT_EQ(replayed.exitCode, live.exitCode);
    } else {
        // serve: the simulator's values.
        EXPECT_EQ(readings(again),
                  (QStringList{QStringLiteral("D0 ok [5]"), QStringLiteral("2:D100:2 ok [7,8]")}));
    }
}

INSTANTIATE_TEST_SUITE_P(EveryCommandAndOption, ReplayMatrix, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             // GoogleTest accepts only letters, digits and underscores in a test
                             // name: "read --multi-station" becomes "read___multi_station".
                             std::string name;
                             for (const char* p = info.param.name; *p != 0; ++p) {
                                 // The cast matters because isalnum is undefined for a negative
                                 // char.
                                 name +=
                                     std::isalnum(static_cast<unsigned char>(*p)) != 0 ? *p : '_';
                             }
                             return name;
                         });

// A live read of two stations, captured.
QString twoStationCapture(const QTemporaryDir& dir, QJsonObject* live) {
    // This simulator is local to the function, so the callers work from the capture after it has
    // gone.
    Simulator sim(kMemory, {QStringLiteral("--stations"), QStringLiteral("1,2")});
    QString capture = dir.filePath(QStringLiteral("two.pcapng"));
    const Result r = runHost({QStringLiteral("read"), QStringLiteral("--json"),
                              QStringLiteral("--port"), sim.path(), QStringLiteral("--capture"),
                              capture, QStringLiteral("D0"), QStringLiteral("2:D100:2")});
    // A fatal ASSERT cannot be used in a function that returns a value, so the caller goes on even
    // if this read failed.
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    *live = parseJson(r.out);
    return capture;
}

TEST(ReplayOptions, AnOptionThatContradictsTheCaptureIsRefusedWithBothValues) {
    QTemporaryDir dir;
    QJsonObject live;
    const QString capture = twoStationCapture(dir, &live);
    // The capture was made without any of these options, so the values quoted as the capture's
    // ('32', 'driver', 'per-request', '3', '9600 8N1') are the host's defaults. A changed default
    // has to be changed here too, as does the 2 retries passed as a matching value below.
    const struct {
        std::vector<const char*> options;
        const char* message;
    } rows[] = {
        {{"--max-frame-words", "8"},
         "--max-frame-words gives max-frame-words '8', but the "
         "capture was made with '32'"},
        {{"--plan", "best"}, "gives plan 'best', but the capture was made with 'driver'"},
        {{"--retry-budget", "shared"}, "'shared', but the capture was made with 'per-request'"},
        {{"--demote-after", "0"}, "'0', but the capture was made with '3'"},
        {{"--baud", "19200"},
         "--baud gives line '19200 8N1', but the capture was made with "
         "'9600 8N1'"},
    };
    for (const auto& row : rows) {
        const Result r =
            runHost(QStringList{QStringLiteral("replay"), capture} + toList(row.options));
        EXPECT_EQ(r.exitCode, 2) << row.message;
        EXPECT_TRUE(r.err.contains(QLatin1String(row.message))) << r.err.toStdString();
    }
    // The same values as the capture's are no contradiction.
    const Result same = runHost({QStringLiteral("replay"), capture, QStringLiteral("--retries"),
                                 QStringLiteral("2"), QStringLiteral("--multi-station")});
    EXPECT_EQ(same.exitCode, 0) << same.err.toStdString();
}

TEST(SimulatorReplay, ServesTheCapturesStationsAndSaysSo) {
    QTemporaryDir dir;
    QJsonObject live;
    const QString capture = twoStationCapture(dir, &live);

    QProcess replaying;
    replaying.start(kSim, {QStringLiteral("--replay"), capture});
    QString path;
    // Waits for a whole line, because the path is usable only once its newline has arrived;
    // trimmed() then removes that newline.
    ASSERT_TRUE(waitForOutput(replaying, QProcess::StandardOutput,
                              QRegularExpression(QStringLiteral("\n")), &path));
    const Result again =
        runHost({QStringLiteral("read"), QStringLiteral("--json"), QStringLiteral("--port"),
                 path.trimmed(), QStringLiteral("D0"), QStringLiteral("2:D100:2")});
    // The simulator is ended before its messages are checked, so that finish() can return all it
    // wrote.
    replaying.terminate();
    const Result sim = finish(replaying);
    EXPECT_EQ(again.exitCode, 0) << again.err.toStdString();
    EXPECT_EQ(readings(parseJson(again.out)), readings(live));
    EXPECT_TRUE(sim.err.contains(QStringLiteral("serving stations 1, 2 on")))
        << sim.err.toStdString();
    // The leading comma and space keep a count such as 10 from matching as 0.
    EXPECT_TRUE(sim.err.contains(QStringLiteral(", 0 requests not matched")))
        << sim.err.toStdString();

    // Stations or a line other than the capture's: refused before serving.
    const struct {
        std::vector<const char*> options;
        const char* message;
    } rows[] = {
        {{"--stations", "1"}, "--stations 1, but the capture's requests address stations 1, 2"},
        {{"--baud", "19200"}, "the line 19200 8N1, but the capture was made at 9600 8N1"},
    };
    for (const auto& row : rows) {
        const Result r =
            run(kSim, QStringList{QStringLiteral("--replay"), capture} + toList(row.options));
        EXPECT_EQ(r.exitCode, 2) << row.message;
        EXPECT_TRUE(r.err.contains(QLatin1String(row.message))) << r.err.toStdString();
        // A simulator that serves prints its path on standard output, as above, so empty output
        // shows that it stopped before that.
        EXPECT_TRUE(r.out.isEmpty()) << "nothing served: " << r.out.toStdString();
    }
}

} // namespace

int main(int argc, char** argv) {
    // Created before any test runs and kept until main returns, since the QProcess objects in the
    // tests need an application object.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
