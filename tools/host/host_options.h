// The command line of talmo-host.
#ifndef TALMO_HOST_HOST_OPTIONS_H
#define TALMO_HOST_HOST_OPTIONS_H

#include "option_values.h"

#include <QString>
#include <QStringList>

#include <vector>

namespace talmo::host {

enum class ParseOutcome { Run, Exit };

// "auto", "on", "off" (any case); false for any other text.
bool parseEchoMode(const QString& text, EchoMode* mode);
QString echoModeText(EchoMode mode);

// Parses the arguments (program name first). On Exit, *exitCode is set and
// *output holds what to print (help or version on stdout when the code is 0,
// else an error for stderr).
ParseOutcome parseHostCommandLine(const QStringList& arguments, HostOptions* options, int* exitCode,
                                  QString* output);

// The options as a Markdown table (option, value, the commands it applies
// to), as the README lists them.
QString optionsMarkdown();

} // namespace talmo::host

#endif
