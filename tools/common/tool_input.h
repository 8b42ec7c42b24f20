// What the tools take from their users, checked the same way in both.
//
// The text files read at start (talmo-host's items files, talmo-plcsim's
// memory files) are read whole, so only a regular file of bounded size is
// taken, and it is opened without blocking: a device such as /dev/zero would
// never end, and a FIFO without a writer would never open.
#ifndef TALMO_TOOLS_TOOL_INPUT_H
#define TALMO_TOOLS_TOOL_INPUT_H

#include <QByteArray>
#include <QString>

namespace talmo::tools {

// Far more than any screen or memory image needs.
constexpr qint64 kMaxInputFileBytes = 16 * 1024 * 1024;

// Reads the whole of the file at path into *content. False when it is not a
// regular file, is larger than kMaxInputFileBytes or cannot be read; then
// *why says so ("not a regular file", "larger than 16 MiB", or the system's
// reason, such as "No such file or directory").
bool readInputFile(const QString& path, QByteArray* content, QString* why);

// True when text is one or more digits of the base (8 or 10) and nothing
// else: QString::toInt would also take a sign and spaces around the number.
bool isDigitsOnly(const QString& text, int base);

} // namespace talmo::tools

#endif
