/*
 * Turns one round of item readings into a line of CSV or compact JSON and appends it to a log
 * file. The CSV header and rows are built separately, but both walk the same items and take the
 * cells per item from one helper, which keeps values under their columns. Opening settles the
 * header; after that each write adds one row.
 */
#include "cycle_log.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutexLocker>

namespace talmo::host {

namespace {

// A string is one value whatever its count: with count 8 it takes one cell, where another format
// takes eight.
int valuesShown(const ScreenItem& item) {
    return item.format.name == FormatName::Str ? 1 : item.count;
}

} // namespace

// The offset changes only how the instant is shown: 0 ms with 3600 gives
// 1970-01-01T01:00:00.000+01:00.
QString isoStamp(qint64 msSinceEpoch, int utcOffsetSeconds) {
    return QDateTime::fromMSecsSinceEpoch(msSinceEpoch, Qt::OffsetFromUTC, utcOffsetSeconds)
        .toString(Qt::ISODateWithMs);
}

QStringList csvColumns(const QVector<ScreenItem>& items) {
    QStringList columns{QStringLiteral("time")};
    for (const ScreenItem& item : items) {
        const int n = valuesShown(item);
        if (n == 1) {
            columns << (item.text.isEmpty() ? item.canonical() : item.text);
            continue;
        }
        // Count 3 gives base[0], base[1] and base[2]: the index is the position within the item.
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
            // Inner quotes are doubled before the outer pair is added, so a"b,c becomes "a""b,c".
            QString quoted = cell;
            quoted.replace(QLatin1Char('"'), QStringLiteral("\"\""));
            out << QLatin1Char('"') + quoted + QLatin1Char('"');
        } else {
            out << cell;
        }
    }
    return out.join(QLatin1Char(','));
}

// Needs a reading for each item, in the same order. A failed or short reading leaves empty cells
// instead of dropping them, so later items keep their columns: count 3 with two values gives two
// texts and one empty cell.
QStringList csvCells(const QString& time, const QVector<ScreenItem>& items,
                     const QVector<ItemReading>& readings) {
    QStringList cells{time};
    for (int k = 0; k < items.size(); ++k) {
        const ScreenItem& item = items.at(k);
        const ItemReading& r = readings.at(k);
        const bool fresh = r.status == ItemStatus::Ok;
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
    // One reading that is not Ok makes the whole row false, yet its entry stays in the array; with
    // no items it remains true.
    bool ok = true;
    for (int k = 0; k < items.size(); ++k) {
        array.append(readingJson(items.at(k), stations.at(k), readings.at(k)));
        ok = ok && readings.at(k).status == ItemStatus::Ok;
    }
    return QJsonObject{{QStringLiteral("time"), time},
                       {QStringLiteral("ok"), ok},
                       {QStringLiteral("items"), array},
                       {QStringLiteral("link"), link}};
}

CycleLog::CycleLog(Format format, const QVector<ScreenItem>& items)
    : format_(format), items_(items) {}

bool CycleLog::open(const QString& path, QString* error) {
    file_.setFileName(path);
    // Append keeps existing rows; read access is needed to compare an old header.
    if (!file_.open(QIODevice::ReadWrite | QIODevice::Append)) {
        *error = QStringLiteral("cannot open the log %1: %2").arg(path, file_.errorString());
        return false;
    }
    if (format_ != Format::Csv) {
        return true;
    }
    const QString header = csvLine(csvColumns(items_));
    if (file_.size() == 0) {
        file_.write((header + QLatin1Char('\n')).toUtf8());
        file_.flush();
        return true;
    }
    file_.seek(0);
    // Trimming removes the line end, which the built header lacks.
    const QString first = QString::fromUtf8(file_.readLine(1 << 20)).trimmed();
    file_.seek(file_.size());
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

void CycleLog::write(const QString& time, const QVector<int>& stations,
                     const QVector<ItemReading>& readings, const QJsonObject& link) {
    // Formatted before locking, so the mutex covers only the file access. Stations and link reach
    // JSON rows only.
    const QString line =
        format_ == Format::Csv
            ? csvLine(csvCells(time, items_, readings))
            : QString::fromUtf8(QJsonDocument(jsonlRow(time, items_, stations, readings, link))
                                    .toJson(QJsonDocument::Compact));
    QMutexLocker lock(&mutex_);
    file_.write((line + QLatin1Char('\n')).toUtf8());
    file_.flush();
}

} // namespace talmo::host
