// The watch table laid out for a terminal of a given size: pure text in, the
// lines to draw out, so that every rule of the layout can be tested without a
// terminal.
//
// The layout, top to bottom: the header lines, one row per item (its label in
// a column of its own, then its values; values that do not fit the width go
// on to further rows under the first value, never split unless one value alone
// is wider than the value column), and the status lines. No line reaches the
// terminal's last column (a terminal would wrap it on its own) and at most
// height - 1 lines are drawn (the cursor stays on the screen below them).
//
// When the height is short, blank lines give way first (the status's before
// the header's); items that still do not fit leave a "+N more" line (whole
// items only, in their order); when even that leaves no room, the header lines
// after the first go, then the status lines after the first. Header and status lines too wide are
// cut at a word: at the last gap of two spaces (between two fields) that fits, else at the last
// space, else within the word. A width or height too small for a sensible
// table gives the one line "terminal too small" (as much of it as fits).
#ifndef TALMO_HOST_TABLE_FIT_H
#define TALMO_HOST_TABLE_FIT_H

#include <QString>
#include <QStringList>
#include <QVector>

namespace talmo::host {

struct TableRow {
    QString label;         // the item as written
    QStringList values;    // the value texts, in order
    QVector<bool> changed; // per value: changed since the last refresh (missing: no)
};

struct TableFrame {
    QStringList header; // lines above the rows
    QVector<TableRow> rows;
    QStringList status;  // lines below the rows
    int width = 80;      // terminal columns
    int height = 24;     // terminal rows
    bool colour = false; // changed values in reverse video
};

// The narrowest line width (columns) a table is laid out for.
inline constexpr int kMinTableWidth = 20;

// Highlight of a changed value: reverse video on, and off again.
inline constexpr const char* kHighlightOn = "\x1b[7m";
inline constexpr const char* kHighlightOff = "\x1b[27m";

// The lines to draw, without line ends; the only escape sequences in them
// are the highlights of changed values, with colour on.
QStringList fitTable(const TableFrame& frame);

// `line` cut to at most `width` characters at a word, as header and status
// lines are (trailing spaces dropped).
QString cutAtWord(const QString& line, int width);

} // namespace talmo::host

#endif
