// The parts of serve that need no HTTP server: its command line and the
// per-station counters the panel shows.
#include "host_options.h"
#include "station_counters.h"

#include <QJsonObject>

#include <gtest/gtest.h>

using namespace talmo::host;

namespace {

// Puts the program name and the serve command in front, so a case lists just the options under
// test. The parser's text lands in a local string that is dropped; the tests judge the outcome,
// the filled options and the exit code.
ParseOutcome parse(const QStringList& args, HostOptions* o, int* code) {
    QString out;
    return parseHostCommandLine(
        QStringList{QStringLiteral("talmo-host"), QStringLiteral("serve")} + args, o, code, &out);
}

TEST(ServeCommandLineTest, ListenAddressesTokensAndWrites) {
    HostOptions d;
    int code = -1;
    ASSERT_EQ(parse({}, &d, &code), ParseOutcome::Run);
    EXPECT_EQ(d.command, Command::Serve);
    EXPECT_EQ(d.listenHost, QStringLiteral("127.0.0.1")); // only this machine unless asked
    EXPECT_EQ(d.listenPort, 8080);
    EXPECT_FALSE(d.allowWrites);
    EXPECT_TRUE(d.token.isEmpty());
    // What clients can make serve hold, bounded out of the box.
    EXPECT_EQ(d.maxClients, 256);
    EXPECT_EQ(d.maxClientsPerAddress, 64);
    EXPECT_EQ(d.requestTimeoutMs, 10000);
    EXPECT_EQ(d.idleTimeoutMs, 60000);
    HostOptions bounded;
    ASSERT_EQ(parse({QStringLiteral("--max-clients"), QStringLiteral("8"),
                     QStringLiteral("--max-clients-per-address"), QStringLiteral("2"),
                     QStringLiteral("--request-timeout"), QStringLiteral("500"),
                     QStringLiteral("--idle-timeout"), QStringLiteral("1500")},
                    &bounded, &code),
              ParseOutcome::Run);
    EXPECT_EQ(bounded.maxClients, 8);
    EXPECT_EQ(bounded.maxClientsPerAddress, 2);
    EXPECT_EQ(bounded.requestTimeoutMs, 500);
    EXPECT_EQ(bounded.idleTimeoutMs, 1500);

    // Port 0 and 65535 are the two ends of the accepted range. The IPv6 address needs its brackets
    // in the option, since its own colons would blur where the port starts, and comes back without
    // them: [::1]:9000 gives ::1 and 9000.
    const struct {
        QString listen;
        QString host;
        int port;
    } good[] = {{QStringLiteral("0.0.0.0:0"), QStringLiteral("0.0.0.0"), 0},
                {QStringLiteral("[::1]:9000"), QStringLiteral("::1"), 9000},
                {QStringLiteral("localhost:65535"), QStringLiteral("localhost"), 65535}};
    for (const auto& g : good) {
        SCOPED_TRACE(qPrintable(g.listen));
        HostOptions o;
        // The eight-character token is accepted here, while the five characters of short are
        // refused below.
        ASSERT_EQ(parse({QStringLiteral("--listen"), g.listen, QStringLiteral("--allow-writes"),
                         QStringLiteral("--token"), QStringLiteral("abcdefgh"),
                         QStringLiteral("--log"), QStringLiteral("x.csv")},
                        &o, &code),
                  ParseOutcome::Run);
        EXPECT_EQ(o.listenHost, g.host);
        EXPECT_EQ(o.listenPort, g.port);
        EXPECT_TRUE(o.allowWrites);
        EXPECT_EQ(o.token, QStringLiteral("abcdefgh"));
    }

    // The listen entries lack a host or a port, or put the port just outside 0 to 65535. D100=1
    // stands alone, with no option before it, and serve takes no such argument.
    const QStringList bad[] = {
        {QStringLiteral("--listen"), QStringLiteral("8080")},
        {QStringLiteral("--listen"), QStringLiteral(":8080")},
        {QStringLiteral("--listen"), QStringLiteral("127.0.0.1:")},
        {QStringLiteral("--listen"), QStringLiteral("127.0.0.1:65536")},
        {QStringLiteral("--listen"), QStringLiteral("127.0.0.1:-1")},
        {QStringLiteral("--token"), QStringLiteral("short")},
        {QStringLiteral("--token"), QStringLiteral("has a space")},
        {QStringLiteral("D100=1")},
        {QStringLiteral("--max-clients"), QStringLiteral("0")}, // nothing could connect
        {QStringLiteral("--max-clients-per-address"), QStringLiteral("-1")},
        {QStringLiteral("--request-timeout"), QStringLiteral("50")}, // under 100 ms
        {QStringLiteral("--idle-timeout"), QStringLiteral("x")},
    };
    for (const QStringList& args : bad) {
        SCOPED_TRACE(qPrintable(args.join(QLatin1Char(' '))));
        HostOptions o;
        EXPECT_EQ(parse(args, &o, &code), ParseOutcome::Exit);
        EXPECT_EQ(code, kExitUsage);
    }
}

TEST(StationCountersTest, CountsEachStationsOutcomesApart) {
    // Stations 1 and 2 are known from the start; 3 first appears through note(). Its arguments are
    // station, outcome and time in ms: outcome 1 counts as good, 0 as retried and 41 as abandoned.
    StationCounters c({1, 2});
    c.note(1, 1, 100);
    c.note(1, 0, 150); // retried
    c.note(1, 1, 200);
    c.note(2, 1, 120);
    c.note(2, 41, 300); // abandoned: no reply
    c.note(3, 0, 310);  // a station asked for the first time

    const StationCounters::Counts one = c.counts(1);
    EXPECT_EQ(one.requests, 3);
    EXPECT_EQ(one.good, 2);
    EXPECT_EQ(one.retried, 1);
    EXPECT_EQ(one.abandoned, 0);
    EXPECT_EQ(one.lastGoodMs, 200);

    const QJsonArray all = c.json(1000);
    ASSERT_EQ(all.size(), 3);
    // Ages run from the last good reply to the 1000 passed in: 1000 - 200 = 800 for station 1, and
    // 1000 - 120 = 880 for station 2, whose failure at 300 does not move it. Station 3 has had a
    // retry but no good reply, so its state is never and its age null.
    const struct {
        int station;
        const char* state;
        double abandoned;
        QJsonValue ageMs;
    } want[] = {{1, "ok", 0, 800.0}, {2, "failing", 1, 880.0}, {3, "never", 0, QJsonValue()}};
    for (int i = 0; i < 3; ++i) {
        const QJsonObject o = all.at(i).toObject();
        SCOPED_TRACE(want[i].station);
        EXPECT_EQ(o.value(QStringLiteral("station")).toInt(), want[i].station);
        EXPECT_EQ(o.value(QStringLiteral("state")).toString(), QLatin1String(want[i].state));
        EXPECT_EQ(o.value(QStringLiteral("abandoned")).toDouble(), want[i].abandoned);
        // Compared as JSON values, so a null age cannot pass for an age of 0.
        EXPECT_EQ(o.value(QStringLiteral("lastReplyAgeMs")), want[i].ageMs);
    }
    // A good reply after the failure makes the station ok again; with the
    // link down, what was ok is stale.
    c.note(2, 1, 400);
    // Index 1 is station 2: its good reply at 400 is newer than the failure at 300, so the failure
    // no longer sets the state.
    EXPECT_EQ(c.json(1000).at(1).toObject().value(QStringLiteral("state")).toString(),
              QStringLiteral("ok"));
    // Passing false stands for the link being down. Station 3 stays never, as it has no good reply
    // that could go stale.
    const QJsonArray down = c.json(1000, false);
    EXPECT_EQ(down.at(1).toObject().value(QStringLiteral("state")).toString(),
              QStringLiteral("stale"));
    EXPECT_EQ(down.at(2).toObject().value(QStringLiteral("state")).toString(),
              QStringLiteral("never"));
}

} // namespace
