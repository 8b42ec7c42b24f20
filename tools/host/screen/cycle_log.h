// Rows for later: one per completed read cycle (or at most one per
// --log-every), as CSV or as JSON lines, appended to a file row by row, each
// row whole or not at all (tools/common/record_file.h), so a crash or Ctrl-C
// loses at most the row being written and a full disk none that is in the
// file. The rows themselves are pure functions of the items and their
// readings. The trace file (--trace-file) is written the same way, line by
// line. A file whose write fails stops there, for good, and says why.
#ifndef TALMO_HOST_CYCLE_LOG_H
#define TALMO_HOST_CYCLE_LOG_H

#include "item_values.h"
#include "screen_items.h"

#include "record_file.h"

#include <QJsonObject>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QVector>

#include <memory>

namespace talmo::host {

// A file the host writes as it runs (--log, --trace-file, --capture): being
// written, or stopped at its first failed write with the reason. Stopped on
// the loop's thread; read by the screen, the API and the summary.
class FileState {
public:
    // what: "log", "trace file", "capture".
    FileState(QString what, QString path) : what_(std::move(what)), path_(std::move(path)) {}
    // Marks the file stopped for `reason` (the system's text, such as "No
    // space left on device"). True for the first call only: the caller then
    // tells it (message()).
    bool stop(const QString& reason);
    bool stopped() const;
    QString reason() const;
    // "cannot write the log /mnt/log.csv: No space left on device; the log
    // stops here".
    QString message() const;
    const QString& what() const { return what_; }
    const QString& path() const { return path_; }

private:
    const QString what_;
    const QString path_;
    mutable QMutex mutex_;
    bool stopped_ = false;
    QString reason_;
};

// The files of a session; null where not asked for.
struct OutputFiles {
    std::shared_ptr<FileState> log;
    std::shared_ptr<FileState> trace;
    std::shared_ptr<FileState> capture;

    // For each file given: "logStopped" (false while it is written) and
    // "logStopReason" (empty until then); "traceFile..." and "capture..."
    // the same.
    void addJson(QJsonObject* o) const;
    // The messages of the files that stopped.
    QStringList stoppedMessages() const;
    bool anyStopped() const;
};

// ISO 8601 with milliseconds and the UTC offset: "2026-12-24T07:15:02.120+01:00".
QString isoStamp(qint64 msSinceEpoch, int utcOffsetSeconds);
// Now, in local time, in the same form.
QString isoNow();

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
    // Appends one row, whole or not at all. False the first time a row could
    // not be written: the log has stopped (state()), and the caller tells it.
    bool write(const QString& time, const QVector<int>& stations,
               const QVector<ItemReading>& readings, const QJsonObject& link);
    const std::shared_ptr<FileState>& state() const { return state_; }

private:
    Format format_;
    QVector<ScreenItem> items_;
    tools::RecordFile file_;
    std::shared_ptr<FileState> state_;
    QMutex mutex_;
};

// The file --trace-file names: appended to, one whole line at a time.
class TraceFile {
public:
    explicit TraceFile(const QString& path);
    bool open(QString* error);
    // False the first time a line could not be written (then the file has
    // stopped, state(), and the caller tells it).
    bool write(const QString& line);
    const std::shared_ptr<FileState>& state() const { return state_; }

private:
    QMutex mutex_;
    tools::RecordFile file_;
    std::shared_ptr<FileState> state_;
};

} // namespace talmo::host

#endif
