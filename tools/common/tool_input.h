// What the tools take from their users, checked the same way in both.
//
// The files read at start (talmo-host's items files, talmo-plcsim's memory
// files, and the captures both replay) follow one rule: only a regular file
// of bounded size is taken, and it is opened without blocking: a device such
// as /dev/zero would never end, and a FIFO without a writer would never open.
// The text files are read whole; captures are read as a stream.
#ifndef TALMO_TOOLS_TOOL_INPUT_H
#define TALMO_TOOLS_TOOL_INPUT_H

#include <QByteArray>
#include <QFile>
#include <QString>

namespace talmo::tools {

// Far more than any screen or memory image needs.
constexpr qint64 kMaxInputFileBytes = 16 * 1024 * 1024;

// Reads the whole of the file at path into *content. False when it is not a
// regular file, is larger than kMaxInputFileBytes or cannot be read; then
// *why says so ("not a regular file", "larger than 16 MiB", or the system's
// reason, such as "No such file or directory").
bool readInputFile(const QString& path, QByteArray* content, QString* why);

// Opens the file at path for reading by the same rule, with maxBytes as its
// bound, into *file (to be read as a stream). False with *why set as
// readInputFile sets it.
bool openInputFile(const QString& path, qint64 maxBytes, QFile* file, QString* why);

// "larger than 16 MiB", "larger than 1 GiB": the refusal of a file over the bound.
QString tooLargeText(qint64 maxBytes);

// The system's text for an errno value, such as "No space left on device".
QString systemErrorText(int error);

// True when text is one or more digits of the base (8 or 10) and nothing
// else: QString::toInt would also take a sign and spaces around the number.
bool isDigitsOnly(const QString& text, int base);

} // namespace talmo::tools

#endif
