// talmo-host's command line: options belong to their commands, and the help
// of each command, its refusals and the README come from the same table.
#include "command_table.h"
#include "host_options.h"

#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

using namespace talmo::host;

namespace {

// What one run of the parser gives back. parse() assigns outcome, which has no default here; the
// other fields are passed by pointer, so whatever the parser leaves alone keeps its starting
// value: -1 for the code, an empty output and default options.
struct Parsed {
    ParseOutcome outcome;
    int code = -1;
    QString output;
    HostOptions options;
};

// Puts the program name in front, so a test writes only what follows it on the command line. Every
// call starts from a fresh HostOptions, so no option carries over from one case to the next.
Parsed parse(const QStringList& args) {
    Parsed p;
    p.outcome = parseHostCommandLine(QStringList{QStringLiteral("talmo-host")} + args, &p.options,
                                     &p.code, &p.output);
    return p;
}

// Splits at spaces and drops empty parts, with no quoting: "read -i 500 D0" becomes four
// arguments, and an argument cannot hold a space itself.
QStringList words(const char* text) {
    return QString::fromUtf8(text).split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

// One option as the README's table lists it: its long name, whether it
// takes a value, and the commands it applies to.
struct ListedOption {
    QString name;
    bool value = false;
    QStringList commands;
};

// Reads the options back out of the generated markdown, so the tests below need no hand-written
// list that could fall behind. Lines that are not option rows, such as headings and the table's
// rule, are skipped.
std::vector<ListedOption> listedOptions(const QString& markdown) {
    std::vector<ListedOption> all;
    for (const QString& line : markdown.split(QLatin1Char('\n'))) {
        // | `-i` `--interval` | `ms` | `0` | watch, serve |
        const QStringList cells = line.split(QStringLiteral(" | "));
        // The first cell still carries the row's leading bar, so only its end is anchored: "| `-i`
        // `--interval`" gives "interval". An empty line splits into one empty cell, so first()
        // always has something to return.
        const QRegularExpressionMatch name =
            QRegularExpression(QStringLiteral("`--([a-z0-9-]+)`$")).match(cells.first());
        if (cells.size() != 4 || !name.hasMatch()) {
            continue;
        }
        ListedOption o;
        o.name = name.captured(1);
        // A flag's value cell is empty, which needs two spaces between its bars. With a single
        // space the two separators would overlap, the row would split into three cells, and the
        // check above would drop it.
        o.value = !cells.at(1).isEmpty();
        // The last cell keeps the row's closing " |", two characters: "watch, serve |" is cut to
        // "watch, serve" and gives two names.
        o.commands = cells.at(3).chopped(2).split(QStringLiteral(", "));
        all.push_back(o);
    }
    return all;
}

TEST(CommandTableTest, EveryCommandHasItsRowAndItsName) {
    // Written out by hand: a row added to the table fails the size check until its command is
    // listed here too.
    const Command all[] = {Command::Watch, Command::Read,  Command::Write,   Command::Plan,
                           Command::Scan,  Command::Serve, Command::Monitor, Command::Replay};
    ASSERT_EQ(commandRows().size(), std::size(all));
    for (const Command c : all) {
        EXPECT_EQ(commandRow(c).command, c);
        const Parsed p = parse({commandName(c), QStringLiteral("--help")});
        EXPECT_EQ(p.code, kExitOk) << commandName(c).toStdString();
        EXPECT_TRUE(p.output.contains(QStringLiteral("talmo-host %1").arg(commandName(c))));
    }
    // The loop takes its names from commandName() itself and would accept a changed spelling;
    // these literals pin two of them.
    EXPECT_EQ(commandName(Command::Scan), QStringLiteral("scan"));
    EXPECT_EQ(commandName(Command::Serve), QStringLiteral("serve"));
}

// An option given to a command that does nothing with it is refused, and
// says where it belongs.
TEST(CommandLineOptionsTest, AnOptionOfAnotherCommandIsRefusedAndSaysWhereItBelongs) {
    // A message may be just the start of the expected output, as with --driver, where the commands
    // it does apply to are left out. The -i case expects the long name in the refusal.
    const struct {
        const char* args;
        const char* message;
    } cases[] = {
        {"read --listen 1.2.3.4:5 D0", "--listen does not apply to read; it applies to serve"},
        {"read --allow-writes D0", "--allow-writes does not apply to read; it applies to serve"},
        {"read --token abcdefgh12 D0", "--token does not apply to read; it applies to serve"},
        {"read --interval 500 D0", "--interval does not apply to read; it applies to watch, serve"},
        {"read -i 500 D0", "--interval does not apply to read; it applies to watch, serve"},
        {"read --log-format csv D0",
         "--log-format does not apply to read; it applies to watch, serve"},
        {"write --plan best D0=1", "--plan does not apply to write; it applies to watch, read, "
                                   "serve"},
        {"plan --capture x.pcapng D0", "--capture does not apply to plan; it applies to watch, "
                                       "read, write, scan, serve, monitor"},
        {"read --log x.csv D0", "--log does not apply to read; it applies to watch, serve"},
        {"scan --items x.items", "--items does not apply to scan; it applies to watch, read, "
                                 "write, plan, serve, replay"},
        {"monitor --port /dev/null --driver x", "--driver does not apply to monitor"},
        {"replay x.pcapng --port /dev/null", "--port does not apply to replay"},
        {"replay x.pcapng --io qt", "--io does not apply to replay"},
        {"serve --json D0", "--json does not apply to serve"},
        {"serve --cycles 3", "--cycles does not apply to serve; it applies to watch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const Parsed p = parse(words(c.args));
        EXPECT_EQ(p.outcome, ParseOutcome::Exit);
        EXPECT_EQ(p.code, kExitUsage);
        EXPECT_TRUE(p.output.startsWith(QLatin1String(c.message))) << p.output.toStdString();
    }
}

// What a command does with an option keeps it: these run.
TEST(CommandLineOptionsTest, OptionsThatACommandUsesAreTaken) {
    // Only the outcome is checked here, not the values that end up in the options.
    const char* cases[] = {
        "write --capture x.pcapng D0=1",
        "write --no-verify-writes D0=1",
        "write --write-mode 1 D0=1",
        "read --plan best D0",
        "read --turnaround 5 D0",
        "read --capture x.pcapng D0",
        "serve --interval 100 --log x.csv",
        "serve --listen 127.0.0.1:0 --token abcdefgh12",
        "watch --log x.log --log-format csv",
        "watch --cycles 3 --summary-json",
        "plan --measure --port /dev/null",
        "plan --json --baud 19200 D0",
        "scan --stations 1-3 --json",
        "scan --capture x.pcapng",
        "monitor --port /dev/null --capture x.pcapng --baud 19200",
        "replay x.pcapng --station 2 --retries 1 --json",
    };
    for (const char* c : cases) {
        SCOPED_TRACE(c);
        const Parsed p = parse(words(c));
        EXPECT_EQ(p.outcome, ParseOutcome::Run) << p.output.toStdString();
    }
}

// Each command's help lists exactly the options it takes: an option is in
// `talmo-host help CMD` when `talmo-host CMD --OPTION` is not refused for
// belonging elsewhere.
TEST(CommandLineOptionsTest, EachCommandsHelpListsTheOptionsItTakes) {
    const std::vector<ListedOption> options = listedOptions(optionsMarkdown());
    // Without this, a change in the markdown's layout that left no readable rows would make the
    // inner loop empty and the test pass with nothing checked.
    ASSERT_GT(options.size(), 40U);
    for (const CommandRow& row : commandRows()) {
        const QString name = QLatin1String(row.name);
        const Parsed byOption = parse({name, QStringLiteral("--help")});
        const Parsed byCommand = parse({QStringLiteral("help"), name});
        EXPECT_EQ(byCommand.code, kExitOk);
        EXPECT_EQ(byOption.output, byCommand.output) << "the same text both ways";
        for (const ListedOption& o : options) {
            SCOPED_TRACE((name + QStringLiteral(" --") + o.name).toStdString());
            QStringList args{name, QStringLiteral("--") + o.name};
            // The value need not suit the option. Only a "does not apply" refusal counts below, so
            // a complaint about the value or a missing operand still means the command takes the
            // option.
            if (o.value) {
                args << QStringLiteral("1");
            }
            const bool refused = parse(args).output.contains(QStringLiteral("does not apply"));
            // An option's line of the help: "  -i, --interval <ms>  ...".
            const bool listed = byCommand.output.contains(
                QRegularExpression(QStringLiteral("^  (?:-., )?--%1(?![a-z0-9-])").arg(o.name),
                                   QRegularExpression::MultilineOption));
            // The pattern wants the option at the start of a help line, and its lookahead keeps
            // --log from being found in a line for --log-format.
            EXPECT_EQ(listed, !refused);
            // The third source, the markdown's commands column, must agree with the parser as
            // well; a lone "all" there stands for every command.
            EXPECT_EQ(o.commands.contains(name) || o.commands == QStringList{QStringLiteral("all")},
                      !refused);
        }
    }
}

TEST(CommandLineOptionsTest, HelpListsTheCommandsAndAnUnknownOneIsRefused) {
    const Parsed help = parse({QStringLiteral("help")});
    EXPECT_EQ(help.code, kExitOk);
    for (const CommandRow& row : commandRows()) {
        // The line break, the indent and the space after the name tie the match to the command's
        // own line, so the word "plan" inside a sentence does not count.
        EXPECT_TRUE(help.output.contains(QStringLiteral("\n  %1 ").arg(QLatin1String(row.name))))
            << row.name;
        EXPECT_TRUE(help.output.contains(QLatin1String(row.summary))) << row.name;
    }
    const Parsed unknown = parse({QStringLiteral("help"), QStringLiteral("fly")});
    EXPECT_EQ(unknown.code, kExitUsage);
    EXPECT_TRUE(unknown.output.contains(QStringLiteral("'fly'")));
    // The whole help still lists every option.
    const Parsed all = parse({QStringLiteral("--help")});
    // --listen belongs to serve and --measure is taken by plan, so the general help has to reach
    // across commands to show both.
    EXPECT_TRUE(all.output.contains(QStringLiteral("--listen")));
    EXPECT_TRUE(all.output.contains(QStringLiteral("--measure")));
}

// The README's table of options is the one the option table makes.
TEST(CommandLineOptionsTest, TheReadmeListsTheOptionsOfTheTable) {
    // The source directory is compiled in, so the test does not depend on where it is run from.
    QFile readme(QStringLiteral(TALMO_SOURCE_DIR "/README.md"));
    ASSERT_TRUE(readme.open(QIODevice::ReadOnly)) << TALMO_SOURCE_DIR "/README.md";
    const QString text = QString::fromUtf8(readme.readAll());
    // This marker includes its line break and the end marker does not, so the text between them
    // starts at the table's first character and keeps the line break after its last row.
    const QString begin = QStringLiteral("<!-- talmo-host options: begin -->\n");
    const QString end = QStringLiteral("<!-- talmo-host options: end -->");
    const qsizetype from = text.indexOf(begin);
    const qsizetype to = text.indexOf(end);
    ASSERT_GE(from, 0) << "README.md has no " << begin.toStdString();
    // Also catches a missing end marker, for which indexOf gives -1. A negative length would make
    // mid() return the whole rest of the file.
    ASSERT_GT(to, from);
    // With the 35-character begin marker at 100 and the end marker at 500, this takes 365
    // characters from position 135.
    const QString listed = text.mid(from + begin.size(), to - from - begin.size());
    EXPECT_EQ(listed.toStdString(), optionsMarkdown().toStdString())
        << "README.md's options differ from the option table: paste the expected text";
    // Only the first block is compared, so a second one could go stale unnoticed.
    EXPECT_EQ(text.count(begin), 1);
}

} // namespace
