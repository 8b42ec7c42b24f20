/*
 * Turns one read cycle into a CSV or JSON line and appends it to a log, and appends trace lines to
 * a second file in the same way. The header and the rows are built by free functions from the same
 * item list, so their columns stay in step. CycleLog and TraceFile each hold a FileState through a
 * shared pointer, which lets other threads see that a file has stopped and why. Once a FileState
 * is stopped nothing here restarts it, and later writes return without touching the file. CycleLog
 * must be opened before its first write, because open() creates that state.
 */
#include "cycle_log.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutexLocker>

namespace talmo::host {

namespace {

// A string item fills one column however many words it reads. The header and the rows both size
// themselves by this, so a change here moves both.
int valuesShown(const ScreenItem& item) {
    return item.format.name == FormatName::Str ? 1 : item.count;
}

} // namespace

QString isoStamp(qint64 msSinceEpoch, int utcOffsetSeconds) {
    return QDateTime::fromMSecsSinceEpoch(msSinceEpoch, Qt::OffsetFromUTC, utcOffsetSeconds)
        .toString(Qt::ISODateWithMs);
}

QString isoNow() {
    // The time and the offset come from one clock reading, so they agree even across a daylight
    // saving change.
    const QDateTime now = QDateTime::currentDateTime();
    return isoStamp(now.toMSecsSinceEpoch(), now.offsetFromUtc());
}

QStringList csvColumns(const QVector<ScreenItem>& items) {
    QStringList columns{QStringLiteral("time")};
    for (const ScreenItem& item : items) {
        const int n = valuesShown(item);
        if (n == 1) {
            columns << (item.text.isEmpty() ? item.canonical() : item.text);
            continue;
        }
        // A non-string item of count 3 at D100 gives D100[0], D100[1] and D100[2].
        const QString base = item.canonical(false);
        for (int i = 0; i < n; ++i) {
            columns << QStringLiteral("%1[%2]").arg(base).arg(i);
        }
    }
    return columns;
}

QString csvLine(const QStringList& cells) {
    QStringList out;
    for (const QString& cell : cells) {
        if (cell.contains(QLatin1Char(',')) || cell.contains(QLatin1Char('"')) ||
            cell.contains(QLatin1Char('\n')) || cell.contains(QLatin1Char('\r'))) {
            QString quoted = cell;
            // Quotes inside a quoted cell are doubled: a"b,c is written as "a""b,c".
            quoted.replace(QLatin1Char('"'), QStringLiteral("\"\""));
            out << QLatin1Char('"') + quoted + QLatin1Char('"');
        } else {
            out << cell;
        }
    }
    return out.join(QLatin1Char(','));
}

QStringList csvCells(const QString& time, const QVector<ScreenItem>& items,
                     const QVector<ItemReading>& readings) {
    QStringList cells{time};
    // Items and readings are matched by position, so readings needs an entry for every item.
    for (int k = 0; k < items.size(); ++k) {
        const ScreenItem& item = items.at(k);
        const ItemReading& r = readings.at(k);
        const bool fresh = r.status == ItemStatus::Ok;
        // Runs over the columns, not the values received: a reading with 2 values for a count of 3
        // leaves the third cell empty and the row keeps its width.
        for (int i = 0; i < valuesShown(item); ++i) {
            cells << (fresh && i < r.values.size() ? toText(r.values.at(i), item.format)
                                                   : QString());
        }
    }
    return cells;
}

QJsonObject jsonlRow(const QString& time, const QVector<ScreenItem>& items,
                     const QVector<int>& stations, const QVector<ItemReading>& readings,
                     const QJsonObject& link) {
    QJsonArray array;
    bool ok = true;
    for (int k = 0; k < items.size(); ++k) {
        array.append(readingJson(items.at(k), stations.at(k), readings.at(k)));
        // One item that is not Ok makes the whole row not ok; with no items it stays true.
        ok = ok && readings.at(k).status == ItemStatus::Ok;
    }
    return QJsonObject{{QStringLiteral("time"), time},
                       {QStringLiteral("ok"), ok},
                       {QStringLiteral("items"), array},
                       {QStringLiteral("link"), link}};
}

bool FileState::stop(const QString& reason) {
    QMutexLocker lock(&mutex_);
    // The test and the change share one lock, so of two threads failing together just one gets
    // true, and the first reason is kept.
    if (stopped_) {
        return false;
    }
    stopped_ = true;
    reason_ = reason;
    return true;
}

bool FileState::stopped() const {
    QMutexLocker lock(&mutex_);
    return stopped_;
}

QString FileState::reason() const {
    QMutexLocker lock(&mutex_);
    return reason_;
}

QString FileState::message() const {
    // reason() takes the lock itself, so this must not be called with mutex_ held. The three texts
    // go in by one arg() call, so a path containing "%3" is not filled in again.
    return QStringLiteral("cannot write the %1 %2: %3; the %1 stops here")
        .arg(what_, path_, reason());
}

void OutputFiles::addJson(QJsonObject* o) const {
    const std::pair<const char*, const std::shared_ptr<FileState>*> files[] = {
        {"log", &log}, {"traceFile", &trace}, {"capture", &capture}};
    for (const auto& [key, state] : files) {
        if (*state) {
            const QString name = QLatin1String(key);
            o->insert(name + QStringLiteral("Stopped"), (*state)->stopped());
            o->insert(name + QStringLiteral("StopReason"), (*state)->reason());
        }
    }
}

QStringList OutputFiles::stoppedMessages() const {
    QStringList out;
    for (const std::shared_ptr<FileState>* state : {&log, &trace, &capture}) {
        if (*state && (*state)->stopped()) {
            out << (*state)->message();
        }
    }
    return out;
}

bool OutputFiles::anyStopped() const {
    return !stoppedMessages().isEmpty();
}

CycleLog::CycleLog(Format format, const QVector<ScreenItem>& items)
    : format_(format), items_(items) {}

bool CycleLog::open(const QString& path, QString* error) {
    // Made before the file is opened, so state() is not null even when opening fails.
    state_ = std::make_shared<FileState>(QStringLiteral("log"), path);
    QString why;
    if (!file_.open(path, tools::RecordFile::Mode::Append, &why)) {
        *error = QStringLiteral("cannot open the log %1: %2").arg(path, why);
        return false;
    }
    // JSON rows carry their own keys and need no header.
    if (format_ != Format::Csv) {
        return true;
    }
    const QString header = csvLine(csvColumns(items_));
    if (file_.size() == 0) {
        if (!file_.append((header + QLatin1Char('\n')).toUtf8(), &why)) {
            *error = QStringLiteral("cannot write the log %1: %2").arg(path, why);
            file_.close();
            return false;
        }
        return true;
    }
    const QByteArray head = file_.head(1 << 20);
    // Trimming drops a carriage return, so a header line ending in CRLF still matches.
    const QString first = QString::fromUtf8(head.left(head.indexOf('\n'))).trimmed();
    if (first != header) {
        // Rows under another header would put values in the wrong columns.
        *error = QStringLiteral("the log %1 has other columns (%2); give a new file for these "
                                "items")
                     .arg(path, first.left(120));
        file_.close();
        return false;
    }
    return true;
}

bool CycleLog::write(const QString& time, const QVector<int>& stations,
                     const QVector<ItemReading>& readings, const QJsonObject& link) {
    if (state_->stopped()) {
        return true; // told once, when it stopped
    }
    // The row is built before the lock is taken, which keeps the locked part down to the append.
    const QString line =
        format_ == Format::Csv
            ? csvLine(csvCells(time, items_, readings))
            : QString::fromUtf8(QJsonDocument(jsonlRow(time, items_, stations, readings, link))
                                    .toJson(QJsonDocument::Compact));
    QMutexLocker lock(&mutex_);
    QString why;
    // A good append returns true. On a failure stop() returns true to the first caller, so write()
    // returns false once; a thread that was already waiting for the lock and fails too gets true.
    return file_.append((line + QLatin1Char('\n')).toUtf8(), &why) || !state_->stop(why);
}

TraceFile::TraceFile(const QString& path)
    : state_(std::make_shared<FileState>(QStringLiteral("trace file"), path)) {}

bool TraceFile::open(QString* error) {
    QString why;
    // A failed open is reported through the return value and *error alone; the state is not marked
    // stopped.
    if (!file_.open(state_->path(), tools::RecordFile::Mode::Append, &why)) {
        *error = QStringLiteral("cannot open the trace file %1: %2").arg(state_->path(), why);
        return false;
    }
    return true;
}

bool TraceFile::write(const QString& line) {
    if (state_->stopped()) {
        return true; // told once, when it stopped
    }
    // Keeps lines from different threads from mixing. FileState has its own mutex and never takes
    // this one, so calling stop() under this lock cannot deadlock.
    QMutexLocker lock(&mutex_);
    QString why;
    return file_.append((line + QLatin1Char('\n')).toUtf8(), &why) || !state_->stop(why);
}

} // namespace talmo::host
