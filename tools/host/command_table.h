// The commands of talmo-host, one row each: its name and help, what it needs
// before it runs (the driver, the items, the link), its preparation and its
// run. Adding a command is adding a row here and a file of its own.
#ifndef TALMO_HOST_COMMAND_TABLE_H
#define TALMO_HOST_COMMAND_TABLE_H

#include <QString>

#include <memory>
#include <vector>

namespace talmo::host {

class CommLoop;
struct Session;

enum class Command { Watch, Read, Write, Plan, Scan, Serve, Monitor, Replay };

// What a command holds from its preparation to its run: the followers it
// puts on the loop and what they collect.
class CommandRun {
public:
    virtual ~CommandRun() = default;
    // Its followers of the link, put on the new loop just before it starts;
    // false with *error set when one cannot be made (exit 2).
    virtual bool followLink(CommLoop& loop, QString* error);
    // The command itself; its exit status.
    virtual int run() = 0;
    // After the link has closed (rows with `link`).
    virtual void afterLink() {}
};

// How much of the driver a command needs: none, the library loaded, or the
// library loaded and the host's record bound to it.
enum class DriverUse { None, Loaded, Bound };

struct CommandRow {
    Command command;
    const char* name;
    const char* usage;   // what follows the name on the command line
    const char* summary; // one line for the list of commands
    DriverUse driver;
    bool items;     // the items (or assignments) of the command line and --items
    bool link;      // the link opened before the run and closed after it
    bool onceReads; // the items' blocks read once each, no read list
    // Made after the items and the binding, before the link; null with
    // *exitCode set when the command cannot run.
    std::unique_ptr<CommandRun> (*prepare)(Session& s, int* exitCode);
};

// Every command, in the order of the help.
const std::vector<CommandRow>& commandRows();
const CommandRow& commandRow(Command command);
// "watch", "read", ... as on the command line.
QString commandName(Command command);

// The preparations of the rows, each in its command's file.
std::unique_ptr<CommandRun> prepareWatch(Session& s, int* exitCode);
std::unique_ptr<CommandRun> prepareRead(Session& s, int* exitCode);
std::unique_ptr<CommandRun> prepareWrite(Session& s, int* exitCode);
std::unique_ptr<CommandRun> preparePlan(Session& s, int* exitCode);
std::unique_ptr<CommandRun> prepareScan(Session& s, int* exitCode);
std::unique_ptr<CommandRun> prepareServe(Session& s, int* exitCode);
std::unique_ptr<CommandRun> prepareMonitor(Session& s, int* exitCode);
std::unique_ptr<CommandRun> prepareReplay(Session& s, int* exitCode);

// The commands whose files hold only their run.
int runMonitor(Session& s);
int runReplay(Session& s);

// A command that only runs: a function of the session.
std::unique_ptr<CommandRun> runOnly(Session& s, int (*run)(Session&));

} // namespace talmo::host

#endif
