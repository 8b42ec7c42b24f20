// The table of talmo-host's options: each option's name, value, default,
// help, what it does to HostOptions and the commands it applies to. The
// parsing and the help made from it are in host_options.cpp.
#ifndef TALMO_HOST_OPTION_TABLE_H
#define TALMO_HOST_OPTION_TABLE_H

#include "option_values.h"

#include <QCommandLineOption>
#include <QCommandLineParser>

#include <functional>
#include <vector>

namespace talmo::host {

// What one option does to HostOptions: reads its value (set or default) into
// them; false with *error set when the value is bad.
using Apply = std::function<bool(const QCommandLineParser& parser, const QCommandLineOption& option,
                                 HostOptions* o, QString* error)>;

// The commands an option applies to, one bit each (Command's order).
constexpr unsigned bit(Command c) {
    return 1U << static_cast<unsigned>(c);
}
constexpr unsigned kWatch = bit(Command::Watch);
constexpr unsigned kRead = bit(Command::Read);
constexpr unsigned kWrite = bit(Command::Write);
constexpr unsigned kPlan = bit(Command::Plan);
constexpr unsigned kScan = bit(Command::Scan);
constexpr unsigned kServe = bit(Command::Serve);
constexpr unsigned kMonitor = bit(Command::Monitor);
constexpr unsigned kReplay = bit(Command::Replay);
// The commands that poll items over the link.
constexpr unsigned kPolling = kWatch | kRead | kWrite | kServe;
// Those that drive the link (plan with --measure).
constexpr unsigned kLinked = kPolling | kScan | kPlan;
// Those that open a serial line: the line options (--baud ... --io) too.
constexpr unsigned kLine = kLinked | kMonitor;
constexpr unsigned kAll = (kReplay << 1) - 1; // Replay: the last Command

struct OptionRow {
    const char* name;
    unsigned commands;        // the commands it applies to (bits of kWatch ...)
    const char* valueName;    // nullptr: a flag
    const char* defaultValue; // nullptr: none
    const char* help;
    Apply apply;
    const char* shortName = nullptr; // a one-letter alias of the most used options
};

// The options after the line options, in the order of the help text;
// --driver and --port come before the line options (kRowsBeforeLine).
const std::vector<OptionRow>& optionRows();
constexpr size_t kRowsBeforeLine = 2;

} // namespace talmo::host

#endif
