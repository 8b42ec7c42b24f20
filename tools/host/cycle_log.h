// Rows for later: one per completed read cycle (or at most one per
// --log-every), as CSV or as JSON lines, appended to a file and flushed row
// by row, so a crash or Ctrl-C loses at most the row being written. The rows
// themselves are pure functions of the items and their readings.
#ifndef TALMO_HOST_CYCLE_LOG_H
#define TALMO_HOST_CYCLE_LOG_H

#include "item_values.h"
#include "screen_items.h"

#include <QFile>
#include <QJsonObject>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QVector>

namespace talmo::host {

// ISO 8601 with milliseconds and the UTC offset: "2026-12-24T07:15:02.120+01:00".
QString isoStamp(qint64 msSinceEpoch, int utcOffsetSeconds);

// The CSV header: "time", then one column per value: the item as written for
// one value ("D100", "D200@f32", "2:D100"), "D100[3]" for value 3 of a
// multi-value item (its text without the count).
QStringList csvColumns(const QVector<ScreenItem>& items);
// One CSV line (no line end): the time, then each value as the table shows
// it, an empty cell for a value that is not fresh (never, stale, invalid).
// Cells with a comma, a quote or a line break are quoted.
QString csvLine(const QStringList& cells);
QStringList csvCells(const QString& time, const QVector<ScreenItem>& items,
                     const QVector<ItemReading>& readings);

// One JSON line: {"time", "ok", "items": [item objects], "link": {...}}.
QJsonObject jsonlRow(const QString& time, const QVector<ScreenItem>& items,
                     const QVector<int>& stations, const QVector<ItemReading>& readings,
                     const QJsonObject& link);

class CycleLog {
public:
    enum class Format { Csv, Jsonl };
    CycleLog(Format format, const QVector<ScreenItem>& items);

    // Opens `path` for appending. A new or empty CSV file gets the header; an
    // existing one must start with the same header (else *error says so).
    bool open(const QString& path, QString* error);
    // Appends one row, whole, and flushes it.
    void write(const QString& time, const QVector<int>& stations,
               const QVector<ItemReading>& readings, const QJsonObject& link);

private:
    Format format_;
    QVector<ScreenItem> items_;
    QFile file_;
    QMutex mutex_;
};

} // namespace talmo::host

#endif
