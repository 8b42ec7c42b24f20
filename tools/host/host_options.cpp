/*
 * Turns the program's arguments into a filled HostOptions, or into a text to print with an exit
 * code. Two tables drive it, one of commands and one of options. ParserOptions merges the option
 * rows with the serial line options and keeps, beside each, a mask of the commands it applies to.
 * That merged list feeds the parser, the help of one command, the refusal of options that do not
 * apply and the Markdown table, so these agree with each other. parseHostCommandLine answers help
 * first, then version, and then settles the command before it reads option values, as the checks
 * on options depend on the command.
 */
#include "host_options.h"

#include "command_table.h"
#include "option_table.h"
#include "value_format.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QRegularExpression>

namespace talmo::host {

namespace {

QString usageError(const QString& message) {
    return QStringLiteral("%1\nTry 'talmo-host --help'.").arg(message);
}

// The short name goes in before the long one, so names().last() is the long name;
// ParserOptions::add relies on that order. A row without a value name becomes a plain switch, and
// a null default leaves the option without a default value.
QCommandLineOption toOption(const OptionRow& row) {
    QStringList names;
    if (row.shortName != nullptr) {
        names << QLatin1String(row.shortName);
    }
    names << QLatin1String(row.name);
    const QString help = QString::fromUtf8(row.help);
    if (row.valueName == nullptr) {
        return QCommandLineOption(names, help);
    }
    return QCommandLineOption(names, help, QLatin1String(row.valueName),
                              row.defaultValue != nullptr ? QLatin1String(row.defaultValue)
                                                          : QString());
}

// "watch, read, write, plan, scan, serve, monitor or replay".
QString commandNames(const QString& lastJoin) {
    QStringList names;
    for (const CommandRow& row : commandRows()) {
        names << QLatin1String(row.name);
    }
    // takeLast needs a non-empty list, so the command table must hold at least one row. The
    // joining text is inserted as it stands, so callers pass its spaces too: " or " gives "replay
    // or x", not "replayorx".
    const QString last = names.takeLast();
    return names.join(QStringLiteral(", ")) + lastJoin + last;
}

// The match is exact and case-sensitive. The word "help" is no row of its own here;
// parseHostCommandLine looks for it before it asks for a command.
const CommandRow* findCommand(const QString& name) {
    for (const CommandRow& row : commandRows()) {
        if (name == QLatin1String(row.name)) {
            return &row;
        }
    }
    return nullptr;
}

// The command, when the first positional argument names one; false with
// *error set when it looks like a command but is none.
bool takeCommand(QStringList* positional, Command* command, bool* named, QString* error) {
    *named = false;
    // *command is left as the caller set it, so the caller's preset acts as the default command.
    if (positional->isEmpty()) {
        return true;
    }
    const QString first = positional->first();
    if (const CommandRow* row = findCommand(first)) {
        *command = row->command;
        *named = true;
        // With the command's name gone, what remains in the list is its own arguments.
        positional->removeFirst();
        return true;
    }
    // Every item and assignment holds an address number.
    if (!first.isEmpty() && !first.contains(QRegularExpression(QStringLiteral("[0-9=]")))) {
        *error = QStringLiteral("unknown command '%1' (%2)")
                     .arg(first, commandNames(QStringLiteral(" or ")));
        return false;
    }
    // A first argument with a digit or '=' counts as an item: "D100:10" stays in the list with
    // *named false, and the preset command gets it. An empty argument passes here too.
    return true;
}

// "  watch [ITEM...]      poll and show ..." for each command.
QString commandList() {
    QString text = QStringLiteral("Commands:\n");
    for (const CommandRow& row : commandRows()) {
        QString head = QLatin1String(row.name);
        // A command without arguments has an empty usage text, not a null one; the first character
        // is read without a null check.
        if (row.usage[0] != '\0') {
            head += QLatin1Char(' ') + QLatin1String(row.usage);
        }
        // Padding to 19 characters lines the summaries up. A longer head is not cut; it pushes its
        // own summary to the right.
        text +=
            QStringLiteral("  %1  %2\n").arg(head.leftJustified(19), QLatin1String(row.summary));
    }
    return text;
}

const char* const kAbout =
    "Reference HMI host for the Talmo_Vudivoru PLC driver. It loads the driver at run time, "
    "polls the PLC over a serial port and shows the values of a screen.\n"
    "Without --port it starts a simulated PLC on a pseudo-terminal and watches a demo "
    "screen.";

const char* const kItemsText =
    "Items: [STATION:]TYPEaddress[:COUNT][@FORMAT], e.g. D100:10 M0:32 X17 SD9000:4 "
    "32CV200:2 2:D100:4@s16 D200:2@f32 D300:12@str. X and Y addresses are octal. COUNT "
    "counts values of the format. ";

// These numbers are typed by hand, so a change to the kExit constants or to what returns them has
// to be repeated here.
const char* const kExitCodes =
    "Exit codes: 0 ok; 1 a read block abandoned, a write failed, no station answered a "
    "scan, a --log, --trace-file or --capture file stopped at a failed write, or stopped "
    "before done; 2 a bad command line, item or items file; 3 the driver library missing or "
    "unusable; 4 the port or the simulated PLC cannot be opened.";

QString itemsText() {
    return QLatin1String(kItemsText) + formatsHelp();
}

// The options of the command line, in the order of the help: the table's
// rows with the line options after --driver and --port, each with the
// commands it applies to.
struct ParserOptions {
    // Kept as a member because the parser only knows copies of its options; parseHostCommandLine
    // comes back to this object to read the parsed line settings.
    const tools::LineOptions line{tools::BaudRates::Any};
    std::vector<QCommandLineOption> rows; // one per optionRows() row
    QList<QCommandLineOption> all;
    std::vector<unsigned> commands; // of each of `all`
    std::vector<QString> names;     // the long name of each of `all`

