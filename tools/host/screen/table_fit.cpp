#include "table_fit.h"

#include <algorithm>

namespace talmo::host {

namespace {

// The label column is at least this wide (as the plain table always was) and
// at most half of the line.
constexpr int kMinLabelWidth = 4;
// Between the label column and the values.
constexpr int kLabelGap = 2;

// An item's lines: the label, then its values wrapped to the value column.
QStringList rowLines(const TableRow& row, int labelWidth, int valueWidth, bool colour) {
    const QString label = row.label.left(labelWidth);
    const QString indent(labelWidth + kLabelGap, QLatin1Char(' '));
    QStringList lines;
    QString line = label.leftJustified(labelWidth + kLabelGap, QLatin1Char(' '));
    int used = 0; // columns of the value column taken on this line
    for (int i = 0; i < row.values.size(); ++i) {
        const QString value = row.values.at(i).left(valueWidth);
        const int need = (used > 0 ? 1 : 0) + static_cast<int>(value.size());
        if (used > 0 && used + need > valueWidth) {
            lines << line;
            line = indent;
            used = 0;
        }
        if (used > 0) {
            line += QLatin1Char(' ');
            ++used;
        }
        const bool highlight = colour && i < row.changed.size() && row.changed.at(i);
        line +=
            highlight ? QLatin1String(kHighlightOn) + value + QLatin1String(kHighlightOff) : value;
        used += static_cast<int>(value.size());
    }
    if (used == 0) {
        line = label; // no values: the label alone, no trailing spaces
    }
    lines << line;
    return lines;
}

// Drops blank lines, the last first, while *over is above 0, counting it down.
void dropBlank(QStringList* lines, int* over) {
    for (int i = static_cast<int>(lines->size()) - 1; i >= 0 && *over > 0; --i) {
        if (lines->at(i).trimmed().isEmpty()) {
            lines->removeAt(i);
            --*over;
        }
    }
}

// Drops lines from the end, never the first, while *over is above 0.
void dropAfterFirst(QStringList* lines, int* over) {
    while (*over > 0 && lines->size() > 1) {
        lines->removeLast();
        --*over;
    }
}

} // namespace

QString cutAtWord(const QString& line, int width) {
    if (line.size() <= width) {
        return line;
    }
    if (width <= 0) {
        return {};
    }
    int cut = static_cast<int>(line.lastIndexOf(QStringLiteral("  "), width));
    if (cut <= 0) {
        cut = static_cast<int>(line.lastIndexOf(QLatin1Char(' '), width));
    }
    QString kept = cut > 0 ? line.left(cut) : line.left(width);
    while (kept.endsWith(QLatin1Char(' '))) {
        kept.chop(1);
    }
    return kept;
}

namespace {

QStringList tooSmall(int width) {
    return {cutAtWord(QStringLiteral("terminal too small"), width)};
}

} // namespace

QStringList fitTable(const TableFrame& frame) {
    const int width = frame.width - 1; // never the last column
    const int budget = frame.height - 1;
    if (budget < 1) {
        return {};
    }
    if (width < kMinTableWidth) {
        return tooSmall(width);
    }

    int longest = kMinLabelWidth;
    for (const TableRow& row : frame.rows) {
        longest = std::max(longest, static_cast<int>(row.label.size()));
    }
    const int labelWidth = std::min(longest, width / 2);
    const int valueWidth = width - labelWidth - kLabelGap;
    QVector<QStringList> rows;
    int rowLineCount = 0;
    for (const TableRow& row : frame.rows) {
        rows << rowLines(row, labelWidth, valueWidth, frame.colour);
        rowLineCount += static_cast<int>(rows.last().size());
    }

    QStringList header;
    for (const QString& line : frame.header) {
        header << cutAtWord(line, width);
    }
    QStringList status;
    for (const QString& line : frame.status) {
        status << cutAtWord(line, width);
    }

    // Blank lines give way to rows; the other lines only to make room for at
    // least the "+N more" line.
    int over = static_cast<int>(header.size() + status.size()) + rowLineCount - budget;
    dropBlank(&status, &over);
    dropBlank(&header, &over);
    const int leastRows = rows.isEmpty() ? 0 : 1;
    over = static_cast<int>(header.size() + status.size()) + leastRows - budget;
    dropAfterFirst(&header, &over);
    dropAfterFirst(&status, &over);
    if (over > 0) {
        return tooSmall(width);
    }
    const int room = budget - static_cast<int>(header.size() + status.size());

    QStringList out = header;
    if (rowLineCount <= room) {
        for (const QStringList& lines : rows) {
            out += lines;
        }
    } else {
        int used = 0;
        int shown = 0;
        while (shown < rows.size() && used + rows.at(shown).size() + 1 <= room) {
            out += rows.at(shown);
            used += static_cast<int>(rows.at(shown).size());
            ++shown;
        }
        out << QStringLiteral("+%1 more").arg(rows.size() - shown);
    }
    out += status;
    return out;
}

} // namespace talmo::host
