/*
 * Holds the table of commands and the lookup from a Command to its row. A row joins the help texts
 * and the needs of a command with a function that prepares it, and that function yields the
 * CommandRun whose run() does the work. Commands with nothing to prepare go through runOnly(),
 * which wraps a plain function of the session in such an object.
 */
#include "command_table.h"

namespace talmo::host {

namespace {

// Takes followLink() and afterLink() from the base class, so the wrapped function is all it adds.
// The session is held by reference and must outlive the object.
class FunctionRun : public CommandRun {
public:
    FunctionRun(Session& s, int (*run)(Session&)) : s_(s), run_(run) {}
    int run() override { return run_(s_); }

private:
    Session& s_;
    int (*run_)(Session&);
};

} // namespace

// A command without followers has nothing that can fail, so the default succeeds and leaves *error
// alone.
bool CommandRun::followLink(CommLoop&, QString*) {
    return true;
}

std::unique_ptr<CommandRun> runOnly(Session& s, int (*run)(Session&)) {
    return std::make_unique<FunctionRun>(s, run);
}

// The exit code is left unnamed and unset, because this preparation never refuses by returning
// null.
std::unique_ptr<CommandRun> prepareMonitor(Session& s, int*) {
    return runOnly(s, runMonitor);
}

std::unique_ptr<CommandRun> prepareReplay(Session& s, int*) {
    return runOnly(s, runReplay);
}

// Built on the first call and kept until the program ends, so references to its rows stay valid.
// The values of a row go by position in the field order of CommandRow: two of the three
// neighbouring bools could be swapped and it would still compile.
const std::vector<CommandRow>& commandRows() {
    using D = DriverUse;
    // clang-format off
    static const std::vector<CommandRow> rows{
        // command           name       usage                  summary
        //   driver      items  link   once   preparation
        {Command::Watch, "watch", "[ITEM...]",
         "poll and show the values until stopped (default)",
         D::Bound,     true,  true,  false, prepareWatch},
        {Command::Read, "read", "[ITEM...]",
         "one full read cycle, then print the values",
         D::Bound,     true,  true,  true,  prepareRead},
        {Command::Write, "write", "ITEM=V[,V..]...",
         "write values (D100=1234 M5=1 D10=1,2,3 D200@f32=1.5 2:D100=7)",
         D::Bound,     true,  true,  false, prepareWrite},
        {Command::Plan, "plan", "[ITEM...]",
         "the frames and time one read cycle costs; no port",
         D::Bound,     true,  false, false, preparePlan},
        {Command::Scan, "scan", "",
         "which stations answer a one-word read of D0 (--stations)",
         D::Bound,     false, false, false, prepareScan},
        {Command::Serve, "serve", "[ITEM...]",
         "watch, with a web panel and a JSON API (--listen)",
         D::Bound,     true,  true,  false, prepareServe},
        {Command::Monitor, "monitor", "",
         "listen on --port, never send: frames, pairs, per-station statistics",
         D::None,      false, false, false, prepareMonitor},
        {Command::Replay, "replay", "FILE [ITEM...]",
         "the driver on a capture's replies, no port: the captured command with the items and "
         "settings of the capture's header (an option that contradicts them is refused); the "
         "values as read prints them (FILE: a regular file of at most 1 GiB)",
         D::Loaded,    false, false, false, prepareReplay},
    };
    // clang-format on
    return rows;
}

const CommandRow& commandRow(Command command) {
    for (const CommandRow& row : commandRows()) {
        if (row.command == command) {
            return row;
        }
    }
    // The first row is Watch, so putting another row first changes this fallback as well as the
    // help.
    return commandRows().front(); // every Command has a row (host_unit_test)
}

// The name is read as Latin-1, so the names in the table have to keep to that character set.
QString commandName(Command command) {
    return QLatin1String(commandRow(command).name);
}

} // namespace talmo::host
