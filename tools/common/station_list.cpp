/*
 * Turns a text of station numbers and ranges into a sorted list, and such a list back into text.
 * The parser takes the entries one by one through pattern, bounds and order checks, and collects
 * the stations in a set, which sorts them and drops repeats. *stations is assigned only after the
 * last entry has passed, so a refused text leaves it as it was. The way back looks for neighbours
 * that differ by one, and so gives the shortest text for ascending lists like the parser's.
 */
#include "station_list.h"

#include <QRegularExpression>
#include <QStringList>

#include <set>

namespace talmo::tools {

namespace {

// A station number of the list; false when it lies outside the link's range
// (also when it has too many digits to be a number at all).
bool stationNumber(const QString& digits, int* station) {
    bool ok = false;
    const int value = digits.toInt(&ok, 10);
    if (!ok || value < kFirstStation || value > kLastStation) {
        return false;
    }
    *station = value;
    return true;
}

} // namespace

bool parseStationList(const QString& text, std::vector<int>* stations, QString* error) {
    // Only plain digits match, so a sign or spaces around the dash, as in "1 - 3", are refused.
    static const QRegularExpression entryPattern(QStringLiteral("^([0-9]+)(?:-([0-9]+))?$"));
    std::set<int> found;
    for (const QString& part : text.split(QLatin1Char(','))) {
        const QString entry = part.trimmed();
        // split() keeps empty parts, so "1,,2", a trailing comma and an empty text all end here.
        if (entry.isEmpty()) {
            *error = QStringLiteral("an empty entry");
            return false;
        }
        const QRegularExpressionMatch m = entryPattern.match(entry);
        if (!m.hasMatch()) {
            *error =
                QStringLiteral("'%1' is not a station number or a range FIRST-LAST").arg(entry);
            return false;
        }
        int first = 0;
        int last = 0;
        // A single number is a range of one: "5" leaves the second group empty, both ends become 5
        // and the loop below adds just that station.
        const QString lastDigits = m.captured(2).isEmpty() ? m.captured(1) : m.captured(2);
        for (const auto& [digits, out] :
             {std::make_pair(m.captured(1), &first), std::make_pair(lastDigits, &last)}) {
            if (!stationNumber(digits, out)) {
                *error = QStringLiteral("station %1 is outside %2 to %3")
                             .arg(digits)
                             .arg(kFirstStation)
                             .arg(kLastStation);
                return false;
            }
        }
        if (last < first) {
            *error = QStringLiteral("the range %1 ends below its start").arg(entry);
            return false;
        }
        for (int station = first; station <= last; ++station) {
            found.insert(station);
        }
    }
    stations->assign(found.begin(), found.end());
    return true;
}

QString stationListText(const std::vector<int>& stations) {
    QStringList parts;
    size_t i = 0;
    while (i < stations.size()) {
        size_t end = i; // the last station of the run that starts at i
        while (end + 1 < stations.size() && stations[end + 1] == stations[end] + 1) {
            ++end;
        }
        // end is the run's last index, so a difference of 2 means three stations. For 1,2,5,6,7
        // the first run has i 0 and end 1 and gives "1" and "2"; the second has i 2 and end 4 and
        // gives "5-7".
        if (end - i >= 2) {
            parts << QStringLiteral("%1-%2").arg(stations[i]).arg(stations[end]);
        } else {
            for (size_t k = i; k <= end; ++k) {
                parts << QString::number(stations[k]);
            }
        }
        i = end + 1;
    }
    return parts.join(QLatin1Char(','));
}

} // namespace talmo::tools