    // rows keeps the index of the option table, so rows[i] belongs to table[i] and its apply
    // function. The merged lists have other indices from the point where the line options go in:
    // with 2 rows before them and 5 line options, table row 2 would sit at index 7 of `all`.
    ParserOptions() {
        const std::vector<OptionRow>& table = optionRows();
        for (const OptionRow& row : table) {
            rows.push_back(toOption(row));
        }
        for (size_t i = 0; i < table.size(); ++i) {
            // The line options go in when the loop reaches this row, so the table must have more
            // than kRowsBeforeLine rows or they would be left out.
            if (i == kRowsBeforeLine) {
                for (const QCommandLineOption& l : line.options()) {
                    // replay checks the captured line's settings against
                    // these (the back end, --io, it has no use for).
                    const bool captured = l.names().constLast() != QLatin1String("io");
                    add(l, captured ? kLine | kReplay : kLine);
                }
            }
            add(rows[i], table[i].commands);
        }
    }
    // The three lists are read by a common index, so they must grow together, and they do so only
    // here.
    void add(const QCommandLineOption& option, unsigned applies) {
        all << option;
        commands.push_back(applies);
        names.push_back(option.names().last());
    }
};

// "watch, serve": the commands of `applies`, in the table's order.
QString commandsOf(unsigned applies) {
    QStringList names;
    for (const CommandRow& row : commandRows()) {
        if ((applies & bit(row.command)) != 0) {
            names << QLatin1String(row.name);
        }
    }
    return names.join(QStringLiteral(", "));
}

// talmo-host COMMAND --help and talmo-host help COMMAND: the command, its
// options and no others.
QString commandHelp(const CommandRow& row, const ParserOptions& options) {
    // This parser never parses anything; it is filled only to have Qt lay out the help text for
    // one command.
    QCommandLineParser parser;
    QString about =
        QStringLiteral("talmo-host %1%2: %3.")
            .arg(QLatin1String(row.name),
                 row.usage[0] != '\0' ? QLatin1String(" ") + QLatin1String(row.usage) : QString(),
                 QLatin1String(row.summary));
    if (row.items) {
        about += QStringLiteral("\n\n") + itemsText();
    }
    about += QStringLiteral("\n\n") + QLatin1String(kExitCodes);
    parser.setApplicationDescription(about);
    parser.addHelpOption();
    parser.addPositionalArgument(QLatin1String(row.name), QLatin1String(row.summary),
                                 QLatin1String(row.name));
    if (row.usage[0] != '\0') {
        parser.addPositionalArgument(QStringLiteral("arguments"),
                                     QStringLiteral("%1").arg(QLatin1String(row.usage)),
                                     QLatin1String(row.usage));
    }
    for (int i = 0; i < options.all.size(); ++i) {
        // The same mask test that refuses an option in parseHostCommandLine, so the help lists
        // just what the command accepts.
        if ((options.commands[static_cast<size_t>(i)] & bit(row.command)) != 0) {
            parser.addOption(options.all.at(i));
        }
    }
    return parser.helpText();
}

// talmo-host help: the commands, and where each one's options are.
QString commandsHelp() {
    return QStringLiteral("Usage: talmo-host [command] [options] [items...]\n\n%1\n\n%2\n"
                          "talmo-host help COMMAND (or talmo-host COMMAND --help) lists the "
                          "options of one command; talmo-host --help lists them all.\n")
        .arg(QLatin1String(kAbout), commandList());
}

// What the options allow only together; empty when they fit.
QString combinationError(const HostOptions& o) {
    // The first rule broken is the one reported. The checks read the command, arguments, port and
    // replay file, so all of these must be filled in before the call.
    if (o.command == Command::Scan && !o.arguments.isEmpty()) {
        return QStringLiteral("scan takes no items ('%1'); name the stations with --stations")
            .arg(o.arguments.first());
    }
    if (o.command == Command::Monitor && o.port.isEmpty()) {
        return QStringLiteral("monitor needs --port: it listens on a line where others talk");
    }
    if (o.command == Command::Monitor && !o.arguments.isEmpty()) {
        return QStringLiteral("monitor takes no items ('%1')").arg(o.arguments.first());
    }
    if (o.command == Command::Replay && o.replayFile.isEmpty()) {
        return QStringLiteral("replay needs a capture: talmo-host replay FILE.pcapng [ITEM...]");
    }
    if (o.command == Command::Write && o.arguments.isEmpty()) {
        return QStringLiteral("write needs at least one ADDR=VALUE, e.g. D100=1234");
    }
    // Catches a forgotten "write": takeCommand lets "D100=1234" through as an item of the default
    // command, and here it gets a hint with the right command instead of an item error.
    if (o.command != Command::Write) {
        for (const QString& a : o.arguments) {
            if (a.contains(QLatin1Char('='))) {
                return QStringLiteral("'%1' looks like a write; use: talmo-host write %1").arg(a);
            }
        }
    }
    return {};
}

} // namespace

QString optionsMarkdown() {
    const ParserOptions options;
    QString text =
        QStringLiteral("| option | value | default | commands |\n| --- | --- | --- | --- |\n");
    // A cell's text in back quotes, its bars escaped ("csv\\|jsonl").
    const auto code = [](QString s) {
        // An empty text stays empty, so the cell is blank and not a pair of back quotes. The bar
        // is escaped because it would end a table cell even inside code quotes. The text is taken
        // by value, as replace changes it in place.
        return s.isEmpty()
                   ? QString()
                   : QStringLiteral("`%1`").arg(s.replace(QLatin1Char('|'), QStringLiteral("\\|")));
    };
    for (int i = 0; i < options.all.size(); ++i) {
        const QCommandLineOption& option = options.all.at(i);
        QStringList names;
        for (const QString& n : option.names()) {
            names << code((n.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + n);
        }
        const unsigned applies = options.commands[static_cast<size_t>(i)];
        text += QStringLiteral("| %1 | %2 | %3 | %4 |\n")
                    .arg(names.join(QLatin1Char(' ')), code(option.valueName()),
                         code(option.defaultValues().join(QLatin1Char(','))),
                         (applies & kAll) == kAll ? QStringLiteral("all") : commandsOf(applies));
    }
    return text;
}

ParseOutcome parseHostCommandLine(const QStringList& arguments, HostOptions* o, int* exitCode,
                                  QString* output) {
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("%1\n\n%2\n%3\n\n%4")
            .arg(QLatin1String(kAbout), commandList(), itemsText(), QLatin1String(kExitCodes)));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addPositionalArgument(
        QStringLiteral("command"),
        QStringLiteral("%1 (default watch); talmo-host help COMMAND: its options.")
            .arg(commandNames(QStringLiteral(" or "))),
        QStringLiteral("[command]"));
    parser.addPositionalArgument(QStringLiteral("items"),
                                 QStringLiteral("Screen items, or ADDR=VALUE for write."),
                                 QStringLiteral("[items...]"));

    const std::vector<OptionRow>& rows = optionRows();
    const ParserOptions options;
    parser.addOptions(options.all);

    *exitCode = kExitUsage;
    // *exitCode already holds the usage code at this point, so an error path sets only the text.
    // Each successful return must set kExitOk itself.
    const auto fail = [&](const QString& message) {
        *output = usageError(message);
        return ParseOutcome::Exit;
    };
    // parse() reports back, where process() would print and end the program itself on an error,
    // --help or --version.
    if (!parser.parse(arguments)) {
        return fail(parser.errorText());
    }
    QString error;
    QStringList positional = parser.positionalArguments();
    const bool helpCommand = !positional.isEmpty() && positional.first() == QLatin1String("help");
    if (helpCommand || parser.isSet(QStringLiteral("help"))) {
        if (helpCommand) {
            positional.removeFirst();
            if (positional.isEmpty()) {
                *exitCode = kExitOk;
                *output = commandsHelp();
                return ParseOutcome::Exit;
            }
            // The word after "help" must be a command. Without this check takeCommand would accept
            // "help D100" as an item and the general help would be printed.
            if (findCommand(positional.first()) == nullptr) {
                return fail(QStringLiteral("no command '%1' to help with (%2)")
                                .arg(positional.first(), commandNames(QStringLiteral(" or "))));
            }
        }
        bool named = false;
        Command command = Command::Watch;
        // A line with --help but no command, such as "D100 --help", leaves named false and gets
        // the general help.
        if (!takeCommand(&positional, &command, &named, &error)) {
            return fail(error);
        }
        *exitCode = kExitOk;
        *output = named ? commandHelp(commandRow(command), options) : parser.helpText();
        return ParseOutcome::Exit;
    }
    // Returns before the command and the other options are looked at, so only showVersion and the
    // driver path are filled in; runHost tests showVersion before anything else.
    if (parser.isSet(QStringLiteral("version"))) {
        // The versions of the driver it would load and of Qt go with it: the
        // command needs the library, so it runs (see versionText).
        o->showVersion = true;
        o->driverPath = parser.value(QStringLiteral("driver"));
        *exitCode = kExitOk;
        return ParseOutcome::Run;
    }

    bool named = false;
    if (!takeCommand(&positional, &o->command, &named, &error)) {
        return fail(error);
    }
    // An option the command does nothing with is refused: one who typed it
    // believes it took.
    const QString command = QLatin1String(commandRow(o->command).name);
    // isSet is true for options that were typed, not for ones that merely have a default, so
    // defaults are never refused.
    for (int i = 0; i < options.all.size(); ++i) {
        const unsigned applies = options.commands[static_cast<size_t>(i)];
        if (parser.isSet(options.all.at(i)) && (applies & bit(o->command)) == 0) {
            *output = QStringLiteral("--%1 does not apply to %2; it applies to %3\n"
                                     "Try 'talmo-host help %2'.")
                          .arg(options.names[static_cast<size_t>(i)], command, commandsOf(applies));
            return ParseOutcome::Exit;
        }
    }
    // Replay's first argument is its capture and the rest are items: "replay a.pcapng D100" leaves
    // a.pcapng as the file and D100 as the one argument.
    if (o->command == Command::Replay && !positional.isEmpty()) {
        o->replayFile = positional.takeFirst();
    }
    o->arguments = positional;
    // Records what was typed, even when the value equals the default. The order is that of the
    // tables, with the line options last, not the order of typing.
    for (size_t i = 0; i < rows.size(); ++i) {
        if (parser.isSet(options.rows[i])) {
            o->givenOptions << QLatin1String(rows[i].name);
        }
    }
    for (const QCommandLineOption& lineOption : options.line.options()) {
        if (parser.isSet(lineOption)) {
            o->givenOptions << lineOption.names().constLast();
        }
    }
    // Each row's apply runs whether or not its option was typed, so defaults take the same path as
    // given values. The first failure ends the loop and leaves *o partly filled.
    for (size_t i = 0; i < rows.size(); ++i) {
        if (i == kRowsBeforeLine && !options.line.read(parser, &o->serial, &o->io, &error)) {
            return fail(error);
        }
        if (!rows[i].apply(parser, options.rows[i], o, &error)) {
            return fail(error);
        }
    }
    // Must follow the loop above, where the rows' apply functions write into *o and could replace
    // these values.
    if (o->command == Command::Scan) {
        // Each station gets its own probe, kept apart by station; one retry
        // unless --retries says otherwise.
        o->multiStation = true;
        // Asks whether --retries was typed, as a typed value equal to the default has to be kept.
        if (!parser.isSet(QStringLiteral("retries"))) {
            o->retries = 1;
        }
    }
    error = combinationError(*o);
    if (!error.isEmpty()) {
        return fail(error);
    }
    *exitCode = kExitOk;
    return ParseOutcome::Run;
}

// Blanks around the text are ignored, so " ON " gives On. *mode is not touched when the text is
// refused.
bool parseEchoMode(const QString& text, EchoMode* mode) {
    const QString t = text.trimmed().toLower();
    if (t == QLatin1String("auto")) {
        *mode = EchoMode::Auto;
    } else if (t == QLatin1String("on")) {
        *mode = EchoMode::On;
    } else if (t == QLatin1String("off")) {
        *mode = EchoMode::Off;
    } else {
        return false;
    }
    return true;
}

// The texts are those parseEchoMode accepts, so a mode survives the way to text and back. A value
// outside the enumerators reads as "auto".
QString echoModeText(EchoMode mode) {
    switch (mode) {
    case EchoMode::On:
        return QStringLiteral("on");
    case EchoMode::Off:
        return QStringLiteral("off");
    case EchoMode::Auto:
        break;
    }
    return QStringLiteral("auto");
}

} // namespace talmo::host
